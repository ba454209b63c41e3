/*
 * Runs a HeartbeatService against an in-process backend and checks what it sends and how it takes
 * the answers. For each test, init() allocates a configuration directly in the backend's state and
 * creates the client; heartbeat() then builds a service whose callbacks append to three member
 * lists. A test scripts the backend's replies first, starts the service second, and then reads the
 * request log through beats() and the callback lists. Timings are in milliseconds, so the checks
 * poll or wait for a few periods of 150 ms.
 */
#include "backend_server.h"
#include "controllers/heartbeat_service.h"
#include "helpers/pref.h"
#include "services/clash_service.h"
#include "signed_in_backend.h"

#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(InterruptionKind)

class HeartbeatTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void nothingInTheFirstPeriodThenTheSessionTotals();
    void answersThatKeepTheConnection_data();
    void answersThatKeepTheConnection();
    void answersThatEndIt_data();
    void answersThatEndIt();
    void unknownAllocationAsksForConfirmation();

private:
    std::unique_ptr<HeartbeatService> heartbeat();
    QList<QByteArray> beats() const;

    std::unique_ptr<SignedInBackend> _signedIn;
    // Points into _signedIn, so it is valid only between init() and cleanup().
    BackendServer* _backend = nullptr;
    std::unique_ptr<ClashService> _clash;
    qint64 _configId = 0;
    QStringList _forcedOut;
    QList<InterruptionKind> _terminal;
    QList<qint64> _notFound;
};

void HeartbeatTest::init()
{
    _signedIn = std::make_unique<SignedInBackend>();
    QVERIFY(_signedIn->isListening());
    _backend = &_signedIn->server();
    SimUser& gold = _signedIn->gold();
    _configId = _backend->state().allocate(gold).id;
    ApiClientTiming timing;
    // Two delays allow two retries after a first unanswered request, so one beat can show up as
    // three requests in the backend's log.
    timing.retryDelays = {10ms, 10ms};
    _clash = std::make_unique<ClashService>(_backend->baseUrl(), timing);
    _forcedOut.clear();
    _terminal.clear();
    _notFound.clear();
}

void HeartbeatTest::cleanup()
{
    _clash.reset();
    _signedIn.reset();
}

// The service comes back not yet started. Its callbacks capture this and write to the members, so
// one list per kind of ending tells which callback ran and how often.
std::unique_ptr<HeartbeatService> HeartbeatTest::heartbeat()
{
    return std::make_unique<HeartbeatService>(
        *_clash,
        HeartbeatService::Callbacks{[this](const QString& m) { _forcedOut.append(m); },
                                    [this](qint64 id) { _notFound.append(id); },
                                    [this](InterruptionKind k) { _terminal.append(k); }},
        150ms);
}

QList<QByteArray> HeartbeatTest::beats() const
{
    QList<QByteArray> bodies;
    for (const auto& r : _backend->requestsTo(QStringLiteral("/api/yaml-config/heartbeat")))
        bodies.append(r.body);
    return bodies;
}

void HeartbeatTest::nothingInTheFirstPeriodThenTheSessionTotals()
{
    auto beat = heartbeat();
    beat->start(
        _configId, [] { return std::nullopt; },
        [] {
            return SessionStats{200, 61, 100};
        });
    // Half of the 150 ms period: a beat sent at the start would already be in the log.
    QTest::qWait(75);
    QVERIFY(beats().isEmpty());
    QTRY_VERIFY(!beats().isEmpty());
    // The figures come from SessionStats{200, 61, 100}: download 200, 61 seconds, upload 100, and
    // data_use is their sum, 300. The whole body is compared, so field order counts, and
    // session_id must be absent while the session callback returns nullopt.
    QCOMPARE(
        beats().first(),
        QStringLiteral(
            R"({"config_id":%1,"data_use":300,"time_duration":61,"upload":100,"download":200})")
            .arg(_configId)
            .toUtf8());
    // Running totals each time, with the session once there is one.
    // A beat of the first run may still reach the backend after the restart.
    beat->start(_configId, [] { return std::optional<qint64>(7); });
    QTRY_VERIFY(beats().last().contains("\"session_id\":7"));
    QVERIFY(beats().last().contains("\"data_use\":0")); // no statistics: zeros
    beat->stop();
    QVERIFY(!beat->isRunning());
}

