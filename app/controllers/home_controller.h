#pragma once

#include "controllers/clash_config_controller.h"
#include "controllers/vpn_session_tracker.h"
#include "helpers/notice_queue.h"
#include "models/vpn.h"
#include "services/interruption_notifier.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class VpnService;

struct HomeControllerTiming {
    std::chrono::milliseconds slowNetwork{8000};
    std::chrono::milliseconds nodeSelection{5000};
    std::chrono::milliseconds connectedFollowUp{2000};
    std::chrono::milliseconds disconnectFallback{5000};
};

struct HomeControllerOptions {
    HomeControllerTiming timing;
    ClashConfigControllerOptions config;
    VpnSessionTiming session;
};

// The connection behind the main button: what a press means, the connect
// sequence (configuration check, engine start, node selection), the state
// the status stream reports, the counters the home screen shows, and the
// user's and the backend's disconnects.
class HomeController : public QObject {
    Q_OBJECT
    // "disconnected", "connecting" or "connected".
    Q_PROPERTY(QString vpnState READ vpnState NOTIFY vpnStateChanged)
    // The address (IP) of the server the running connection goes through;
    // empty when none does.
    Q_PROPERTY(QString connectedServerIp READ connectedServerIp NOTIFY vpnStateChanged)
    // The node record kept in the preferences, refreshed with each
    // allocation.
    Q_PROPERTY(Vpn selectedVpn READ selectedVpn NOTIFY selectedVpnChanged)
    // Seconds since the connection timer started; 0 when not connected.
    Q_PROPERTY(qint64 connectionSeconds READ connectionSeconds NOTIFY statsChanged)
    // Bytes per second over the last tick.
    Q_PROPERTY(qint64 uploadSpeed READ uploadSpeed NOTIFY statsChanged)
    Q_PROPERTY(qint64 downloadSpeed READ downloadSpeed NOTIFY statsChanged)
    // The account's bytes: the stored usage plus this connection's.
    Q_PROPERTY(qint64 totalUpload READ totalUpload NOTIFY statsChanged)
    Q_PROPERTY(qint64 totalDownload READ totalDownload NOTIFY statsChanged)
    // This connection's bytes.
    Q_PROPERTY(qint64 sessionUpload READ sessionUpload NOTIFY statsChanged)
    Q_PROPERTY(qint64 sessionDownload READ sessionDownload NOTIFY statsChanged)
public:
    static constexpr auto disconnected = "disconnected";
    static constexpr auto connecting = "connecting";
    static constexpr auto connected = "connected";

    using Options = HomeControllerOptions;

    // With the engine of the process and the options set by setDefaults
    // (the documented ones unless a test shrank them): as screens make it.
    explicit HomeController(QObject* parent = nullptr);
    HomeController(VpnService& engine, Options options, QObject* parent = nullptr);
    ~HomeController() override;

    void onInit();
    void onClose();

    // What the next controllers made by screens start with.
    static void setDefaults(Options options);

    // The main button, for views: the press runs on its own.
    Q_INVOKABLE void connectToVpn();
    // The main button, awaited: true when the press was taken (a connect or
    // a disconnect started, or a connect is under way).
    QCoro::Task<bool> press(std::optional<qint64> tapTime = std::nullopt);
    Q_INVOKABLE void disConnect();
    // The program is ending: a connection is ended as the user's disconnect
    // would end it (session, usage, allocation), without waiting for the
    // core's last line. The calls go out at once; the caller may wait for
    // them (BackendCall::pending, ClashConfigController::releasesUnderWay).
    void endForQuit();
    void forceDisconnect(const QString& reason, InterruptionKind kind);
    void startConnectionTimer();
    QCoro::Task<> initClashConfig();

