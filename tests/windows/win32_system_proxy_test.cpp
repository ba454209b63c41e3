#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest.h>

#include "services/vpn/win32_system_proxy.h"

#include <windows.h>
#include <wininet.h>

#include <optional>
#include <string>

namespace {

const wchar_t* internetSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::optional<DWORD> readDword(const wchar_t* name)
{
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, internetSettings, name, RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

std::optional<std::wstring> readText(const wchar_t* name)
{
    wchar_t buffer[2048] = {};
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_CURRENT_USER, internetSettings, name, RRF_RT_REG_SZ, nullptr, buffer,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buffer);
}

std::string narrow(const std::optional<std::wstring>& text)
{
    return text ? std::string(text->begin(), text->end()) : std::string("<absent>");
}

// What WinINET itself reports for the LAN connection.
struct PerConnection {
    DWORD flags = 0;
    std::string server;
    std::string bypass;
};

std::string take(LPWSTR text)
{
    std::string narrowed;
    if (text) {
        for (const wchar_t* c = text; *c; ++c)
            narrowed.push_back(static_cast<char>(*c));
        GlobalFree(text);
    }
    return narrowed;
}

PerConnection queryPerConnection()
{
    INTERNET_PER_CONN_OPTIONW options[3] = {};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.dwOptionCount = 3;
    list.pOptions = options;
    DWORD size = sizeof(list);
    REQUIRE(InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size));
    return {options[0].Value.dwValue, take(options[1].Value.pszValue),
            take(options[2].Value.pszValue)};
}

} // namespace

TEST_CASE("enable points the per-user settings at the local core, disable only switches off")
{
    Win32SystemProxy proxy;
    proxy.enable();
    CHECK(readDword(L"ProxyEnable") == 1u);
    CHECK(narrow(readText(L"ProxyServer")) == "127.0.0.1:7890");
    // Wine 8 keeps no bypass list in the registry (Windows writes it to
    // ProxyOverride); whatever is there must be the list as given.
    const auto override = readText(L"ProxyOverride");
    CHECK((!override || narrow(override) == SystemProxy::bypassList));

    const PerConnection enabled = queryPerConnection();
    // Wine reports the proxy bit alone where Windows keeps DIRECT | PROXY.
    CHECK((enabled.flags & PROXY_TYPE_PROXY) != 0);
    CHECK((enabled.flags & (PROXY_TYPE_AUTO_DETECT | PROXY_TYPE_AUTO_PROXY_URL)) == 0);
    CHECK(enabled.server == "127.0.0.1:7890");
    // Wine 8 drops the bypass list: it reports none (Windows reports the list).
    CHECK((enabled.bypass.empty() || enabled.bypass == SystemProxy::bypassList));

    proxy.disable();
    CHECK(readDword(L"ProxyEnable") == 0u);
    CHECK(narrow(readText(L"ProxyServer")) == "127.0.0.1:7890");
    CHECK((queryPerConnection().flags & PROXY_TYPE_PROXY) == 0);

    // Enabling again after a disable takes the same values.
    proxy.enable();
    CHECK(readDword(L"ProxyEnable") == 1u);
    proxy.disable();
}
