/*
 * Sends a beat on a repeating timer and turns the HTTP status of the answer into at most one
 * callback. A tick samples the totals and session id, then passes them to a coroutine that waits
 * for the answer. The run counter links the two: starting and stopping both raise it, so an answer
 * carrying an older number is logged and dropped.
 */
#include "heartbeat_service.h"

#include "helpers/fire_and_forget.h"
#include "services/clash_service.h"

#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcHeartbeat, "lumora.heartbeat")

HeartbeatService::HeartbeatService(ClashService& service, Callbacks callbacks,
                                   std::chrono::milliseconds period, QObject* parent)
    : QObject(parent)
    , _service(service)
    , _callbacks(std::move(callbacks))
{
    _timer.setInterval(period);
    connect(&_timer, &QTimer::timeout, this, &HeartbeatService::tick);
}

void HeartbeatService::start(qint64 configId, SessionIdProvider sessionId, StatsProvider stats)
{
    // Raises the run before the new id is set: a beat sent in run 1 finds 2 on its return and is
    // dropped.
    stop();
    _configId = configId;
    _sessionId = std::move(sessionId);
    _stats = std::move(stats);
    _timer.start();
}

void HeartbeatService::stop()
{
    _timer.stop();
    ++_run;
}

void HeartbeatService::tick()
{
    // A missing provider or an empty result gives default totals; the beat still goes out.
    const SessionStats stats = _stats ? _stats().value_or(SessionStats{}) : SessionStats{};
    const std::optional<qint64> sessionId = _sessionId ? _sessionId() : std::nullopt;
    // The next tick comes a period later whatever this one's answer does.
    fireAndForget(beat(_configId, sessionId, stats, _run), "heartbeat");
}

QCoro::Task<> HeartbeatService::beat(qint64 configId, std::optional<qint64> sessionId,
                                     SessionStats stats, quint64 run)
{
    QPointer<HeartbeatService> self(this);
    const int status = co_await _service.sendHeartbeat(
        {configId, stats.upload, stats.download, stats.seconds, sessionId});
    // The service may be destroyed during the wait, so members are off limits until this check.
    if (!self)
        co_return;
    qCDebug(lcHeartbeat).noquote() << QStringLiteral("[Heartbeat] configId=%1 HTTP %2 ↑%3 ↓%4")
                                          .arg(configId)
                                          .arg(status)
                                          .arg(stats.upload)
                                          .arg(stats.download);
    // The answer of a run that has ended (stopped, or ended by an earlier
    // answer) is about a connection that is gone: acting on it would end
    // the next one or report the end twice.
    if (run != _run)
        co_return;
    // Covers the callbacks; an exception from the request leaves the coroutine earlier.
    try {
        switch (status) {
        case 401:
            // Stopping comes before the callback, so a start() made inside it stays in force.
            stop();
            if (_callbacks.onForceLogout)
                _callbacks.onForceLogout(QString::fromUtf8(signedInElsewhereText));
            break;
        case 423:
            stop();
            if (_callbacks.onForceLogout)
                _callbacks.onForceLogout(QString::fromUtf8(bannedText));
            break;
        case 403:
            stop();
            if (_callbacks.onTerminal)
                _callbacks.onTerminal(InterruptionKind::subscriptionExpired);
            break;
        case 410:
            stop();
            if (_callbacks.onTerminal)
                _callbacks.onTerminal(InterruptionKind::configDisabled);
            break;
        case 404:
            // Timer and run stay as they are: the next 404 calls back again unless the callback
            // stops or restarts the beats.
            if (_callbacks.onConfigNotFound)
                _callbacks.onConfigNotFound(configId);
            break;
        default:
            break; // 200, 5xx, -1: the connection goes on
        }
    } catch (const std::exception& e) {
        qCDebug(lcHeartbeat).noquote() << "Heartbeat failed: " << e.what();
    }
}
