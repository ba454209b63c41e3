#pragma once

#include "services/vpn/vpn_service.h"

#include <QPointer>
#include <QStringList>

#include <QCoroSignal>
#include <QCoroTimer>

#include <chrono>
#include <stdexcept>

// An engine without a core, for tests of what sits on top of it (the
// connection controller, the views, screenshots). It records the calls in
// order ("start", "stop", "enable proxy", "select <group> <name>", ...),
// runs or fails as told, and reports the running flag and the traffic the
// test sets.
class FakeVpnService final : public VpnService {
    Q_OBJECT
public:
    enum class Start {
        Runs,  // startVpn returns at once and the flag goes up
        Fails, // startVpn throws `failure`
        Hangs, // startVpn waits until stopVpn cancels it (or release())
    };

    explicit FakeVpnService(QObject* parent = nullptr)
        : VpnService(parent)
    {}

    void init() override { calls.append(QStringLiteral("init")); }

    QCoro::Task<> startVpn(QString config) override
    {
        calls.append(QStringLiteral("start"));
        lastConfig = config;
        const quint64 epoch = ++_epoch;
        if (start == Start::Fails)
            throw std::runtime_error(failure.toStdString());
        if (start == Start::Hangs) {
            QPointer<FakeVpnService> self(this);
            co_await qCoro(this, &FakeVpnService::released, std::chrono::seconds(30));
            if (!self || epoch != _epoch)
                throw VpnStartCancelled();
        }
        running = true;
    }
    QCoro::Task<> stopVpn() override
    {
        calls.append(QStringLiteral("stop"));
        ++_epoch;
        running = false;
        emit released();
        co_return;
    }
    std::unique_ptr<VpnStatusSubscription> statusStream(std::function<void(bool)> listener) override
    {
        return std::make_unique<VpnStatusSubscription>(
            [self = QPointer<FakeVpnService>(this)] { return self && self->running; },
            std::move(listener), statusPeriod);
    }
    QCoro::Task<TrafficSample> getTraffic() override
    {
        if (!running)
            throw std::runtime_error("not running");
        co_return traffic;
    }
    QCoro::Task<> flushTraffic() override { co_return; }
    QCoro::Task<> selectProxy(QString group, QString name) override
    {
        calls.append(QStringLiteral("select %1 %2").arg(group, name));
        co_return;
    }
    bool requestPermission() override { return true; }
    void enableSystemProxy() override { calls.append(QStringLiteral("enable proxy")); }
    void disableSystemProxy() override { calls.append(QStringLiteral("disable proxy")); }
    QCoro::Task<> setTunMode(bool on) override
    {
        calls.append(on ? QStringLiteral("tun on") : QStringLiteral("tun off"));
        _tunMode = on;
        co_return;
    }
    bool tunMode() const override { return _tunMode; }
    std::chrono::milliseconds serviceDelay{0};
    QCoro::Task<bool> isServiceInstalled() override { co_return serviceInstalled; }
    QCoro::Task<> installService() override
    {
        calls.append(QStringLiteral("install service"));
        // An installer takes its time (the elevated one on Windows).
        if (serviceDelay.count() > 0)
            co_await QCoro::sleepFor(serviceDelay);
        serviceInstalled = true;
    }
    QCoro::Task<> uninstallService() override
    {
        calls.append(QStringLiteral("uninstall service"));
        serviceInstalled = false;
        co_return;
    }

    // Lets a hanging start finish as if the core had come up.
    void release() { emit released(); }

    Start start = Start::Runs;
    QString failure = QStringLiteral("mihomo did not become ready");
    bool running = false;
    bool serviceInstalled = false;
    TrafficSample traffic;
    QString lastConfig;
    QStringList calls;
    std::chrono::milliseconds statusPeriod{50};

signals:
    void released();

private:
    quint64 _epoch = 0;
    bool _tunMode = false;
};
