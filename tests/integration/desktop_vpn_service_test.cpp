#include "coresim_process.h"
#include "helpers/pref.h"
#include "process_alive.h"
#include "recording_process_job.h"
#include "recording_system_proxy.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/linux_process_job.h"
#include "wait_for.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

#include <csignal>

using namespace std::chrono_literals;

namespace {

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The subsequence check: every expected line appears, in this order.
bool inOrder(const QStringList& lines, const QStringList& expectedPrefixes, QString* missing)
{
    qsizetype at = 0;
    for (const QString& prefix : expectedPrefixes) {
        while (at < lines.size() && !lines[at].startsWith(prefix))
            ++at;
        if (at == lines.size()) {
            *missing = prefix;
            return false;
        }
        ++at;
    }
    return true;
}

} // namespace

class DesktopVpnServiceTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsTheCoreAndSwitchesItToRuleMode();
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

private:
    std::unique_ptr<DesktopVpnService> makeEngine(std::unique_ptr<ProcessJob> job = nullptr);
    QString config() const;
    // Engine log lines written since init (timestamps removed).
    QStringList logLines() const;
    QString userData() const { return _folder->filePath(QStringLiteral("lumora")); }

    std::unique_ptr<QTemporaryDir> _folder;
    QString _programDir;
    RecordingSystemProxy* _proxy = nullptr;
    quint16 _mixedPort = 0;
};

void DesktopVpnServiceTest::init()
{
    _folder = std::make_unique<QTemporaryDir>();
    QVERIFY(_folder->isValid());
    qputenv("LOCALAPPDATA", _folder->path().toUtf8());
    qputenv("MIHOMO_PATH", CoresimProcess::executable().toUtf8());
    qputenv("CORESIM_REQUEST_LOG", _folder->filePath(QStringLiteral("requests.jsonl")).toUtf8());
    _programDir = _folder->filePath(QStringLiteral("program"));
    QDir().mkpath(_programDir);
    Pref::initializeStore(_folder->filePath(QStringLiteral("documents")));
    _mixedPort = CoresimProcess::freePort();
}

void DesktopVpnServiceTest::cleanup()
{
    Pref::closeStore();
    for (const char* name : {"LOCALAPPDATA", "MIHOMO_PATH", "CORESIM_REQUEST_LOG"})
        qunsetenv(name);
}

std::unique_ptr<DesktopVpnService>
DesktopVpnServiceTest::makeEngine(std::unique_ptr<ProcessJob> job)
{
    DesktopVpnService::Options options;
    auto proxy = std::make_unique<RecordingSystemProxy>();
    _proxy = proxy.get();
    options.systemProxy = std::move(proxy);
    options.processJob = job ? std::move(job) : std::make_unique<LinuxProcessJob>();
    options.programDir = _programDir;
    options.timing.statusPeriod = 100ms;
    options.timing.proxyGuardPeriod = 100ms;
    options.timing.controller.readyInterval = 20ms;
    options.timing.controller.answerLimit = 300ms;
    auto engine = std::make_unique<DesktopVpnService>(std::move(options));
    engine->init();
    return engine;
}

QString DesktopVpnServiceTest::config() const
{
    QByteArray yaml = CoresimProcess::defaultConfig();
    yaml.replace("{mixed-port}", QByteArray::number(_mixedPort));
    return QString::fromUtf8(yaml);
}

QStringList DesktopVpnServiceTest::logLines() const
{
    QStringList lines;
    const QString text =
        QString::fromUtf8(readFile(QDir(userData()).filePath(QStringLiteral("desktop_vpn.log"))));
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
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
    QCOMPARE(readFile(QDir(engine->dataDir()).filePath(QStringLiteral("config.yaml"))),
             yaml.toUtf8());

    // Switched to rule mode with the per-start secret.
    const QString requestLog = _folder->filePath(QStringLiteral("requests.jsonl"));
    QTRY_VERIFY(readFile(requestLog).contains("\"path\":\"/configs\""));
    for (const QByteArray& line : readFile(requestLog).split('\n')) {
        if (line.isEmpty())
            continue;
        const QVariantMap request = QJsonDocument::fromJson(line).toVariant().toMap();
        QVERIFY2(request["authorized"].toBool(), line);
        if (request["path"] == QStringLiteral("/configs")) {
            QCOMPARE(request["method"].toString(), QStringLiteral("PUT"));
            QCOMPARE(request["body"].toMap(), (QVariantMap{{"mode", "rule"}}));
        }
    }

    const QStringList lines = logLines();
    QString missing;
    QVERIFY2(
        inOrder(lines,
                {QStringLiteral("=== DesktopVpnService init ==="), QStringLiteral("Executable: "),
                 QStringLiteral("startVpn: config length=%1, tun=false").arg(yaml.size()),
                 QStringLiteral("system proxy disabled (recording)"),
                 QStringLiteral("using port: 9"),
                 QStringLiteral("mihomo path: ") + CoresimProcess::executable(),
                 QStringLiteral("spawning mihomo..."),
                 QStringLiteral("mihomo spawned, PID: %1").arg(engine->corePid()),
                 QStringLiteral("polling readiness..."), QStringLiteral("[stdout] time="),
                 QStringLiteral("ready after ")},
                &missing),
        qPrintable(missing + QStringLiteral("\n--- log ---\n") + lines.join('\n')));
    QVERIFY(!lines.join('\n').contains(QStringLiteral("-secret")));
    QVERIFY(std::none_of(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Job Object"));
    }));

    test::waitFor(engine->stopVpn());
    QVERIFY(!engine->isRunning());
    QVERIFY(logLines().join('\n').contains(QStringLiteral("killing mihomo PID: ")));
}

