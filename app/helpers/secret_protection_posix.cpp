#include "secret_protection.h"

namespace {

// The store is readable by its owner only (mode 0600); nothing more here.
class None final : public SecretProtection {
public:
    std::string scheme() const override { return {}; }
    std::optional<std::string> protect(const std::string& plain) const override { return plain; }
    std::optional<std::string> unprotect(const std::string& sealed) const override
    {
        return sealed;
    }
};

} // namespace

const SecretProtection& SecretProtection::platform()
{
    static const None none;
    return none;
}
