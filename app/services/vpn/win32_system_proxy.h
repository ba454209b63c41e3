#pragma once

// Qt-free: Win32 and the standard library only.

#include "proxy_settings.h"

#include <optional>

// The per-user Internet settings of Windows (WinINET per-connection options
// of the LAN connection), which browsers and most programs follow.
// Synchronous: WinINET answers at once. Failures throw std::runtime_error.
//
// Settings, as read and put back: "flags" (PROXY_TYPE_* bits in decimal:
// direct, manual proxy, configuration script, automatic detection),
// "server", "bypass" and "autoconfig-url".
class Win32SystemProxy {
public:
    // The two WinINET functions it calls (InternetSetOptionW and
    // InternetQueryOptionW); tests pass stand-ins.
    using SetOption = int(__stdcall*)(void*, unsigned long, void*, unsigned long);
    using QueryOption = int(__stdcall*)(void*, unsigned long, void*, unsigned long*);
    struct WinInet {
        SetOption set = nullptr;
        QueryOption query = nullptr;
    };

    // wininet.dll, loaded by name at first use.
    Win32SystemProxy() = default;
    explicit Win32SystemProxy(WinInet functions);

    const char* name() const { return "WinINET"; }

    ProxySettings read();
    // Manual proxy 127.0.0.1:7890 with the bypass list; automatic detection
    // and configuration scripts off.
    void enable();
    // Only while the settings still point at the local core (anything else
    // is someone else's choice since): `previous` back, or without it direct
    // access with the server and bypass entries left as they are.
    void disable(const std::optional<ProxySettings>& previous);

    static bool pointsAtUs(const ProxySettings& settings);

private:
    WinInet functions();
    void set(const ProxySettings& settings);

    WinInet _functions;
};
