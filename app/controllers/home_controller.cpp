#include "home_controller.h"

#include "helpers/app_lifecycle.h"
#include "helpers/fire_and_forget.h"
#include "helpers/my_dialogs.h"
#include "helpers/navigator.h"
#include "helpers/pref.h"
#include "services/abrupt_end.h"
#include "services/apis.h"
#include "services/mihomo_service.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/vpn_service_adapter.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcHome, "lumora.home")

namespace {

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

QString globalModeFailureText(VpnService::GlobalModeFailure why)
{
    switch (why) {
    case VpnService::GlobalModeFailure::NoTunDevice:
        return text("全局模式未能启动：虚拟网卡没有建立，已改用系统代理继续连接");
    case VpnService::GlobalModeFailure::ServiceSilent:
        return text("全局模式未能启动：全局服务没有响应，已改用系统代理继续连接");
    case VpnService::GlobalModeFailure::ServiceFailed:
        return text("全局模式未能启动：全局服务无法启动，已改用系统代理继续连接");
    }
    Q_UNREACHABLE();
    return {};
}

} // namespace

namespace {

HomeControllerOptions& defaults()
{
    static HomeControllerOptions options;
    return options;
}

} // namespace

void HomeController::setDefaults(Options options)
{
    defaults() = std::move(options);
}

HomeController::HomeController(QObject* parent)
    : HomeController(VpnServiceAdapter::service(), defaults(), parent)
{}

HomeController::HomeController(VpnService& engine, Options options, QObject* parent)
    : QObject(parent)
    , vpnService(engine)
    , _options(std::move(options))
{
    _slowNetworkTimer.setSingleShot(true);
    _slowNetworkTimer.setInterval(_options.timing.slowNetwork);
    connect(&_slowNetworkTimer, &QTimer::timeout, this, [this] {
        if (_vpnState == QLatin1String(connecting))
            MyDialogs::info(text("网络较慢，正在自动重试，请稍候..."));
    });
    _selectedVpn = Pref::vpn();
}

HomeController::~HomeController()
{
    AbruptEnd::clearLastCalls(this);
    onClose();
}

void HomeController::onInit()
{
    _config = std::make_unique<ClashConfigController>(_options.config);
    _config->onChanged = [this] { _setSelectedVpn(Pref::vpn()); };
    // Allocation failures during init are not notices: the connect
    // sequence shows errorMessage itself.
    _config->onError = [](const QString& message) {
        qCDebug(lcHome).noquote() << "[Config] " + message;
    };
    _config->onInterrupted = [this](const QString& reason, InterruptionKind kind) {
        forceDisconnect(reason, kind);
    };
    _config->sessionStats = [this] {
        return SessionStats{sessionDownload(), connectionSeconds(), sessionUpload()};
    };

    _lifecycleListener = connect(&AppLifecycle::instance(), &AppLifecycle::stateChanged, this,
                                 [this](AppLifecycle::State state) {
                                     _isForeground = state == AppLifecycle::State::resumed;
                                 });

    _session = std::make_unique<VpnSessionTracker>(_options.session);
    _session->fetchTraffic = [this] { return vpnService.getTraffic(); };
    _session->startSession = [](qint64 configId) -> QCoro::Task<std::optional<qint64>> {
        APIs apis;
        co_return co_await apis.startVpnSession(configId);
    };
    _session->endSession = [](qint64 sessionId, qint64 duration, qint64 upload,
                              qint64 download) -> QCoro::Task<bool> {
        APIs apis;
        co_return co_await apis.endVpnSession(sessionId, duration, upload, download);
    };
    _session->storeUsage = []() -> QCoro::Task<> {
        APIs apis;
        co_await apis.storeDataUsage();
    };
    _session->setUserActive = [](bool active) -> QCoro::Task<> {
        APIs apis;
        co_await apis.updateUserStatus(active);
    };
    _session->onTick = [this] { _onSessionTick(); };
    connect(&vpnService, &VpnService::coreAnsweringChanged, this,
            &HomeController::_onCoreAnswering);
    connect(
        &vpnService, &VpnService::globalModeFellBack, this,
        [](VpnService::GlobalModeFailure why) { MyDialogs::error(globalModeFailureText(why)); });

    fireAndForget(_config->init(), "the first allocation");
    _restoreVpnState();
    AbruptEnd::setLastCalls(this, [this] { return _lastCalls(); });
}

