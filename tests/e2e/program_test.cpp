// The built program as a user starts it: the host, its module, the
// development backend and the core stand-in together.

#include "backend_server.h"
#include "read_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr auto leftoverProxy = "org.gnome.system.proxy mode 'manual'\n"
                               "org.gnome.system.proxy.http host '127.0.0.1'\n"
                               "org.gnome.system.proxy.http port 7890\n";

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

class ProgramTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startsAndClosesCleanly_data();
    void startsAndClosesCleanly();
    void aSecondCopyShowsTheFirst();
    void aStoreHeldByAnotherProgramStopsTheStart();
    void aStartWhileTheFirstClosesRuns();
    void aMissingModuleIsReported();
    void aHostThatCannotFindItselfRefuses();
    void anUnreadableCertificateFileStops();

private:
    // The program with its own home, the backend and a fake GNOME.
    std::unique_ptr<QProcess> start(const QString& program = QStringLiteral(LUMORA_PATH),
                                    const QProcessEnvironment& extra = {},
                                    const QStringList& arguments = {});
    QString home(const QString& path) const { return _home->filePath(path); }
    QString proxySetting(const QString& schema, const QString& key) const;
    // The home screen is up: its first allocation reached the backend.
    bool homeScreenUp() const { return !_backend->requests().isEmpty(); }

    std::unique_ptr<QTemporaryDir> _home;
    std::unique_ptr<BackendServer> _backend;
};

void ProgramTest::init()
{
    _home = std::make_unique<QTemporaryDir>();
    _backend = std::make_unique<BackendServer>();
    _backend->state().seedDemo();
    QVERIFY(_backend->start() != 0);
    // The fake gsettings answers for the desktop's proxy settings.
    QVERIFY(QDir().mkpath(home(QStringLiteral("bin"))));
    QVERIFY(QFile::link(QStringLiteral(FAKE_GSETTINGS), home(QStringLiteral("bin/gsettings"))));
}

void ProgramTest::cleanup()
{
    _backend.reset();
    _home.reset();
}

std::unique_ptr<QProcess> ProgramTest::start(const QString& program,
                                             const QProcessEnvironment& extra,
                                             const QStringList& arguments)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), home(QStringLiteral("user")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home(QStringLiteral("user/.local/share")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home(QStringLiteral("user/.config")));
    environment.remove(QStringLiteral("LOCALAPPDATA"));
    environment.remove(QStringLiteral("APPDATA"));
    environment.insert(QStringLiteral("LUMORA_BACKEND_URL"), _backend->baseUrl());
    environment.insert(QStringLiteral("MIHOMO_PATH"), QStringLiteral(CORESIM_PATH));
    environment.insert(QStringLiteral("FAKE_GSETTINGS_STATE"), home(QStringLiteral("gsettings")));
    environment.insert(QStringLiteral("PATH"), home(QStringLiteral("bin")) + QLatin1Char(':') +
                                                   environment.value(QStringLiteral("PATH")));
    for (const QString& name : extra.keys())
        environment.insert(name, extra.value(name));
    process->setProcessEnvironment(environment);
    process->start(program, arguments);
    return process;
}

QString ProgramTest::proxySetting(const QString& schema, const QString& key) const
{
    QProcess gsettings;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FAKE_GSETTINGS_STATE"), home(QStringLiteral("gsettings")));
    gsettings.setProcessEnvironment(environment);
    gsettings.start(QStringLiteral(FAKE_GSETTINGS), {QStringLiteral("get"), schema, key});
    gsettings.waitForFinished();
    return QString::fromUtf8(gsettings.readAllStandardOutput()).trimmed();
}

void ProgramTest::startsAndClosesCleanly_data()
{
    QTest::addColumn<int>("ending");
    QTest::newRow("SIGTERM (logout)") << int(SIGTERM);
    QTest::newRow("SIGHUP (its terminal or session gone)") << int(SIGHUP);
}

