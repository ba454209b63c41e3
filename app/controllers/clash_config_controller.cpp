#include "clash_config_controller.h"

#include "controllers/api_direct_rules.h"
#include "controllers/heartbeat_service.h"
#include "controllers/node_selector.h"
#include "helpers/config.h"
#include "helpers/fire_and_forget.h"
#include "helpers/locator.h"
#include "helpers/my_dialogs.h"
#include "helpers/pref.h"
#include "services/apis.h"
#include "services/detached_clients.h"
#include "services/node_config_log.h"

#include <QPointer>

#include <atomic>

namespace {

// Releases sent and not yet answered, for an orderly quit.
std::atomic<int> releases = 0;

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// On a client of its own, on the caller's thread: the release outlives the
// controller that asked for it.
QCoro::Task<> release(QString backendUrl, ApiClientTiming api, ClashServiceTimeouts timeouts,
                      qint64 configId)
{
    // Not the program, though: an end that can wait no longer takes the
    // client away (DetachedClients::abandon), and the release ends at once.
    auto* service = new ClashService(std::move(backendUrl), std::move(api), std::move(timeouts));
    const quint64 listed = DetachedClients::list(service);
    ++releases;
    try {
        co_await service->releaseFromServer(configId);
    } catch (const std::exception& e) {
        qCDebug(lcNodeConfig).noquote() << "releaseFromServer failed: " + text(e.what());
    }
    if (DetachedClients::unlist(listed))
        delete service;
    --releases;
}

} // namespace

// _service is built from _options, so _options must be declared before it in the class: members
// are initialised in the order of their declaration, not of this list.
ClashConfigController::ClashConfigController(Options options, QObject* parent)
    : QObject(parent)
    , _options(std::move(options))
    , _service(_options.backendUrl, _options.api, _options.timeouts)
{}

ClashConfigController::~ClashConfigController() = default;

QCoro::Task<> ClashConfigController::init()
{
    // A skipped call changes nothing and does not call onChanged: the id, the error text and the
    // flags stay as the previous attempt left them.
    if (_inAllocateCooldown()) {
        qCDebug(lcNodeConfig) << "[Config] allocate skipped: within 1s cooldown";
        co_return;
    }
    // Started before the wait, so the cooldown runs from the sending of the request and also turns
    // away a second call made while the first is still waiting, as long as it lasts.
    _lastAllocateAt.start();
    isLoading = true;

    QPointer<ClashConfigController> self(this);
    const std::optional<AllocationOutcome> outcome = co_await _service.allocateFromServer();
    if (!self)
        co_return;
    if (!outcome) {
        _failInit(text(networkText));
    } else {
        switch (outcome->kind) {
        case AllocationOutcome::Kind::NoPlan:
            // Shown by the views from the flag, not as a failure.
            noSubscription = true;
            // Set without calling onError; ensureValidConfig hands this text on as the reason for
            // its refusal.
            errorMessage = text(noPlanText);
            break;
        case AllocationOutcome::Kind::AllBusy:
        case AllocationOutcome::Kind::TooManyRequests:
            _failInit(outcome->message);
            break;
        case AllocationOutcome::Kind::Banned:
            // The stored sign-in is cleared before the failure is reported, so a handler that
            // looks at it already finds the user signed out.
            Pref::clearAuthData();
            _failInit(outcome->message);
            break;
        case AllocationOutcome::Kind::SignedOut:
            Pref::clearAuthData();
            _failInit(text(expiredText));
            break;
        case AllocationOutcome::Kind::Allocated:
            co_await _takeAllocation(outcome->configId, outcome->yaml);
            if (!self)
                co_return;
            break;
        }
    }
    // Cleared before onChanged, so that the listener sees a finished attempt.
    isLoading = false;
    if (onChanged)
        onChanged();
}

QCoro::Task<> ClashConfigController::_takeAllocation(qint64 id, QString yaml)
{
    QPointer<ClashConfigController> self(this);
    errorMessage.reset();
    allNodesUnreachable = false;
    // Stored before the text is parsed and a node is chosen: if either fails, releaseCall still
    // knows which allocation to give back.
    configId = id;
    yamlContent = yaml;
    noSubscription = false;
    try {
        const ClashConfig config = ClashConfig::fromYamlText(yaml);
        groupName = config.selectGroup;
        const auto valid = config.validNodes();
        if (valid.empty())
            co_return; // nothing to choose from, and nothing to say
        const NodeSelection selection = co_await _selector().selectBest(config);
        if (!self)
            co_return;
        selectedNode = selection.best;
        qCDebug(lcNodeConfig).noquote()
            << (selection.best ? "[Config] chose " + selection.best->name
                               : QStringLiteral("[Config] no node answered"));
        // No node answering does not end the run. The stored choice is left alone, but the
        // listeners still get the list, whose nodes are valid even if none could be reached.
        if (!selection.best) {
            allNodesUnreachable = true;
            _failInit(text(unreachableText));
        }
        if (selectedNode)
            Pref::setVpn(selectedNode->toVpn());
        APIs* apis = Locator::find<APIs>();
        if (!apis)
            apis = &Locator::put(std::make_unique<APIs>());
        apis->syncVpnListFromClash(valid);
    } catch (const std::exception& e) {
        qCDebug(lcNodeConfig).noquote() << "ClashConfig init error: " + text(e.what());
        _failInit(text(networkText));
    }
}

