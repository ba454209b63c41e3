#include "coresim_process.h"
#include "coresim_service_control.h"
#include "helpers/fire_and_forget.h"
#include "helpers/pref.h"
#include "process_alive.h"
#include "read_file.h"
#include "recording_process_job.h"
#include "recording_system_proxy.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/linux_process_job.h"
#include "services/vpn/linux_service_control.h"
#include "tunnel_traffic.h"
#include "wait_for.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <yaml-cpp/yaml.h>

#include <QCoroTask>

#include <csignal>

using namespace std::chrono_literals;

namespace {

// Returns void because a failed QVERIFY leaves the function with a plain return. The QFile is
// closed, and so flushed, when it goes out of scope, so the next statement of the caller already
// reads the complete content.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The subsequence check: every expected line appears, in this order.
bool inOrder(const QStringList& lines, const QStringList& expectedPrefixes, QString* missing)
{
    // The position only moves forward and steps past each match, so one line cannot serve two
    // prefixes. With the lines a, b, a the prefixes a, a match at 0 and 2; the prefixes b, b match
    // at 1, then run to the end, and the second b is reported as missing.
    qsizetype at = 0;
    for (const QString& prefix : expectedPrefixes) {
        while (at < lines.size() && !lines[at].startsWith(prefix))
            ++at;
        if (at == lines.size()) {
            *missing = prefix;
            // The out parameter is written only on this path. Callers put it in their failure
            // message, where it names the first prefix that was not found after the ones before
            // it; on success it stays empty.
            return false;
        }
        ++at;
    }
    return true;
}

// What a start came to: "started", "cancelled" (overtaken by a stop or a
// newer start), or its error.
QCoro::Task<QString> outcomeOf(QCoro::Task<> start)
{
    // Turns the three ways a start can end into a string, so that a test can compare it and
    // waitFor does not throw. QCoro tasks begin to run when they are created, so the start is
    // already under way when it is passed in; the co_await only collects its result or rethrows
    // its exception. The cancellation has a handler of its own ahead of the general one, so it is
    // reported as a fixed word and not by its message.
    try {
        co_await std::move(start);
        co_return QStringLiteral("started");
    } catch (const VpnStartCancelled&) {
        co_return QStringLiteral("cancelled");
    } catch (const std::exception& e) {
        co_return QString::fromUtf8(e.what());
    }
}

QCoro::Task<QString> failureOf(QCoro::Task<TrafficSample> read)
{
    // An empty string means that the read succeeded; the sample itself is dropped. A failure gives
    // the exception's message, so the tests that expect one check only that the string is not
    // empty.
    try {
        co_await std::move(read);
        co_return QString();
    } catch (const std::exception& e) {
        co_return QString::fromUtf8(e.what());
    }
}

QByteArray commandLineOf(qint64 pid)
{
    // Linux keeps the arguments in this file separated by NUL bytes, not spaces. A QByteArray
    // carries them all, so a search with contains covers the whole command line, though a search
    // text with a space in it would not match across two arguments.
    return test::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
}

} // namespace

// Qt Test runs the private slots as tests in the order they are declared, except init and cleanup,
// which go around each test and each data row, and the slots ending in _data, which supply the
// rows. The same object serves all of them, so a member that init does not set still holds the
// value of an earlier test.
class DesktopVpnServiceTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsTheCoreAndSwitchesItToRuleMode();
    void theCoresListeningLineEndsTheReadinessWait();
    void trafficTotalsContinueFromTheStoredUsage();
    void selectsTheNodeAndReportsStatus();
    void proxyGuardReassertsWhileRunning();
    void coreKilledFromOutsideIsSeenAsStopped();
    void spawnFailureReachesTheCaller();
    void missingMihomoPathFallsBackToTheBundledCore();
    void allPortsTakenStillTries9090AndFails();
    void twoStartsLeaveOneCore();
    void theCoreDiesWithAKilledClient();
    void stopOnAStoppedEngineOnlyDisablesTheProxy();
    void bundledFilesAreCopiedWhenTheirSizeDiffers();
    void tieFailureIsNotFatal();
    void stopCancelsAStartInProgress_data();
    void stopCancelsAStartInProgress();
    void noTrafficReadWithoutACore();
    void unwritableConfigurationFailsTheStart();
    void lastWordsOfADyingCoreAreLogged();
    void aConfigurationLeftByACrashIsRemoved();
    void aProxyPortTakenByAnotherProgramIsNamed();
    void destroyedMidFlow_data();
    void destroyedMidFlow();

    void tunOnWhileDisconnectedOnlyChangesTheFlag();
    void tunOnWhileConnectedHandsOverToTheService();
    void tunOffWhileConnectedEndsTheConnection();
    void serviceCoreDeathEndsTheConnection();
    void connectingInGlobalModeHandsOverOnceTheSidecarRuns();
    void disconnectDuringTheHandoffLeavesNothingRunning();
    void handoffTimeoutFallsBackToTheSidecar();
    void handoffWithoutATunDeviceFallsBackAndSaysSo();
    void theEnvironmentCannotRedirectTheCore();
    void handoffFailureStaysOnTheSidecar_data();
    void handoffFailureStaysOnTheSidecar();
    void tunOffAfterAFallbackKeepsTheSidecar();
    void serviceInstallerAndUninstallerRunElevated();
    void serviceInstallWithoutTheServiceOnlyLogs();
    void serviceCoreKeepsTheNodeAndHasOneSecret();
    void startWhileTheServiceIsStillStopping();

private:
    // Without a job the engine gets the LinuxProcessJob, which ties a real core to the client. A
    // test passes a recording job when it wants to see the calls or make the tie fail.
    std::unique_ptr<DesktopVpnService> makeEngine(std::unique_ptr<ProcessJob> job = nullptr);
    // An engine whose sidecar avoids the service's port 9090, with the
    // coresim stand-in for the TUN service (`service` points at it).
    std::unique_ptr<DesktopVpnService> makeTunEngine(int readyAttempts = 150);
    // The overload that does the work; the other two end here. It fills in what the options leave
    // open, but the system proxy, the program folder and most timings are overwritten whatever the
    // caller set.
    std::unique_ptr<DesktopVpnService> makeEngine(DesktopVpnService::Options options);
    // Connected through the sidecar, then switched to global mode; returns
    // once the service's core has taken over.
    void handOver(DesktopVpnService& engine);
    // Built anew on each call from the current _mixedPort. A test that changes the port has to
    // call this again; a string taken earlier still names the old port.
    QString config() const;
    // Engine log lines written since init (timestamps removed).
    QStringList logLines() const;
    // The client's own folder below LOCALAPPDATA, which init points at the temporary folder. The
    // engine's log is read from here.
    QString userData() const { return _folder->filePath(QStringLiteral("lumora")); }

    // Held by pointer so that init can replace it: each test gets an empty folder, and the folder
    // of the test before is deleted at that moment.
    std::unique_ptr<QTemporaryDir> _folder;
    QString _programDir;
    // Borrowed: the engine owns the proxy. It belongs to the engine made last and is valid only as
    // long as that engine, so a test with two engines sees the calls of the second one here.
    RecordingSystemProxy* _proxy = nullptr;
    // Borrowed in the same way, but set only by makeTunEngine and not reset by init. A test may
    // use it only after it has called makeTunEngine itself.
    CoresimServiceControl* _service = nullptr;
    quint16 _mixedPort = 0;
    // The one port the sidecar may take. It is known before the start, so tests can tell from the
    // engine's port whether the sidecar or the service's core is being driven.
    quint16 _sidecarPort = 0;
};

void DesktopVpnServiceTest::init()
{
    _folder = std::make_unique<QTemporaryDir>();
    QVERIFY(_folder->isValid());
    // These variables have to stand before a test makes its engine: they decide where its files
    // go, which core it starts, and where that core, which inherits the environment, writes the
    // requests it gets. Tests that need another core overwrite MIHOMO_PATH before they call
    // makeEngine.
    qputenv("LOCALAPPDATA", _folder->path().toUtf8());
    qputenv("MIHOMO_PATH", CoresimProcess::executable().toUtf8());
    qputenv("CORESIM_REQUEST_LOG", _folder->filePath(QStringLiteral("requests.jsonl")).toUtf8());
    _programDir = _folder->filePath(QStringLiteral("program"));
    // The folder exists but is empty: no bundled core, no databases and no service installer. A
    // test that needs one of them puts it there itself.
    QDir().mkpath(_programDir);
    Pref::initializeStore(_folder->filePath(QStringLiteral("documents")));
    _mixedPort = CoresimProcess::freePort();
}

void DesktopVpnServiceTest::cleanup()
{
    // Qt Test calls this after a failed test too, so the store and the three variables do not leak
    // into the next one. Any other variable a test sets is that test's own to unset.
    Pref::closeStore();
    for (const char* name : {"LOCALAPPDATA", "MIHOMO_PATH", "CORESIM_REQUEST_LOG"})
        qunsetenv(name);
}

std::unique_ptr<DesktopVpnService>
DesktopVpnServiceTest::makeEngine(std::unique_ptr<ProcessJob> job)
{
    DesktopVpnService::Options options;
    options.processJob = std::move(job);
    return makeEngine(std::move(options));
}

