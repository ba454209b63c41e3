#include "controllers/vpn_session_tracker.h"
#include "helpers/pref.h"
#include "wait_for.h"

#include <QTemporaryDir>
#include <QTest>

#include <QCoroTimer>

using namespace std::chrono_literals;

namespace {

struct EndCall {
    qint64 sessionId, duration, upload, download;
    bool operator==(const EndCall&) const = default;
};

} // namespace

// The tracker against scripted callbacks: an engine whose traffic the test
// sets, a backend whose session answers the test decides. Time is a
// hand-moved clock; the tick is shrunk.
class VpnSessionTrackerTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void baselineIsWhereTheConnectionStarted();
    void failedTrafficReadChangesNothing();
    void tickReportsAtOnce();
    void readThatOutlivesItsCountChangesNothing_data();
    void readThatOutlivesItsCountChangesNothing();
    void lastReadAfterTheTimerStopped();
    void endIsRetriedOnceWithTheSameValues();
    void disconnectBeforeTheSessionIdArrives();
    void resetClearsTheBaselines();

private:
    std::unique_ptr<VpnSessionTracker> tracker();

    std::unique_ptr<QTemporaryDir> _folder;
    qint64 _nowMs = 0;
    TrafficSample _traffic;
    bool _trafficFails = false;
    QList<EndCall> _ends;
    QList<bool> _endAnswers; // answers given in turn; true when used up
    std::optional<qint64> _sessionAnswer = 41;
    std::chrono::milliseconds _startDelay{0};
    int _usageReports = 0;
    QList<bool> _activity;
    int _ticks = 0;
};

void VpnSessionTrackerTest::init()
{
    _folder = std::make_unique<QTemporaryDir>();
    Pref::initializeStore(_folder->path());
    _nowMs = 0;
    _traffic = {};
    _trafficFails = false;
    _ends.clear();
    _endAnswers.clear();
    _sessionAnswer = 41;
    _startDelay = 0ms;
    _usageReports = 0;
    _activity.clear();
    _ticks = 0;
}

void VpnSessionTrackerTest::cleanup()
{
    Pref::closeStore();
}

std::unique_ptr<VpnSessionTracker> VpnSessionTrackerTest::tracker()
{
    VpnSessionTiming timing;
    timing.tick = 20ms;
    timing.retryDelay = 150ms;
    timing.clock = [this] { return _nowMs; };
    auto t = std::make_unique<VpnSessionTracker>(timing);
    t->fetchTraffic = [this]() -> QCoro::Task<TrafficSample> {
        if (_trafficFails)
            throw std::runtime_error("the controller port does not answer");
        co_return _traffic;
    };
    t->startSession = [this](qint64) -> QCoro::Task<std::optional<qint64>> {
        co_await QCoro::sleepFor(_startDelay);
        co_return _sessionAnswer;
    };
    t->endSession = [this](qint64 id, qint64 duration, qint64 up,
                           qint64 down) -> QCoro::Task<bool> {
        _ends.append({id, duration, up, down});
        co_return _endAnswers.isEmpty() ? true : _endAnswers.takeFirst();
    };
    t->storeUsage = [this]() -> QCoro::Task<> {
        ++_usageReports;
        co_return;
    };
    t->setUserActive = [this](bool active) -> QCoro::Task<> {
        _activity.append(active);
        co_return;
    };
    t->onTick = [this] { ++_ticks; };
    return t;
}

