/*
 * Checks the Windows platform protection by sealing sample texts and reading each one back under
 * the same account.
 */
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest.h>

#include "helpers/secret_protection.h"

#include <string>

TEST_CASE("DPAPI keeps a secret only this user can read back")
{
    const SecretProtection& dpapi = SecretProtection::platform();
    CHECK(dpapi.scheme() == "dpapi");
    for (const std::string& plain :
         {std::string("token-0123456789abcdef"), std::string("{\"email\":\"a@b.c\"}"),
          std::string("vless://uuid@host:443?sni=x#\xe4\xb8\x9c\xe4\xba\xac"), std::string()}) {
        CAPTURE(plain);
        const std::optional<std::string> sealed = dpapi.protect(plain);
        // Ends the test case on failure, before the empty optional is dereferenced below.
        REQUIRE(sealed);
        CHECK(*sealed != plain);
        // An empty text is found at position 0 of any string, so this check would fail for the
        // empty sample.
        if (!plain.empty())
            CHECK(sealed->find(plain) == std::string::npos);
        CHECK(dpapi.unprotect(*sealed) == plain);
    }
    // Not a sealed value at all: nothing comes back.
    CHECK_FALSE(dpapi.unprotect("not sealed"));
}
