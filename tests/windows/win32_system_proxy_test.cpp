#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest.h>

#include "services/vpn/win32_system_proxy.h"

#include <windows.h>
#include <wininet.h>

#include <optional>
#include <string>
#include <vector>

namespace {

const wchar_t* internetSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Gives nullopt when the value is absent and also when it has another type, because
// RRF_RT_REG_DWORD makes the call fail on anything but a DWORD.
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
    // The size passed on is in bytes: 2048 wide characters are 4096 bytes. A longer value makes
    // the call fail and so reads as absent, not as cut text.
    wchar_t buffer[2048] = {};
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_CURRENT_USER, internetSettings, name, RRF_RT_REG_SZ, nullptr, buffer,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buffer);
}

// Drops the upper half of each character, so it is exact for ASCII only. The host names and ports
// compared through it are ASCII.
std::string narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

std::string narrow(const std::optional<std::wstring>& text)
{
    // An absent value becomes a text of its own, so a check against "" or a server name fails on
    // it and the failure message shows why.
    return text ? narrow(*text) : std::string("<absent>");
}

std::wstring widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// What WinINET itself reports for the LAN connection.
struct PerConnection {
    DWORD flags = 0;
    std::string server;
    std::string bypass;
};

// Takes ownership: WinINET allocates each text it returns with GlobalAlloc and leaves the freeing
// to the caller. A null pointer, meaning no text, gives an empty string.
std::string take(LPWSTR text)
{
    std::string narrowed;
    if (text) {
        narrowed = narrow(std::wstring(text));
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
    // The connection name stays null from the zeroing, which selects the LAN settings and not a
    // named dial-up connection.
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.dwOptionCount = 3;
    list.pOptions = options;
    DWORD size = sizeof(list);
    REQUIRE(InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size));
    // Both texts go through take, so each is freed exactly once.
    return {options[0].Value.dwValue, take(options[1].Value.pszValue),
            take(options[2].Value.pszValue)};
}

// The user's own choice, set the way the Internet Options dialog does.
void setUsers(DWORD flags, const std::string& server)
{
    // The option holds only a pointer to this text, so it must live until InternetSetOptionW has
    // returned.
    std::wstring serverText = widen(server);
    INTERNET_PER_CONN_OPTIONW options[2] = {};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[0].Value.dwValue = flags;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[1].Value.pszValue = serverText.data();
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.dwOptionCount = 2;
    list.pOptions = options;
    REQUIRE(
        InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list)));
}

// An in-memory WinINET that keeps every per-connection option, where wine
// drops configuration scripts, automatic detection and the bypass list.
struct Stored {
    DWORD flags = PROXY_TYPE_DIRECT;
    std::wstring server;
    std::wstring bypass;
    std::wstring url;
    // Windows 7 and later answer INTERNET_PER_CONN_FLAGS_UI; older ones
    // refuse a query that asks for it.
    bool uiFlags = true;
};
// Shared by the last two cases and not reset between them, so each assigns it before use.
Stored stored;

// GPTR zeroes the block and the extra character stays zero as terminator, since wstring::copy
// writes none: "abc" takes 4 characters, 8 bytes. Whoever queries must release the block with
// GlobalFree, as with the real WinINET.
LPWSTR copy(const std::wstring& text)
{
    auto* buffer = static_cast<LPWSTR>(GlobalAlloc(GPTR, (text.size() + 1) * sizeof(wchar_t)));
    text.copy(buffer, text.size());
    return buffer;
}

BOOL WINAPI storedSet(HINTERNET, DWORD option, LPVOID buffer, DWORD)
{
    // Other options are accepted without any effect, so setting one does not look like a failure.
    if (option != INTERNET_OPTION_PER_CONNECTION_OPTION)
        return TRUE;
    const auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTW*>(buffer);
    for (DWORD i = 0; i < list->dwOptionCount; ++i) {
        const INTERNET_PER_CONN_OPTIONW& item = list->pOptions[i];
        // The value is a union. For a flags item this pointer is only the number read as an
        // address; it is never followed, because that case takes dwValue. A null text is stored as
        // empty.
        const wchar_t* text = item.Value.pszValue ? item.Value.pszValue : L"";
        switch (item.dwOption) {
        case INTERNET_PER_CONN_FLAGS:
            stored.flags = item.Value.dwValue;
            break;
        case INTERNET_PER_CONN_PROXY_SERVER:
            stored.server = text;
            break;
        case INTERNET_PER_CONN_PROXY_BYPASS:
            stored.bypass = text;
            break;
        case INTERNET_PER_CONN_AUTOCONFIG_URL:
            stored.url = text;
            break;
        default:
            return FALSE;
        }
    }
    return TRUE;
}