std::unique_ptr<DesktopVpnService>
DesktopVpnServiceTest::makeEngine(DesktopVpnService::Options options)
{
    auto proxy = std::make_unique<RecordingSystemProxy>();
    // The raw pointer is taken before the move, since the unique_ptr is empty afterwards.
    _proxy = proxy.get();
    options.systemProxy = std::move(proxy);
    if (!options.processJob)
        options.processJob = std::make_unique<LinuxProcessJob>();
    if (!options.serviceControl)
        options.serviceControl = std::make_unique<LinuxServiceControl>();
    options.programDir = _programDir;
    // The waits in the tests are counted in these periods: 300 ms is three status or guard
    // periods, 250 ms is two and a bit. Whoever makes a period longer has to lengthen those waits
    // too, or the checks that nothing happens would pass without a tick having had the chance to
    // come.
    options.timing.statusPeriod = 100ms;
    options.timing.proxyGuardPeriod = 100ms;
    // A test's own interval is recognised by being different from the default, so a test that sets
    // exactly the default value gets 20 ms all the same. Together with the number of attempts this
    // gives the readiness limit: 50 attempts at 20 ms are about one second.
    if (options.timing.controller.readyInterval == MihomoApiTiming{}.readyInterval)
        options.timing.controller.readyInterval = 20ms; // unless the test chose one
    // Generous: a core that answers at all answers at once, and on a
    // machine busy with other tests an answer can take a while.
    options.timing.controller.answerLimit = 1000ms;
    options.timing.service.installPollInterval = 10ms;
    options.timing.serviceWatch.watchPeriod = 100ms;
    // A dead core is refused at once, five times in half a second; a busy
    // machine may be slow to answer a few in a row.
    options.timing.serviceWatch.watchMisses = 5;
    auto engine = std::make_unique<DesktopVpnService>(std::move(options));
    // Part of making an engine, not of starting a core: it writes the init line to the log. Tests
    // that look at new log lines only therefore count the existing ones after this call.
    engine->init();
    return engine;
}

std::unique_ptr<DesktopVpnService> DesktopVpnServiceTest::makeTunEngine(int readyAttempts)
{
    DesktopVpnService::Options options;
    options.serviceDir = _folder->filePath(QStringLiteral("service"));
    QDir().mkpath(options.serviceDir); // as the service's installer does
    auto service = std::make_unique<CoresimServiceControl>(options.serviceDir);
    _service = service.get();
    options.serviceControl = std::move(service);
    // The configuration already gives _mixedPort to the core's proxy. A controller on the same
    // port would collide with it.
    _sidecarPort = CoresimProcess::freePortOtherThan(_mixedPort);
    options.firstPort = _sidecarPort;
    // With a single candidate the port is predictable, also after a fallback, when the restarted
    // sidecar has to come back on the same one.
    options.portCount = 1;
    // At the 20 ms that makeEngine sets, the default of 150 attempts allows about three seconds.
    // Tests that want the wait to run out pass 50, so that they lose only about one second to it.
    options.timing.controller.readyAttempts = readyAttempts;
    return makeEngine(std::move(options));
}

void DesktopVpnServiceTest::handOver(DesktopVpnService& engine)
{
    test::waitFor(engine.startVpn(config()));
    QVERIFY(engine.isRunning());
    QCOMPARE(engine.port(), _sidecarPort);
    // The task ends while the handoff is still going on, so its end has to be read from the log.
    // The 10 seconds are well above the readiness limit of about three, which leaves room for a
    // busy machine.
    test::waitFor(engine.setTunMode(true));
    QTRY_VERIFY_WITH_TIMEOUT(
        logLines().contains(QStringLiteral("handoff: TUN ready, mode → global")), 10'000);
}

QString DesktopVpnServiceTest::config() const
{
    QByteArray yaml = CoresimProcess::defaultConfig();
    yaml.replace("{mixed-port}", QByteArray::number(_mixedPort));
    return QString::fromUtf8(yaml);
}

QStringList DesktopVpnServiceTest::logLines() const
{
    // Reads the file again on each call, so a list kept in a variable is a snapshot, while a call
    // inside a QTRY macro sees new lines as they come.
    QStringList lines;
    const QString text = QString::fromUtf8(
        test::readFile(QDir(userData()).filePath(QStringLiteral("desktop_vpn.log"))));
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Cuts at the first "] " only, which ends the timestamp. From "[t] [stdout] starting" the
        // bracket is found at 2 and the text from 4 on is kept: "[stdout] starting", with the
        // core's own tag intact. A line without that mark is returned whole.
        const qsizetype end = line.indexOf(QStringLiteral("] "));
        lines.append(end > 0 ? line.mid(end + 2) : line);
    }
    return lines;
}

void DesktopVpnServiceTest::startsTheCoreAndSwitchesItToRuleMode()
{
    auto engine = makeEngine();
    const QString yaml = config();
    test::waitFor(engine->startVpn(yaml));
    QVERIFY(engine->isRunning());
    QVERIFY(isAlive(engine->corePid()));
    // The secret is in the configuration file, not on the command line that
    // every local user can read.
    const YAML::Node written =
        YAML::Load(test::readFile(QDir(engine->dataDir()).filePath(QStringLiteral("config.yaml")))
                       .toStdString());
    QCOMPARE(written["proxies"].size(), YAML::Load(yaml.toStdString())["proxies"].size());
    QCOMPARE(written["external-controller"].as<std::string>(),
             QStringLiteral("127.0.0.1:%1").arg(engine->port()).toStdString());
    QCOMPARE(written["mode"].as<std::string>(), "rule");
    // A key that the file lacks gives an undefined node, and that converts to false. Without
    // global mode no TUN block may be written.
    QVERIFY(!written["tun"]);
    // Matches 48 lower-case hex digits and nothing around them, which is 24 bytes. The match is
    // kept, because the value itself is searched for in the command line below.
    const QRegularExpressionMatch secret =
        QRegularExpression(QStringLiteral("^[0-9a-f]{48}$"))
            .match(QString::fromStdString(written["secret"].as<std::string>()));
    QVERIFY(secret.hasMatch());
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther;
    // The mask leaves only the read and write bits of the group and of others; the result has to
    // be empty, so nobody but the owner can read the secret in the file. The owner's bits are
    // masked out and not checked.
    QCOMPARE(QFile(QDir(engine->dataDir()).filePath(QStringLiteral("config.yaml"))).permissions() &
                 others,
             QFileDevice::Permissions());
    const QByteArray commandLine = commandLineOf(engine->corePid());
    QVERIFY(commandLine.contains("-ext-ctl"));
    QVERIFY(!commandLine.contains("-secret"));
    QVERIFY(!commandLine.contains(secret.captured(0).toLatin1()));

    // Switched to rule mode with the per-start secret.
    const QString requestLog = _folder->filePath(QStringLiteral("requests.jsonl"));
    // Polled, since the request for the mode may reach the core's log after startVpn has returned.
    // The loop below then looks at the requests logged so far, the readiness questions included,
    // and asks that each carried the secret.
    QTRY_VERIFY(test::readFile(requestLog).contains("\"path\":\"/configs\""));
    for (const QVariantMap& request : CoresimProcess::requestsIn(requestLog)) {
        QVERIFY(request["authorized"].toBool());
        if (request["path"] == QStringLiteral("/configs")) {
            QCOMPARE(request["method"].toString(), QStringLiteral("PATCH"));
            QCOMPARE(request["body"].toMap(), (QVariantMap{{"mode", "rule"}}));
        }
    }

    const QStringList lines = logLines();
    QString missing;
    // Prefixes are used where the rest of the line varies, such as the chosen port or the time
    // until ready, and other lines may stand in between. What is fixed is the order: the proxy is
    // switched off before the port is chosen, and the readiness wait comes after the spawn.
    QVERIFY2(
        inOrder(lines,
                {QStringLiteral("=== DesktopVpnService init ==="), QStringLiteral("Executable: "),
                 QStringLiteral("startVpn: config length=%1, tun=false").arg(yaml.size()),
                 QStringLiteral("system proxy disabled (recording)"),
                 QStringLiteral("using port: 9"),
                 QStringLiteral("mihomo path: ") + CoresimProcess::executable(),
                 QStringLiteral("spawning mihomo..."),
                 QStringLiteral("mihomo spawned, PID: %1").arg(engine->corePid()),
                 QStringLiteral("polling readiness..."), QStringLiteral("ready after ")},
                &missing),
        qPrintable(missing + QStringLiteral("\n--- log ---\n") + lines.join('\n')));
    // The core's info lines (one per connection) stay out of the log.
    QVERIFY(!lines.join('\n').contains(QStringLiteral(" level=info ")));
    QVERIFY(!lines.join('\n').contains(QStringLiteral("-secret")));
    // The LinuxProcessJob leaves no such line. With the recording job the engine does write them,
    // which tieFailureIsNotFatal checks.
    QVERIFY(std::none_of(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Job Object"));
    }));

    test::waitFor(engine->stopVpn());
    QVERIFY(!engine->isRunning());
    QVERIFY(logLines().join('\n').contains(QStringLiteral("killing mihomo PID: ")));
    // The decrypted configuration went with the connection.
    QVERIFY(!QFile::exists(QDir(engine->dataDir()).filePath(QStringLiteral("config.yaml"))));
}

