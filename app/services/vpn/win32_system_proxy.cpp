#include "win32_system_proxy.h"

#include <windows.h>
#include <wininet.h>

#include <stdexcept>
#include <vector>

// The layout every caller of InternetSetOptionW relies on (64-bit).
#ifdef _WIN64
static_assert(sizeof(INTERNET_PER_CONN_OPTION_LISTW) == 32);
static_assert(sizeof(INTERNET_PER_CONN_OPTIONW) == 16);
static_assert(offsetof(INTERNET_PER_CONN_OPTION_LISTW, pOptions) == 24);
#endif

namespace {

using InternetSetOptionWFn = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);

// wininet.dll is loaded by name on first use and the function kept for the
// life of the process. A failure throws, and the next call tries again.
InternetSetOptionWFn internetSetOption()
{
    static const InternetSetOptionWFn function = [] {
        HMODULE wininet = LoadLibraryW(L"wininet.dll");
        if (!wininet)
            throw std::runtime_error("cannot load wininet.dll: error code " +
                                     std::to_string(GetLastError()));
        auto* found = reinterpret_cast<InternetSetOptionWFn>(
            reinterpret_cast<void*>(GetProcAddress(wininet, "InternetSetOptionW")));
        if (!found)
            throw std::runtime_error("wininet.dll has no InternetSetOptionW: error code " +
                                     std::to_string(GetLastError()));
        return found;
    }();
    return function;
}

std::wstring widen(const char* ascii)
{
    return std::wstring(ascii, ascii + std::char_traits<char>::length(ascii));
}

INTERNET_PER_CONN_OPTIONW flagsOption(DWORD flags)
{
    INTERNET_PER_CONN_OPTIONW option = {};
    option.dwOption = INTERNET_PER_CONN_FLAGS;
    option.Value.dwValue = flags;
    return option;
}

INTERNET_PER_CONN_OPTIONW textOption(DWORD id, std::wstring& text)
{
    INTERNET_PER_CONN_OPTIONW option = {};
    option.dwOption = id;
    option.Value.pszValue = text.data();
    return option;
}

} // namespace

void Win32SystemProxy::enable()
{
    setProxy(true, widen(host) + L":" + std::to_wstring(port), widen(bypassList));
}

void Win32SystemProxy::disable()
{
    setProxy(false, L"", L"");
}

void Win32SystemProxy::setProxy(bool enabled, const std::wstring& server,
                                const std::wstring& bypass)
{
    const InternetSetOptionWFn setOption = internetSetOption();

    // Writable copies: the option records point into them until the call returns.
    std::wstring serverText = server;
    std::wstring bypassText = bypass;
    std::vector<INTERNET_PER_CONN_OPTIONW> options;
    if (enabled) {
        options.push_back(flagsOption(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY));
        options.push_back(textOption(INTERNET_PER_CONN_PROXY_SERVER, serverText));
        options.push_back(textOption(INTERNET_PER_CONN_PROXY_BYPASS, bypassText));
    } else {
        options.push_back(flagsOption(PROXY_TYPE_DIRECT));
    }

    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr; // the LAN (default) connection
    list.dwOptionCount = static_cast<DWORD>(options.size());
    list.dwOptionError = 0;
    list.pOptions = options.data();
    // The result is not examined: a setting that does not take is not seen.
    setOption(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list));

    notifyProxyChanged();
}

void Win32SystemProxy::notifyProxyChanged()
{
    const InternetSetOptionWFn setOption = internetSetOption();
    setOption(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    setOption(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}