BOOL WINAPI storedQuery(HINTERNET, DWORD option, LPVOID buffer, LPDWORD)
{
    if (option != INTERNET_OPTION_PER_CONNECTION_OPTION)
        return FALSE;
    auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTW*>(buffer);
    for (DWORD i = 0; i < list->dwOptionCount; ++i) {
        INTERNET_PER_CONN_OPTIONW& item = list->pOptions[i];
        switch (item.dwOption) {
        case INTERNET_PER_CONN_FLAGS_UI:
            // Plays the older Windows: the whole query fails, so a caller has to ask again with
            // INTERNET_PER_CONN_FLAGS to get the flags.
            if (!stored.uiFlags) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            item.Value.dwValue = stored.flags;
            break;
        case INTERNET_PER_CONN_FLAGS:
            item.Value.dwValue = stored.flags;
            break;
        case INTERNET_PER_CONN_PROXY_SERVER:
            item.Value.pszValue = copy(stored.server);
            break;
        case INTERNET_PER_CONN_PROXY_BYPASS:
            item.Value.pszValue = copy(stored.bypass);
            break;
        case INTERNET_PER_CONN_AUTOCONFIG_URL:
            item.Value.pszValue = copy(stored.url);
            break;
        default:
            return FALSE;
        }
    }
    return TRUE;
}

// Leaves out uiFlags, which says how queries are answered and is no user setting. It differs
// between `stored` and the expected entry in the second round of the scripts case, so comparing it
// would fail there.
bool operator==(const Stored& a, const Stored& b)
{
    return a.flags == b.flags && a.server == b.server && a.bypass == b.bypass && a.url == b.url;
}

} // namespace

TEST_CASE("enable points the per-user settings at the local core")
{
    setUsers(PROXY_TYPE_DIRECT, "");
    Win32SystemProxy proxy;
    proxy.enable();
    CHECK(readDword(L"ProxyEnable") == 1u);
    CHECK(narrow(readText(L"ProxyServer")) == "127.0.0.1:7890");
    // Wine 8 keeps no bypass list in the registry (Windows writes it to
    // ProxyOverride); whatever is there must be the list as given.
    const auto override = readText(L"ProxyOverride");
    CHECK((!override || narrow(override) == LocalProxy::bypassList));

    const PerConnection enabled = queryPerConnection();
    // Wine reports the proxy bit alone where Windows keeps DIRECT | PROXY.
    CHECK((enabled.flags & PROXY_TYPE_PROXY) != 0);
    // A script or automatic detection left on could take precedence over the fixed proxy, so both
    // bits must be gone.
    CHECK((enabled.flags & (PROXY_TYPE_AUTO_DETECT | PROXY_TYPE_AUTO_PROXY_URL)) == 0);
    CHECK(enabled.server == "127.0.0.1:7890");
    // Wine 8 drops the bypass list: it reports none (Windows reports the list).
    CHECK((enabled.bypass.empty() || enabled.bypass == LocalProxy::bypassList));
    CHECK(Win32SystemProxy::pointsAtUs(proxy.read()));
    // These are real settings of the account running the test, so the proxy must not stay on after
    // it.
    proxy.disable(std::nullopt);
}