void HomeController::onClose()
{
    // A disconnect still waiting for the core's last bytes reports now.
    if (_reportPending)
        _reportDisconnect();
    disconnect(_lifecycleListener);
    _statusSubscription.reset();
}

void HomeController::connectToVpn()
{
    fireAndForget(
        [](QPointer<HomeController> home, qint64 tapTime) -> QCoro::Task<> {
            if (home)
                co_await home->press(tapTime);
        }(this, QDateTime::currentMSecsSinceEpoch()),
        "the main button");
}

QCoro::Task<bool> HomeController::press(std::optional<qint64> tapTime)
{
    if (Pref::token().isEmpty() || !Pref::userModel().email) {
        MyDialogs::error(text("请先登录"));
        co_return false;
    }
    if (_config->isLoading) {
        MyDialogs::success(text("正在加载节点配置，请稍候..."));
        co_return false;
    }
    if (_vpnState == QLatin1String(connected)) {
        disConnect();
        co_return true;
    }
    if (_vpnState == QLatin1String(connecting))
        co_return true;

    QPointer<HomeController> self(this);
    // A disconnect or a forced end while this press is under way cancels it.
    const quint64 attempt = ++_attempt;
    const auto overtaken = [&] { return !self || attempt != _attempt; };
    _statusSubscription.reset(); // the last connection's reports are over
    _setVpnState(text(connecting));
    _startSlowNetworkTimer();
    if (!_config->yamlContent || _config->yamlContent->isEmpty()) {
        co_await _config->init();
        if (overtaken())
            co_return false;
        if (!_config->yamlContent || _config->yamlContent->isEmpty()) {
            _failBackToDisconnected();
            _showConfigFailure(_config->errorMessage, !_config->noSubscription);
            _offerPlansIfNone();
            co_return false;
        }
    }
    const ConfigReadiness readiness = co_await _config->ensureValidConfig();
    if (overtaken())
        co_return false;
    if (!readiness.ok) {
        if (readiness.reason)
            MyDialogs::error(*readiness.reason, _config->noSubscription
                                                    ? std::nullopt
                                                    : std::optional(_retryAction()));
        _failBackToDisconnected();
        _offerPlansIfNone();
        co_return false;
    }
    fireAndForget(_connect(tapTime, attempt), "connecting");
    co_return true;
}

