#pragma once

#include "api_client.h"
#include "node_replies.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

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
    static constexpr auto tooManyRequestsText = NodeReplies::tooManyRequestsText;
    static constexpr auto bannedText = NodeReplies::bannedText;
    static constexpr auto allBusyText = NodeReplies::allBusyText;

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