QCoro::Task<ConfigReadiness> ClashConfigController::ensureValidConfig()
{
    QPointer<ClashConfigController> self(this);
    if (configId) {
        // A copy, because configId may change during the wait and the answer has to be compared
        // with the id that was sent.
        const qint64 held = *configId;
        const ConnectResult result = co_await _service.connectToServer(held);
        if (!self)
            co_return ConfigReadiness::networkFailure(text(networkText));
        // Without a code there is no verdict on the held id, so it is kept and no new allocation
        // is asked for.
        if (!result.code)
            co_return ConfigReadiness::networkFailure(text(networkText));
        switch (*result.code) {
        case ConnectResult::Code::confirmed:
            // An answer without an id counts as the held one. With 7 held, an answer of 7 or none
            // is ready, while 9 leads on to init.
            if (result.configId.value_or(held) == held)
                co_return ConfigReadiness::ready();
            break; // moved: take a fresh allocation
        case ConnectResult::Code::allBusy:
            break;
        case ConnectResult::Code::signedOut:
            // The message goes out through onInterrupted, so the refusal below carries no text of
            // its own.
            _forceLogout(text(expiredText));
            co_return ConfigReadiness::refused();
        case ConnectResult::Code::banned:
            _forceLogout(text(bannedText));
            co_return ConfigReadiness::refused();
        }
    }
    co_await init();
    if (!self)
        co_return ConfigReadiness::networkFailure(text(networkText));
    // Any held id counts, also one kept from before a skipped or failed init.
    if (configId)
        co_return ConfigReadiness::ready();
    co_return ConfigReadiness::refused(errorMessage.value_or(text(networkText)));
}

void ClashConfigController::onVpnConnected()
{
    // Must be set before _confirm runs, which starts the heartbeat only while this flag is up.
    _connected = true;
    if (configId)
        fireAndForget(_confirm(*configId, true), "confirming the allocation");
}

int ClashConfigController::releasesUnderWay()
{
    return releases;
}

void ClashConfigController::onVpnDisconnected()
{
    if (std::optional<PendingCall> release = releaseCall())
        fireAndForget(release->run(), release->what);
}

std::optional<PendingCall> ClashConfigController::releaseCall()
{
    // This and the heartbeat's stop happen when the call is made, not when it is run. With the
    // flag down, a confirmation still waiting can't start the heartbeat again. configId stays set,
    // so a later ensureValidConfig first tries to confirm the same id.
    _connected = false;
    if (_heartbeat)
        _heartbeat->stop();
    if (!configId)
        return std::nullopt;
    // On a client of its own: the release must reach the backend even when
    // this controller goes in the same turn (a sign-out replaces it), or
    // the account's allocations run out. The call is bounded by its
    // time-out and retries.
    return PendingCall{
        [backendUrl = _options.backendUrl, api = _options.api, timeouts = _options.timeouts,
         released = *configId] { return release(backendUrl, api, timeouts, released); },
        "releasing the allocation"};
}

QCoro::Task<> ClashConfigController::_confirm(qint64 id, bool startWithoutAnswer)
{
    QPointer<ClashConfigController> self(this);
    const ConnectResult result = co_await _service.connectToServer(id);
    if (!self)
        co_return;
    // A sign-out or a ban holds whenever it arrives; the rest is about a
    // connection that must still be the one this confirmation was for, or a
    // late answer would start beating for a released allocation.
    const bool stillConnected = _connected && configId == id;
    // onVpnConnected passes true, so a connection whose confirmation got no answer still gets its
    // heartbeat. The heartbeat's own callback passes false.
    if (!result.code) {
        // After a 404 the running timer simply beats again at its time.
        if (startWithoutAnswer && stillConnected)
            _restartHeartbeat(id);
        co_return;
    }
    switch (*result.code) {
    case ConnectResult::Code::confirmed:
        if (!stillConnected)
            break;
        // The backend may answer with another allocation: if 7 was sent and 9 comes back, 9 is
        // kept, saved and beaten for from then on.
        if (result.configId && *result.configId != id) {
            configId = result.configId;
            Pref::setActiveConfigId(configId);
        }
        // configId surely has a value here: stillConnected is true only if it equalled id.
        _restartHeartbeat(*configId);
        break;
    case ConnectResult::Code::allBusy:
        if (stillConnected)
            _stopAndNotify(text(allBusyText), InterruptionKind::poolFull);
        break;
    case ConnectResult::Code::signedOut:
        _forceLogout(text(expiredText));
        break;
    case ConnectResult::Code::banned:
        _forceLogout(text(bannedText));
        break;
    }
}

