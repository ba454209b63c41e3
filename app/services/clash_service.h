#pragma once

#include "api_client.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

// What an allocation request came to.
struct AllocationOutcome {
    enum class Kind {
        Allocated,       // configId + yaml
        SignedOut,       // 401
        NoPlan,          // 403 "no_subscription"
        TooManyRequests, // 429, message
        Banned,          // 423, message
        AllBusy,         // 503, message
    };
    Kind kind = Kind::Allocated;
    qint64 configId = 0;
    QString yaml;
    QString message;
};

// The answer to a confirmation: code 1 confirmed, 0 all nodes busy, -1
// signed out, -2 banned, none anything else; the allocation id to use from
// now on when confirmed (the backend may move the connection).
struct ConnectResult {
    std::optional<int> code;
    std::optional<qint64> configId;
};

struct HeartbeatStats {
    qint64 configId = 0;
    qint64 upload = 0;
    qint64 download = 0;
    qint64 timeDuration = 0;
    std::optional<qint64> sessionId;
};

// Per-attempt time-outs of the node calls.
struct ClashServiceTimeouts {
    std::chrono::milliseconds allocate{20'000};
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds release{5'000};
    std::chrono::milliseconds heartbeat{5'000};
};

// The client side of the node allocation protocol: allocate, confirm,
// heartbeat, release, over one ApiClient made on first use. No call throws
// or shows anything: each reduces every failure to its documented result.
class ClashService : public QObject {
    Q_OBJECT
public:
    static constexpr auto tooManyRequestsText = "请求过于频繁，请稍后再试";
    static constexpr auto bannedText = "该账号已被封禁，请联系客服";
    static constexpr auto allBusyText = "所有线路繁忙，请稍后重试";

    using Timeouts = ClashServiceTimeouts;

    explicit ClashService(QString backendUrl = {}, ApiClientTiming timing = {},
                          Timeouts timeouts = {}, QObject* parent = nullptr);

    // none: no result (a failure, or an answer the client does not act on).
    QCoro::Task<std::optional<AllocationOutcome>> allocateFromServer();
    QCoro::Task<ConnectResult> connectToServer(qint64 configId);
    QCoro::Task<> releaseFromServer(qint64 configId);
    // The HTTP status of the answer, or -1 when the request failed.
    QCoro::Task<int> sendHeartbeat(HeartbeatStats stats);

private:
    ApiClient& api();

    QString _backendUrl;
    ApiClientTiming _timing;
    Timeouts _timeouts;
    ApiClient* _api = nullptr;
};
