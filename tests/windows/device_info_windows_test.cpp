/*
 * Checks the machine id against a registry value the test writes itself, and the account name
 * against GetUserNameW. The first case works on a key under HKEY_LOCAL_MACHINE, deletes it before
 * and after, and needs the right to write there.
 */
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest.h>

#include "helpers/device_info.h"

#include <windows.h>

namespace {

const wchar_t* const sqmKey = L"SOFTWARE\\Microsoft\\SQMClient";

void removeKey()
{
    // The result is ignored because the key may already be missing.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, sqmKey);
}

HKEY createKey()
{
    HKEY key = nullptr;
    REQUIRE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, sqmKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) == ERROR_SUCCESS);
    return key;
}

} // namespace

TEST_CASE("machine id: missing key, missing value, present value")
{
    removeKey();
    CHECK_FALSE(DeviceInfo::machineId().has_value());

    HKEY key = createKey();
    // A key without the value gives an empty string; no result at all is kept for a missing key.
    CHECK(DeviceInfo::machineId() == std::optional<std::string>(""));

    const wchar_t id[] = L"{6F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A00}";
    REQUIRE(RegSetValueExW(key, L"MachineId", 0, REG_SZ, reinterpret_cast<const BYTE*>(id),
                           sizeof id) == ERROR_SUCCESS);
    CHECK(DeviceInfo::machineId() ==
          std::optional<std::string>("{6F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A00}"));

    // A value of another type is not an identifier.
    const DWORD number = 7;
    REQUIRE(RegSetValueExW(key, L"MachineId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                           sizeof number) == ERROR_SUCCESS);
    CHECK(DeviceInfo::machineId() == std::optional<std::string>(""));
    RegCloseKey(key);
    removeKey();
}

TEST_CASE("account name is the user's, in UTF-8")
{
    wchar_t name[257] = {};
    DWORD size = 257;
    REQUIRE(GetUserNameW(name, &size));
    const std::string account = DeviceInfo::accountName();
    CHECK_FALSE(account.empty());
    CHECK(account.find('\0') == std::string::npos);
    // GetUserNameW counts the terminating null in size, hence the minus one. UTF-8 needs at least
    // one byte per UTF-16 unit, so this is a lower bound.
    CHECK(account.size() >= static_cast<std::size_t>(size - 1));
}
