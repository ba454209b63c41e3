#include "vpn_session_tracker.h"

#include "helpers/fire_and_forget.h"
#include "helpers/pref.h"
#include "services/vpn/traffic_line.h"

#include <QElapsedTimer>
#include <QPointer>

#include <QCoroTimer>

#include <algorithm>

namespace {

// A call that throws counts as a failed one.
template <typename T>
QCoro::Task<std::optional<T>> attempt(std::function<QCoro::Task<T>()> call)
{
    try {
        co_return co_await call();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// One retry after `delay` for a session end that was not accepted.
QCoro::Task<> endWithRetry(VpnSessionTracker::EndSession call, std::chrono::milliseconds delay,
                           qint64 sessionId, qint64 duration, qint64 up, qint64 down)
{
    const auto end = [call, sessionId, duration, up, down] {
        return call(sessionId, duration, up, down);
    };
    const std::optional<bool> ended = co_await attempt<bool>(end);
    if (ended.value_or(false))
        co_return;
    co_await QCoro::sleepFor(delay);
    co_await attempt<bool>(end);
}

} // namespace

VpnSessionTracker::VpnSessionTracker(VpnSessionTiming timing, QObject* parent)
    : QObject(parent)
    , _timing(std::move(timing))
{
    if (!_timing.clock) {
        auto since = std::make_shared<QElapsedTimer>();
        since->start();
        _timing.clock = [since] { return since->elapsed(); };
    }
    _timer.setInterval(_timing.tick);
    connect(&_timer, &QTimer::timeout, this, &VpnSessionTracker::tick);
}

qint64 VpnSessionTracker::now() const
{
    return _timing.clock();
}

void VpnSessionTracker::startTimer()
{
    stopTimer();
    _startTime = now();
    elapsedSeconds = 0;
    sessionUpload = 0;
    sessionDownload = 0;
    _timer.start();
}

void VpnSessionTracker::stopTimer()
{
    _timer.stop();
    ++_run; // reads still under way belong to a finished count
}

void VpnSessionTracker::tick()
{
    if (_startTime)
        elapsedSeconds = (now() - *_startTime) / 1000;
    // The engine answers from what it has counted: no read waits.
    if (fetchTraffic)
        fireAndForget(readTraffic(_run), "reading the traffic");
    // The screen shows the previous read's values next to this second.
    if (onTick)
        onTick();
}

QCoro::Task<> VpnSessionTracker::readLast()
{
    if (fetchTraffic)
        co_await readTraffic(_run);
}

QCoro::Task<> VpnSessionTracker::readTraffic(quint64 run)
{
    QPointer<VpnSessionTracker> self(this);
    const std::optional<TrafficSample> sample =
        co_await attempt<TrafficSample>([this] { return fetchTraffic(); });
    // A read that ends after its count stopped (a disconnect zeroed the
    // engine's totals meanwhile) would write a usage far below the
    // account's: it changes nothing.
    if (!self || !sample || run != _run)
        co_return;
    upload = sample->upload;
    download = sample->download;
    // Within a count the totals only grow.
    totalUpload = std::max(totalUpload, sample->totalUpload);
    totalDownload = std::max(totalDownload, sample->totalDownload);
    // The session's bytes are those above the totals the connection
    // started from, the very first second's included.
    if (!_baselineSet) {
        _baselineSet = true;
        _baselineUpload = std::min(sample->baseUpload, totalUpload);
        _baselineDownload = std::min(sample->baseDownload, totalDownload);
        Pref::setSessionStartUpload(_baselineUpload);
        Pref::setSessionStartDownload(_baselineDownload);
    }
    sessionUpload = totalUpload - _baselineUpload;
    sessionDownload = totalDownload - _baselineDownload;
    Pref::setTotalDataUsage(TrafficLine::saturatingAdd(totalUpload, totalDownload));
}

void VpnSessionTracker::onConnected(std::optional<qint64> configId)
{
    if (configId && startSession)
        fireAndForget(openSession(*configId), "opening the backend session");
}

QCoro::Task<> VpnSessionTracker::openSession(qint64 configId)
{
    const std::optional<std::optional<qint64>> id = co_await attempt<std::optional<qint64>>(
        [this, configId] { return startSession(configId); });
    // Stored even when the connection has ended meanwhile: the next
    // disconnect ends it.
    if (id && *id)
        Pref::setSessionId(**id);
}

void VpnSessionTracker::onDisconnected()
{
    for (PendingCall& call : endCalls())
        fireAndForget(call.run(), call.what);
}

PendingCalls VpnSessionTracker::endCalls()
{
    PendingCalls calls;
    if (const std::optional<qint64> sessionId = Pref::sessionId()) {
        if (endSession)
            calls.push_back(
                {[call = endSession, delay = _timing.retryDelay, id = *sessionId,
                  duration = elapsedSeconds, up = sessionUpload, down = sessionDownload] {
                     return endWithRetry(call, delay, id, duration, up, down);
                 },
                 "ending the backend session"});
        Pref::setSessionId(std::nullopt);
    }
    if (storeUsage)
        calls.push_back({storeUsage, "reporting the usage"});
    if (setUserActive)
        calls.push_back(
            {[call = setUserActive] { return call(false); }, "reporting the user inactive"});
    return calls;
}

void VpnSessionTracker::resetStats()
{
    stopTimer();
    elapsedSeconds = upload = download = totalUpload = totalDownload = 0;
    sessionUpload = sessionDownload = 0;
    _baselineSet = false;
    _baselineUpload = _baselineDownload = 0;
}
