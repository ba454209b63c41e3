#pragma once

#include "engine_log.h"
#include "mihomo_api_client.h"
#include "process_job.h"
#include "service_control.h"
#include "system_proxy.h"
#include "system_proxy_keeper.h"
#include "traffic_stream.h"
#include "tun_handoff.h"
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
    TunHandoffTiming serviceWatch;
    // Switching the system proxy back at shutdown waits at most this.
    std::chrono::milliseconds proxyShutdownLimit{2000};
    MihomoApiTiming controller;
    WindowsServiceTiming service;
    TrafficStreamTiming traffic;
};

// The desktop engine: runs the proxy core as its own child process
// ("sidecar") behind the system proxy, and is the only owner of that child,
// its lifetime tie and the proxy guard. In global (TUN) mode its TunHandoff
// hands the running connection over to the privileged TUN service.
class DesktopVpnService final : public VpnService, private TunHandoff::Engine {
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

    explicit DesktopVpnService(Options options, QObject* parent = nullptr);
    ~DesktopVpnService() override;

    void init() override;
    QCoro::Task<> startVpn(QString config) override;
    QCoro::Task<> stopVpn() override;
    std::unique_ptr<VpnStatusSubscription>
    statusStream(std::function<void(bool)> listener) override;
    QCoro::Task<TrafficSample> getTraffic() override;
    QCoro::Task<> flushTraffic() override;
    QCoro::Task<> selectProxy(QString group, QString name) override;
    bool requestPermission() override { return true; }

    // Return at once; the changes apply one after another, in this order.
    void enableSystemProxy() override;
    // Puts the user's own settings back, and stops the guard until the next
    // start.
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
    bool isCounting() const { return _traffic != nullptr; }
    quint16 port() const { return _port; }
    // The core's process id while one runs, else 0.
    qint64 corePid() const { return _corePid; }
    QString dataDir() const;
    QString serviceDir() const;
    void log(const QString& message) override;

private:
    // What the handoff does to the engine.
    void leaveSidecar() override;
    MihomoApiClient& useController(quint16 port, const QString& secret) override;
    void serviceCoreReady() override;
    void globalModeFailed(GlobalModeFailure why) override { emit globalModeFellBack(why); }
    void serviceCoreLost() override;
    QCoro::Task<> backToSidecar() override;
    bool usesService() const override { return _tunMode && _running; }

    // Throws VpnStartCancelled once `epoch` is overtaken.
    QCoro::Task<> _startSidecarVpn(QString config, quint64 epoch);
    // The stop steps on behalf of the start or stop that holds `epoch`.
    QCoro::Task<> _stop(quint64 epoch);
    // Renews the client's network connections when the state changes.
    void _setRunning(bool running);
    // Cancels the handoff too; the new epoch.
    quint64 overtake();
    quint16 _findFreePort() const;
    QString _findMihomoPath() const;
    // The program installed beside the client, if it is there.
    std::optional<QString> _findExe(const QString& name) const;
    QCoro::Task<> launchBeside(QString name, bool install);
    void watchOutput(QProcess* child);
    QString coreConfigFile() const;
    void removeCoreConfig();
    // A core output line at debug or info level ("time=… level=info …").
    static bool belowWarning(const QString& coreLine);
    void onChildExit(qint64 pid, int exitCode);
    void endProcess(QProcess* child);
    void retire(MihomoApiClient* client);
    // The traffic stream of the core that has just become ready, and its end.
    void startCounting();
    void stopCounting();
    // The sidecar's core stopped answering for good: ended as if it had died.
    void dropSilentCore();
    // The totals from the core's own (its traffic lines are samples of a
    // counter that another ticker resets, so a second can be read twice or
    // not at all). Never lowers them.
    QCoro::Task<> readTotals();
    // The running core's totals since its start (up, down).
    void takeTotals(TrafficCounts totals);
    // PATCH the core's routing mode (its failure is logged).
    QCoro::Task<> setMode(QString mode);
    // The service's core: the node selected again, GLOBAL pointed at its
    // group, then mode "global".
    QCoro::Task<> enterGlobalMode();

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
    // What the totals were seeded with at the start.
    qint64 _baseUp = 0;
    qint64 _baseDown = 0;
    // The totals when the running core began to be counted: the core's own
    // totals (since its start) add to them.
    qint64 _coreStartUp = 0;
    qint64 _coreStartDown = 0;
    // The core's last line: the speeds shown.
    TrafficCounts _lastSecond;
    // Counts the running core's traffic; none while no core answers.
    std::unique_ptr<TrafficStream> _traffic;
    bool _tunMode = false;
    QString _lastConfig;
    WindowsServiceManager _services;
    TunHandoff _handoff;
    // Counts starts and stops: a start, a stop's later steps or a traffic
    // read that sees it move has been overtaken and gives up.
    quint64 _epoch = 0;
    // The last node selection, made again in the service's core.
    std::optional<std::pair<QString, QString>> _selection;
    // Last: it goes first, putting the user's proxy settings back.
    std::unique_ptr<SystemProxyKeeper> _systemProxy;
};
