#pragma once

#include "engine_log.h"
#include "mihomo_api_client.h"
#include "process_job.h"
#include "service_control.h"
#include "system_proxy.h"
#include "system_proxy_keeper.h"
#include "vpn_service.h"
#include "windows_service_manager.h"

#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

// Durations of the engine; tests shrink them.
struct DesktopVpnTiming {
    std::chrono::milliseconds statusPeriod{1000};
    std::chrono::milliseconds proxyGuardPeriod{30'000};
    // A core that ignores the request to stop is killed after this.
    std::chrono::milliseconds stopGrace{3000};
    // The service's core is no child of the client: its controller is asked
    // this often whether it still answers, and the connection counts as lost
    // after this many silent checks in a row.
    std::chrono::milliseconds serviceWatchPeriod{2000};
    int serviceWatchMisses = 2;
    // Switching the system proxy back at shutdown waits at most this.
    std::chrono::milliseconds proxyShutdownLimit{2000};
    MihomoApiTiming controller;
    WindowsServiceTiming service;
};

// The desktop engine: runs the proxy core as its own child process
// ("sidecar") behind the system proxy, and is the only owner of that child,
// its lifetime tie and the proxy guard. In global (TUN) mode it hands the
// running connection over to the privileged TUN service, whose core reads
// its configuration from the service folder and answers on port 9090.
class DesktopVpnService final : public VpnService {
    Q_OBJECT
public:
    struct Options {
        std::unique_ptr<SystemProxy> systemProxy;
        std::unique_ptr<ProcessJob> processJob;
        // None: the platform's.
        std::unique_ptr<ServiceControl> serviceControl;
        DesktopVpnTiming timing;
        // Where the host executable and its bundled files are; empty: the
        // running program's folder.
        QString programDir;
        // Where the TUN service reads the core's files; empty: the setting.
        QString serviceDir;
        // The controller ports tried in order; 9090 when all are taken.
        quint16 firstPort = 9090;
        int portCount = 10;
    };

    // The core installed beside the client (the platform's build of it).
    static const char* const coreExecutable;
    // What the TUN service runs; it is a Windows program.
    static constexpr auto serviceCoreExecutable = "mihomo-windows-amd64.exe";

    // The controller port of the service's core.
    static constexpr quint16 servicePort = 9090;
    // Appended to the configuration the service's core runs.
    static constexpr auto tunBlock = "\ntun:\n  enable: true\n  stack: gvisor\n  device: Mihomo\n"
                                     "  auto-route: true\n  auto-detect-interface: true\n"
                                     "  dns-hijack:\n    - any:53\n  strict-route: false\n"
                                     "  mtu: 1500";

    explicit DesktopVpnService(Options options, QObject* parent = nullptr);
    ~DesktopVpnService() override;

    void init() override;
    QCoro::Task<> startVpn(QString config) override;
    QCoro::Task<> stopVpn() override;
    std::unique_ptr<VpnStatusSubscription>
    statusStream(std::function<void(bool)> listener) override;
    QCoro::Task<TrafficSample> getTraffic() override;
    QCoro::Task<> selectProxy(QString group, QString name) override;
    bool requestPermission() override { return true; }

    // Return at once; the changes apply one after another, in this order.
    void enableSystemProxy() override;
    // Puts the user's own settings back.
    void disableSystemProxy() override;
    // For shutdown only: the user's settings are back when it returns, or
    // proxyShutdownLimit has passed. The proxy is not switched again after.
    void disableSystemProxyNow();

    // Global mode on or off; while connected, hands the connection over to
    // the TUN service or ends it there.
    QCoro::Task<> setTunMode(bool on) override;
    bool tunMode() const override { return _tunMode; }
    // Runs the installer or uninstaller elevated and waits for the result.
    QCoro::Task<> installService() override;
    QCoro::Task<> uninstallService() override;
    QCoro::Task<bool> isServiceInstalled() override;

    bool isRunning() const { return _running; }
    quint16 port() const { return _port; }
    // The core's process id while one runs, else 0.
    qint64 corePid() const { return _corePid; }
    QString dataDir() const;
    QString serviceDir() const;
    void log(const QString& message);

private:
    // Throws VpnStartCancelled once `epoch` is overtaken.
    QCoro::Task<> _startSidecarVpn(QString config, quint64 epoch);
    // The stop steps on behalf of the start or stop that holds `epoch`.
    QCoro::Task<> _stop(quint64 epoch);
    // Moves both epochs on; the new engine epoch.
    quint64 overtake();
    quint16 _findFreePort() const;
    QString _findMihomoPath() const;
    void _copyBundledFile(const QString& name, const QString& folder) const;
    // The program installed beside the client, if it is there.
    std::optional<QString> _findExe(const QString& name) const;
    QCoro::Task<> launchBeside(QString name, bool install);
    QCoro::Task<> _handoffToTun(QString config);
    QCoro::Task<> abandonHandoff();
    QCoro::Task<> fallBackToSidecar(quint64 handoffEpoch);
    // Errors are logged; false when the stop could not be run.
    QCoro::Task<bool> stopService();
    QCoro::Task<> checkServiceCore();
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
    QTimer _serviceWatch;
    int _serviceMisses = 0;
    bool _serviceCheckRunning = false;
    MihomoApiClient* _api;
    qint64 _upTotal = 0;
    qint64 _downTotal = 0;
    bool _tunMode = false;
    QString _lastConfig;
    WindowsServiceManager _services;
    // Counts starts and stops: a start, a stop's later steps or a traffic
    // read that sees it move has been overtaken and gives up.
    quint64 _epoch = 0;
    // Counts starts, stops and TUN switches: the same for a handoff.
    quint64 _handoffEpoch = 0;
    // The last node selection, made again in the service's core.
    std::optional<std::pair<QString, QString>> _selection;
    // Last: it goes first, putting the user's proxy settings back.
    std::unique_ptr<SystemProxyKeeper> _systemProxy;
};
