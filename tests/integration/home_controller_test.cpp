/*
 * Drives a real HomeController through connecting, running, failing and ending, and judges it by
 * the traces it leaves with its neighbours: requests logged by the backend and the core, proxy
 * calls, notices, desktop messages and stored preferences. init() signs in and builds an engine,
 * makeHome() puts a controller on it and waits for the first allocation, and connectNow() presses
 * the button and waits until the state is connected. A test that needs other engine options calls
 * makeEngine() again before makeHome(), because the controller is bound to the engine it was built
 * on. Preferences, environment variables and the singletons outlive a test, so init() and
 * cleanup() set them back. Work that goes on after a call returns is awaited with the QTRY macros;
 * a plain QCOMPARE after one means the value must already be right at that moment.
 */
#include "backend_server.h"
#include "controllers/home_controller.h"
#include "coresim_process.h"
#include "coresim_service_control.h"
#include "fake_vpn_service.h"
#include "helpers/app_lifecycle.h"
#include "helpers/config.h"
#include "helpers/fire_and_forget.h"
#include "helpers/navigator.h"
#include "helpers/pref.h"
#include "notice_log.h"
#include "process_alive.h"
#include "read_file.h"
#include "recording_system_proxy.h"
#include "secrets.h"
#include "services/abrupt_end.h"
#include "services/auth_service.h"
#include "services/backend_call.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/linux_process_job.h"
#include "signed_in_backend.h"
#include "silent_port.h"
#include "tunnel_traffic.h"
#include "wait_for.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace std::chrono_literals;
using Reply = BackendServer::Reply;

Q_DECLARE_METATYPE(InterruptionKind)

namespace {

// Turns UTF-8 literals, the Chinese texts and HomeController's state names among them, into
// QString, so that both sides of a QCOMPARE have the same type.
QString utf8(const char* text)
{
    return QString::fromUtf8(text);
}

// Keeps what would have gone to the desktop as "title: body".
class RecordingNotifier final : public InterruptionNotifier {
public:
    // Keeps a reference, so the list must outlive the notifier. The test object owns the list, and
    // cleanup() swaps this notifier for a no-op one.
    explicit RecordingNotifier(QStringList& shown)
        : _shown(shown)
    {}
    void show(const QString& title, const QString& body) override
    {
        _shown.append(title + QStringLiteral(": ") + body);
    }

private:
    QStringList& _shown;
};

} // namespace

// The whole client without its views: backendsim in-process, coresim as
// the core, a recording system proxy, shrunk timings.
class HomeControllerTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs init() before and cleanup() after each test function, and once for each data
    // row, so every row gets its own folder, backend, engine and request logs.
    void init();
    void cleanup();
    void connectsCarriesTrafficAndDisconnects();
    void everyByteIsCounted_data();
    void everyByteIsCounted();
    void quitEndsTheSessionAndReleases_data();
    void quitEndsTheSessionAndReleases();
    void coreKilledWhileConnected_data();
    void coreKilledWhileConnected();
    void silentCore_data();
    void silentCore();
    void backendEndsTheConnection_data();
    void backendEndsTheConnection();
    void refusals_data();
    void refusals();
    void engineStartFailure();
    void doublePressStartsOneConnect();
    void slowNetworkNotice();
    void globalModeFallbackSaysWhy_data();
    void globalModeFallbackSaysWhy();
    void globalModeOffWhileConnectedEndsTheConnection();
    void endedWhileConnecting_data();
    void endedWhileConnecting();
    void reconnectWhileTheServiceIsStillStopping();
    void staleRunningFlagIsNoConnection();
    void theDisconnectFallBackEndsTheCounters();
    void destroyedMidFlow_data();
    void destroyedMidFlow();

private:
    void makeEngine(DesktopVpnService::Options options);
    // With the default of 60 s no heartbeat falls into a test that does not ask for one. Pass
    // false for waitForAllocation when the allocation is meant to hang, otherwise the wait inside
    // fails the test.
    void makeHome(std::chrono::milliseconds heartbeat = 60s, bool waitForAllocation = true);
    bool connectNow();
    QList<BackendServer::LoggedRequest> requestsTo(const QString& endpoint) const
    {
        return _signedIn->server().requestsTo(QStringLiteral("/api/") + endpoint);
    }
    QList<QVariantMap> coreRequests() const;
    QString engineLog() const;
    // The JSON body of the last request to /api/<endpoint>.
    nlohmann::ordered_json lastBody(const QString& endpoint) const;

    std::unique_ptr<QTemporaryDir> _folder;
    std::unique_ptr<SignedInBackend> _signedIn;
    // Not owned: the proxy belongs to _engine, and makeEngine() points this at the new one each
    // time. It is valid only while that engine lives.
    RecordingSystemProxy* _proxy = nullptr;
    std::unique_ptr<DesktopVpnService> _engine;
    // Declared after _engine, so that it is destroyed first should the members go without
    // cleanup(): the controller works on a reference to the engine.
    std::unique_ptr<HomeController> _home;
    std::unique_ptr<test::NoticeLog> _notices;
    // Each state the controller of makeHome() announced, in order, since init(). Controllers that
    // a test builds itself are not recorded here.
    QStringList _states;
    // What the desktop would have shown, filled through RecordingNotifier. Notices inside the
    // window go to _notices instead.
    QStringList _notified;
};