ConnectionPlan ClashConfigController::connectionPlan() const
{
    // What is not there yet becomes empty text. The direct rules are added to a copy on each call,
    // so yamlContent stays as it was received.
    return {configId, selectedNode ? selectedNode->name : QString(), groupName,
            injectApiDirectRules(yamlContent.value_or(QString()))};
}

QStringList ClashConfigController::apiDirectRuleLines() const
{
    return ApiDirectRules::apiDirectRuleLines(_backendUrl());
}

QString ClashConfigController::injectApiDirectRules(const QString& yaml) const
{
    // A failure here does not stop the connection: the plan then carries the configuration without
    // the added rules.
    try {
        return ApiDirectRules::injectApiDirectRules(yaml, _backendUrl());
    } catch (const std::exception& e) {
        qCDebug(lcNodeConfig).noquote() << "[Config] injectApiDirectRules error: " + text(e.what());
        return yaml;
    }
}

bool ClashConfigController::isHeartbeatRunning() const
{
    return _heartbeat && _heartbeat->isRunning();
}

QString ClashConfigController::_backendUrl() const
{
    return _options.backendUrl.isEmpty() ? Config::backendUrl() : _options.backendUrl;
}

void ClashConfigController::_failInit(const QString& message)
{
    // The flag tells of this attempt's refusal, not of an earlier one.
    noSubscription = false;
    // Kept before the handler is called, so that the handler can already read it.
    errorMessage = message;
    _handleError(message);
}

void ClashConfigController::_handleError(const QString& message)
{
    if (onError)
        onError(message);
    else
        MyDialogs::error(message);
}

bool ClashConfigController::_inAllocateCooldown() const
{
    // The timer is invalid until the first allocation, which therefore always passes. With a
    // cooldown of 1000 ms, a call after 999 ms is skipped and one after 1000 ms goes through.
    return _lastAllocateAt.isValid() &&
           _lastAllocateAt.elapsed() < _options.allocateCooldown.count();
}

void ClashConfigController::_forceLogout(const QString& message)
{
    // Stopped before the sign-in data goes, because the heartbeat takes its session id from there.
    // It is stopped and not destroyed, since this may be running inside one of its own callbacks.
    // configId is kept, so the allocation can still be released.
    if (_heartbeat)
        _heartbeat->stop();
    Pref::clearAuthData();
    selectedNode.reset();
    if (onInterrupted)
        onInterrupted(message, InterruptionKind::sessionExpired);
}

void ClashConfigController::_stopAndNotify(const QString& message, InterruptionKind kind)
{
    if (_heartbeat)
        _heartbeat->stop();
    if (onInterrupted)
        onInterrupted(message, kind);
}

void ClashConfigController::_restartHeartbeat(qint64 id)
{
    // The session id and the statistics are passed as functions, so they are read when the
    // heartbeat asks for them and not fixed at the start. Without a sessionStats source the
    // statistics are simply absent.
    _heartbeatService().start(
        id, [] { return Pref::sessionId(); },
        [this]() -> std::optional<SessionStats> {
            if (!sessionStats)
                return std::nullopt;
            return sessionStats();
        });
}

NodeSelector& ClashConfigController::_selector()
{
    // Built at the first node choice and then reused. The selector is made from the resolver and
    // the prober, so those two come first.
    if (!_nodeSelector) {
        _resolver = std::make_unique<DnsResolver>(_options.dns);
        _prober = std::make_unique<NodeProber>(_options.probeBackstop, _options.probeClock);
        _nodeSelector = std::make_unique<NodeSelector>(*_resolver, *_prober);
    }
    return *_nodeSelector;
}

HeartbeatService& ClashConfigController::_heartbeatService()
{
    // Built once, on first use; later starts go to the same object. Its callbacks capture this
    // controller, so it must not outlive it.
    if (!_heartbeat) {
        HeartbeatService::Callbacks callbacks;
        callbacks.onForceLogout = [this](const QString& message) { _forceLogout(message); };
        callbacks.onTerminal = [this](InterruptionKind kind) {
            _stopAndNotify(text(kind == InterruptionKind::subscriptionExpired
                                    ? subscriptionExpiredText
                                    : configDisabledText),
                           kind);
        };
        callbacks.onConfigNotFound = [this](qint64 id) {
            fireAndForget(_confirm(id, false), "confirming the allocation again");
        };
        _heartbeat = std::make_unique<HeartbeatService>(_service, std::move(callbacks),
                                                        _options.heartbeatPeriod);
    }
    return *_heartbeat;
}
