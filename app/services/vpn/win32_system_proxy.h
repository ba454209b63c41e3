#pragma once

// Qt-free: Win32 and the standard library only.

#include "system_proxy.h"

#include <string>

// The per-user Internet settings of Windows (WinINET per-connection options
// of the LAN connection), which browsers and most programs follow.
class Win32SystemProxy final : public SystemProxy {
public:
    const char* name() const override { return "WinINET"; }

    // Manual proxy 127.0.0.1:7890 with the bypass list; automatic detection
    // and configuration scripts off.
    void enable() override;
    // Direct access; the server and bypass entries stay as they were.
    void disable() override;

private:
    static void setProxy(bool enabled, const std::wstring& server, const std::wstring& bypass);
    static void notifyProxyChanged();
};