void ProgramTest::startsAndClosesCleanly()
{
    QFETCH(int, ending);
    // The last run died connected: the desktop still points at its port.
    writeFile(home(QStringLiteral("gsettings")), leftoverProxy);
    writeFile(home(QStringLiteral("user/.local/share/lumora/system_proxy.json")),
              R"({"mechanism": "GNOME", "previous": null})");

    const auto program = start();
    QVERIFY(program->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(homeScreenUp(), 20'000);
    ::kill(static_cast<pid_t>(program->processId()), ending);
    QVERIFY(program->waitForFinished(20'000));
    QCOMPARE(program->exitStatus(), QProcess::NormalExit);
    QCOMPARE(program->exitCode(), 0);

    const QList<QByteArray> log =
        test::readFile(home(QStringLiteral("user/.local/share/lumora/desktop_vpn.log")))
            .split('\n');
    QVERIFY(log.first().endsWith("] === DesktopVpnService init ==="));
    QCOMPARE(proxySetting(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
             QStringLiteral("'none'"));
    QVERIFY(!QFile::exists(home(QStringLiteral("user/.local/share/lumora/system_proxy.json"))));
}

void ProgramTest::aSecondCopyShowsTheFirst()
{
    // The second copy hands over to the first, which comes to the front,
    // and ends without a word.
    const auto first = start();
    QTRY_VERIFY_WITH_TIMEOUT(homeScreenUp(), 20'000);
    const auto second = start();
    QVERIFY(second->waitForFinished(20'000));
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(!second->readAllStandardError().contains("Lumora cannot start"));
    QCOMPARE(first->state(), QProcess::Running);
    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    QVERIFY(first->waitForFinished(20'000));
    QCOMPARE(first->exitCode(), 0);
}

void ProgramTest::aStartWhileTheFirstClosesRuns()
{
    // Closed and started again at once: the closing copy is not asked to
    // show a window it is closing, and the new one waits for the store.
    const auto first = start();
    QTRY_VERIFY_WITH_TIMEOUT(homeScreenUp(), 20'000);
    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    const auto second = start();
    QVERIFY(first->waitForFinished(20'000));
    QCOMPARE(first->exitCode(), 0);
    // The second's home screen asks for the settings in turn.
    QTRY_COMPARE_WITH_TIMEOUT(_backend->requestsTo(QStringLiteral("/api/setting-data")).size(), 2,
                              20'000);
    QVERIFY(second->waitForStarted());
    QCOMPARE(second->state(), QProcess::Running);
    ::kill(static_cast<pid_t>(second->processId()), SIGTERM);
    QVERIFY(second->waitForFinished(20'000));
    QVERIFY2(second->exitCode() == 0, second->readAllStandardError().right(3000).constData());
}

void ProgramTest::aStoreHeldByAnotherProgramStopsTheStart()
{
    // Something that is not Lumora holds the store: nobody answers, and
    // the client says why it stops.
    const QString lock = home(QStringLiteral("user/Documents/data.lock"));
    QVERIFY(QDir().mkpath(QFileInfo(lock).path()));
    const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT, 0600);
    QVERIFY(fd >= 0);
    const auto unlock = qScopeGuard([fd] { ::close(fd); });
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto program = start();
    QVERIFY(program->waitForFinished(20'000));
    QCOMPARE(program->exitCode(), 1);
    QVERIFY2(program->readAllStandardError().contains("Lumora cannot start."),
             "it says why it stops");
}

void ProgramTest::aMissingModuleIsReported()
{
    // The host alone, without its data folder.
    const QString alone = home(QStringLiteral("alone/lumora"));
    QDir().mkpath(QFileInfo(alone).path());
    QVERIFY(QFile::copy(QStringLiteral(LUMORA_PATH), alone));
    const auto program = start(alone);
    QVERIFY(program->waitForFinished(20'000));
    QCOMPARE(program->exitCode(), 1);
    const QByteArray error = program->readAllStandardError();
    QVERIFY2(error.startsWith("Lumora cannot start: cannot load "), error);
    QVERIFY(error.contains("data/app.so"));
    QVERIFY(_backend->requests().isEmpty());
}

void ProgramTest::aHostThatCannotFindItselfRefuses()
{
    // Without /proc the host cannot know its own folder: a module planted in
    // the working directory is not loaded in its place.
    writeFile(home(QStringLiteral("planted/data/app.so")), "planted");
    const auto program =
        start(QStringLiteral("unshare"), {},
              {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
               QStringLiteral(R"(mount -t tmpfs none /proc && cd "$1" && exec "$0")"),
               QStringLiteral(LUMORA_PATH), home(QStringLiteral("planted"))});
    QVERIFY(program->waitForFinished(20'000));
    const QByteArray error = program->readAllStandardError();
    if (error.startsWith("unshare:") || error.startsWith("mount:"))
        QSKIP(("no private mount namespace here: " + error).constData());
    // (A sanitized build's leak checker, without /proc, says more after it.)
    QVERIFY2(
        error.contains("\nLumora cannot start: the program's own folder cannot be found\n") ||
            error.startsWith("Lumora cannot start: the program's own folder cannot be found\n"),
        error.constData());
    QVERIFY(!error.contains("cannot load"));
    QCOMPARE(program->exitCode(), 1);
}

void ProgramTest::anUnreadableCertificateFileStops()
{
    // The certificate to trust is named but is no certificate: no start on
    // a trust other than the one asked for.
    writeFile(home(QStringLiteral("not-a-certificate.pem")), "hello");
    for (const QString& file :
         {home(QStringLiteral("missing.pem")), home(QStringLiteral("not-a-certificate.pem"))}) {
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("LUMORA_EXTRA_CA_FILE"), file);
        const auto program = start(QStringLiteral(LUMORA_PATH), extra);
        QVERIFY(program->waitForFinished(20'000));
        QCOMPARE(program->exitCode(), 1);
        QVERIFY(program->readAllStandardError().contains(
            "Lumora cannot start: LUMORA_EXTRA_CA_FILE holds no certificate"));
    }
    QVERIFY(_backend->requests().isEmpty());
}

QTEST_GUILESS_MAIN(ProgramTest)
#include "program_test.moc"