TEST_CASE("disable puts the user's own WinINET settings back")
{
    struct Case {
        const char* name;
        DWORD flags;
        const char* server;
    };
    const Case cases[] = {
        {"own manual proxy", PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, "corp.example:3128"},
        {"direct access", PROXY_TYPE_DIRECT, "old.example:8080"},
        {"never set", PROXY_TYPE_DIRECT, ""},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        setUsers(c.flags, c.server);
        Win32SystemProxy proxy;
        // Has to be read before enable(), or the record would hold the local core's address and
        // there would be nothing of the user's to restore.
        const ProxySettings previous = proxy.read();
        CHECK_FALSE(Win32SystemProxy::pointsAtUs(previous));
        proxy.enable();
        proxy.disable(previous);

        const PerConnection back = queryPerConnection();
        // Only the proxy bit is compared, since Wine does not report the DIRECT bit the way
        // Windows does.
        CHECK((back.flags & PROXY_TYPE_PROXY) == (c.flags & PROXY_TYPE_PROXY));
        CHECK(back.server == c.server);
        CHECK(readDword(L"ProxyEnable") == ((c.flags & PROXY_TYPE_PROXY) ? 1u : 0u));
    }
}

TEST_CASE("disable without previous settings, or after the user changed them")
{
    // doctest runs the case from the top once for each subcase, so each gets its own proxy object
    // and the reset at the end follows both.
    Win32SystemProxy proxy;
    SUBCASE("none recorded: direct access, the server text stays")
    {
        proxy.enable();
        proxy.disable(std::nullopt);
        CHECK((queryPerConnection().flags & PROXY_TYPE_PROXY) == 0);
        CHECK(narrow(readText(L"ProxyServer")) == "127.0.0.1:7890");
    }
    SUBCASE("changed since: the user's choice stands")
    {
        setUsers(PROXY_TYPE_DIRECT, "");
        const ProxySettings previous = proxy.read();
        proxy.enable();
        // The user picks another proxy while ours is on. disable() must notice that the current
        // settings are no longer ours and leave them, even though it is given an older record.
        setUsers(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, "other.example:8080");
        proxy.disable(previous);
        CHECK((queryPerConnection().flags & PROXY_TYPE_PROXY) != 0);
        CHECK(queryPerConnection().server == "other.example:8080");
    }
    setUsers(PROXY_TYPE_DIRECT, "");
}

TEST_CASE("configuration scripts and automatic detection come back as they were")
{
    // uiFlags is not listed and so keeps its default of true in every entry.
    const Stored cases[] = {
        {PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL, L"", L"", L"http://wpad.example/proxy.pac"},
        {PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT, L"", L"", L""},
        {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_DETECT, L"corp.example:3128",
         L"*.corp.example;<local>", L""},
        {PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_AUTO_DETECT,
         L"corp.example:3128", L"", L"file://C:/proxy/\u00e9t\u00e9.pac"},
    };
    Win32SystemProxy proxy({&storedSet, &storedQuery});
    // Two rounds over four states, eight in all; the second makes reading the flags depend on the
    // fallback for older systems.
    for (const bool uiFlags : {true, false}) {
        for (const Stored& users : cases) {
            CAPTURE(uiFlags);
            CAPTURE(users.flags);
            stored = users;
            // Must follow the assignment above, which copies uiFlags from the entry as well.
            stored.uiFlags = uiFlags;
            const ProxySettings previous = proxy.read();
            CHECK_FALSE(Win32SystemProxy::pointsAtUs(previous));

            proxy.enable();
            // An exact comparison works here because the in-memory settings keep every bit: the
            // script and detection bits must have been cleared.
            CHECK(stored.flags == (PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY));
            CHECK(stored.server == L"127.0.0.1:7890");
            CHECK(Win32SystemProxy::pointsAtUs(proxy.read()));

            proxy.disable(previous);
            CHECK(stored == users);
        }
    }
}

TEST_CASE("recorded settings that do not fit WinINET are refused, not half applied")
{
    stored = {};
    stored.server = L"corp.example:3128";
    Win32SystemProxy proxy({&storedSet, &storedQuery});
    proxy.enable();
    const Stored enabled = stored;
    // "five" is no number, so the record cannot be turned into flags. The exception has to come
    // before anything is written, or the empty server would already have replaced ours.
    CHECK_THROWS_AS(proxy.disable(ProxySettings{{"flags", "five"}, {"server", ""}}),
                    std::runtime_error);
    CHECK(stored == enabled);
}
