#pragma once

#include <QByteArray>
#include <QString>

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

// The answer to a confirmation: its code (none for anything the client does
// not act on) and, when confirmed, the allocation id to use from now on (the
// backend may move the connection). The codes keep the numbers they have
// always been known by.
struct ConnectResult {
    enum class Code {
        confirmed = 1,
        allBusy = 0,
        signedOut = -1,
        banned = -2,
    };
    std::optional<Code> code;
    std::optional<qint64> configId;
};

// Reads the backend's answers to the node calls: pure functions of the
// status and body, so that any answer can be tried on them.
class NodeReplies {
public:
    static constexpr auto tooManyRequestsText = "请求过于频繁，请稍后再试";
    static constexpr auto bannedText = "该账号已被封禁，请联系客服";
    static constexpr auto allBusyText = "所有线路繁忙，请稍后重试";

    // none: an answer the client does not act on, or one it cannot read (a
    // body that is not JSON, a configuration that does not decrypt).
    static std::optional<AllocationOutcome> allocation(int status, const QByteArray& body);
    // The confirmation of allocation `sentId`.
    static ConnectResult confirmation(int status, const QByteArray& body, qint64 sentId);
};
