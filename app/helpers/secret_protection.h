#pragma once

#include <optional>
#include <string>

// Secrets at rest, as the platform keeps them for the signed-in user: on
// Windows DPAPI (CryptProtectData for the current user), which only this
// user on this machine can undo; elsewhere none (the store is an owner-only
// file there). Qt-free, so that the Windows tests under wine run it alone.
class SecretProtection {
public:
    virtual ~SecretProtection() = default;
    // A name stored beside each protected value ("dpapi"); empty: none.
    virtual std::string scheme() const = 0;
    virtual std::optional<std::string> protect(const std::string& plain) const = 0;
    // None when the value cannot be undone here (another user, machine or
    // a damaged value).
    virtual std::optional<std::string> unprotect(const std::string& sealed) const = 0;

    // The platform's own.
    static const SecretProtection& platform();
};