void VpnSessionTrackerTest::baselineIsWhereTheConnectionStarted()
{
    // The engine's totals continue from a stored usage of 1000 bytes (500
    // each way); 10 bytes went up in the first second. Those 10 are the
    // session's: the baseline is what the connection started from.
    auto t = tracker();
    _traffic = {10, 0, 510, 500, 500, 500};
    _nowMs = 1500;
    t->startTimer();
    _nowMs = 2500;
    QTRY_COMPARE(Pref::sessionStartUpload(), qint64(500));
    QCOMPARE(Pref::sessionStartDownload(), qint64(500));
    QCOMPARE(t->elapsedSeconds, qint64(1));
    QCOMPARE(t->sessionUpload, qint64(10));
    QCOMPARE(t->sessionDownload, qint64(0));
    QCOMPARE(Pref::totalDataUsage(), qint64(1010));
    _traffic = {90, 40, 600, 540, 500, 500};
    _nowMs = 3499; // 1.999 s after the start
    QTRY_COMPARE(t->sessionUpload, qint64(100));
    QCOMPARE(t->sessionDownload, qint64(40));
    QCOMPARE(t->upload, qint64(90));
    QCOMPARE(Pref::totalDataUsage(), qint64(1140));
    QCOMPARE(t->elapsedSeconds, qint64(1)); // whole seconds, rounded down
}

void VpnSessionTrackerTest::failedTrafficReadChangesNothing()
{
    auto t = tracker();
    _traffic = {1, 1, 100, 200};
    t->startTimer();
    QTRY_COMPARE(Pref::totalDataUsage(), qint64(300));
    _trafficFails = true;
    _traffic = {5, 5, 900, 900};
    const int ticks = _ticks;
    QTRY_VERIFY(_ticks > ticks + 3);
    QCOMPARE(Pref::totalDataUsage(), qint64(300));
    QCOMPARE(t->totalUpload, qint64(100));
}

void VpnSessionTrackerTest::tickReportsAtOnce()
{
    auto t = tracker();
    // A read that has not completed does not hold the tick back.
    t->fetchTraffic = []() -> QCoro::Task<TrafficSample> {
        co_await QCoro::sleepFor(400ms);
        co_return TrafficSample{5, 5, 5, 5};
    };
    t->startTimer();
    QTRY_VERIFY(_ticks >= 3);
    QCOMPARE(t->totalUpload, qint64(0));
    QTRY_COMPARE(t->totalUpload, qint64(5));
}

void VpnSessionTrackerTest::readThatOutlivesItsCountChangesNothing_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("timer stopped (disconnect)") << false;
    QTest::newRow("counters reset (connection lost)") << true;
}

void VpnSessionTrackerTest::readThatOutlivesItsCountChangesNothing()
{
    QFETCH(bool, reset);
    // The engine zeroes its totals when it stops: a read still under way
    // then answers with a tiny total, which must not become the usage.
    auto t = tracker();
    _traffic = {1, 1, 600, 401};
    t->startTimer();
    QTRY_COMPARE(Pref::totalDataUsage(), qint64(1001));
    bool slow = true;
    t->fetchTraffic = [&slow]() -> QCoro::Task<TrafficSample> {
        if (slow)
            co_await QCoro::sleepFor(200ms);
        co_return TrafficSample{3, 3, 3, 3};
    };
    const int ticks = _ticks;
    QTRY_VERIFY(_ticks > ticks); // a slow read is under way
    if (reset)
        t->resetStats();
    else
        t->stopTimer();
    QTest::qWait(300);
    QCOMPARE(Pref::totalDataUsage(), qint64(1001));
    QCOMPARE(t->totalUpload, reset ? qint64(0) : qint64(600));
    QCOMPARE(t->upload, reset ? qint64(0) : qint64(1));

    // Within a count the totals never go back.
    slow = false;
    t->startTimer();
    if (!reset) {
        QTRY_COMPARE(t->upload, qint64(3));
        QCOMPARE(t->totalUpload, qint64(600));
        QCOMPARE(Pref::totalDataUsage(), qint64(1001));
    }
}

