#pragma once

#include "models/session_stats.h"
#include "services/interruption_notifier.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class ClashService;

// While connected, tells the backend once a period that the allocation is
// in use, with the session's running totals, and turns the answers that end
// a connection into callbacks: a forced sign-out (401, 423), a terminal
// cause (403 plan expired, 410 allocation disabled) or an unknown
// allocation (404, which the controller confirms again).
class HeartbeatService : public QObject {
    Q_OBJECT
public:
    static constexpr auto signedInElsewhereText = "账号已在其他设备登录，当前连接已断开";
    static constexpr auto bannedText = "该账号已被封禁，请联系客服";

    struct Callbacks {
        std::function<void(const QString& message)> onForceLogout;
        std::function<void(qint64 configId)> onConfigNotFound;
        std::function<void(InterruptionKind kind)> onTerminal;
    };

    using SessionIdProvider = std::function<std::optional<qint64>()>;
    using StatsProvider = std::function<std::optional<SessionStats>()>;

    HeartbeatService(ClashService& service, Callbacks callbacks,
                     std::chrono::milliseconds period = std::chrono::seconds(60),
                     QObject* parent = nullptr);

    // Restarts the timer; the first beat comes one period later.
    void start(qint64 configId, SessionIdProvider sessionId, StatsProvider stats = {});
    void stop();
    bool isRunning() const { return _timer.isActive(); }

private:
    void tick();
    QCoro::Task<> beat(qint64 configId, std::optional<qint64> sessionId, SessionStats stats,
                       quint64 run);

    ClashService& _service;
    Callbacks _callbacks;
    QTimer _timer;
    qint64 _configId = 0;
    SessionIdProvider _sessionId;
    StatsProvider _stats;
    // Counts starts and stops; a beat's answer counts only in its own run.
    quint64 _run = 0;
};