QCoro::Task<> HomeController::_connect(std::optional<qint64> tapTime, quint64 attempt)
{
    QPointer<HomeController> self(this);
    const auto overtaken = [&] { return !self || attempt != _attempt; };
    _setVpnState(text(connecting));
    qCDebug(lcHome).noquote()
        << QStringLiteral("⏱ [%1ms] connect() started").arg(_elapsed(tapTime));

    if (!vpnService.requestPermission()) {
        _failBackToDisconnected();
        MyDialogs::info(QStringLiteral("Permission Denied"));
        co_return;
    }
    if (!_config->configId) {
        co_await _config->init();
        if (overtaken())
            co_return;
        if (_config->noSubscription) {
            _failBackToDisconnected();
            _offerPlansIfNone();
            co_return;
        }
        if (!_config->yamlContent) {
            _failBackToDisconnected();
            co_return;
        }
    }
    if (_config->allNodesUnreachable) {
        _failBackToDisconnected();
        _showConfigFailure(_config->errorMessage, true);
        co_return;
    }

    _plan = _config->connectionPlan();
    const ConnectionPlan plan = _plan;
    QString failure;
    try {
        co_await vpnService.startVpn(plan.configuration);
        // A stop issued meanwhile has cancelled the start or ends the core.
        if (overtaken())
            co_return;
        if (!plan.nodeName.isEmpty()) {
            // The plan's group, whatever the configuration becomes.
            QTimer::singleShot(_options.timing.nodeSelection, this,
                               [this, attempt, group = plan.groupName, node = plan.nodeName] {
                                   if (attempt == _attempt)
                                       fireAndForget(vpnService.selectProxy(group, node),
                                                     "selecting the node");
                               });
        }
        _startStatusPolling(attempt);
        qCDebug(lcHome).noquote() << QStringLiteral("⏱ [%1ms] VPN started").arg(_elapsed(tapTime));
        co_return;
    } catch (const VpnStartCancelled&) {
        co_return; // the disconnect that cancelled it has done the rest
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (overtaken())
        co_return;
    qCDebug(lcHome).noquote() << "❌ VPN start failed: " + failure;
    _logCoreStatus();
    co_await _logDebugSteps();
    if (overtaken())
        co_return;
    _failBackToDisconnected();
    _config->onVpnDisconnected();
    MyDialogs::error(text("VPN 启动失败: ") + failure, _retryAction());
}

void HomeController::_startStatusPolling(quint64 attempt)
{
    _statusSubscription.reset();
    // Each report belongs to the attempt that subscribed: once a disconnect
    // or a new press moved on, a running flag is the old engine's.
    _statusSubscription = vpnService.statusStream([this, attempt](bool running) {
        if (attempt == _attempt)
            _onStatus(running);
    });
}

void HomeController::_onStatus(bool running)
{
    const bool isConnected = _vpnState == QLatin1String(connected);
    if (running && !isConnected && !_isDisconnecting) {
        // The node's address, not its share link: the link carries the
        // account's credential and is never shown.
        _connectedServerIp = _selectedVpn.serverIp;
        _isDisconnecting = false;
        _stopExpected = false;
        _setVpnState(text(connected));
        _onVpnConnected();
    } else if (!running && isConnected && !_reportPending) {
        // While a user's disconnect has yet to report the session, its
        // counters stay: a later report ends the connection.
        const bool expected = _stopExpected;
        _isDisconnecting = false;
        _stopExpected = false;
        ++_attempt; // this connection is over
        // A core that died leaves the desktop pointed at a dead port: the
        // user's own proxy settings come back now, not at the next press.
        if (!expected)
            vpnService.disableSystemProxy();
        _resetConnectionStats();
        _setVpnState(text(disconnected));
        _deliverInterruption(InterruptionKind::tunnelDeath, expected);
    }
}

void HomeController::_onVpnConnected()
{
    _coreSilent = false; // this connection's core has said nothing yet
    vpnService.enableSystemProxy();
    Pref::setIsVpnConnected(true);
    Pref::setActiveConfigId(_plan.configId);
    Pref::setSelectedNodeName(_plan.nodeName);
    Pref::setConnectionStartTime(QDateTime::currentMSecsSinceEpoch());
    _session->onConnected(_plan.configId);
    qCDebug(lcHome) << "VPN CONNECTED";
    QTimer::singleShot(_options.timing.connectedFollowUp, this, [this, attempt = _attempt] {
        if (attempt != _attempt || _vpnState != QLatin1String(connected))
            return;
        startConnectionTimer();
        APIs::detached([](APIs& apis) { return apis.updateUserStatus(true); },
                       "reporting the user active");
    });
    _config->onVpnConnected();
}

void HomeController::disConnect()
{
    if (_isDisconnecting)
        return;
    _isDisconnecting = true;
    _stopExpected = true;
    _cancelSlowNetworkTimer();
    qCDebug(lcHome) << "Disconnecting VPN";
    _closeTheConnectionsBooks();
    // The user's own proxy settings come back at once; the core lives on
    // for a moment to report its last bytes.
    vpnService.disableSystemProxy();

    if (_vpnState != QLatin1String(connected)) {
        // A connect under way is cancelled (the stop ends its start); no
        // status report will end it, so it ends here.
        _reportDisconnect();
        ++_attempt;
        _isDisconnecting = false;
        _failBackToDisconnected();
        return;
    }
    _reportPending = true;
    fireAndForget(_finishDisconnect(_attempt), "disconnecting");
}

void HomeController::_closeTheConnectionsBooks()
{
    _session->stopTimer();
    _clearConnectionRecord(Record::withNodeAndStart);
    Pref::setTotalConnectionTime(Pref::totalConnectionTime() + connectionSeconds());
}

void HomeController::endForQuit()
{
    if (!_config || _endedAbruptly)
        return;
    if (_vpnState != QLatin1String(disconnected) && !_isDisconnecting)
        disConnect();
    if (_reportPending)
        _reportDisconnect();
    // The allocation taken at the start for the next connection is the
    // account's too: held on, a few restarts would use up its lines.
    _config->onVpnDisconnected();
    _config->configId.reset();
}

PendingCalls HomeController::_lastCalls()
{
    PendingCalls calls;
    if (!_config || _endedAbruptly)
        return calls;
    // Whatever runs after (the ordered quit, when the process goes on)
    // finds the session told and the allocation given back.
    _endedAbruptly = true;
    const bool connectionUnderWay = _vpnState != QLatin1String(disconnected) && !_isDisconnecting;
    if (connectionUnderWay)
        _closeTheConnectionsBooks();
    // The counters as of the last tick: the event loop that would read the
    // engine once more is not to run again.
    if (_reportPending || connectionUnderWay) {
        _reportPending = false;
        calls = _session->endCalls();
    }
    if (std::optional<PendingCall> release = _config->releaseCall())
        calls.push_back(std::move(*release));
    _config->configId.reset();
    return calls;
}

QCoro::Task<> HomeController::_finishDisconnect(quint64 attempt)
{
    QPointer<HomeController> self(this);
    co_await vpnService.flushTraffic();
    // A forced end (or the screen's end) meanwhile has reported the
    // session and stopped the engine itself.
    if (!self || !_reportPending)
        co_return;
    _reportDisconnect();
    QTimer::singleShot(_options.timing.disconnectFallback, this, [this, attempt] {
        if (!_isDisconnecting || attempt != _attempt)
            return;
        _isDisconnecting = false;
        ++_attempt; // a running flag still reported is the stopping engine's
        _resetConnectionStats();
        _failBackToDisconnected();
    });
}

void HomeController::_reportDisconnect()
{
    if (_endedAbruptly)
        return;
    _reportPending = false;
    // The engine answers at once: the last read is in before the reports.
    fireAndForget(_session->readLast(), "reading the last traffic");
    _session->onDisconnected();
    fireAndForget(vpnService.stopVpn(), "stopping the engine");
    _config->onVpnDisconnected();
    _config->configId.reset();
}

void HomeController::forceDisconnect(const QString& reason, InterruptionKind kind)
{
    _cancelSlowNetworkTimer();
    _stopExpected = true;
    _isDisconnecting = false;
    _reportPending = false; // reported here
    ++_attempt;             // also cancels a connect under way
    _session->stopTimer();
    // What the engine counted since the last tick (it answers at once).
    fireAndForget(_session->readLast(), "reading the last traffic");
    _session->onDisconnected();
    _resetConnectionStats();
    vpnService.disableSystemProxy();
    fireAndForget(vpnService.stopVpn(), "stopping the engine");
    // The node and the start time stay: a forced end is no user's choice.
    _clearConnectionRecord(Record::flagAndAllocation);
    _config->configId.reset();
    _failBackToDisconnected();
    _deliverInterruption(kind, false, reason);
}

void HomeController::startConnectionTimer()
{
    _session->startTimer();
    _onSessionTick();
}

QCoro::Task<> HomeController::initClashConfig()
{
    co_await _config->init();
}

void HomeController::_onSessionTick()
{
    emit statsChanged();
}

void HomeController::_onCoreAnswering(bool answering)
{
    // Said while connected, and "answering again" only after "silent".
    if (_vpnState != QLatin1String(connected) || answering == !_coreSilent)
        return;
    _coreSilent = !answering;
    const InterruptionDecision notice = resolveCoreAnsweringNotice(_isForeground, answering);
    if (notice.path == InterruptionPath::notification)
        InterruptionNotifierAdapter::instance().show(notice.title, notice.body);
    else if (answering)
        MyDialogs::success(notice.body);
    else
        MyDialogs::error(notice.body);
}

void HomeController::_restoreVpnState()
{
    // Nothing reconnects by itself after a restart.
    _clearConnectionRecord(Record::withNode);
}

void HomeController::_clearConnectionRecord(Record record)
{
    Pref::setIsVpnConnected(false);
    Pref::setActiveConfigId(std::nullopt);
    if (record == Record::flagAndAllocation)
        return;
    Pref::setSelectedNodeName(std::nullopt);
    if (record == Record::withNodeAndStart)
        Pref::setConnectionStartTime(std::nullopt);
}

void HomeController::_setVpnState(const QString& state)
{
    if (state != QLatin1String(connecting))
        _cancelSlowNetworkTimer();
    if (_vpnState != state) {
        _vpnState = state;
        emit vpnStateChanged();
    }
}

void HomeController::_setSelectedVpn(const Vpn& vpn)
{
    if (_selectedVpn == vpn)
        return;
    _selectedVpn = vpn;
    emit selectedVpnChanged();
}

void HomeController::_failBackToDisconnected()
{
    // The slow-network timer stays: it checks the state when it fires.
    _connectedServerIp.clear();
    if (_vpnState != QLatin1String(disconnected)) {
        _vpnState = text(disconnected);
        emit vpnStateChanged();
    }
}

void HomeController::_offerPlansIfNone()
{
    // A press refused for lack of a plan leads to the plans: without this
    // a new account could never buy one from this window.
    if (_config->noSubscription)
        Navigator::instance().open(QString::fromLatin1(Navigator::subscriptionRoute));
}

void HomeController::_startSlowNetworkTimer()
{
    _slowNetworkTimer.start();
}

void HomeController::_cancelSlowNetworkTimer()
{
    _slowNetworkTimer.stop();
}

NoticeQueue::Action HomeController::_retryAction()
{
    QPointer<HomeController> self(this);
    return {text("重试"), [self] {
                if (self)
                    self->connectToVpn();
            }};
}

void HomeController::_showConfigFailure(std::optional<QString> message, bool withRetry)
{
    MyDialogs::error(message.value_or(text(ClashConfigController::networkText)),
                     withRetry ? std::optional(_retryAction()) : std::nullopt);
}

void HomeController::_resetConnectionStats()
{
    _coreSilent = false; // a later connection starts with its own core
    _connectedServerIp.clear();
    _session->resetStats();
    _onSessionTick();
}

void HomeController::_deliverInterruption(InterruptionKind kind, bool suppress,
                                          const QString& reason)
{
    const std::optional<InterruptionDecision> decision =
        resolveInterruptionPath(_isForeground, kind, reason, suppress);
    if (!decision)
        return;
    if (decision->path == InterruptionPath::notification) {
        InterruptionNotifierAdapter::instance().show(decision->title, decision->body);
        return;
    }
    if (kind == InterruptionKind::tunnelDeath)
        MyDialogs::info(decision->body);
    else
        MyDialogs::error(decision->body);
}

void HomeController::_logCoreStatus()
{
    const std::optional<QVariantMap> status = MihomoService::getCoreStatus();
    if (!status)
        return;
    if (status->value(QStringLiteral("running")).toBool())
        qCDebug(lcHome) << "ℹ core-status: running";
    else
        qCDebug(lcHome).noquote()
            << "❌ Core start failed: " +
                   status->value(QStringLiteral("error"), QStringLiteral("unknown")).toString();
}

QCoro::Task<std::optional<QString>> HomeController::_logDebugSteps()
{
    const std::optional<QString> steps = MihomoService::getDebugSteps();
    if (!steps || steps->trimmed().isEmpty())
        co_return std::nullopt;
    qCDebug(lcHome) << "📋 debug/steps.txt tail:";
    qCDebug(lcHome).noquote() << *steps;
    const QStringList lines = steps->split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
        if (!it->trimmed().isEmpty())
            co_return it->trimmed();
    co_return std::nullopt;
}

qint64 HomeController::_elapsed(std::optional<qint64> tapTime)
{
    return tapTime ? QDateTime::currentMSecsSinceEpoch() - *tapTime : 0;
}