void DesktopVpnServiceTest::aProxyPortTakenByAnotherProgramIsNamed()
{
    // Another program holds the configuration's proxy port: the core cannot
    // take it, and the system proxy is never pointed at the other program.
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, _mixedPort));
    DesktopVpnService::Options options;
    // Ten attempts at 20 ms keep a start that cannot succeed to about 200 ms of waiting between
    // asks.
    options.timing.controller.readyAttempts = 10;
    auto engine = makeEngine(std::move(options));
    // The message has to name the address and say that another program holds it, instead of the
    // general text about a core that did not become ready.
    QCOMPARE(test::waitFor(outcomeOf(engine->startVpn(config()))),
             QStringLiteral("127.0.0.1:%1 is taken by another program").arg(_mixedPort));
    QVERIFY(!engine->isRunning());
    QVERIFY(!_proxy->calls.contains(QStringLiteral("enable")));

    // Once it is free, the core takes it.
    squatter.close();
    // The same engine and the same port as in the failed start: the failure must leave the engine
    // in a state from which it can start again.
    test::waitFor(engine->startVpn(config()));
    QVERIFY(engine->isRunning());
    test::waitFor(engine->stopVpn());
}

void DesktopVpnServiceTest::aConfigurationLeftByACrashIsRemoved()
{
    // A client that died while connected left its core's configuration.
    auto first = makeEngine();
    // The first engine serves only to tell the data folder and starts no core. mkpath makes the
    // folder if it is not there yet and also succeeds if it is.
    QVERIFY(QDir().mkpath(first->dataDir()));
    const QString file = QDir(first->dataDir()).filePath(QStringLiteral("config.yaml"));
    writeFile(file, "secret: left-behind\n");
    QVERIFY(QFile::exists(file));
    first.reset();
    auto engine = makeEngine();
    QVERIFY(!QFile::exists(file));
}

void DesktopVpnServiceTest::theCoresListeningLineEndsTheReadinessWait()
{
    // The controller comes up after the first ask; the next would be an
    // hour later, but the core's "RESTful API listening at" line brings it.
    qputenv("CORESIM_READY_DELAY_MS", "200");
    // A guard, because a failing QTRY or QVERIFY returns from the middle of the test. A variable
    // left behind would slow down the cores of the tests that follow.
    const auto unset = qScopeGuard([] { qunsetenv("CORESIM_READY_DELAY_MS"); });
    DesktopVpnService::Options options;
    options.timing.controller.readyFirstWait = 1h;
    options.timing.controller.readyInterval = 1h;
    auto engine = makeEngine(std::move(options));
    bool started = false;
    // The coroutine takes parameters and captures nothing: the lambda object is gone at the end of
    // this statement, and captures would go with it while the coroutine is still suspended. The
    // text is copied into the coroutine; the engine and the flag are references to locals. Running
    // it beside the test, with a flag for its end, lets the poll below set a limit of five
    // seconds, where waiting for the start itself could take the full hour.
    QCoro::Task<> starting = [](DesktopVpnService& starter, QString yaml,
                                bool& done) -> QCoro::Task<> {
        co_await starter.startVpn(std::move(yaml));
        done = true;
    }(*engine, config(), started);
    QTRY_VERIFY_WITH_TIMEOUT(started, 5000);
    QVERIFY(engine->isRunning());
    // Heard, though an info line does not go to the log.
    const QStringList lines = logLines();
    // The line is used to end the wait but filtered from the log, so both halves are checked: no
    // listening line, and exactly one ready line.
    QCOMPARE(lines.filter(QStringLiteral("RESTful API listening at")).size(), 0);
    QCOMPARE(lines.filter(QStringLiteral("ready after ")).size(), 1);
    test::waitFor(engine->stopVpn());
}

