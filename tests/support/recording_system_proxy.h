#pragma once

#include "services/vpn/system_proxy.h"

#include <QStringList>

#include <stdexcept>

// Records the changes asked of it ("enable", "disable"), in order; can be
// told to throw as a binding that fails to load would. It manages no
// settings (read() is empty), so nothing is recorded for a restore.
class RecordingSystemProxy final : public SystemProxy {
public:
    const char* name() const override { return "recording"; }
    QCoro::Task<ProxySettings> read() override { co_return ProxySettings{}; }
    bool pointsAtUs(const ProxySettings&) const override { return false; }
    QCoro::Task<> enable() override
    {
        record(QStringLiteral("enable"));
        co_return;
    }
    QCoro::Task<> disable(std::optional<ProxySettings>) override
    {
        record(QStringLiteral("disable"));
        co_return;
    }
    void disableNow(std::optional<ProxySettings>, std::chrono::milliseconds) override
    {
        record(QStringLiteral("disable"));
    }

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