    QString vpnState() const { return _vpnState; }
    QString connectedServerIp() const { return _connectedServerIp; }
    Vpn selectedVpn() const { return _selectedVpn; }
    // The session tracker's counters (0 before onInit).
    qint64 connectionSeconds() const { return _counter(&VpnSessionTracker::elapsedSeconds); }
    qint64 uploadSpeed() const { return _counter(&VpnSessionTracker::upload); }
    qint64 downloadSpeed() const { return _counter(&VpnSessionTracker::download); }
    qint64 totalUpload() const { return _counter(&VpnSessionTracker::totalUpload); }
    qint64 totalDownload() const { return _counter(&VpnSessionTracker::totalDownload); }
    qint64 sessionUpload() const { return _counter(&VpnSessionTracker::sessionUpload); }
    qint64 sessionDownload() const { return _counter(&VpnSessionTracker::sessionDownload); }
    ClashConfigController& config() { return *_config; }

signals:
    void vpnStateChanged();
    void selectedVpnChanged();
    // Once per tick while connected, and when the counters reset.
    void statsChanged();

private:
    QCoro::Task<> _connect(std::optional<qint64> tapTime, quint64 attempt);
    void _startStatusPolling(quint64 attempt);
    void _onStatus(bool running);
    void _onVpnConnected();
    void _onSessionTick();
    // The rest of a user's disconnect, once the engine has counted the
    // last bytes.
    QCoro::Task<> _finishDisconnect(quint64 attempt);
    // Reports the session, stops the engine, releases the allocation.
    void _reportDisconnect();
    // What endForQuit would send, made now for a process that ends without
    // its event loop; the session and allocation are then forgotten.
    PendingCalls _lastCalls();
    // The connection's timer stops, its record goes, its time is added up.
    void _closeTheConnectionsBooks();
    void _onCoreAnswering(bool answering);
    void _restoreVpnState();
    // How much of the stored connection record a disconnect clears.
    enum class Record { flagAndAllocation, withNode, withNodeAndStart };
    void _clearConnectionRecord(Record record);
    void _setVpnState(const QString& state);
    void _setSelectedVpn(const Vpn& vpn);
    void _failBackToDisconnected();
    void _startSlowNetworkTimer();
    // Opens the plans when the backend refused a node for lack of one.
    void _offerPlansIfNone();
    void _cancelSlowNetworkTimer();
    NoticeQueue::Action _retryAction();
    void _resetConnectionStats();
    void _deliverInterruption(InterruptionKind kind, bool suppress, const QString& reason = {});
    void _showConfigFailure(std::optional<QString> text, bool withRetry);
    void _logCoreStatus();
    QCoro::Task<std::optional<QString>> _logDebugSteps();
    static qint64 _elapsed(std::optional<qint64> tapTime);
    qint64 _counter(qint64 VpnSessionTracker::*field) const
    {
        return _session ? *_session.*field : 0;
    }

    VpnService& vpnService;
    Options _options;
    std::unique_ptr<ClashConfigController> _config;
    std::unique_ptr<VpnSessionTracker> _session;
    std::unique_ptr<VpnStatusSubscription> _statusSubscription;
    QMetaObject::Connection _lifecycleListener;
    QString _vpnState = QString::fromLatin1(disconnected);
    QString _connectedServerIp;
    Vpn _selectedVpn;
    bool _isForeground = true;
    QTimer _slowNetworkTimer;
    bool _isDisconnecting = false;
    // The last calls were made for a process ending without its loop.
    bool _endedAbruptly = false;
    // A user's disconnect waits for the core's last traffic line before it
    // reports the session and stops the engine.
    bool _reportPending = false;
    // The user was told the core stopped answering (and is told when it
    // answers again).
    bool _coreSilent = false;
    bool _stopExpected = false;
    // The connection attempt: a press that starts connecting takes the next
    // number; a disconnect, a forced end or the end of the connection moves
    // it on. A flow, a delayed action or a status report of an older number
    // has been overtaken and changes nothing.
    quint64 _attempt = 0;
    // What the current connection was started with.
    ConnectionPlan _plan;
};