void DesktopVpnServiceTest::trafficTotalsContinueFromTheStoredUsage()
{
    Pref::setTotalDataUsage(1001);
    auto engine = makeEngine();
    test::waitFor(engine->startVpn(config()));
    // The stored usage is one number, and the engine splits it: 1001 becomes 500 for upload and
    // 501 for download, the odd byte going to download. These are the totals and also the base, as
    // nothing has gone through the core yet.
    QCOMPARE(test::waitFor(engine->getTraffic()), (TrafficSample{0, 0, 500, 501, 500, 501}));

    // Every byte through the core, once the core has reported its second;
    // the reads answer at once, from one stream.
    QVERIFY(test::sendThroughTunnel(_mixedPort, 7000, 90'000));
    // 501 plus 90,000 gives 90,501 for download, and 500 plus 7,000 gives 7,500 for upload. The
    // core reports once a second, so the total is polled with room for a few reports.
    QTRY_COMPARE_WITH_TIMEOUT(test::waitFor(engine->getTraffic()).totalDownload, 90'501, 3000);
    QCOMPARE(test::waitFor(engine->getTraffic()).totalUpload, 7500);
    QVERIFY(test::sendThroughTunnel(_mixedPort, 11, 22));
    // Just sent: the flush waits for the core's line that holds it.
    test::waitFor(engine->flushTraffic());
    // After the flush the totals must be right on the first read, with no polling: 7,500 + 11 =
    // 7,511 and 90,501 + 22 = 90,523. The base stays at the 500 the session began with.
    const TrafficSample flushed = test::waitFor(engine->getTraffic());
    QCOMPARE(flushed.totalUpload, 7511);
    QCOMPARE(flushed.totalDownload, 90'523);
    QCOMPARE(flushed.baseUpload, 500);
    for (int i = 0; i < 20; ++i)
        QCOMPARE(test::waitFor(engine->getTraffic()).totalUpload, 7511);
    const QList<QVariantMap> requests =
        CoresimProcess::requestsIn(_folder->filePath(QStringLiteral("requests.jsonl")));
    // All the reads above, the twenty in the loop included, have to share one authorized stream. A
    // count above one would mean that reads open streams of their own.
    QCOMPARE(std::count_if(requests.cbegin(), requests.cend(),
                           [](const QVariantMap& r) {
                               return r["path"] == "/traffic" && r["authorized"].toBool();
                           }),
             1);

    // A stop zeroes the counters; the next start seeds them again.
    test::waitFor(engine->stopVpn());
    // The new value replaces the 1001 from before. 10 splits evenly into 5 and 5, and nothing of
    // the first session's traffic may show up in the totals.
    Pref::setTotalDataUsage(10);
    test::waitFor(engine->startVpn(config()));
    QCOMPARE(test::waitFor(engine->getTraffic()), (TrafficSample{0, 0, 5, 5, 5, 5}));
}

void DesktopVpnServiceTest::selectsTheNodeAndReportsStatus()
{
    auto engine = makeEngine();
    QList<bool> seen;
    auto subscription = engine->statusStream([&seen](bool running) { seen.append(running); });
    QCOMPARE(seen, QList<bool>{false}); // at once

    test::waitFor(engine->startVpn(config()));
    QTRY_VERIFY(!seen.isEmpty() && seen.last());
    const QString group = QString::fromUtf8(CoresimProcess::groupName);
    const QString node = QString::fromUtf8(CoresimProcess::secondNode);
    test::waitFor(engine->selectProxy(group, node));
    QVERIFY(logLines().contains(QStringLiteral("selectProxy: %1 → %2").arg(group, node)));

    const qsizetype before = seen.size();
    // Dropping the subscription is what ends the callbacks. The callback holds a reference to the
    // local list, so it must not outlive this function. The 300 ms cover three status periods in
    // which a live subscription could have been called.
    subscription.reset();
    QTest::qWait(300);
    QCOMPARE(seen.size(), before); // cancelled
}

void DesktopVpnServiceTest::proxyGuardReassertsWhileRunning()
{
    auto engine = makeEngine();
    test::waitFor(engine->startVpn(config()));
    // One call can come from the start itself; a second shows that the guard repeats it.
    QTRY_VERIFY(_proxy->calls.count(QStringLiteral("enable")) >= 2);
    // Switched off while the core still runs (a disconnect waiting for its
    // last traffic line): the guard does not switch it on again.
    engine->disableSystemProxy();
    QTRY_COMPARE(_proxy->calls.last(), QStringLiteral("disable"));
    // The number of calls is compared as well as the last one: a guard that switched the proxy on
    // again would add to the list.
    const qsizetype afterDisable = _proxy->calls.size();
    QTest::qWait(300); // three guard periods
    QCOMPARE(_proxy->calls.size(), afterDisable);
    QVERIFY(engine->isRunning());
    test::waitFor(engine->stopVpn());
    QCOMPARE(_proxy->calls.last(), QStringLiteral("disable"));
}

void DesktopVpnServiceTest::coreKilledFromOutsideIsSeenAsStopped()
{
    auto engine = makeEngine();
    QList<bool> seen;
    auto subscription = engine->statusStream([&seen](bool running) { seen.append(running); });
    test::waitFor(engine->startVpn(config()));
    QTRY_VERIFY(seen.last());
    _proxy->calls.clear();
    // The guard re-asserts only while running; keep it out of the picture.
    const qint64 pid = engine->corePid();

    ::kill(static_cast<pid_t>(pid), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!seen.last(), 1000);
    QVERIFY(!engine->isRunning());
    QCOMPARE(engine->corePid(), 0);
    QVERIFY(logLines().join('\n').contains(QStringLiteral("mihomo exited: ")));
    QTest::qWait(250); // two guard periods
    // An exit that nobody asked for leaves the system proxy as it was. Only the guard stops; a
    // disable is recorded on a disconnect, not here.
    QVERIFY2(!_proxy->calls.contains(QStringLiteral("disable")),
             qPrintable(_proxy->calls.join(',')));
    QVERIFY(_proxy->calls.count(QStringLiteral("enable")) <=
            1); // at most a tick before the exit was seen
}

void DesktopVpnServiceTest::spawnFailureReachesTheCaller()
{
    // Names a file that does not exist. The program folder is empty as well, so the search ends at
    // the bare name of the executable, which is what the log has to show before the spawn fails.
    qputenv("MIHOMO_PATH", _folder->filePath(QStringLiteral("missing-core")).toUtf8());
    auto engine = makeEngine(); // no bundled core either: the bare name is not found
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::waitFor(engine->startVpn(config())));
    QVERIFY(!engine->isRunning());
    QCOMPARE(engine->corePid(), 0);
    const QString log = logLines().join('\n');
    QVERIFY(log.contains(QStringLiteral("mihomo path: ") +
                         QString::fromLatin1(DesktopVpnService::coreExecutable)));
    QVERIFY(log.contains(QStringLiteral("FAILED to spawn: ")));
}

void DesktopVpnServiceTest::missingMihomoPathFallsBackToTheBundledCore()
{
    qputenv("MIHOMO_PATH", _folder->filePath(QStringLiteral("missing-core")).toUtf8());
    const QString bundled =
        QDir(_programDir).filePath(QString::fromLatin1(DesktopVpnService::coreExecutable));
    // A link is enough, and it also separates the two cases: the log has to show the path of the
    // link in the program folder, not the path the other tests use.
    QVERIFY(QFile::link(CoresimProcess::executable(), bundled));
    auto engine = makeEngine();
    test::waitFor(engine->startVpn(config()));
    QVERIFY(engine->isRunning());
    QVERIFY(logLines().contains(QStringLiteral("mihomo path: ") + bundled));
}

void DesktopVpnServiceTest::allPortsTakenStillTries9090AndFails()
{
    // Every candidate port answers connections and never says a word.
    std::vector<std::unique_ptr<QTcpServer>> held;
    // Takes all ten candidate ports itself, so they must be free on the machine when the test
    // begins. The servers accept connections but send nothing, so each question has to run into
    // its time limit.
    for (quint16 port = 9090; port <= 9099; ++port) {
        auto server = std::make_unique<QTcpServer>();
        QVERIFY2(server->listen(QHostAddress::LocalHost, port), qPrintable(server->errorString()));
        held.push_back(std::move(server));
    }
    // Built by hand and not with makeEngine, which would raise the answer limit to one second.
    // Five attempts of at most 100 ms, 10 ms apart, end the wait after a little over half a
    // second.
    DesktopVpnService::Options options;
    auto proxy = std::make_unique<RecordingSystemProxy>();
    RecordingSystemProxy* calls = proxy.get();
    options.systemProxy = std::move(proxy);
    options.processJob = std::make_unique<LinuxProcessJob>();
    options.programDir = _programDir;
    options.timing.controller.readyInterval = 10ms;
    options.timing.controller.readyAttempts = 5;
    options.timing.controller.answerLimit = 100ms;
    DesktopVpnService engine(std::move(options));
    engine.init();

    std::string error;
    qint64 pid = 0;
    try {
        auto start = engine.startVpn(config());
        // The process id has to be read while the start is still waiting, because a failed start
        // clears it. The second condition ends the poll when the spawn itself has failed and no id
        // will ever come.
        QTRY_VERIFY(engine.corePid() != 0 ||
                    !logLines().filter(QStringLiteral("FAILED")).isEmpty());
        pid = engine.corePid();
        // Rethrows the error of the start, whose text is compared below. The start is awaited only
        // now so that the id could be read first.
        test::waitFor(std::move(start));
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    QCOMPARE(error, std::string("mihomo did not become ready"));
    const QStringList lines = logLines();
    QVERIFY(lines.contains(QStringLiteral("using port: 9090")));
    QVERIFY(lines.contains(QStringLiteral("TIMEOUT")));
    QCOMPARE(calls->calls.last(), QStringLiteral("disable"));
    QVERIFY(!engine.isRunning());
    QTRY_VERIFY_WITH_TIMEOUT(!isAlive(pid), 5000);
}

void DesktopVpnServiceTest::twoStartsLeaveOneCore()
{
    auto engine = makeEngine();
    test::waitFor(engine->startVpn(config()));
    const qint64 first = engine->corePid();
    // A port of its own for the second core, so that its start does not depend on how soon the
    // first one has released the old port.
    _mixedPort = CoresimProcess::freePort();
    test::waitFor(engine->startVpn(config()));
    const qint64 second = engine->corePid();
    QVERIFY(first != second);
    QTRY_VERIFY(!isAlive(first));
    // The old child's exit has been seen by now and changed nothing.
    QTRY_VERIFY(logLines().filter(QStringLiteral("mihomo exited: ")).size() >= 1);
    QVERIFY(engine->isRunning());
    // The exit of the first core arrives after the second has been started. It must be matched to
    // its own process: taken for the current core's, it would clear this id and report the
    // connection as lost.
    QCOMPARE(engine->corePid(), second);
    QVERIFY(isAlive(second));
}

void DesktopVpnServiceTest::theCoreDiesWithAKilledClient()
{
    const QString configPath = _folder->filePath(QStringLiteral("node.yaml"));
    writeFile(configPath, config().toUtf8());
    // The engine runs in a separate host program here, because the test has to kill the client
    // without killing itself.
    QProcess client;
    client.start(QStringLiteral(ENGINE_HOST),
                 {_folder->filePath(QStringLiteral("host")), configPath});
    // The engine logs to stdout too; its ready line is "core <pid>".
    QByteArray output;
    // The option makes ^ and $ match at each line, so the ready line is found among the log lines
    // around it. The group captures the core's process id.
    const QRegularExpression ready(QStringLiteral("^core (\\d+)$"),
                                   QRegularExpression::MultilineOption);
    // The condition is evaluated again and again, and each time it appends what has arrived since.
    // Collecting is necessary, as a read may end in the middle of the ready line, and the bytes
    // already read are not delivered twice.
    QTRY_VERIFY_WITH_TIMEOUT(
        ready.match(QString::fromUtf8(output += client.readAllStandardOutput())).hasMatch(),
        20'000);
    const qint64 core = ready.match(QString::fromUtf8(output)).captured(1).toLongLong();
    QVERIFY(isAlive(core));

    ::kill(static_cast<pid_t>(client.processId()), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!isAlive(core), 1000);
    client.waitForFinished();
}

void DesktopVpnServiceTest::stopOnAStoppedEngineOnlyDisablesTheProxy()
{
    auto job = std::make_unique<RecordingProcessJob>();
    RecordingProcessJob* jobCalls = job.get();
    auto engine = makeEngine(std::move(job));
    // The engine has already logged its init lines, so only what follows this count belongs to the
    // stop. The comparison is with the whole rest: one line, and none about killing a core or
    // stopping a service.
    const qsizetype before = logLines().size();
    test::waitFor(engine->stopVpn());
    QCOMPARE(_proxy->calls, QStringList{QStringLiteral("disable")});
    QCOMPARE(logLines().mid(before),
             QStringList{QStringLiteral("system proxy disabled (recording)")});
    QCOMPARE(jobCalls->calls, QStringList{QStringLiteral("release")}); // nothing to release
}

void DesktopVpnServiceTest::bundledFilesAreCopiedWhenTheirSizeDiffers()
{
    // A failing spawn still copies the databases first; no core is needed.
    qputenv("MIHOMO_PATH", _folder->filePath(QStringLiteral("missing-core")).toUtf8());
    auto engine = makeEngine();
    const QString data = engine->dataDir();
    QDir().mkpath(data);
    // Only the size decides. "bundled-1" and "same-size" both have nine bytes, so the file in the
    // data folder stays although its content differs; "old" has three bytes against twelve and is
    // replaced.
    writeFile(QDir(_programDir).filePath(QStringLiteral("geoip.dat")), "bundled-1");
    writeFile(QDir(data).filePath(QStringLiteral("geoip.dat")), "same-size");
    writeFile(QDir(_programDir).filePath(QStringLiteral("geosite.dat")), "bundled site");
    writeFile(QDir(data).filePath(QStringLiteral("geosite.dat")), "old");

    QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::waitFor(engine->startVpn(config())));
    QCOMPARE(test::readFile(QDir(data).filePath(QStringLiteral("geoip.dat"))),
             QByteArray("same-size"));
    QCOMPARE(test::readFile(QDir(data).filePath(QStringLiteral("geosite.dat"))),
             QByteArray("bundled site"));

    // A file that is missing altogether is copied too, and the copying is done at each start, not
    // just at the first one of an engine.
    QFile::remove(QDir(data).filePath(QStringLiteral("geoip.dat")));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::waitFor(engine->startVpn(config())));
    QCOMPARE(test::readFile(QDir(data).filePath(QStringLiteral("geoip.dat"))),
             QByteArray("bundled-1"));
}

void DesktopVpnServiceTest::tieFailureIsNotFatal()
{
    auto job = std::make_unique<RecordingProcessJob>();
    // Makes the tie fail while the spawn succeeds. The core then runs without being tied to the
    // client, which is logged but does not stop the connection.
    job->tieError = QStringLiteral("OpenProcess failed: error code 87");
    auto engine = makeEngine(std::move(job));
    test::waitFor(engine->startVpn(config()));
    QVERIFY(engine->isRunning());
    QVERIFY(logLines().contains(
        QStringLiteral("Job Object failed (non-fatal): OpenProcess failed: error code 87")));

    auto handled = std::make_unique<RecordingProcessJob>();
    auto second = makeEngine(std::move(handled));
    // The first engine is still connected and its core holds the old proxy port, so the second
    // needs another. Both write to the same log file, and the two expected lines differ, so they
    // cannot be confused.
    _mixedPort = CoresimProcess::freePort();
    test::waitFor(second->startVpn(config()));
    QVERIFY(logLines().contains(QStringLiteral("Job Object assigned, handle: 4242")));
}

void DesktopVpnServiceTest::tunOnWhileDisconnectedOnlyChangesTheFlag()
{
    auto engine = makeTunEngine();
    const qsizetype before = logLines().size();
    test::waitFor(engine->setTunMode(true));
    QVERIFY(engine->tunMode());
    // The comparison covers all lines since the count, so the flag is the only thing that may have
    // been touched: no handoff is begun and no service verb is sent until there is a connection.
    QCOMPARE(logLines().mid(before), QStringList{QStringLiteral("TUN mode: ON")});
    QVERIFY(_service->verbs.isEmpty());
    QVERIFY(_proxy->calls.isEmpty());
    QVERIFY(!engine->isRunning());
}

void DesktopVpnServiceTest::tunOnWhileConnectedHandsOverToTheService()
{
    auto engine = makeTunEngine();
    QList<bool> seen;
    auto subscription = engine->statusStream([&seen](bool running) { seen.append(running); });
    const QString yaml = config();
    test::waitFor(engine->startVpn(yaml));
    const qint64 sidecar = engine->corePid();
    QTRY_VERIFY(seen.last());
    // The calls of the start are dropped here, so that an enable counted further down must come
    // from after the switch.
    _proxy->calls.clear();
    test::waitFor(engine->setTunMode(true));
    QTRY_VERIFY_WITH_TIMEOUT(
        logLines().contains(QStringLiteral("handoff: TUN ready, mode → global")), 10'000);

    // The service's configuration: the node configuration merged with the
    // TUN block, the DNS its hijack needs and the service core's own secret.
    const YAML::Node written = YAML::Load(
        test::readFile(QDir(engine->serviceDir()).filePath(QStringLiteral("config.yaml")))
            .toStdString());
    const YAML::Node original = YAML::Load(yaml.toStdString());
    QCOMPARE(written["proxies"].size(), original["proxies"].size());
    QCOMPARE(written["tun"]["enable"].as<bool>(), true);
    QCOMPARE(written["tun"]["device"].as<std::string>(), "Mihomo");
    QCOMPARE(written["tun"]["dns-hijack"][0].as<std::string>(), "any:53");
    QCOMPARE(written["dns"]["enable"].as<bool>(), true);
    QCOMPARE(written["mode"].as<std::string>(), "rule"); // global once the device is up
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{48}$"))
                .match(QString::fromStdString(written["secret"].as<std::string>()))
                .hasMatch());

    QString missing;
    const QStringList lines = logLines();
    // The order matters to the user's traffic: the system proxy is switched off before the sidecar
    // goes, so that programs are not left pointing at a port where nothing listens.
    QVERIFY2(inOrder(lines,
                     {QStringLiteral("TUN mode: ON"), QStringLiteral("system proxy disabled"),
                      QStringLiteral("handoff: sidecar stopped, starting TUN service..."),
                      QStringLiteral("handoff: TUN service start requested"),
                      QStringLiteral("handoff: TUN ready, mode → global")},
                     &missing),
             qPrintable(missing + QStringLiteral("\n--- log ---\n") + lines.join('\n')));
    // The stop comes first although no service was running: an instance left over from before
    // would still have the old configuration.
    QCOMPARE(_service->verbs, (QStringList{QStringLiteral("stop"), QStringLiteral("start")}));

    // The engine now drives the service's core, with its secret; the sidecar
    // is gone and the connection never counted as down.
    QCOMPARE(engine->port(), TunHandoff::servicePort);
    QVERIFY(engine->isRunning());
    // The id is that of the sidecar only. The service's core is not a child of the client, so the
    // engine runs with an id of 0 in this state, and 0 must not be read as disconnected.
    QCOMPARE(engine->corePid(), 0);
    QTRY_VERIFY(!isAlive(sidecar));
    // Values before the first true belong to the time before the connection and are cut off. From
    // false, true, true the part true, true remains and passes; false, true, false would fail. The
    // poll for a true above makes sure that there is one to find.
    QVERIFY2(!seen.mid(seen.indexOf(true)).contains(false), "the connection never dropped");
    const auto modeSet = [this] {
        const QList<QVariantMap> requests = _service->requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const QVariantMap& r) { return r["path"] == "/configs"; });
    };
    QTRY_VERIFY(modeSet());
    // Its traffic is counted from now on.
    QTRY_VERIFY(engine->isCounting());
    const auto streaming = [this] {
        const QList<QVariantMap> requests = _service->requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const QVariantMap& r) { return r["path"] == "/traffic"; });
    };
    QTRY_VERIFY(streaming());
    const QString group = QString::fromUtf8(CoresimProcess::groupName);
    const QString node = QString::fromUtf8(CoresimProcess::secondNode);
    test::waitFor(engine->selectProxy(group, node));
    const QList<QVariantMap> requests = _service->requests();
    for (const QVariantMap& request : requests)
        QVERIFY(request["authorized"].toBool());
    // The engine also reads from this path with GET, so the first request that is not a GET is
    // taken as the one that changes the mode.
    const auto modeRequest =
        std::find_if(requests.begin(), requests.end(), [](const QVariantMap& r) {
            return r["path"] == "/configs" && r["method"] != "GET";
        });
    QCOMPARE((*modeRequest)["method"].toString(), QStringLiteral("PATCH"));
    QCOMPARE((*modeRequest)["body"].toMap(), (QVariantMap{{"mode", "global"}}));
    QVERIFY(std::any_of(requests.begin(), requests.end(), [](const QVariantMap& r) {
        return r["method"] == "PUT" && r["path"].toString().startsWith("/proxies/");
    }));
    // Global mode routes by GLOBAL, which starts on DIRECT: it follows the group.
    QVERIFY(std::any_of(requests.begin(), requests.end(), [&group](const QVariantMap& r) {
        return r["method"] == "PUT" && r["path"] == "/proxies/GLOBAL" &&
               r["body"].toMap() == QVariantMap{{"name", group}};
    }));

    // The guard re-points the system proxy, now at the service's core,
    // which the watch finds answering.
    QTRY_VERIFY(_proxy->calls.count(QStringLiteral("enable")) >= 1);
    QVERIFY(engine->isRunning());

    // Disconnecting stops the service between an enabled and a disabled proxy.
    _proxy->calls.clear();
    test::waitFor(engine->stopVpn());
    QVERIFY(!engine->isRunning());
    QVERIFY(!_service->coreRunning());
    QCOMPARE(_service->verbs.last(), QStringLiteral("stop"));
    // The whole list is compared, in order. What counts most for the user is that the last entry
    // is a disable: after a disconnect no program may still be sent to the core's port.
    QCOMPARE(_proxy->calls, (QStringList{QStringLiteral("disable"), QStringLiteral("enable"),
                                         QStringLiteral("disable")}));
    QVERIFY(logLines().contains(QStringLiteral("TUN service stopped")));
}

