#pragma once

#include "services/vpn/system_proxy.h"

#include <QStringList>

// Records the calls made to it ("enable", "disable"), in order; can be told
// to throw as a binding that fails to load would.
class RecordingSystemProxy final : public SystemProxy {
public:
    const char* name() const override { return "recording"; }
    void enable() override { record(QStringLiteral("enable")); }
    void disable() override { record(QStringLiteral("disable")); }

    QStringList calls;
    bool failing = false;

private:
    void record(const QString& call)
    {
        calls.append(call);
        if (failing)
            throw std::runtime_error("system proxy binding unavailable");
    }
};
