#pragma once

#include "proxy_settings.h"

#include <QCoroTask>

#include <chrono>
#include <optional>

// Points the user's system proxy setting at the local core (127.0.0.1:7890)
// and puts the user's own settings back. One implementation per platform,
// chosen in platform_factory; tests use a recording fake. The engine calls
// it one operation at a time (SystemProxyKeeper) and records what read()
// returns before the first enable(), so that a run that dies still gets the
// user's settings back at the next start.
//
// Operations never block the event loop. Failures (a platform binding that
// cannot be loaded, a settings tool that fails or overruns its limit) throw
// std::runtime_error; an object destroyed under way throws as well.
class SystemProxy {
public:
    virtual ~SystemProxy() = default;

    // The mechanism, for log lines ("WinINET", "GNOME").
    virtual const char* name() const = 0;

    // The settings as they are now, in a form disable() takes back. Empty
    // where there is nothing this client manages (no GNOME settings).
    virtual QCoro::Task<ProxySettings> read() = 0;
    // Whether `settings` point at the local core.
    virtual bool pointsAtUs(const ProxySettings& settings) const = 0;

    virtual QCoro::Task<> enable() = 0;
    // Only while the settings still point at the local core (anything else
    // has been chosen since and stays): `previous` back, or without it
    // direct access.
    virtual QCoro::Task<> disable(std::optional<ProxySettings> previous) = 0;
    // disable() for shutdown: blocks for at most `limit`, abandoning an
    // operation under way.
    virtual void disableNow(std::optional<ProxySettings> previous,
                            std::chrono::milliseconds limit) = 0;
};