void DesktopVpnServiceTest::tunOffWhileConnectedEndsTheConnection()
{
    auto engine = makeTunEngine();
    handOver(*engine);
    QList<bool> seen;
    auto subscription = engine->statusStream([&seen](bool running) { seen.append(running); });
    // A new subscriber is told the present state at once, so the list begins with the connection
    // that the handoff left running, not with a false.
    QCOMPARE(seen, QList<bool>{true});

    test::waitFor(engine->setTunMode(false));
    _proxy->calls.clear(); // the guard may tick while the service stops
    QVERIFY(!_service->coreRunning());
    QVERIFY(!engine->isRunning());
    QTRY_VERIFY_WITH_TIMEOUT(seen.last() == false, 1000);
    QVERIFY(logLines().contains(QStringLiteral("TUN mode: OFF")));
    // Neither the sidecar nor the system proxy comes back by itself.
    QCOMPARE(engine->corePid(), 0);
    QVERIFY(!engine->isCounting()); // nothing left asking the stopped core
    QTest::qWait(250);              // two guard periods
    QVERIFY2(_proxy->calls.isEmpty(), qPrintable(_proxy->calls.join(',')));
}

void DesktopVpnServiceTest::serviceCoreDeathEndsTheConnection()
{
    auto engine = makeTunEngine();
    handOver(*engine);
    QList<bool> seen;
    auto subscription = engine->statusStream([&seen](bool running) { seen.append(running); });
    QTest::qWait(400); // four quiet checks
    QCOMPARE(seen.last(), true);

    ::kill(static_cast<pid_t>(_service->corePid()), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!seen.last(), 2000);
    QVERIFY(logLines().contains(QStringLiteral("TUN service core not answering, connection lost")));
}

