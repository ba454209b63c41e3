/*
 * Protects strings through the Windows data protection calls; both directions share blobOf() for
 * the input and blobText() to take over the output.
 */
#include "secret_protection.h"

#include <windows.h>

#include <dpapi.h>

namespace {

// On success the system has allocated the buffer and the caller must release it with LocalFree.
// The copy has to come before the wipe, which destroys the bytes. On failure the blob is not
// touched.
std::optional<std::string> blobText(DATA_BLOB blob, bool ok)
{
    if (!ok)
        return std::nullopt;
    std::string text(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
    return text;
}

// Borrows the string's memory without copying, so the string must outlive the blob.
DATA_BLOB blobOf(const std::string& text)
{
    return {static_cast<DWORD>(text.size()),
            reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
}

class Dpapi final : public SecretProtection {
public:
    std::string scheme() const override { return "dpapi"; }

    std::optional<std::string> protect(const std::string& plain) const override
    {
        DATA_BLOB in = blobOf(plain);
        DATA_BLOB out{};
        const bool ok = CryptProtectData(&in, L"Lumora", nullptr, nullptr, nullptr,
                                         CRYPTPROTECT_UI_FORBIDDEN, &out);
        return blobText(out, ok);
    }

    std::optional<std::string> unprotect(const std::string& sealed) const override
    {
        DATA_BLOB in = blobOf(sealed);
        DATA_BLOB out{};
        const bool ok = CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                           CRYPTPROTECT_UI_FORBIDDEN, &out);
        return blobText(out, ok);
    }
};

} // namespace

const SecretProtection& SecretProtection::platform()
{
    static const Dpapi dpapi;
    return dpapi;
}
