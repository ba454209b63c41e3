/*
 * Reads and writes the current user's WinINET proxy settings as text pairs. Reading asks for four
 * options in one query and turns them into text; writing turns the given pairs back into option
 * records, sends them in one call and then tells running programs. Disabling reads first and
 * writes nothing unless the settings still name the local proxy. The WinINET functions are handed
 * to the constructor or loaded when an operation first needs them, so a missing library shows up
 * as an exception from that operation.
 */
#include "win32_system_proxy.h"

#include <windows.h>
#include <wininet.h>

#include <charconv>
#include <deque>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

// The layout every caller of InternetSetOptionW relies on (64-bit).
#ifdef _WIN64
static_assert(sizeof(INTERNET_PER_CONN_OPTION_LISTW) == 32);
static_assert(sizeof(INTERNET_PER_CONN_OPTIONW) == 16);
static_assert(offsetof(INTERNET_PER_CONN_OPTION_LISTW, pOptions) == 24);
#endif
// The header spells these types out without windows.h; a mismatch with the real functions stops
// the build here.
static_assert(std::is_same_v<Win32SystemProxy::SetOption, decltype(&InternetSetOptionW)>);
static_assert(std::is_same_v<Win32SystemProxy::QueryOption, decltype(&InternetQueryOptionW)>);

namespace {

// Call it straight after the failed call, since a later Win32 call may overwrite the code.
std::string errorCode()
{
    return "error code " + std::to_string(GetLastError());
}

// wininet.dll is loaded by name on first use and the functions kept for the
// life of the process. A failure throws, and the next call tries again.
Win32SystemProxy::WinInet wininet()
{
    static const Win32SystemProxy::WinInet functions = [] {
        HMODULE module = LoadLibraryW(L"wininet.dll");
        if (!module)
            throw std::runtime_error("cannot load wininet.dll: " + errorCode());
        const auto find = [module](const char* name) {
            FARPROC found = GetProcAddress(module, name);
            if (!found)
                throw std::runtime_error("wininet.dll has no " + std::string(name) + ": " +
                                         errorCode());
            return reinterpret_cast<void*>(found);
        };
        return Win32SystemProxy::WinInet{
            reinterpret_cast<Win32SystemProxy::SetOption>(find("InternetSetOptionW")),
            reinterpret_cast<Win32SystemProxy::QueryOption>(find("InternetQueryOptionW"))};
    }();
    return functions;
}

// The first conversion measures, the second writes. The size is passed explicitly, so the length
// has no NUL in it: "abc" gives 3.
std::wstring widen(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0)
        throw std::runtime_error("proxy setting is not UTF-8");
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
    return wide;
}

std::string narrow(const wchar_t* wide)
{
    if (!wide || !*wide)
        return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // 0 is a failure and 1 is just the NUL; both give an empty text.
    if (length <= 1)
        return {};
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), length, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(length) - 1); // without the NUL
    return utf8;
}

// The text WinINET handed over, which the caller frees.
std::string take(LPWSTR text)
{
    std::string value = narrow(text);
    if (text)
        GlobalFree(text);
    return value;
}

// The whole text must be one decimal number that fits a DWORD: "3" gives 3, while "", "3x" and
// "-1" throw.
DWORD flagsOf(const std::string& text)
{
    DWORD flags = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), flags);
    if (error != std::errc() || end != text.data() + text.size())
        throw std::runtime_error("proxy flags are not a number: " + text);
    return flags;
}

std::string ourServer()
{
    return std::string(LocalProxy::host) + ":" + std::to_string(LocalProxy::port);
}

} // namespace

Win32SystemProxy::Win32SystemProxy(WinInet functions)
    : _functions(functions)
{}

Win32SystemProxy::WinInet Win32SystemProxy::functions()
{
    if (!_functions.set || !_functions.query)
        _functions = wininet();
    return _functions;
}

// The server text alone is not enough: disable() without earlier settings leaves it in place and
// clears the manual proxy bit. Flags "3" (1 | 2) with our server match, "1" with the same server
// does not.
bool Win32SystemProxy::pointsAtUs(const ProxySettings& settings)
{
    const auto flags = settings.find("flags");
    const auto server = settings.find("server");
    return flags != settings.end() && server != settings.end() && server->second == ourServer() &&
           (flagsOf(flags->second) & PROXY_TYPE_PROXY) != 0;
}

ProxySettings Win32SystemProxy::read()
{
    const QueryOption query = functions().query;
    INTERNET_PER_CONN_OPTIONW options[4] = {};
    // Windows 7 and later keep what the user chose in the UI flags; older
    // systems (and wine) know only the plain flags and refuse the whole query.
    options[0].dwOption = INTERNET_PER_CONN_FLAGS_UI;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr; // the LAN (default) connection
    list.dwOptionCount = 4;
    list.pOptions = options;
    DWORD size = sizeof(list);
    if (!query(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
        // Only the flags option changes for the second try; size is set again because the first
        // query may have written to it.
        options[0].dwOption = INTERNET_PER_CONN_FLAGS;
        size = sizeof(list);
        if (!query(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
            throw std::runtime_error("InternetQueryOptionW failed: " + errorCode());
    }
    // Each text is copied and freed here once; an unset one comes back as an empty string.
    return {{"flags", std::to_string(options[0].Value.dwValue)},
            {"server", take(options[1].Value.pszValue)},
            {"bypass", take(options[2].Value.pszValue)},
            {"autoconfig-url", take(options[3].Value.pszValue)}};
}

// 1 | 2 writes the flags as "3". Leaving out the script and detection bits turns both off, while a
// stored script address is not touched.
void Win32SystemProxy::enable()
{
    set({{"flags", std::to_string(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY)},
         {"server", ourServer()},
         {"bypass", LocalProxy::bypassList}});
}

// A failed read throws before anything is written. Without earlier settings the flags become "1",
// direct access.
void Win32SystemProxy::disable(const std::optional<ProxySettings>& previous)
{
    if (!pointsAtUs(read()))
        return;
    set(previous ? *previous : ProxySettings{{"flags", std::to_string(PROXY_TYPE_DIRECT)}});
}

// Sends just the settings it is given; an option with no entry here keeps its present value.
void Win32SystemProxy::set(const ProxySettings& settings)
{
    const WinInet winInet = functions();

    // The option records point into these until the call returns (a deque
    // never moves what it holds).
    std::deque<std::wstring> texts;
    std::vector<INTERNET_PER_CONN_OPTIONW> options;
    for (const auto& [key, value] : settings) {
        INTERNET_PER_CONN_OPTIONW option = {};
        if (key == "flags") {
            option.dwOption = INTERNET_PER_CONN_FLAGS;
            option.Value.dwValue = flagsOf(value);
        } else {
            if (key == "server")
                option.dwOption = INTERNET_PER_CONN_PROXY_SERVER;
            else if (key == "bypass")
                option.dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
            else if (key == "autoconfig-url")
                option.dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
            else
                continue; // not a setting of ours
            texts.push_back(widen(value));
            // Taken after the push, from the string that stays in the deque; an empty value still
            // gives a pointer to an empty text, not null.
            option.Value.pszValue = texts.back().data();
        }
        options.push_back(option);
    }

    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr;
    list.dwOptionCount = static_cast<DWORD>(options.size());
    list.dwOptionError = 0;
    // Taken after the loop, because the vector may move its records while it grows.
    list.pOptions = options.data();
    if (!winInet.set(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list)))
        throw std::runtime_error("InternetSetOptionW failed: " + errorCode());

    // Programs already running learn of the change; results are not examined.
    winInet.set(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    winInet.set(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}