void HeartbeatTest::answersThatKeepTheConnection_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("200") << 200;
    QTest::newRow("500") << 500;
    QTest::newRow("no answer") << 0;
}

void HeartbeatTest::answersThatKeepTheConnection()
{
    QFETCH(int, status);
    // Status 0 stands for the row without an answer. Thirty scripted replies outlast the beats
    // this test waits for.
    _backend->script(
        QStringLiteral("yaml-config/heartbeat"),
        status ? BackendServer::Reply{status, "{}"} : BackendServer::Reply{0, {}, {}, 0, true}, 30);
    auto beat = heartbeat();
    beat->start(_configId, [] { return std::nullopt; });
    // Two beats are wanted. Answered ones make one request apiece, so 2 suffice; unanswered ones
    // are tried three times, so 2 * 3 = 6 requests are needed to prove that a second beat went
    // out.
    QTRY_VERIFY(beats().size() >= 2 * (status ? 1 : 3));
    QVERIFY(beat->isRunning());
    QVERIFY(_forcedOut.isEmpty() && _terminal.isEmpty() && _notFound.isEmpty());
}

void HeartbeatTest::answersThatEndIt_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("forcedOut");
    QTest::addColumn<int>("terminal"); // -1: none
    QTest::newRow("401") << 401 << QString::fromUtf8(HeartbeatService::signedInElsewhereText) << -1;
    QTest::newRow("423") << 423 << QString::fromUtf8(HeartbeatService::bannedText) << -1;
    QTest::newRow("403") << 403 << QString() << int(InterruptionKind::subscriptionExpired);
    QTest::newRow("410") << 410 << QString() << int(InterruptionKind::configDisabled);
}

void HeartbeatTest::answersThatEndIt()
{
    QFETCH(int, status);
    QFETCH(QString, forcedOut);
    QFETCH(int, terminal);
    _backend->script(QStringLiteral("yaml-config/heartbeat"), {status, "{}"}, 5);
    auto beat = heartbeat();
    beat->start(_configId, [] { return std::nullopt; });
    // Which list fills depends on the row, so the wait accepts either; the exact contents are
    // compared after the service has had time to misbehave.
    QTRY_VERIFY(!_forcedOut.isEmpty() || !_terminal.isEmpty());
    QVERIFY(!beat->isRunning());
    // A slow answer may find a second beat already sent; none goes out after
    // the end, and the answer of one sent before it ends nothing twice.
    const qsizetype sent = beats().size();
    // More than two periods of 150 ms, enough for a timer left running to send again.
    QTest::qWait(400);
    QCOMPARE(beats().size(), sent);
    QCOMPARE(_forcedOut, forcedOut.isEmpty() ? QStringList() : QStringList{forcedOut});
    QCOMPARE(_terminal.size(), terminal < 0 ? 0 : 1);
    if (terminal >= 0)
        QCOMPARE(int(_terminal.first()), terminal);
}

void HeartbeatTest::unknownAllocationAsksForConfirmation()
{
    // Just one 404 is scripted, so the later beats get the backend's ordinary answer.
    _backend->script(QStringLiteral("yaml-config/heartbeat"), {404, "{}"}, 1);
    auto beat = heartbeat();
    beat->start(_configId, [] { return std::nullopt; });
    QTRY_COMPARE(_notFound, QList<qint64>{_configId});
    QVERIFY(beat->isRunning()); // keeps its timer
    QTRY_VERIFY(beats().size() >= 2);
}

QTEST_GUILESS_MAIN(HeartbeatTest)
#include "heartbeat_test.moc"