void DesktopVpnServiceTest::trafficTotalsContinueFromTheStoredUsage()
{
    Pref::setTotalDataUsage(1001);
    auto engine = makeEngine();
    test::waitFor(engine->startVpn(config()));
    const TrafficSample first = test::waitFor(engine->getTraffic());
    QCOMPARE(first.totalUpload, 500 + first.upload);
    QCOMPARE(first.totalDownload, 501 + first.download);
    const TrafficSample second = test::waitFor(engine->getTraffic());
    QCOMPARE(second.totalUpload, first.totalUpload + second.upload);

    // A stop zeroes the counters; the next start seeds them again.
    test::waitFor(engine->stopVpn());
    Pref::setTotalDataUsage(10);
    test::waitFor(engine->startVpn(config()));
    const TrafficSample again = test::waitFor(engine->getTraffic());
    QCOMPARE(again.totalUpload, 5 + again.upload);
    QCOMPARE(again.totalDownload, 5 + again.download);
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
    subscription.reset();
    QTest::qWait(300);
    QCOMPARE(seen.size(), before); // cancelled
}

void DesktopVpnServiceTest::proxyGuardReassertsWhileRunning()
{
    auto engine = makeEngine();
    test::waitFor(engine->startVpn(config()));
    QTRY_VERIFY(_proxy->calls.count(QStringLiteral("enable")) >= 2);
    test::waitFor(engine->stopVpn());
    const qsizetype afterStop = _proxy->calls.size();
    QCOMPARE(_proxy->calls.last(), QStringLiteral("disable"));
    QTest::qWait(300);
    QCOMPARE(_proxy->calls.size(), afterStop);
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
    QVERIFY2(!_proxy->calls.contains(QStringLiteral("disable")),
             qPrintable(_proxy->calls.join(',')));
    QVERIFY(_proxy->calls.count(QStringLiteral("enable")) <=
            1); // at most a tick before the exit was seen
}

void DesktopVpnServiceTest::spawnFailureReachesTheCaller()
{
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
    for (quint16 port = 9090; port <= 9099; ++port) {
        auto server = std::make_unique<QTcpServer>();
        QVERIFY2(server->listen(QHostAddress::LocalHost, port), qPrintable(server->errorString()));
        held.push_back(std::move(server));
    }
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
        QTRY_VERIFY(engine.corePid() != 0 ||
                    !logLines().filter(QStringLiteral("FAILED")).isEmpty());
        pid = engine.corePid();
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
    _mixedPort = CoresimProcess::freePort();
    test::waitFor(engine->startVpn(config()));
    const qint64 second = engine->corePid();
    QVERIFY(first != second);
    QTRY_VERIFY(!isAlive(first));
    // The old child's exit has been seen by now and changed nothing.
    QTRY_VERIFY(logLines().filter(QStringLiteral("mihomo exited: ")).size() >= 1);
    QVERIFY(engine->isRunning());
    QCOMPARE(engine->corePid(), second);
    QVERIFY(isAlive(second));
}

void DesktopVpnServiceTest::theCoreDiesWithAKilledClient()
{
    const QString configPath = _folder->filePath(QStringLiteral("node.yaml"));
    writeFile(configPath, config().toUtf8());
    QProcess client;
    client.start(QStringLiteral(ENGINE_HOST),
                 {_folder->filePath(QStringLiteral("host")), configPath});
    // The engine logs to stdout too; its ready line is "core <pid>".
    QByteArray output;
    const QRegularExpression ready(QStringLiteral("^core (\\d+)$"),
                                   QRegularExpression::MultilineOption);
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
    writeFile(QDir(_programDir).filePath(QStringLiteral("geoip.dat")), "bundled-1");
    writeFile(QDir(data).filePath(QStringLiteral("geoip.dat")), "same-size");
    writeFile(QDir(_programDir).filePath(QStringLiteral("geosite.dat")), "bundled site");
    writeFile(QDir(data).filePath(QStringLiteral("geosite.dat")), "old");

    QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::waitFor(engine->startVpn(config())));
    QCOMPARE(readFile(QDir(data).filePath(QStringLiteral("geoip.dat"))), QByteArray("same-size"));
    QCOMPARE(readFile(QDir(data).filePath(QStringLiteral("geosite.dat"))),
             QByteArray("bundled site"));

    QFile::remove(QDir(data).filePath(QStringLiteral("geoip.dat")));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::waitFor(engine->startVpn(config())));
    QCOMPARE(readFile(QDir(data).filePath(QStringLiteral("geoip.dat"))), QByteArray("bundled-1"));
}

void DesktopVpnServiceTest::tieFailureIsNotFatal()
{
    auto job = std::make_unique<RecordingProcessJob>();
    job->tieError = QStringLiteral("OpenProcess failed: error code 87");
    auto engine = makeEngine(std::move(job));
    test::waitFor(engine->startVpn(config()));
    QVERIFY(engine->isRunning());
    QVERIFY(logLines().contains(
        QStringLiteral("Job Object failed (non-fatal): OpenProcess failed: error code 87")));

    auto handled = std::make_unique<RecordingProcessJob>();
    auto second = makeEngine(std::move(handled));
    _mixedPort = CoresimProcess::freePort();
    test::waitFor(second->startVpn(config()));
    QVERIFY(logLines().contains(QStringLiteral("Job Object assigned, handle: 4242")));
}

QTEST_GUILESS_MAIN(DesktopVpnServiceTest)
#include "desktop_vpn_service_test.moc"
