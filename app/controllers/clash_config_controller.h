#pragma once

#include "helpers/pending_call.h"
#include "models/clash_proxy.h"
#include "models/session_stats.h"
#include "services/api_client.h"
#include "services/clash_service.h"
#include "services/dns_resolver.h"
#include "services/interruption_notifier.h"
#include "services/node_prober.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class HeartbeatService;
class NodeSelector;

// What the controller is built with; tests shrink the durations.
struct ClashConfigControllerOptions {
    QString backendUrl; // empty: the backend address setting
    ApiClientTiming api;
    ClashServiceTimeouts timeouts;
    DnsResolverTiming dns;
    std::chrono::milliseconds probeBackstop{std::chrono::seconds(75)};
    NodeProber::Clock probeClock; // none: the monotonic clock
    std::chrono::milliseconds heartbeatPeriod{std::chrono::seconds(60)};
    std::chrono::milliseconds allocateCooldown{1000};
};

// Whether the held allocation may be used to connect; otherwise the text to
// show (none after a forced sign-out, which the owner has already been told).
struct ConfigReadiness {
    bool networkError = false;
    bool ok = false;
    std::optional<QString> reason;

    static ConfigReadiness ready() { return {false, true, std::nullopt}; }
    // The backend could not be asked, or answered nothing the client acts on.
    static ConfigReadiness networkFailure(QString text) { return {true, false, std::move(text)}; }
    // Refused with `text` to show, or with none (the owner was already told).
    static ConfigReadiness refused(std::optional<QString> text = std::nullopt)
    {
        return {false, false, std::move(text)};
    }
};

// What one connection is made with, copied from the controller when the
// connect starts: later changes of the controller do not reach it.
struct ConnectionPlan {
    std::optional<qint64> configId;
    QString nodeName;  // empty: no node chosen
    QString groupName; // the select group the node is chosen in
    // The configuration for the core, the backend's direct rule first.
    QString configuration;
};

// Owns the signed-in user's node configuration: allocates it, decrypts and
// reads it, picks a node, confirms the allocation around a connection, runs
// the heartbeat, and asks its owner to end the connection when the backend
// withdraws the allocation or the user's rights. Failures are kept in the
// fields for the views and never thrown.
class ClashConfigController : public QObject {
    Q_OBJECT
public:
    static constexpr auto networkText = "您的网络状况异常，请稍后重试";
    static constexpr auto noPlanText = "当前账户无订阅套餐，请在移动端购买套餐后使用";
    static constexpr auto expiredText = "登录已过期，请重新登录";
    static constexpr auto bannedText = ClashService::bannedText;
    static constexpr auto allBusyText = ClashService::allBusyText;
    static constexpr auto unreachableText =
        "所有节点均无法连通，可能是您的本地网络环境问题，请检查网络后重试";
    static constexpr auto subscriptionExpiredText = "订阅已过期，请在移动端续费后重新连接";
    static constexpr auto configDisabledText = "线路已停用，请重新连接";

    using Options = ClashConfigControllerOptions;

    explicit ClashConfigController(Options options = {}, QObject* parent = nullptr);
    ~ClashConfigController() override;

    std::function<void()> onChanged;
    // Without it, failures are shown as error notices.
    std::function<void(const QString& text)> onError;
    std::function<void(const QString& text, InterruptionKind kind)> onInterrupted;
    std::function<SessionStats()> sessionStats;

    std::optional<qint64> configId;
    std::optional<QString> yamlContent;
    std::optional<QString> errorMessage;
    bool allNodesUnreachable = false;
    std::shared_ptr<ClashProxy> selectedNode;
    QString groupName = QString::fromLatin1(ClashConfig::defaultSelectGroup);
    bool isLoading = false;
    bool noSubscription = false;

    // A fresh allocation; what came of it is in the fields.
    QCoro::Task<> init();
    QCoro::Task<ConfigReadiness> ensureValidConfig();
    void onVpnConnected();
    void onVpnDisconnected();
    // What onVpnDisconnected sends (the held allocation's release), for the
    // caller to run; the heartbeat stops either way.
    std::optional<PendingCall> releaseCall();
    // Releases of allocations still on their way to the backend (of every
    // controller: a release outlives the one that sent it).
    static int releasesUnderWay();

    // The connection plan as things stand (call with a configuration held).
    ConnectionPlan connectionPlan() const;

    QStringList apiDirectRuleLines() const;
    QString injectApiDirectRules(const QString& yaml) const;

    bool isHeartbeatRunning() const;

private:
    QCoro::Task<> _takeAllocation(qint64 id, QString yaml);
    QString _backendUrl() const;
    void _failInit(const QString& text);
    void _handleError(const QString& text);
    bool _inAllocateCooldown() const;
    void _forceLogout(const QString& text);
    void _stopAndNotify(const QString& text, InterruptionKind kind);
    void _restartHeartbeat(qint64 id);
    // A confirmation of `id` while connected: from onVpnConnected (the
    // heartbeat starts even without an answer) or after a heartbeat 404.
    QCoro::Task<> _confirm(qint64 id, bool startWithoutAnswer);
    NodeSelector& _selector();
    HeartbeatService& _heartbeatService();

    Options _options;
    ClashService _service;
    std::unique_ptr<DnsResolver> _resolver;
    std::unique_ptr<NodeProber> _prober;
    std::unique_ptr<NodeSelector> _nodeSelector;
    std::unique_ptr<HeartbeatService> _heartbeat;
    QElapsedTimer _lastAllocateAt;
    bool _connected = false;
};