void DesktopVpnServiceTest::connectingInGlobalModeHandsOverOnceTheSidecarRuns()
{
    auto engine = makeTunEngine();
    // Without a connection this sets the flag only. The start below reads it and begins the
    // handoff by itself.
    test::waitFor(engine->setTunMode(true));
    const QString yaml = config();
    test::waitFor(engine->startVpn(yaml));
    // Counted as connected at once, through the sidecar and the system proxy.
    QVERIFY(engine->isRunning());
    QTRY_VERIFY_WITH_TIMEOUT(
        logLines().contains(QStringLiteral("handoff: TUN ready, mode → global")), 10'000);
    QString missing;
    const QStringList lines = logLines();
    // The service is stopped before the sidecar is started, and the sidecar is ready and behind
    // the system proxy before it gives way to the service. The user is thus connected during the
    // seconds the service needs.
    QVERIFY2(inOrder(lines,
                     {QStringLiteral("startVpn: config length=%1, tun=true").arg(yaml.size()),
                      QStringLiteral("TUN service stopped"), QStringLiteral("ready after "),
                      QStringLiteral("system proxy enabled"),
                      QStringLiteral("handoff: sidecar stopped, starting TUN service..."),
                      QStringLiteral("handoff: TUN service start requested"),
                      QStringLiteral("handoff: TUN ready, mode → global")},
                     &missing),
             qPrintable(missing + QStringLiteral("\n--- log ---\n") + lines.join('\n')));
    QCOMPARE(engine->port(), TunHandoff::servicePort);
    QVERIFY(_service->coreRunning());
}

void DesktopVpnServiceTest::disconnectDuringTheHandoffLeavesNothingRunning()
{
    auto engine = makeTunEngine();
    test::waitFor(engine->startVpn(config()));
    test::waitFor(engine->setTunMode(true)); // the handoff is under way
    test::waitFor(engine->stopVpn());
    // The disconnect can return before the handoff has noticed it, so its end is awaited in the
    // log. Only after that line does the missing ready line at the end prove anything: no handoff
    // is left that could still write it.
    QTRY_VERIFY_WITH_TIMEOUT(logLines().contains(QStringLiteral("handoff: cancelled")), 10'000);
    QTRY_VERIFY(!_service->coreRunning());
    QVERIFY(!engine->isRunning());
    QVERIFY(!logLines().contains(QStringLiteral("handoff: TUN ready, mode → global")));
}

void DesktopVpnServiceTest::handoffWithoutATunDeviceFallsBackAndSaysSo()
{
    auto engine = makeTunEngine(50);
    // The service's core answers, but made no TUN device (as under wine).
    _service->tunDevice = false;
    // The spy records from the moment it is made, so it has to exist before the handoff begins.
    QSignalSpy fellBack(engine.get(), &VpnService::globalModeFellBack);
    QList<bool> seen;
    auto subscription = engine->statusStream([&seen](bool running) { seen.append(running); });
    test::waitFor(engine->startVpn(config()));
    test::waitFor(engine->setTunMode(true));
    QTRY_VERIFY_WITH_TIMEOUT(
        logLines().contains(
            QStringLiteral("handoff: sidecar running again on port %1").arg(_sidecarPort)),
        10'000);
    QVERIFY(logLines().contains(
        QStringLiteral("handoff: the TUN device did not come up — falling back to sidecar")));
    QCOMPARE(fellBack.size(), 1);
    // The first argument of the first signal. The reason separates three cases, each with a test
    // of its own: a core that answers but has no device, a service whose core is silent, and a
    // service that cannot be used at all.
    QCOMPARE(fellBack.first().first().value<VpnService::GlobalModeFailure>(),
             VpnService::GlobalModeFailure::NoTunDevice);
    QVERIFY(engine->isRunning());
    QCOMPARE(engine->port(), _sidecarPort);
    QVERIFY(!_service->coreRunning());
    QVERIFY2(!seen.mid(seen.indexOf(true)).contains(false), "the connection never dropped");
}

void DesktopVpnServiceTest::theEnvironmentCannotRedirectTheCore()
{
    // Each would override the engine's command line: another secret, another
    // configuration file, another controller.
    const QList<QByteArray> names{"CLASH_OVERRIDE_SECRET", "CLASH_CONFIG_FILE",
                                  "CLASH_OVERRIDE_EXTERNAL_CONTROLLER"};
    // Set in the client's own environment, which a child process inherits unless the client
    // removes entries. They have to be there before the core is spawned.
    qputenv("CLASH_OVERRIDE_SECRET", "theirs");
    qputenv("CLASH_CONFIG_FILE", QFile::encodeName(_folder->filePath(QStringLiteral("x.yaml"))));
    qputenv("CLASH_OVERRIDE_EXTERNAL_CONTROLLER", "127.0.0.1:1");
    const auto unset = qScopeGuard([&names] {
        for (const QByteArray& name : names)
            qunsetenv(name.constData());
    });
    auto engine = makeEngine();
    test::waitFor(engine->startVpn(config()));
    QVERIFY(engine->isRunning());
    // Linux shows here the environment the process was started with, as NAME=value entries. The
    // name is searched for with its equals sign, so that the same word inside some value does not
    // count.
    const QByteArray environment =
        test::readFile(QStringLiteral("/proc/%1/environ").arg(engine->corePid()));
    for (const QByteArray& name : names)
        QVERIFY2(!environment.contains(name + '='), name.constData());
    test::waitFor(engine->stopVpn());
}

void DesktopVpnServiceTest::handoffTimeoutFallsBackToTheSidecar()
{
    auto engine = makeTunEngine(50);
    // The service starts, but its core never says it is ready.
    _service->environment.insert(QStringLiteral("CORESIM_VERSION_STATUS"), QStringLiteral("500"));
    QSignalSpy fellBack(engine.get(), &VpnService::globalModeFellBack);
    QList<bool> seen;
    auto subscription = engine->statusStream([&seen](bool running) { seen.append(running); });
    test::waitFor(engine->startVpn(config()));
    _proxy->calls.clear();
    test::waitFor(engine->setTunMode(true));
    QTRY_VERIFY_WITH_TIMEOUT(
        logLines().contains(
            QStringLiteral("handoff: sidecar running again on port %1").arg(_sidecarPort)),
        10'000);
    QVERIFY(logLines().contains(QStringLiteral("handoff: TUN timeout — falling back to sidecar")));
    QCOMPARE(fellBack.size(), 1);
    QCOMPARE(fellBack.first().first().value<VpnService::GlobalModeFailure>(),
             VpnService::GlobalModeFailure::ServiceSilent);

    // On the sidecar again, behind the system proxy; the service is stopped.
    QVERIFY(engine->isRunning());
    QCOMPARE(engine->port(), _sidecarPort);
    QVERIFY(isAlive(engine->corePid()));
    QVERIFY(!_service->coreRunning());
    // Stop and start belong to the handoff, the second stop to the fallback. Without it the
    // service's core would go on running next to the sidecar.
    QCOMPARE(_service->verbs, (QStringList{QStringLiteral("stop"), QStringLiteral("start"),
                                           QStringLiteral("stop")}));
    QCOMPARE(_proxy->calls.first(), QStringLiteral("disable"));
    QVERIFY(_proxy->calls.contains(QStringLiteral("enable")));
    QVERIFY2(!seen.mid(seen.indexOf(true)).contains(false), "the connection never dropped");
    // The controller client is back on the sidecar: the traffic is counted
    // from the restarted core.
    QTRY_VERIFY(engine->isCounting());
    // The restarted core's stream: asked for after the last readiness ask.
    // (The first sidecar may be stopped before its stream was asked for.)
    const auto streamedFromTheRestartedCore = [this] {
        const QList<QVariantMap> requests =
            CoresimProcess::requestsIn(_folder->filePath(QStringLiteral("requests.jsonl")));
        const auto lastReadinessAsk =
            std::find_if(requests.crbegin(), requests.crend(),
                         [](const QVariantMap& r) { return r["path"] == "/version"; });
        return std::count_if(requests.crbegin(), lastReadinessAsk, [](const QVariantMap& r) {
            return r["path"] == "/traffic" && r["authorized"].toBool();
        });
    };
    QTRY_COMPARE(streamedFromTheRestartedCore(), 1);
}

void DesktopVpnServiceTest::handoffFailureStaysOnTheSidecar_data()
{
    // The values of each row below follow the order of these columns, and the names are what
    // QFETCH looks up, so both have to change together.
    QTest::addColumn<bool>("serviceAvailable");
    QTest::addColumn<QString>("folder"); // what stands where the service folder should be
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("sidecarRestarted");
    // After the sidecar made way: it is started again.
    QTest::newRow("sc cannot run")
        << false << "folder" << QStringLiteral("sc stop cannot be run") << true;
    // Before: the sidecar goes on. The folder is never made by the client:
    // the service's installer makes it, for SYSTEM.
    QTest::newRow("a file in the service folder's place")
        << true << "file" << QStringLiteral("the service folder ") << false;
    QTest::newRow("no service folder")
        << true << "nothing" << QStringLiteral("the service folder ") << false;
}

void DesktopVpnServiceTest::handoffFailureStaysOnTheSidecar()
{
    QFETCH(bool, serviceAvailable);
    QFETCH(QString, folder);
    QFETCH(QString, failure);
    QFETCH(bool, sidecarRestarted);
    DesktopVpnService::Options options;
    _sidecarPort = CoresimProcess::freePortOtherThan(_mixedPort);
    options.firstPort = _sidecarPort;
    options.portCount = 1;
    options.serviceDir = _folder->filePath(QStringLiteral("service"));
    if (folder == QLatin1String("folder"))
        QDir().mkpath(options.serviceDir);
    else if (folder == QLatin1String("file"))
        writeFile(options.serviceDir, "not a folder");
    // Left empty in the first row, so makeEngine puts in the LinuxServiceControl, which cannot run
    // the verbs. The folder is in order there, so the failure comes only when the service is to be
    // stopped, after the sidecar has been shut down.
    if (serviceAvailable)
        options.serviceControl = std::make_unique<CoresimServiceControl>(options.serviceDir);
    auto engine = makeEngine(std::move(options));
    QSignalSpy fellBack(engine.get(), &VpnService::globalModeFellBack);
    test::waitFor(engine->startVpn(config()));
    const qint64 sidecar = engine->corePid();
    // A copy, to compare with at the end: when the folder check fails, the system proxy must not
    // have been touched.
    const QStringList proxyCalls = _proxy->calls;
    test::waitFor(engine->setTunMode(true));
    if (sidecarRestarted)
        QTRY_VERIFY_WITH_TIMEOUT(
            logLines().contains(
                QStringLiteral("handoff: sidecar running again on port %1").arg(_sidecarPort)),
            10'000);
    const QStringList failed = logLines().filter(QStringLiteral("handoff failed: "));
    QCOMPARE(failed.size(), 1);
    QVERIFY2(failed.first().startsWith(QStringLiteral("handoff failed: ") + failure) &&
                 failed.first().endsWith(QStringLiteral(" — staying on sidecar")),
             qPrintable(failed.first()));
    QVERIFY(engine->isRunning());
    // One comparison for both cases: a new process id exactly when the row expects a restart, and
    // the same process as before otherwise.
    QCOMPARE(engine->corePid() != sidecar, sidecarRestarted);
    QVERIFY(isAlive(engine->corePid()));
    // Pointed at the restarted sidecar, or never touched.
    if (sidecarRestarted)
        QCOMPARE(_proxy->calls.last(), QStringLiteral("enable"));
    else
        QCOMPARE(_proxy->calls, proxyCalls);
    if (folder == QLatin1String("nothing"))
        QVERIFY(!QFileInfo::exists(_folder->filePath(QStringLiteral("service"))));
    QCOMPARE(fellBack.size(), 1);
    QCOMPARE(fellBack.first().first().value<VpnService::GlobalModeFailure>(),
             VpnService::GlobalModeFailure::ServiceFailed);
}

void DesktopVpnServiceTest::tunOffAfterAFallbackKeepsTheSidecar()
{
    auto engine = makeTunEngine(50);
    _service->environment.insert(QStringLiteral("CORESIM_VERSION_STATUS"), QStringLiteral("500"));
    test::waitFor(engine->startVpn(config()));
    test::waitFor(engine->setTunMode(true));
    QTRY_VERIFY_WITH_TIMEOUT(
        !logLines().filter(QStringLiteral("handoff: sidecar running again")).isEmpty(), 10'000);
    // Copied after the fallback has stopped the service. Turning global mode off must add nothing
    // to it: the connection runs on the sidecar by now, so unlike after a completed handoff it is
    // kept and there is no service to stop.
    const QStringList verbs = _service->verbs;

    test::waitFor(engine->setTunMode(false));
    QVERIFY(engine->isRunning());
    QVERIFY(isAlive(engine->corePid()));
    QCOMPARE(_service->verbs, verbs);
}

void DesktopVpnServiceTest::serviceInstallerAndUninstallerRunElevated()
{
    auto engine = makeTunEngine();
    _service->installed = false;
    QVERIFY(!test::waitFor(engine->isServiceInstalled()));

    // Not beside the program: refused, never searched for on the PATH.
    test::waitFor(engine->installService());
    QVERIFY(_service->elevated.isEmpty());
    QVERIFY(!test::waitFor(engine->isServiceInstalled()));
    QVERIFY(logLines().contains(
        QStringLiteral("install service: tunwarden_install.exe not found beside the client")));

    const QString installer = QDir(_programDir).filePath(QStringLiteral("tunwarden_install.exe"));
    // The presence of the file beside the program is all that changes between the two calls. The
    // full path is then handed over, so the system has no search to do.
    writeFile(installer, "MZ");
    test::waitFor(engine->installService());
    QCOMPARE(_service->elevated, QStringList{installer});
    QVERIFY(test::waitFor(engine->isServiceInstalled()));
    QVERIFY(logLines().contains(QStringLiteral("install service: ") + installer));

    const QString uninstaller =
        QDir(_programDir).filePath(QStringLiteral("tunwarden_uninstall.exe"));
    writeFile(uninstaller, "MZ");
    test::waitFor(engine->uninstallService());
    QCOMPARE(_service->elevated.last(), uninstaller);
    QVERIFY(!test::waitFor(engine->isServiceInstalled()));
    QVERIFY(logLines().contains(QStringLiteral("uninstall service: ") + uninstaller));
}

void DesktopVpnServiceTest::serviceInstallWithoutTheServiceOnlyLogs()
{
    auto engine = makeEngine(); // Linux: no service control
    // Neither call may throw here, as waitFor would pass the exception on and end the test. The
    // missing service is reported in the log only.
    test::waitFor(engine->installService());
    test::waitFor(engine->uninstallService());
    QVERIFY(!test::waitFor(engine->isServiceInstalled()));
    const QStringList lines = logLines();
    QVERIFY(lines.contains(
        QStringLiteral("install: the TUN service is not available on this platform")));
    QVERIFY(lines.contains(
        QStringLiteral("uninstall: the TUN service is not available on this platform")));
}

void DesktopVpnServiceTest::stopCancelsAStartInProgress_data()
{
    QTest::addColumn<bool>("byNewerStart");
    QTest::newRow("a stop") << false;
    QTest::newRow("a newer start") << true;
}

void DesktopVpnServiceTest::stopCancelsAStartInProgress()
{
    // The first core never answers within the readiness wait (about a
    // second here); whatever overtakes its start ends it at once, and the
    // start's own failure path (a stop) never runs against what came next.
    QFETCH(bool, byNewerStart);
    DesktopVpnService::Options options;
    options.timing.controller.readyAttempts = 50;
    auto engine = makeEngine(std::move(options));
    // Reaches only cores spawned while it is set. It is removed again below once the first core is
    // running, so a second core answers without delay and only the first one hangs.
    qputenv("CORESIM_READY_DELAY_MS", "60000");
    auto first = outcomeOf(engine->startVpn(config()));
    // This line comes after the spawn, so the process id read next is the slow core's, and the
    // start is known to be inside its readiness wait when it is overtaken.
    QTRY_VERIFY(logLines().contains(QStringLiteral("polling readiness...")));
    const qint64 slowCore = engine->corePid();
    QVERIFY(isAlive(slowCore));
    qunsetenv("CORESIM_READY_DELAY_MS");

    // Optional, as only one of the two rows has a second start. The task runs from the moment it
    // is created, so it overtakes the first start before that one is awaited.
    std::optional<QCoro::Task<QString>> second;
    if (byNewerStart)
        second = outcomeOf(engine->startVpn(config()));
    else
        fireAndForget(engine->stopVpn(), "stopping");
    QCOMPARE(test::waitFor(std::move(first)), QStringLiteral("cancelled"));
    QTRY_VERIFY(!isAlive(slowCore));
    if (byNewerStart) {
        QCOMPARE(test::waitFor(std::move(*second)), QStringLiteral("started"));
        const qint64 core = engine->corePid();
        QTest::qWait(1500); // past the first start's readiness deadline
        QVERIFY(engine->isRunning());
        QCOMPARE(engine->corePid(), core);
        QVERIFY(isAlive(core));
    } else {
        QVERIFY(!engine->isRunning());
        QCOMPARE(engine->corePid(), 0);
        QCOMPARE(_proxy->calls.last(), QStringLiteral("disable"));
    }
    // The first start would log this if it had gone on to its deadline. In the row with the newer
    // start, the 1.5 seconds above make sure that the deadline of about one second has passed
    // before this is checked.
    QVERIFY(!logLines().contains(QStringLiteral("TIMEOUT")));
}

void DesktopVpnServiceTest::noTrafficReadWithoutACore()
{
    // The totals are zeroed without a core: read, they would restart the
    // account's usage from nothing.
    Pref::setTotalDataUsage(1001);
    auto engine = makeEngine();
    // The same engine is asked before, during and after a connection. Only the middle read may
    // give numbers; the others have to fail instead of returning zeros, which a caller could
    // store.
    QVERIFY(!test::waitFor(failureOf(engine->getTraffic())).isEmpty());
    test::waitFor(engine->startVpn(config()));
    QVERIFY(test::waitFor(failureOf(engine->getTraffic())).isEmpty());
    test::waitFor(engine->stopVpn());
    QVERIFY(!test::waitFor(failureOf(engine->getTraffic())).isEmpty());
    QVERIFY(!engine->isCounting());
    test::waitFor(engine->flushTraffic()); // nothing to wait for
}

void DesktopVpnServiceTest::unwritableConfigurationFailsTheStart()
{
    // The core would start on the previous configuration: another node,
    // another allocation.
    auto engine = makeEngine();
    // A folder where the file should be makes the write fail on Linux for any user, also for root,
    // for whom removed write permission would not be enough.
    QDir().mkpath(QDir(engine->dataDir()).filePath(QStringLiteral("config.yaml")));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::waitFor(engine->startVpn(config())));
    QVERIFY(!engine->isRunning());
    QCOMPARE(engine->corePid(), 0);
    const QStringList lines = logLines();
    QVERIFY(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("cannot write "));
    }));
    // The write is checked before the spawn, so the failure must leave no trace of a started
    // process in the log.
    QVERIFY(!lines.contains(QStringLiteral("spawning mihomo...")));
}

void DesktopVpnServiceTest::lastWordsOfADyingCoreAreLogged()
{
    // Why a core died is usually its last line, often without a line end;
    // Windows programs end their lines with CR LF.
    const QString core = _folder->filePath(QStringLiteral("dying-core"));
    // Its warnings and errors are kept, its per-connection chatter is not.
    writeFile(core, "#!/bin/sh\nprintf 'starting\\r\\n'\n"
                    "echo 'time=\"t\" level=info msg=\"[TCP] 1.2.3.4:5 --> site.test:443\"'\n"
                    "echo 'time=\"t\" level=debug msg=\"dialing\"'\n"
                    "echo 'time=\"t\" level=warning msg=\"slow node\"'\n"
                    "echo 'time=t level=error msg=bad'\n"
                    "printf 'fatal: bad config' >&2\nexit 3\n");
    // Without the execute permission the spawn would fail, and the test would see that error
    // instead of the core's output.
    QFile::setPermissions(core, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("MIHOMO_PATH", core.toUtf8());
    auto engine = makeEngine();
    QCOMPARE(test::waitFor(outcomeOf(engine->startVpn(config()))),
             QStringLiteral("mihomo did not become ready"));
    const QStringList lines = logLines();
    QVERIFY2(lines.contains(QStringLiteral("[stdout] starting")), qPrintable(lines.join('\n')));
    QVERIFY2(lines.contains(QStringLiteral("[stderr] fatal: bad config")),
             qPrintable(lines.join('\n')));
    QVERIFY(lines.contains(QStringLiteral(R"([stdout] time="t" level=warning msg="slow node")")));
    QVERIFY(lines.contains(QStringLiteral("[stdout] time=t level=error msg=bad")));
    QVERIFY2(!lines.join('\n').contains(QStringLiteral("site.test")), qPrintable(lines.join('\n')));
    QVERIFY(!lines.join('\n').contains(QStringLiteral("dialing")));
    QVERIFY(lines.contains(QStringLiteral("mihomo exited: 3")));
}

void DesktopVpnServiceTest::destroyedMidFlow_data()
{
    QTest::addColumn<QString>("flow");
    QTest::newRow("waiting for the core") << "readiness";
    QTest::newRow("handing over to the service") << "handoff";
    QTest::newRow("waiting for the traffic stream") << "traffic";
    QTest::newRow("installing the service") << "install";
}

void DesktopVpnServiceTest::destroyedMidFlow()
{
    // The engine goes while one of its flows waits; the flow ends without
    // touching it (AddressSanitizer watches).
    QFETCH(QString, flow);
    auto engine = makeTunEngine();
    std::optional<QCoro::Task<QString>> start;
    std::optional<QCoro::Task<>> flush;
    std::optional<QCoro::Task<>> install;
    // Each branch brings one flow to a point where it waits for something that will not come soon,
    // and confirms that point by the log or the engine's state where it can. The tasks are
    // declared outside the branches so that they live on after the engine.
    if (flow == QLatin1String("readiness")) {
        qputenv("CORESIM_READY_DELAY_MS", "60000");
        start = outcomeOf(engine->startVpn(config()));
        QTRY_VERIFY(logLines().contains(QStringLiteral("polling readiness...")));
        qunsetenv("CORESIM_READY_DELAY_MS");
    } else if (flow == QLatin1String("handoff")) {
        _service->environment.insert(QStringLiteral("CORESIM_READY_DELAY_MS"),
                                     QStringLiteral("60000"));
        test::waitFor(engine->startVpn(config()));
        test::waitFor(engine->setTunMode(true));
        QTRY_VERIFY(logLines().contains(QStringLiteral("handoff: TUN service start requested")));
    } else if (flow == QLatin1String("traffic")) {
        test::waitFor(engine->startVpn(config()));
        QVERIFY(engine->isCounting());
        flush = engine->flushTraffic();
    } else {
        _service->installed = false;
        writeFile(QDir(_programDir).filePath(QStringLiteral("tunwarden_install.exe")), "MZ");
        _service->refuseElevation = true;
        install = engine->installService();
        // Gives the installation time to get into its wait: at 10 ms a poll this is about three of
        // them.
        QTest::qWait(30);
    }
    engine.reset();
    // Runs the event loop after the engine is gone, so that timers and replies the flow had been
    // waiting for can still arrive. Code that then used the engine would touch freed memory.
    QTest::qWait(500);
    // The start has to come to an end after the engine's destruction; which outcome it reports is
    // left open. Waiting for it and for the flush also shows that neither is left suspended for
    // good.
    if (start)
        QVERIFY(!test::waitFor(std::move(*start)).isEmpty());
    if (flush)
        test::waitFor(std::move(*flush));
}

void DesktopVpnServiceTest::serviceCoreKeepsTheNodeAndHasOneSecret()
{
    // The service's core starts on its group's first node: the one chosen
    // in the sidecar is selected again. A configuration with a secret of
    // its own gets the engine's in its place, not a second key.
    auto engine = makeTunEngine();
    const QString group = QString::fromUtf8(CoresimProcess::groupName);
    const QString node = QString::fromUtf8(CoresimProcess::secondNode);
    // Appended as a key at the top level, so the user's configuration names a secret before the
    // engine adds its own.
    test::waitFor(engine->startVpn(config() + QStringLiteral("secret: theirs\n")));
    // Chosen while the sidecar is still in charge, and not again later. The request found at the
    // service's core can therefore only come from the engine carrying the choice over.
    test::waitFor(engine->selectProxy(group, node));
    test::waitFor(engine->setTunMode(true));
    QTRY_VERIFY_WITH_TIMEOUT(
        logLines().contains(QStringLiteral("handoff: TUN ready, mode → global")), 10'000);
    const auto selected = [&] {
        const QList<QVariantMap> requests = _service->requests();
        return std::any_of(requests.begin(), requests.end(), [&](const QVariantMap& r) {
            return r["method"] == QStringLiteral("PUT") &&
                   r["path"] == QStringLiteral("/proxies/") + group &&
                   r["body"].toMap()["name"] == node && r["authorized"].toBool();
        });
    };
    QTRY_VERIFY(selected());
    const QString written = QString::fromUtf8(
        test::readFile(QDir(engine->serviceDir()).filePath(QStringLiteral("config.yaml"))));
    // The pattern matches at the beginning of a line, so it counts top-level keys only. Two of
    // them would be a duplicate key in the file.
    QCOMPARE(written.count(QRegularExpression(QStringLiteral("(?m)^secret:"))), 1);
    QVERIFY(!written.contains(QStringLiteral("theirs")));
}

void DesktopVpnServiceTest::startWhileTheServiceIsStillStopping()
{
    // A disconnect in global mode waits for the service to stop; a new
    // connection started meanwhile owns the engine, and the old stop's
    // remaining steps must not end its core.
    auto engine = makeTunEngine();
    handOver(*engine);
    // Set after the handover, which itself stops the service first and would otherwise be slowed
    // as well.
    _service->stopDelay = 600ms;
    fireAndForget(engine->stopVpn(), "stopping");
    // With the flag off the new connection stays on the sidecar, so it has a process id that can
    // be watched.
    test::waitFor(engine->setTunMode(false));
    QCOMPARE(test::waitFor(outcomeOf(engine->startVpn(config()))), QStringLiteral("started"));
    const qint64 core = engine->corePid();
    QVERIFY(core != 0);
    // 900 ms against the 600 ms delay of the stop. Had the old disconnect gone on with its
    // cleanup, it would have killed the new core by now and the checks below would fail.
    QTest::qWait(900); // the old stop's service stop has returned
    QVERIFY(engine->isRunning());
    QCOMPARE(engine->corePid(), core);
    QVERIFY(isAlive(core));
}

// Provides a main with an event loop but without a GUI application, so the tests need no display.
// The moc output is included here because the class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(DesktopVpnServiceTest)
#include "desktop_vpn_service_test.moc"
