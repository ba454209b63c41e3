#pragma once

#include "helpers/pending_call.h"
#include "services/vpn/vpn_service.h"

#include <QObject>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

struct VpnSessionTiming {
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds retryDelay{3000};
    // Milliseconds on a monotonic clock; none: the system's.
    std::function<qint64()> clock;
};

// Measures one connection: connected seconds, the engine's traffic once a
// second, the session's amounts from a baseline, the account's usage in the
// preferences; opens and ends the backend session.
class VpnSessionTracker : public QObject {
    Q_OBJECT
public:
    explicit VpnSessionTracker(VpnSessionTiming timing = {}, QObject* parent = nullptr);

    std::function<QCoro::Task<TrafficSample>()> fetchTraffic;
    std::function<QCoro::Task<std::optional<qint64>>(qint64 configId)> startSession;
    using EndSession = std::function<QCoro::Task<bool>(qint64 sessionId, qint64 duration,
                                                       qint64 upload, qint64 download)>;
    EndSession endSession;
    std::function<QCoro::Task<>()> storeUsage;
    std::function<QCoro::Task<>(bool active)> setUserActive;
    std::function<void()> onTick;

    qint64 elapsedSeconds = 0;
    qint64 upload = 0;
    qint64 download = 0;
    qint64 totalUpload = 0;
    qint64 totalDownload = 0;
    qint64 sessionUpload = 0;
    qint64 sessionDownload = 0;

    void startTimer();
    void stopTimer();
    bool isCounting() const { return _timer.isActive(); }
    // One read more after the timer stopped: the bytes the engine counted
    // since the last tick go into the counters and the stored usage.
    QCoro::Task<> readLast();
    void onConnected(std::optional<qint64> configId);
    void onDisconnected();
    // What onDisconnected sends (the session's end with the counters as they
    // stand, the usage, the user inactive), the session then forgotten, for
    // the caller to run.
    PendingCalls endCalls();
    void resetStats();

private:
    void tick();
    // Applies a read only while the count it was started in goes on (or,
    // for readLast, until the counters are reset).
    QCoro::Task<> readTraffic(quint64 run);
    QCoro::Task<> openSession(qint64 configId);
    qint64 now() const;

    VpnSessionTiming _timing;
    QTimer _timer;
    std::optional<qint64> _startTime;
    // The totals the connection started from; set by the first read, kept
    // across stopTimer and startTimer.
    bool _baselineSet = false;
    qint64 _baselineUpload = 0;
    qint64 _baselineDownload = 0;
    // Counts the starts and stops of the tick: a traffic read belongs to
    // the count it was started in.
    quint64 _run = 0;
};