void VpnSessionTrackerTest::lastReadAfterTheTimerStopped()
{
    // A disconnect stops the timer, then takes what the engine counted
    // since the last tick: the session's last bytes and the usage.
    auto t = tracker();
    _traffic = {1, 1, 600, 401, 500, 400};
    t->startTimer();
    QTRY_COMPARE(Pref::totalDataUsage(), qint64(1001));
    t->stopTimer();
    const int ticks = _ticks;
    _traffic = {7, 9, 707, 510, 500, 400};
    test::waitFor(t->readLast());
    QCOMPARE(t->sessionUpload, qint64(207));
    QCOMPARE(t->sessionDownload, qint64(110));
    QCOMPARE(Pref::totalDataUsage(), qint64(1217));
    QCOMPARE(_ticks, ticks); // no tick for it

    // One that completes after the counters were reset (the connection
    // lost meanwhile) changes nothing.
    t->fetchTraffic = []() -> QCoro::Task<TrafficSample> {
        co_await QCoro::sleepFor(100ms);
        co_return TrafficSample{1, 1, 5, 5, 0, 0};
    };
    auto late = t->readLast();
    t->resetStats();
    test::waitFor(std::move(late));
    QCOMPARE(t->totalUpload, qint64(0));
    QCOMPARE(Pref::totalDataUsage(), qint64(1217));
}

void VpnSessionTrackerTest::endIsRetriedOnceWithTheSameValues()
{
    auto t = tracker();
    Pref::setSessionId(41);
    _endAnswers = {false, false};
    t->onDisconnected();
    QCOMPARE(Pref::sessionId(), std::nullopt); // forgotten at once
    QCOMPARE(_ends.size(), 1);
    QTest::qWait(80);
    QCOMPARE(_ends.size(), 1); // not before the pause
    QTRY_COMPARE(_ends.size(), 2);
    QCOMPARE(_ends[0], _ends[1]);
    QTest::qWait(300);
    QCOMPARE(_ends.size(), 2); // two attempts at most
    QCOMPARE(_usageReports, 1);
    QCOMPARE(_activity, QList<bool>{false});

    // A session that ends at the first attempt is not ended twice.
    Pref::setSessionId(42);
    t->onDisconnected();
    QTest::qWait(300);
    QCOMPARE(_ends.size(), 3);
}

void VpnSessionTrackerTest::disconnectBeforeTheSessionIdArrives()
{
    auto t = tracker();
    _startDelay = 100ms;
    t->onConnected(7);
    t->onDisconnected();
    QVERIFY(_ends.isEmpty()); // no id yet: no end call
    QCOMPARE(_usageReports, 1);
    QTRY_COMPARE(Pref::sessionId(), std::optional<qint64>(41));
    // The late id is ended at the next disconnect, with that moment's counters.
    _traffic = {0, 0, 70, 30, 70, 30};
    t->startTimer();
    QTRY_COMPARE(t->totalUpload, qint64(70));
    _traffic = {0, 0, 95, 60, 70, 30};
    _nowMs = 4200;
    QTRY_COMPARE(t->sessionUpload, qint64(25));
    t->onDisconnected();
    QCOMPARE(_ends, (QList<EndCall>{{41, 4, 25, 30}}));

    // No configuration: no session is asked for.
    _sessionAnswer = 99;
    t->onConnected(std::nullopt);
    QTest::qWait(150);
    QCOMPARE(Pref::sessionId(), std::nullopt);
}

void VpnSessionTrackerTest::resetClearsTheBaselines()
{
    auto t = tracker();
    _traffic = {1, 1, 100, 100, 100, 100};
    t->startTimer();
    QTRY_COMPARE(t->totalUpload, qint64(100));
    t->stopTimer();
    t->startTimer(); // baselines survive a restart of the timer
    _traffic = {1, 1, 150, 120, 120, 120};
    QTRY_COMPARE(t->sessionUpload, qint64(50));
    t->resetStats();
    QVERIFY(!t->isCounting());
    QCOMPARE(t->totalUpload + t->sessionUpload + t->upload + t->elapsedSeconds, qint64(0));
    t->startTimer();
    _traffic = {1, 1, 300, 300, 299, 300};
    QTRY_COMPARE(Pref::sessionStartUpload(), qint64(299));
    QCOMPARE(t->sessionUpload, qint64(1));
}

QTEST_GUILESS_MAIN(VpnSessionTrackerTest)
#include "vpn_session_tracker_test.moc"
