#pragma once

#include "engine_log.h"
#include "mihomo_api_client.h"
#include "process_job.h"
#include "system_proxy.h"
#include "vpn_service.h"

#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <memory>

// Durations of the engine; tests shrink them.
struct DesktopVpnTiming {
    std::chrono::milliseconds statusPeriod{1000};
    std::chrono::milliseconds proxyGuardPeriod{30'000};
    // A core that ignores the request to stop is killed after this.
    std::chrono::milliseconds stopGrace{3000};
    MihomoApiTiming controller;
};

// The desktop engine: runs the proxy core as its own child process
// ("sidecar") behind the system proxy, and is the only owner of that child,
// its lifetime tie and the proxy guard. Global (TUN) mode comes with the
// TUN service.
class DesktopVpnService final : public VpnService {
    Q_OBJECT
public:
    struct Options {
        std::unique_ptr<SystemProxy> systemProxy;
        std::unique_ptr<ProcessJob> processJob;
        DesktopVpnTiming timing;
        // Where the host executable and its bundled files are; empty: the
        // running program's folder.
        QString programDir;
        // The controller ports tried in order; 9090 when all are taken.
        quint16 firstPort = 9090;
        int portCount = 10;
    };

#ifdef Q_OS_WIN
    static constexpr auto coreExecutable = "mihomo-windows-amd64.exe";
#else
    static constexpr auto coreExecutable = "mihomo-linux-amd64";
#endif

    explicit DesktopVpnService(Options options, QObject* parent = nullptr);
    ~DesktopVpnService() override;

    void init() override;
    QCoro::Task<> startVpn(QString config) override;
    QCoro::Task<> stopVpn() override;
    std::unique_ptr<VpnStatusSubscription>
    statusStream(std::function<void(bool)> listener) override;
    QCoro::Task<TrafficSample> getTraffic() override;
    QCoro::Task<> selectProxy(QString group, QString name) override;
    bool requestPermission() override
    {
        return true;
    }

    void enableSystemProxy();
    void disableSystemProxy();

    bool isRunning() const
    {
        return _running;
    }
    quint16 port() const
    {
        return _port;
    }
    // The core's process id while one runs, else 0.
    qint64 corePid() const
    {
        return _corePid;
    }
    QString dataDir() const;
    void log(const QString& message);

private:
    QCoro::Task<> _startSidecarVpn(QString config);
    quint16 _findFreePort() const;
    QString _findMihomoPath() const;
    void _copyBundledFile(const QString& name, const QString& folder) const;
    void watchOutput(QProcess* child);
    void onChildExit(qint64 pid, int exitCode);
    void endProcess(QProcess* child);
    void retire(MihomoApiClient* client);

    Options _options;
    EngineLog _log;
    QPointer<QProcess> _process;
    qint64 _corePid = 0;
    quint16 _port = 9090;
    bool _running = false;
    QTimer _proxyGuard;
    MihomoApiClient* _api;
    qint64 _upTotal = 0;
    qint64 _downTotal = 0;
    bool _tunMode = false; // global mode arrives with the TUN service
    QString _lastConfig;
};