// The order matters: the environment is set before the engine starts anything that reads it, and
// the login comes before a controller asks for an allocation.
void HomeControllerTest::init()
{
    _folder = std::make_unique<QTemporaryDir>();
    // engineLog() later reads the engine's log from below this folder, so a fresh folder also
    // means an empty log.
    qputenv("LOCALAPPDATA", _folder->path().toUtf8());
    // Set for each row, because everyByteIsCounted() and engineStartFailure() point it elsewhere.
    qputenv("MIHOMO_PATH", CoresimProcess::executable().toUtf8());
    // A new file for each row, which lets tests compare exact counts of core requests instead of
    // differences.
    qputenv("CORESIM_REQUEST_LOG", _folder->filePath(QStringLiteral("requests.jsonl")).toUtf8());
    _signedIn = std::make_unique<SignedInBackend>();
    QVERIFY(_signedIn->isListening());
    // The tests send their traffic through this port, so it has to be one that nothing else
    // listens on.
    _signedIn->server().mixedPort = CoresimProcess::freePort();
    // Preferences survive from the row before, so the token is dropped first and the login starts
    // signed out.
    Pref::setToken({});
    QVERIFY(test::waitFor(
        AuthService::login(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"))));

    makeEngine({});
    _notices = std::make_unique<test::NoticeLog>();
    _notified.clear();
    InterruptionNotifierAdapter::replace(std::make_unique<RecordingNotifier>(_notified));
    // coreKilledWhileConnected() and silentCore() put the application in the background, and the
    // singleton would carry that into the next row and send its notices to the desktop.
    AppLifecycle::instance().setState(AppLifecycle::State::resumed);
    _states.clear();
}

// Takes things down from the top: first the controller, then the engine's core, then the calls
// still under way, and the backend last, since those calls need it to answer.
void HomeControllerTest::cleanup()
{
    _home.reset();
    // There may be no engine: init() returns at a failed check before it makes one.
    if (_engine)
        test::waitFor(_engine->stopVpn());
    // Calls started without waiting (session end and its retry, usage,
    // activity, release) finish against the backend before it goes, so none
    // writes into the next test's preferences or is still open at exit.
    QTest::qWait(300);
    // The wait above is longer than the 150 ms session retry delay set in makeHome(), so a retry
    // that was due has had time to start and be counted here.
    QTRY_COMPARE(BackendCall::pending(), 0);
    _engine.reset();
    _notices.reset();
    InterruptionNotifierAdapter::replace(std::make_unique<NoopInterruptionNotifier>());
    _signedIn.reset();
}

// Builds and starts the engine every test runs on, replacing the one before. The options are taken
// by value because they hold unique_ptr members and can only be moved. The proxy, the process job,
// the status period and the program folder are overwritten here; what else the caller set is kept.
void HomeControllerTest::makeEngine(DesktopVpnService::Options options)
{
    auto proxy = std::make_unique<RecordingSystemProxy>();
    // The pointer is taken before the move on the next line, after which the local unique_ptr is
    // empty.
    _proxy = proxy.get();
    options.systemProxy = std::move(proxy);
    options.processJob = std::make_unique<LinuxProcessJob>();
    // Tests count on this period: a wait of 300 ms covers about three status reports.
    options.timing.statusPeriod = 100ms;
    options.programDir = _folder->filePath(QStringLiteral("program"));
    QDir().mkpath(options.programDir);
    _engine = std::make_unique<DesktopVpnService>(std::move(options));
    _engine->init();
}

// Builds the controller with timings short enough for a test. Engine options, scripted allocation
// replies and dead nodes have to be in place before this call, because onInit() starts the first
// allocation.
void HomeControllerTest::makeHome(std::chrono::milliseconds heartbeat, bool waitForAllocation)
{
    HomeControllerOptions options;
    // The first value is the slow-network limit. At 8 s it stays out of the way of normal
    // connects; slowNetworkNotice() builds its own controller with 300 ms.
    options.timing = {8s, 300ms, 200ms, 600ms};
    options.config.api.retryDelays = {10ms, 10ms};
    // The probe clock jumps 3 s each time it is read: 3000, 6000, 9000 and so on, whatever the
    // real time. The count is in a shared_ptr because the lambda outlives this function and its
    // copies must share one count.
    auto now = std::make_shared<qint64>(0);
    options.config.probeClock = [now] { return *now += 3000; };
    options.config.heartbeatPeriod = heartbeat;
    // Tests that cause a second allocation first wait 150 ms to get past this.
    options.config.allocateCooldown = 100ms;
    options.config.dns = {500ms, 500ms};
    options.config.probeBackstop = 500ms;
    // Session counters move on this tick, so a test that has just sent bytes has to wait for them
    // rather than compare at once.
    options.session.tick = 250ms;
    options.session.retryDelay = 150ms;
    _home = std::make_unique<HomeController>(*_engine, options);
    // Connected before onInit(), so that no state change can be missed.
    connect(_home.get(), &HomeController::vpnStateChanged, this,
            [this] { _states.append(_home->vpnState()); });
    _home->onInit();
    // Loading must be over and an id must be held. Either alone is not enough: before loading
    // begins, and after a failed allocation, isLoading is false too. With dead nodes this still
    // has to come true, as refusals() relies on it.
    if (waitForAllocation)
        QTRY_VERIFY(!_home->config().isLoading && _home->config().configId);
}

// press() tells only whether the press was accepted; the connect sequence goes on afterwards and
// can still fail. Hence two waits, and false if the press was refused or the state is not
// connected within 10 s.
bool HomeControllerTest::connectNow()
{
    if (!test::waitFor(_home->press()))
        return false;
    return QTest::qWaitFor(
        [this] { return _home->vpnState() == QLatin1String(HomeController::connected); }, 10000);
}

// Reads the log file anew on each call, so it can be polled until a request appears.
QList<QVariantMap> HomeControllerTest::coreRequests() const
{
    return CoresimProcess::requestsIn(_folder->filePath(QStringLiteral("requests.jsonl")));
}

QString HomeControllerTest::engineLog() const
{
    return QString::fromUtf8(
        test::readFile(_folder->filePath(QStringLiteral("lumora/desktop_vpn.log"))));
}

// Null when no such request has come. Callers first wait for or compare the request count, so that
// they read fields of a real body.
nlohmann::ordered_json HomeControllerTest::lastBody(const QString& endpoint) const
{
    const auto requests = requestsTo(endpoint);
    return requests.isEmpty() ? nlohmann::ordered_json()
                              : nlohmann::ordered_json::parse(requests.last().body.toStdString());
}

void HomeControllerTest::everyByteIsCounted_data()
{
    QTest::addColumn<bool>("real");
    QTest::newRow("the stand-in core") << false;
    // The real core, and nodes that are real VLESS servers: the bytes go
    // client, core, node, destination, to a name only the nodes resolve.
    QTest::newRow("the real core and a real node") << true;
}

void HomeControllerTest::everyByteIsCounted()
{
    // Bytes in the first second after "connected" and in the last second
    // before the user's disconnect: the session's amounts, the stored usage,
    // the heartbeat, the session end and the usage store carry exactly
    // them, connection after connection.
    QFETCH(bool, real);
    std::string host = "127.0.0.1";
    if (real) {
        if (CoresimProcess::realCore().isEmpty())
            QSKIP("no real core (scripts/real-core builds it)");
        // Takes effect although the engine already exists, because the core is started only on
        // connecting.
        qputenv("MIHOMO_PATH", CoresimProcess::realCore().toUtf8());
        const QString nodes = _folder->filePath(QStringLiteral("nodes"));
        QDir().mkpath(nodes);
        QString error;
        QVERIFY2(
            _signedIn->server().nodes().serveWithCore(CoresimProcess::realCore(), nodes, error),
            qPrintable(error));
        host = NodePool::webHost;
    }
    // Long enough for the first transfer to finish before the beat, and for the second transfer
    // and the disconnect to finish before another beat could report them.
    makeHome(2500ms);
    const quint16 proxyPort = _signedIn->server().mixedPort;
    // The stored usage is not zero to begin with and runs on across the connections, so the
    // expected value is carried along with it.
    qint64 usage = Pref::totalDataUsage();
    for (int cycle = 0; cycle < 5; ++cycle) {
        // The amounts differ in each cycle, so a figure left over from the cycle before cannot
        // pass. Cycle 0 moves 10000 + 50000 + 3000 + 20000 = 83000 bytes, cycle 1 moves 10001 +
        // 50007 + 3003 + 20001 = 83012, and all five together add 415120 to the stored usage.
        const qint64 firstUp = 10'000 + cycle, firstDown = 50'000 + 7 * cycle;
        const qint64 lastUp = 3'000 + 3 * cycle, lastDown = 20'000 + cycle;
        // Requests pile up in the backend's log over the cycles, so each cycle looks for exactly
        // one more than it started with.
        const qsizetype beats = requestsTo(QStringLiteral("yaml-config/heartbeat")).size();
        const qsizetype ends = requestsTo(QStringLiteral("vpn-session/end")).size();
        const qsizetype saves = requestsTo(QStringLiteral("save-data")).size();
        QVERIFY(connectNow());
        QVERIFY(test::sendThroughTunnel(proxyPort, firstUp, firstDown, host));

        QTRY_COMPARE_WITH_TIMEOUT(requestsTo(QStringLiteral("yaml-config/heartbeat")).size(),
                                  beats + 1, 5000);
        const auto beat = lastBody(QStringLiteral("yaml-config/heartbeat"));
        // The heartbeat carries this connection's bytes alone. In cycle 1 that is 10001 up, not
        // 20001 with the cycle before added.
        QCOMPARE(beat["upload"].get<qint64>(), firstUp);
        QCOMPARE(beat["download"].get<qint64>(), firstDown);
        QCOMPARE(beat["data_use"].get<qint64>(), firstUp + firstDown);
        QCOMPARE(_home->sessionUpload(), firstUp);
        QCOMPARE(_home->sessionDownload(), firstDown);

        QVERIFY(test::sendThroughTunnel(proxyPort, lastUp, lastDown, host));
        // Called straight after the transfer, when a tick may not have read those bytes yet. The
        // disconnect itself has to collect them before it closes the books.
        _home->disConnect();
        QTRY_COMPARE(_home->vpnState(), utf8(HomeController::disconnected));
        usage += firstUp + firstDown + lastUp + lastDown;
        // Compared without waiting: by the time the state says disconnected, the last bytes must
        // already be in the stored usage.
        QCOMPARE(Pref::totalDataUsage(), usage);
        // The session end is sent without holding up the state change, so this one has to be
        // waited for.
        QTRY_COMPARE(requestsTo(QStringLiteral("vpn-session/end")).size(), ends + 1);
        const auto end = lastBody(QStringLiteral("vpn-session/end"));
        QCOMPARE(end["upload"].get<qint64>(), firstUp + lastUp);
        QCOMPARE(end["download"].get<qint64>(), firstDown + lastDown);
        QTRY_COMPARE(requestsTo(QStringLiteral("save-data")).size(), saves + 1);
        const QByteArray saved = requestsTo(QStringLiteral("save-data")).last().body;
        // The usage travels as a form field, with a blank line before and a line end after it.
        // Matching both keeps 83000 from being found inside 183000.
        QVERIFY2(saved.contains("\r\n\r\n" + QByteArray::number(usage) + "\r\n"),
                 saved.constData());
    }
    if (real) {
        // Every tunnel went through a node, which dialled the page's name.
        QCOMPARE(_signedIn->server().nodes().serverLog().count(
                     QStringLiteral(" --> %1:").arg(QLatin1String(NodePool::webHost))),
                 10);
        return;
    }
    // One stream for each connection's core, however many ticks read it.
    const QList<QVariantMap> requests = coreRequests();
    // One /traffic request for each of the five connections. More would mean that the stream is
    // opened again while a connection lasts.
    QCOMPARE(std::count_if(requests.cbegin(), requests.cend(),
                           [](const QVariantMap& r) { return r["path"] == "/traffic"; }),
             5);
}

void HomeControllerTest::quitEndsTheSessionAndReleases_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("abrupt"); // the calls made for a process that ends without its loop
    QTest::newRow("connected") << true << false;
    QTest::newRow("disconnected, holding the start's allocation") << false << false;
    QTest::newRow("connected, abrupt end") << true << true;
    QTest::newRow("disconnected, abrupt end") << false << true;
}

void HomeControllerTest::quitEndsTheSessionAndReleases()
{
    // The program ends (window closed, logout): the backend hears what a
    // disconnect would tell it, and gets its allocation back.
    QFETCH(bool, connected);
    QFETCH(bool, abrupt);
    makeHome();
    // Copied now, because the quit clears the controller's id while the release is still looked up
    // by it.
    const qint64 configId = *_home->config().configId;
    const qint64 timeBefore = Pref::totalConnectionTime();
    if (connected) {
        QVERIFY(connectNow());
        // The id comes from the backend after the state has changed to connected, and the session
        // end has to name it.
        QTRY_VERIFY(Pref::sessionId());
        QVERIFY(test::sendThroughTunnel(_signedIn->server().mixedPort, 1234, 5678));
        // Makes the engine read its totals now; the controller's counters follow at its next tick,
        // hence the waits below.
        test::waitFor(_engine->flushTraffic());
        // The counters the screen shows (an abrupt end makes no read after).
        QTRY_COMPARE(_home->sessionUpload(), 1234);
        QTRY_COMPARE(_home->sessionDownload(), 5678);
    }
    if (abrupt) {
        // Takes the calls that an abrupt end would make, and runs them one after another to their
        // end. The counts further down then show that endForQuit() does not send them a second
        // time.
        const PendingCalls calls = AbruptEnd::takeLastCalls();
        for (const PendingCall& call : calls)
            test::waitFor(call.run());
    }
    // The ordered quit (after an abrupt end, when the process goes on) sends
    // what has not been sent.
    _home->endForQuit();
    // Releases are counted apart from other backend calls, so both numbers must be zero before the
    // requests are counted. Otherwise a late duplicate could be missed.
    QTRY_COMPARE(BackendCall::pending() + ClashConfigController::releasesUnderWay(), 0);
    // The allocation is given back in all four rows, connected or not, and exactly once even when
    // both kinds of end ran.
    QCOMPARE(requestsTo(QStringLiteral("yaml-config/%1/release").arg(configId)).size(), 1);
    QCOMPARE(requestsTo(QStringLiteral("save-data")).size(), connected ? 1 : 0);
    // Active at the connection, inactive at its end.
    QCOMPARE(requestsTo(QStringLiteral("user-active")).size(), connected ? 2 : 0);
    // Without a connection there was no session, so nothing is reported as ended.
    QCOMPARE(requestsTo(QStringLiteral("vpn-session/end")).size(), connected ? 1 : 0);
    if (connected) {
        const auto end = lastBody(QStringLiteral("vpn-session/end"));
        QCOMPARE(end["upload"].get<qint64>(), 1234);
        QCOMPARE(end["download"].get<qint64>(), 5678);
        // The connection's time is in the stored total the usage carries.
        QVERIFY(Pref::totalConnectionTime() >= timeBefore);
        const QByteArray saved = requestsTo(QStringLiteral("save-data")).first().body;
        QVERIFY2(
            saved.contains("\r\n\r\n" + QByteArray::number(Pref::totalConnectionTime()) + "\r\n"),
            saved.constData());
    }
    // An id kept after the release would let a later step use an allocation that the backend may
    // already have given away.
    QVERIFY(!_home->config().configId);
}

// The full normal course in one test: connect, check what the core and the backend received, move
// bytes, disconnect, check the closing reports. Later steps build on earlier ones, for example the
// session id and the connection time read just before the disconnect.
void HomeControllerTest::connectsCarriesTrafficAndDisconnects()
{
    makeHome();
    BackendServer& backend = _signedIn->server();
    // The stored time adds up over connections, so the test compares with the value from before
    // this one.
    const qint64 storedTime = Pref::totalConnectionTime();
    QVERIFY(connectNow());
    // Exactly two changes: a state announced twice, or a detour through another one, fails here.
    QCOMPARE(_states, (QStringList{"connecting", "connected"}));
    const qint64 configId = *_home->config().configId;
    QCOMPARE(Pref::activeConfigId(), std::optional<qint64>(configId));

    // The core runs the decrypted configuration, the backend's rule first
    // after the engine's own for loopback.
    const QString written = QString::fromUtf8(
        test::readFile(QDir(_engine->dataDir()).filePath(QStringLiteral("config.yaml"))));
    QVERIFY2(
        written.contains(QStringLiteral("rules:\n  - \"IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\"\n"
                                        "  - IP-CIDR,127.0.0.1/32,DIRECT,no-resolve\n  - ")),
        qPrintable(written));
    QVERIFY(written.contains(backend.dohUrl()));
    // The proxy is switched on at the end of the connect sequence and may come slightly after the
    // state, so it is awaited.
    QTRY_COMPARE(_proxy->calls.last(), QStringLiteral("enable"));

    // The session opens at once, the user is active a moment later.
    QTRY_COMPARE(requestsTo(QStringLiteral("vpn-session/start")).size(), 1);
    QTRY_COMPARE(requestsTo(QStringLiteral("user-active")).size(), 1);
    // A form field again: 1 means active. The disconnect sends the same request with 0.
    QVERIFY(requestsTo(QStringLiteral("user-active")).first().body.contains("\r\n\r\n1\r\n"));
    QTRY_VERIFY(Pref::sessionId());

    // The chosen node is selected in the core's group after the delay.
    const QString node = _home->config().selectedNode->name;
    // The chosen node is also stored in the preferences, and both must agree.
    QCOMPARE(_home->selectedVpn(), Pref::vpn());
    QCOMPARE(_home->selectedVpn().serverAddress,
             _home->config().selectedNode->toVpn().serverAddress);
    QCOMPARE(_home->connectedServerIp(), _home->selectedVpn().serverIp);
    // Looks for the PUT that names the chosen node in the body and the group in the path. It reads
    // the log again on each call, so it can be polled until the delayed selection arrives.
    const auto selected = [&] {
        const QList<QVariantMap> requests = coreRequests();
        return std::any_of(requests.cbegin(), requests.cend(), [&](const QVariantMap& r) {
            return r["method"] == QStringLiteral("PUT") &&
                   r["path"] == QStringLiteral("/proxies/") + utf8(NodePool::groupName) &&
                   r["body"].toMap()["name"] == node;
        });
    };
    QTRY_VERIFY(selected());

    // Bytes through the proxy port show up in the counters and the usage
    // (after the session's baseline, which the first traffic read sets).
    QTRY_VERIFY_WITH_TIMEOUT(Pref::sessionStartUpload() > 0, 5000);
    // The speed falls back once the payload is through, so polling could miss it. The largest
    // value seen at any statsChanged is kept instead.
    qint64 fastestUpload = 0;
    // Ticks change the counters only.
    QSignalSpy stateChanges(_home.get(), &HomeController::vpnStateChanged);
    QSignalSpy nodeChanges(_home.get(), &HomeController::selectedVpnChanged);
    const auto watching = connect(_home.get(), &HomeController::statsChanged, this, [&] {
        fastestUpload = std::max(fastestUpload, _home->uploadSpeed());
    });
    // The slot writes to a local variable while _home outlives this function. The guard cuts the
    // connection on every way out, including a failed check, before that variable is gone.
    const auto unwatch = qScopeGuard([watching] { QObject::disconnect(watching); });
    QNetworkAccessManager network;
    // Sends the request through the core's port, which is what makes its bytes count.
    network.setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), backend.mixedPort));
    QNetworkRequest request(QUrl(backend.baseUrl() + QStringLiteral("/api/version")));
    const QByteArray payload(200'000, 'x');
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
    QNetworkReply* reply = network.post(request, payload);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    reply->deleteLater();
    // At least, not exactly: headers and other traffic come on top of the 200000 bytes of payload.
    QTRY_VERIFY_WITH_TIMEOUT(_home->sessionUpload() >= 200'000, 8000);
    QVERIFY(_home->totalUpload() >= 200'000);
    QTRY_VERIFY_WITH_TIMEOUT(fastestUpload > 0, 5000);
    QVERIFY(Pref::totalDataUsage() >= 1001 + 200'000);
    QTRY_VERIFY_WITH_TIMEOUT(_home->connectionSeconds() >= 1, 5000);
    QCOMPARE(stateChanges.count() + nodeChanges.count(), 0);

    // The user's disconnect: the session ends (retried once after a 500).
    backend.script(QStringLiteral("vpn-session/end"), {500, "{}"});
    // The seconds and the session id are read before the disconnect, which resets the counters.
    const qint64 seconds = _home->connectionSeconds();
    const qint64 session = *Pref::sessionId();
    _home->disConnect();
    QTRY_COMPARE(_home->vpnState(), utf8(HomeController::disconnected));
    QCOMPARE(_home->connectedServerIp(), QString());
    QTRY_COMPARE(requestsTo(QStringLiteral("vpn-session/end")).size(), 2);
    const auto ends = requestsTo(QStringLiteral("vpn-session/end"));
    // The retry must repeat the first report unchanged. Figures read again after the stop would
    // come from zeroed totals.
    QCOMPARE(ends[0].body, ends[1].body);
    const auto end = nlohmann::ordered_json::parse(ends[0].body.toStdString());
    QCOMPARE(end["session_id"].get<qint64>(), session);
    QVERIFY(end["upload"].get<qint64>() >= 200'000);
    QTRY_COMPARE(requestsTo(QStringLiteral("save-data")).size(), 1);
    QTRY_COMPARE(requestsTo(QStringLiteral("user-active")).size(), 2);
    QVERIFY(requestsTo(QStringLiteral("user-active")).last().body.contains("\r\n\r\n0\r\n"));
    QTRY_COMPARE(requestsTo(QStringLiteral("yaml-config/%1/release").arg(configId)).size(), 1);
    QCOMPARE(_proxy->calls.last(), QStringLiteral("disable"));
    // The state turns to disconnected before the engine has finished stopping.
    QTRY_VERIFY(!_engine->isRunning());
    // The screen's seconds are added to the stored time once, although the session end was sent
    // twice.
    QCOMPARE(Pref::totalConnectionTime(), storedTime + seconds);
    // The account's usage is never set back by the stop (a traffic read
    // still under way answers from zeroed totals).
    const qint64 usage = Pref::totalDataUsage();
    QVERIFY(usage >= 1001 + 200'000);
    const QByteArray saved = requestsTo(QStringLiteral("save-data")).first().body;
    QVERIFY2(saved.contains("\r\n\r\n" + QByteArray::number(usage) + "\r\n"), saved.constData());
    QVERIFY(seconds >= 1);
    QCOMPARE(Pref::activeConfigId(), std::nullopt);
    QVERIFY(!_home->config().configId);
    // Leaves time for a late notice. The failed first session end in particular is not to be shown
    // to the user.
    QTest::qWait(300);
    QVERIFY2(_notices->entries.isEmpty(), qPrintable(_notices->entries.join('\n')));
}

void HomeControllerTest::coreKilledWhileConnected_data()
{
    QTest::addColumn<bool>("foreground");
    QTest::newRow("in the foreground") << true;
    QTest::newRow("in the background") << false;
}

// The core dies without the user's doing. The connection must be taken down as a whole, and the
// user told in the one place where they will see it.
void HomeControllerTest::coreKilledWhileConnected()
{
    QFETCH(bool, foreground);
    makeHome();
    QVERIFY(connectNow());
    // The pid has to be real before it goes to kill(): with 0 the signal would hit the test's own
    // process group.
    QTRY_VERIFY(_engine->corePid() != 0);
    if (!foreground)
        AppLifecycle::instance().setState(AppLifecycle::State::inactive);
    ::kill(static_cast<pid_t>(_engine->corePid()), SIGKILL);
    // Seen at the next status report (every 100 ms here, a second in the product).
    QTRY_COMPARE(_home->vpnState(), utf8(HomeController::disconnected));
    // The counters are all zero or above, so a sum of zero means that each of them was reset.
    QCOMPARE(_home->connectionSeconds() + _home->sessionUpload() + _home->totalUpload(), qint64(0));
    QCOMPARE(_proxy->calls.last(), QStringLiteral("disable")); // no dead port left in place
    // In the background the window's list must stay empty, and in the foreground the desktop's
    // list, so that the user never gets the same news twice.
    QTRY_COMPARE(_notices->entries,
                 foreground ? QStringList{QStringLiteral("info: 连接已断开")} : QStringList{});
    // Behind another window the desktop tells the user instead.
    QTRY_COMPARE(_notified, foreground
                                ? QStringList{}
                                : QStringList{QStringLiteral("VPN 连接已断开: 连接意外中断")});
    // Longer than the 150 ms session retry delay, so a session end that was sent late would be in
    // the log by now.
    QTest::qWait(300);
    QVERIFY(requestsTo(QStringLiteral("vpn-session/end")).isEmpty()); // the session stays open
}

void HomeControllerTest::silentCore_data()
{
    QTest::addColumn<bool>("foreground");
    QTest::addColumn<bool>("answersAgain");
    QTest::newRow("answers again, in the foreground") << true << true;
    QTest::newRow("answers again, behind another window") << false << true;
    QTest::newRow("never answers again") << true << false;
}

void HomeControllerTest::silentCore()
{
    // A core that stops answering (stopped, here) while its process lives:
    // the user hears of it, and of its return; one that stays silent is
    // ended as a dead one would be.
    QFETCH(bool, foreground);
    QFETCH(bool, answersAgain);
    DesktopVpnService::Options options;
    // Short limits for the watch on the traffic stream. They leave a gap between the notice and
    // the final end, so that the test can look at the state in between.
    options.timing.traffic = {400ms, 300ms, 50ms, 200ms, 2500ms};
    // A stopped process cannot act on a polite request to end, so this time always runs out in the
    // last row before the core is killed.
    options.timing.stopGrace = 300ms;
    // Replaces the engine from init(). This has to come before makeHome(), which binds the
    // controller to it.
    makeEngine(std::move(options));
    makeHome();
    QVERIFY(connectNow());
    const auto pid = static_cast<pid_t>(_engine->corePid());
    QVERIFY(pid != 0);
    if (!foreground)
        AppLifecycle::instance().setState(AppLifecycle::State::inactive);
    ::kill(pid, SIGSTOP);
    // A stopped process would otherwise be left behind when a check fails and the function returns
    // early.
    const auto resume = qScopeGuard([pid] { ::kill(pid, SIGCONT); });

    const QString silent = utf8("代理核心无响应，网络暂时不可用");
    const QString back = utf8("代理核心已恢复响应");
    // Points at whichever list the user would see in this row, so that the checks below need not
    // distinguish the two.
    QStringList& told = foreground ? _notices->entries : _notified;
    const QString silentNotice =
        foreground ? QStringLiteral("error: ") + silent : utf8("VPN 连接异常: ") + silent;
    QTRY_COMPARE_WITH_TIMEOUT(told, QStringList{silentNotice}, 3000);
    QVERIFY(engineLog().contains(QStringLiteral("mihomo not answering: no traffic line for ")));
    // Silence alone does not end the connection: the core may come back, and the user has only
    // been warned.
    QCOMPARE(_home->vpnState(), utf8(HomeController::connected));

    if (answersAgain) {
        ::kill(pid, SIGCONT);
        const QString backNotice =
            foreground ? QStringLiteral("success: ") + back : utf8("VPN 连接已恢复: ") + back;
        QTRY_COMPARE_WITH_TIMEOUT(told, (QStringList{silentNotice, backNotice}), 3000);
        QVERIFY(engineLog().contains(QStringLiteral("mihomo answering again")));
        QCOMPARE(_home->vpnState(), utf8(HomeController::connected));
        // The same pid shows that the core recovered by itself and was not restarted.
        QCOMPARE(_engine->corePid(), qint64(pid));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(_home->vpnState(), utf8(HomeController::disconnected), 6000);
    // Only the foreground row gets here, so the notice is the one shown in the window.
    QCOMPARE(told, (QStringList{silentNotice, QStringLiteral("info: ") + utf8("连接已断开")}));
    QCOMPARE(_proxy->calls.last(), QStringLiteral("disable"));
    QVERIFY(engineLog().contains(QStringLiteral("mihomo silent for ")));
    QVERIFY(
        engineLog().contains(QStringLiteral("killing mihomo PID: %1 (not answering)").arg(pid)));
    // SIGKILL works on a stopped process as well, so the core must go without being continued
    // first.
    QTRY_VERIFY(!isAlive(pid));
}

void HomeControllerTest::backendEndsTheConnection_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("signedOut");
    // The refusal is scripted five times, so a retry or a further heartbeat gets it too. The last
    // two columns are the single notice expected and whether the user is signed out: 401 and 423
    // do that, while 403 and 410 leave the token in place.
    QTest::newRow("heartbeat 401")
        << "yaml-config/heartbeat" << Reply{401, "{}"} << 5
        << QStringLiteral("error: 账号已在其他设备登录，当前连接已断开") << true;
    QTest::newRow("heartbeat 423") << "yaml-config/heartbeat" << Reply{423, "{}"} << 5
                                   << QStringLiteral("error: 该账号已被封禁，请联系客服") << true;
    QTest::newRow("heartbeat 403")
        << "yaml-config/heartbeat" << Reply{403, "{}"} << 5
        << QStringLiteral("error: 订阅已过期，请在移动端续费后重新连接") << false;
    QTest::newRow("heartbeat 410") << "yaml-config/heartbeat" << Reply{410, "{}"} << 5
                                   << QStringLiteral("error: 线路已停用，请重新连接") << false;
    // The first confirmation (before the start) moves to a fresh allocation;
    // the one after connecting finds every line busy.
    QTest::newRow("confirmation 0") << "yaml-config/{id}/connect" << Reply{503, "{}"} << 2
                                    << QStringLiteral("error: 所有线路繁忙，请稍后重试") << false;
}

void HomeControllerTest::backendEndsTheConnection()
{
    QFETCH(QString, endpoint);
    QFETCH(Reply, reply);
    QFETCH(int, count);
    QFETCH(QString, notice);
    QFETCH(bool, signedOut);
    // A short heartbeat, so that the scripted refusal is met soon after connecting.
    makeHome(300ms);
    _signedIn->server().script(endpoint, reply, count);
    // The press is accepted in all rows. The end comes later, from the heartbeat or from a
    // confirmation.
    QVERIFY(test::waitFor(_home->press()));
    // Exactly one notice, although several refusals are ready to be handed out: the first must
    // stop whatever would fetch the next.
    QTRY_COMPARE_WITH_TIMEOUT(_notices->entries, QStringList{notice}, 10000);
    QCOMPARE(_home->vpnState(), utf8(HomeController::disconnected));
    QTRY_VERIFY(!_engine->isRunning());
    QCOMPARE(_proxy->calls.last(), QStringLiteral("disable"));
    QCOMPARE(Pref::token().isEmpty(), signedOut);
    QCOMPARE(Pref::activeConfigId(), std::nullopt);
    // A heartbeat that went on would keep reporting for a connection that is over.
    QVERIFY(!_home->config().isHeartbeatRunning());
}

void HomeControllerTest::refusals_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("retry");
    QTest::newRow("no token") << "no token" << QStringLiteral("error: 请先登录") << false;
    QTest::newRow("no e-mail") << "no e-mail" << QStringLiteral("error: 请先登录") << false;
    QTest::newRow("loading") << "loading" << QStringLiteral("success: 正在加载节点配置，请稍候...")
                             << false;
    QTest::newRow("allocation failed, backend's text")
        << "all busy" << QStringLiteral("error: 当前线路已满") << true;
    QTest::newRow("allocation failed, no answer")
        << "no answer" << QStringLiteral("error: 您的网络状况异常，请稍后重试") << true;
    QTest::newRow("busy after no plan")
        << "busy after no plan" << QStringLiteral("error: 当前线路已满") << true;
    QTest::newRow("no plan") << "no plan"
                             << QStringLiteral(
                                    "error: 当前账户无订阅套餐，请在移动端购买套餐后使用")
                             << false;
    QTest::newRow("no reachable node")
        << "no node"
        << QStringLiteral("error: 所有节点均无法连通，可能是您的本地网络环境问题，请检查网络后重试")
        << true;
}

// Brings the controller into each situation, presses once, and checks the notice, the retry
// button, the screen opened, and that nothing is left running.
void HomeControllerTest::refusals()
{
    QFETCH(QString, situation);
    QFETCH(QString, notice);
    QFETCH(bool, retry);
    BackendServer& backend = _signedIn->server();
    // Set before makeHome(), whose first allocation already probes the nodes.
    if (situation == QLatin1String("no node"))
        for (int i = 0; i < static_cast<int>(backend.nodes().nodes().size()); ++i)
            backend.nodes().setDead(i, true);
    makeHome();
    ClashConfigController& config = _home->config();
    if (situation == QLatin1String("no token")) {
        Pref::setToken({});
    } else if (situation == QLatin1String("no e-mail")) {
        Pref::setUserModel(UserModel{});
    } else if (situation == QLatin1String("loading")) {
        QTest::qWait(150); // past the cooldown
        // Started without waiting, so that the press below meets a load under way. The check after
        // it makes sure that it really is.
        fireAndForget(config.init(), "allocating");
        QVERIFY(config.isLoading);
    } else if (situation != QLatin1String("no node")) {
        config.yamlContent.reset(); // nothing held: the press allocates
        QTest::qWait(150);
        if (situation == QLatin1String("busy after no plan")) {
            // Refused for lack of a plan first: that refusal is over.
            backend.script(QStringLiteral("yaml-config/allocate"),
                           {403, BackendServer::error(QStringLiteral("x"),
                                                      QStringLiteral("no_subscription"))});
            // This allocation uses up the single scripted refusal and sets noSubscription. The
            // press then meets a different refusal and must report that one, not the remembered
            // lack of a plan.
            test::waitFor(config.init());
            QVERIFY(config.noSubscription);
            QTest::qWait(150);
        }
        // Five identical answers, so that the retries of one press do not run into a normal reply
        // and succeed.
        if (situation == QLatin1String("all busy") ||
            situation == QLatin1String("busy after no plan"))
            backend.script(QStringLiteral("yaml-config/allocate"),
                           {503, BackendServer::error(QStringLiteral("当前线路已满"))}, 5);
        else if (situation == QLatin1String("no answer"))
            backend.script(QStringLiteral("yaml-config/allocate"), {0, {}, {}, 0, true}, 5);
        else
            backend.script(QStringLiteral("yaml-config/allocate"),
                           {403, BackendServer::error(QStringLiteral("x"),
                                                      QStringLiteral("no_subscription"))});
    }
    // Lets the test see requests to open a screen. The guard sets the singleton back for the tests
    // that follow.
    Navigator::instance().setScreenAvailable(true);
    const auto noScreen = qScopeGuard([] { Navigator::instance().setScreenAvailable(false); });
    QSignalSpy opened(&Navigator::instance(), &Navigator::openRequested);
    const bool accepted = test::waitFor(_home->press());
    // A refused node choice is found only once the connect sequence runs.
    QCOMPARE(accepted, situation == QLatin1String("no node"));
    QTRY_COMPARE(_notices->entries, QStringList{notice});
    // Without a plan the plans open; nothing else opens a screen.
    const bool noPlan = situation == QLatin1String("no plan");
    QCOMPARE(opened.size(), noPlan ? 1 : 0);
    if (noPlan)
        QCOMPARE(opened.first().first().toString(), QStringLiteral("subscription"));
    // A retry is offered where pressing again can help, such as busy lines or a bad network, but
    // not for a missing login or plan.
    QCOMPARE(_notices->actions, retry ? QStringList{QStringLiteral("重试")} : QStringList{});
    QTRY_COMPARE(_home->vpnState(), utf8(HomeController::disconnected));
    QVERIFY(!_engine->isRunning());
    // The proxy was either never touched or is off again. A refused press must not leave the
    // system pointing at a port without a core.
    QVERIFY(_proxy->calls.isEmpty() || _proxy->calls.last() == QLatin1String("disable"));
    if (situation == QLatin1String("loading"))
        QTRY_VERIFY(!config.isLoading); // let the allocation finish
}

void HomeControllerTest::engineStartFailure()
{
    makeHome();
    // No core anywhere: the spawn fails.
    qputenv("MIHOMO_PATH", _folder->filePath(QStringLiteral("missing-core")).toUtf8());
    // Stands for a configuration that was active before. The failed start must leave it alone,
    // which the check for 555 below confirms, while its own allocation is released.
    Pref::setActiveConfigId(555);
    const qint64 configId = *_home->config().configId;
    QVERIFY(test::waitFor(_home->press()));
    QTRY_COMPARE_WITH_TIMEOUT(_notices->entries.size(), 1, 10000);
    QVERIFY2(_notices->entries.first().startsWith(QStringLiteral("error: VPN 启动失败: ")),
             qPrintable(_notices->entries.first()));
    QCOMPARE(_notices->actions, QStringList{QStringLiteral("重试")});
    QCOMPARE(_home->vpnState(), utf8(HomeController::disconnected));
    QTRY_COMPARE(requestsTo(QStringLiteral("yaml-config/%1/release").arg(configId)).size(), 1);
    QCOMPARE(Pref::activeConfigId(), std::optional<qint64>(555));
    QCOMPARE(_states, (QStringList{"connecting", "disconnected"}));
}

void HomeControllerTest::doublePressStartsOneConnect()
{
    makeHome();
    // Not awaited: the press runs up to its first wait at once, so the state is already connecting
    // when the call returns.
    auto first = _home->press();
    QCOMPARE(_home->vpnState(), utf8(HomeController::connecting));
    QVERIFY(test::waitFor(_home->press())); // taken, nothing started
    QVERIFY(test::waitFor(std::move(first)));
    QTRY_COMPARE_WITH_TIMEOUT(_home->vpnState(), utf8(HomeController::connected), 10000);
    // Gives a second start, had there been one, time to reach the backend and the core before they
    // are counted.
    QTest::qWait(400);
    QCOMPARE(requestsTo(QStringLiteral("vpn-session/start")).size(), 1);
    const QList<QVariantMap> requests = coreRequests();
    QCOMPARE(
        std::count_if(requests.cbegin(), requests.cend(),
                      [](const QVariantMap& r) { return r["path"] == QStringLiteral("/configs"); }),
        1);
    // Connected: the next press disconnects.
    QVERIFY(test::waitFor(_home->press()));
    QTRY_COMPARE(_home->vpnState(), utf8(HomeController::disconnected));
}

void HomeControllerTest::globalModeFallbackSaysWhy_data()
{
    QTest::addColumn<VpnService::GlobalModeFailure>("why");
    QTest::addColumn<QString>("notice");
    using Failure = VpnService::GlobalModeFailure;
    QTest::newRow("no TUN device")
        << Failure::NoTunDevice
        << utf8("全局模式未能启动：虚拟网卡没有建立，已改用系统代理继续连接");
    QTest::newRow("the service's core silent")
        << Failure::ServiceSilent
        << utf8("全局模式未能启动：全局服务没有响应，已改用系统代理继续连接");
    QTest::newRow("the service not started")
        << Failure::ServiceFailed
        << utf8("全局模式未能启动：全局服务无法启动，已改用系统代理继续连接");
}

void HomeControllerTest::globalModeFallbackSaysWhy()
{
    QFETCH(VpnService::GlobalModeFailure, why);
    QFETCH(QString, notice);
    makeHome();
    // The signal is emitted by hand, so no TUN device or service is needed. The slot runs within
    // the emit, which is why the notice is compared without waiting.
    emit _engine->globalModeFellBack(why);
    QCOMPARE(_notices->entries, QStringList{QStringLiteral("error: ") + notice});
}

void HomeControllerTest::slowNetworkNotice()
{
    makeHome();
    // The test builds its own controller because makeHome() fixes the limit at 8 s. The one from
    // makeHome() supplies the configuration id for the scripted reply.
    HomeControllerOptions options;
    // A confirmation that takes longer than the slow-network limit.
    Reply slow{200,
               BackendServer::success({{QStringLiteral("config_id"), *_home->config().configId}})};
    // More than twice the 300 ms limit set below, so the notice is due while the confirmation is
    // still open.
    slow.delayMs = 700;
    _signedIn->server().script(QStringLiteral("yaml-config/{id}/connect"), slow);
    options.timing = {300ms, 300ms, 200ms, 600ms};
    options.config.probeClock = [now = std::make_shared<qint64>(0)] { return *now += 3000; };
    auto home = std::make_unique<HomeController>(*_engine, options);
    home->onInit();
    QTRY_VERIFY(!home->config().isLoading && home->config().configId);
    _signedIn->server().script(QStringLiteral("yaml-config/{id}/connect"), slow);
    QVERIFY(test::waitFor(home->press()));
    // The notice is there as soon as the press is answered, since the confirmation takes 700 ms
    // and the limit passes during it.
    QCOMPARE(_notices->entries,
             QStringList{QStringLiteral("info: 网络较慢，正在自动重试，请稍候...")});
    QTRY_COMPARE_WITH_TIMEOUT(home->vpnState(), utf8(HomeController::connected), 10000);
    QTest::qWait(400);
    // Shown once for each attempt to connect, not again when the slow step is over.
    QCOMPARE(_notices->entries.size(), 1);
    home->disConnect();
    QTRY_COMPARE(home->vpnState(), utf8(HomeController::disconnected));
}

void HomeControllerTest::globalModeOffWhileConnectedEndsTheConnection()
{
    DesktopVpnService::Options options;
    options.serviceDir = _folder->filePath(QStringLiteral("service"));
    QDir().mkpath(options.serviceDir); // as the service's installer does
    options.serviceControl = std::make_unique<CoresimServiceControl>(options.serviceDir);
    // Keeps the engine's own core off the service's port, so that port() tells which of the two is
    // in use.
    options.firstPort = TunHandoff::servicePort + 1;
    makeEngine(std::move(options));
    makeHome();
    QVERIFY(connectNow());

    // Moving to the service is no interruption.
    test::waitFor(_engine->setTunMode(true));
    // The new port is the sign that the service's core has taken over.
    QTRY_COMPARE_WITH_TIMEOUT(_engine->port(), TunHandoff::servicePort, 10'000);
    QTest::qWait(300); // three status reports
    QCOMPARE(_home->vpnState(), utf8(HomeController::connected));
    QVERIFY(_notices->entries.isEmpty());

    // Leaving global mode ends the connection, reported as such.
    test::waitFor(_engine->setTunMode(false));
    // A short limit on purpose: the engine's report has to end the connection, about ten status
    // periods at most.
    QTRY_COMPARE_WITH_TIMEOUT(_home->vpnState(), utf8(HomeController::disconnected), 1000);
    QCOMPARE(_notices->entries, QStringList{QStringLiteral("info: 连接已断开")});
}

void HomeControllerTest::endedWhileConnecting_data()
{
    QTest::addColumn<bool>("forced");
    QTest::newRow("user's disconnect (sign-out)") << false;
    QTest::newRow("backend's forced end") << true;
}

// Ends the connection in the middle of a start, then connects again at once, to show that what
// remains of the first start cannot harm the second.
void HomeControllerTest::endedWhileConnecting()
{
    // The core takes longer than the readiness wait (a second here). The
    // end cancels the start: nothing runs, the proxy is off, no start
    // failure is shown, and a connection made right after is not ended by
    // the old start's failure path.
    QFETCH(bool, forced);
    DesktopVpnService::Options options;
    options.timing.controller.readyInterval = 50ms;
    options.timing.controller.readyAttempts = 20;
    makeEngine(std::move(options));
    makeHome();
    // The core reads this from its environment when it starts, so it is removed again once the
    // process exists. The next core is then ready at its normal speed.
    qputenv("CORESIM_READY_DELAY_MS", "60000");
    QVERIFY(test::waitFor(_home->press()));
    QTRY_VERIFY(_engine->corePid() != 0);
    const qint64 slowCore = _engine->corePid();
    qunsetenv("CORESIM_READY_DELAY_MS");
    if (forced)
        _home->forceDisconnect(utf8("所有线路繁忙，请稍后重试"), InterruptionKind::poolFull);
    else
        _home->disConnect();
    // Checked without waiting: the state changes within the call, while the core is still being
    // ended.
    QCOMPARE(_home->vpnState(), utf8(HomeController::disconnected));
    QTRY_VERIFY(!isAlive(slowCore));
    QVERIFY(!_engine->isRunning());
    // The proxy is switched on only for a core that answered, and this one never did.
    QVERIFY(!_proxy->calls.contains(QStringLiteral("enable")));
    QCOMPARE(_notices->entries, forced
                                    ? QStringList{QStringLiteral("error: 所有线路繁忙，请稍后重试")}
                                    : QStringList{});

    _notices->entries.clear();
    QTest::qWait(150); // past the allocation cooldown
    QVERIFY(connectNow());
    const qint64 core = _engine->corePid();
    QTest::qWait(1500); // past the first start's readiness deadline
    QCOMPARE(_home->vpnState(), utf8(HomeController::connected));
    // The same core is still running, so the failure path of the first start neither killed nor
    // replaced it.
    QCOMPARE(_engine->corePid(), core);
    QVERIFY(_notices->entries.isEmpty());
}

void HomeControllerTest::reconnectWhileTheServiceIsStillStopping()
{
    // In global mode a disconnect lasts as long as the service takes to
    // stop, and the engine reports running meanwhile: a press in that time
    // is a new connection, counted as up only once its own core runs.
    DesktopVpnService::Options options;
    options.serviceDir = _folder->filePath(QStringLiteral("service"));
    QDir().mkpath(options.serviceDir); // as the service's installer does
    auto control = std::make_unique<CoresimServiceControl>(options.serviceDir);
    // The engine takes ownership of the control, and this pointer lets the test change the delay
    // later. It is valid as long as the engine lives.
    CoresimServiceControl* service = control.get();
    options.serviceControl = std::move(control);
    options.firstPort = TunHandoff::servicePort + 1;
    makeEngine(std::move(options));
    makeHome();
    QVERIFY(connectNow());
    test::waitFor(_engine->setTunMode(true));
    QTRY_COMPARE_WITH_TIMEOUT(_engine->port(), TunHandoff::servicePort, 10'000);

    // Set only now, so that the move into global mode was not slowed down by it.
    service->stopDelay = 1500ms;
    _home->disConnect();
    QTRY_COMPARE_WITH_TIMEOUT(_home->vpnState(), utf8(HomeController::disconnected), 3000);
    // The state has already turned while the service still needs its 1.5 s. This is the gap that
    // the test is about.
    QVERIFY(_engine->isRunning()); // the service is still stopping
    QTest::qWait(150);             // past the allocation cooldown
    // Connected only once this press's own start has seen its core answer.
    const auto startedCore = [this] {
        const QStringList lines =
            QString::fromUtf8(
                test::readFile(_folder->filePath(QStringLiteral("lumora/desktop_vpn.log"))))
                .split(QLatin1Char('\n'));
        qsizetype lastStart = -1;
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].contains(QLatin1String("] startVpn: ")))
                lastStart = i;
        return lastStart >= 0 &&
               std::any_of(lines.begin() + lastStart, lines.end(), [](const QString& line) {
                   return line.contains(QLatin1String("] ready after "));
               });
    };
    bool coreWhenConnected = false;
    // Evaluated at the very moment the state becomes connected. Asked later, the ready line would
    // be there in any case and prove nothing.
    const auto watching = connect(_home.get(), &HomeController::vpnStateChanged, this, [&] {
        if (_home->vpnState() == QLatin1String(HomeController::connected))
            coreWhenConnected = startedCore();
    });
    const auto unwatch = qScopeGuard([watching] { QObject::disconnect(watching); });
    QVERIFY(connectNow());
    QVERIFY(coreWhenConnected);
    // By now the old stop of 1.5 s is over, and its end must not take the new connection down.
    QTest::qWait(1500);
    QCOMPARE(_home->vpnState(), utf8(HomeController::connected));
    QVERIFY(_notices->entries.isEmpty());
    // One session for each of the two connections; the move to the service in between opened none.
    QCOMPARE(requestsTo(QStringLiteral("vpn-session/start")).size(), 2);
}

void HomeControllerTest::staleRunningFlagIsNoConnection()
{
    // The engine's flag stays up while its core (or the service) is still
    // stopping. Neither the disconnect's fall-back nor a new press may take
    // it for a connection: only the new start's own core counts.
    FakeVpnService engine;
    HomeControllerOptions options;
    options.timing = {8s, 300ms, 200ms, 300ms};
    options.config.probeClock = [now = std::make_shared<qint64>(0)] { return *now += 3000; };
    options.config.allocateCooldown = 100ms;
    HomeController home(engine, options);
    home.onInit();
    QTRY_VERIFY(!home.config().isLoading && home.config().configId);
    QVERIFY(test::waitFor(home.press()));
    QTRY_COMPARE(home.vpnState(), utf8(HomeController::connected));

    home.disConnect();
    // Raised after the disconnect, so the controller never sees the engine stop and has to give up
    // waiting by itself after its time limit.
    engine.running = true;                                             // still stopping
    QTRY_COMPARE(home.vpnState(), utf8(HomeController::disconnected)); // the fall-back
    QTest::qWait(200);
    QCOMPARE(home.vpnState(), utf8(HomeController::disconnected));

    // The next start stays open until release(), which separates the flag from the start's own
    // result.
    engine.start = FakeVpnService::Start::Hangs;
    QVERIFY(test::waitFor(home.press()));
    QTRY_VERIFY(engine.calls.count(QStringLiteral("start")) == 2);
    engine.running = true; // the old flag, while the new start waits
    QTest::qWait(200);
    QCOMPARE(home.vpnState(), utf8(HomeController::connecting));
    // Still the one call from the first connection: the raised flag must not get the proxy
    // switched on for a core that has not answered.
    QCOMPARE(engine.calls.count(QStringLiteral("enable proxy")), 1);
    engine.release();
    QTRY_COMPARE(home.vpnState(), utf8(HomeController::connected));
    QCOMPARE(engine.calls.count(QStringLiteral("enable proxy")), 2);
    QVERIFY(_notices->entries.isEmpty());
    home.disConnect();
    QTRY_COMPARE(home.vpnState(), utf8(HomeController::disconnected));
}

void HomeControllerTest::theDisconnectFallBackEndsTheCounters()
{
    // The engine's flag stays up after a disconnect: the fall-back ends the
    // connection, and with it what the screen counts and what is stored.
    FakeVpnService engine;
    engine.traffic = {100, 200, 1000, 2000};
    HomeControllerOptions options;
    options.timing = {8s, 300ms, 50ms, 300ms};
    options.session.tick = 50ms;
    qint64 now = 0;
    // The test moves this clock by hand. The lambda refers to the local variable, which is
    // declared before the controller and therefore outlives it.
    options.session.clock = [&now] { return now; };
    options.config.probeClock = [n = std::make_shared<qint64>(0)] { return *n += 3000; };
    options.config.allocateCooldown = 100ms;
    HomeController home(engine, options);
    home.onInit();
    QTRY_VERIFY(!home.config().isLoading && home.config().configId);
    QVERIFY(test::waitFor(home.press()));
    QTRY_COMPARE(home.vpnState(), utf8(HomeController::connected));
    QTRY_VERIFY(home.uploadSpeed() > 0); // the timer runs
    // 7000 ms on a clock that stood at 0 since the connection began make exactly 7 seconds,
    // however long the test really took.
    now += 7000;
    QTRY_COMPARE(home.connectionSeconds(), 7);
    // Read before the disconnect, which adds the connection's seconds to it.
    const qint64 stored = Pref::totalConnectionTime();

    home.disConnect();
    engine.running = true; // still stopping
    QTRY_COMPARE(home.vpnState(), utf8(HomeController::disconnected));
    QCOMPARE(home.connectionSeconds() + home.uploadSpeed(), 0);
    home.disConnect(); // the view's command, pressed again
    // Still 7 and not 14: the second disconnect finds no connection left and must not store its
    // time again.
    QCOMPARE(Pref::totalConnectionTime() - stored, 7);
    engine.running = false;
}

void HomeControllerTest::destroyedMidFlow_data()
{
    QTest::addColumn<QString>("flow");
    QTest::newRow("resolving the first allocation's node") << "resolving";
    QTest::newRow("probing the first allocation's node") << "probing";
    QTest::newRow("waiting for the core") << "connecting";
    QTest::newRow("waiting for the core's last traffic line") << "disconnecting";
}

// Each branch brings the controller to a point where it waits for something, then destroys it and
// lets the event loop run on, so that late answers and timers find it gone.
void HomeControllerTest::destroyedMidFlow()
{
    // The home screen goes (sign-out, window closed) while a flow waits;
    // AddressSanitizer watches the rest.
    QFETCH(QString, flow);
    // Lives until the end of the function, so the node stays silent for as long as the flow could
    // wait for it.
    test::SilentPort silent;
    if (flow == QLatin1String("disconnecting")) {
        makeHome();
        QVERIFY(connectNow());
        QTRY_VERIFY(Pref::sessionId());
        _home->disConnect();
    } else if (flow == QLatin1String("connecting")) {
        makeHome();
        qputenv("CORESIM_READY_DELAY_MS", "60000");
        QVERIFY(test::waitFor(_home->press()));
        QTRY_VERIFY(_engine->corePid() != 0);
        qunsetenv("CORESIM_READY_DELAY_MS");
    } else {
        // Scripted before makeHome(), whose first allocation fetches it. The content is encrypted
        // with the client's own key, because the client has to decrypt it before it gets as far as
        // the node. The flag decides whether the wait is at name resolution or at the probe.
        _signedIn->server().script(
            QStringLiteral("yaml-config/allocate"),
            {200,
             BackendServer::success({{QStringLiteral("config_id"), 991},
                                     {QStringLiteral("content"),
                                      QString::fromLatin1(Secrets::encryptConfig(
                                          silent.configYaml(flow == QLatin1String("resolving")),
                                          Config::configKey()))}})});
        // Does not wait for the allocation, which cannot finish while the node is silent.
        makeHome(60s, false);
        QTRY_COMPARE(requestsTo(QStringLiteral("yaml-config/allocate")).size(), 1);
        QTest::qWait(100);
        // The reply has been handled for up to 100 ms and the limits are 500 ms, so still loading
        // means that the flow is in its wait.
        QVERIFY(_home->config().isLoading);
    }
    _home.reset();
    // Longer than the 500 ms limits for name resolution and probing together, so that these run
    // out after the controller is gone.
    QTest::qWait(flow == QLatin1String("resolving") || flow == QLatin1String("probing") ? 1500
                                                                                        : 300);
}

// Runs the tests on a core application without windows, which still has the event loop that timers
// and network calls need. The include after it brings in the meta-object code for the Q_OBJECT
// class defined in this source file.
QTEST_GUILESS_MAIN(HomeControllerTest)
#include "home_controller_test.moc"
