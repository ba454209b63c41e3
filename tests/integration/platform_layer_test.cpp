/*
 * Runs LinuxSystemProxy against the gsettings tool, a fake one and a path where none exists, and
 * checks that a child process dies with its killed parent. init points GSettings at a throwaway
 * folder through environment variables, which processes started later inherit, and cleanup puts
 * those variables back. The round-trip test takes a snapshot with read, switches with enable and
 * hands the snapshot to disable; the others vary what disable is given or what gsettings does.
 * Asynchronous calls go through test::waitFor, which keeps the event loop turning.
 */
#include "services/vpn/linux_system_proxy.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "process_alive.h"
#include "wait_for.h"

#include <csignal>

namespace {

using namespace std::chrono_literals;

// Runs gsettings with the test's environment; returns its output trimmed.
QString gsettingsGet(const QString& schema, const QString& key)
{
    QProcess process;
    process.start(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key});
    // A run that cannot start leaves the output empty, so it shows up in the caller's comparison
    // and not here.
    process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// "<schema> <key> <value>"
void gsettingsSet(const QString& setting)
{
    QStringList arguments = setting.split(QLatin1Char(' '));
    // Only the first two spaces separate fields; the value may hold more. "org.gnome.system.proxy
    // ignore-hosts ['intranet', 'localhost']" splits into four parts, and parts 2 and 3 are joined
    // again into one argument.
    const QString value = arguments.mid(2).join(QLatin1Char(' '));
    arguments = QStringList{QStringLiteral("set"), arguments[0], arguments[1], value};
    QProcess process;
    process.start(QStringLiteral("gsettings"), arguments);
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 0);
}

// Takes the same string as gsettingsSet but ignores its value, so a test can set from a list and
// later look up the same keys.
QString settingValue(const QString& setting)
{
    const QStringList parts = setting.split(QLatin1Char(' '));
    return gsettingsGet(parts[0], parts[1]);
}

const QString base = QStringLiteral("org.gnome.system.proxy");

void verifyPointsAtTheCore()
{
    QCOMPARE(gsettingsGet(base, QStringLiteral("mode")), QStringLiteral("'manual'"));
    // The three child schemas must agree on host and port. Strings come back from gsettings in
    // single quotes, the integer port without.
    for (const char* protocol : {".http", ".https", ".socks"}) {
        const QString schema = base + QString::fromLatin1(protocol);
        QCOMPARE(gsettingsGet(schema, QStringLiteral("host")), QStringLiteral("'127.0.0.1'"));
        QCOMPARE(gsettingsGet(schema, QStringLiteral("port")), QStringLiteral("7890"));
    }
    // Only the start and the end of the list are compared: the 172.16 to 172.31 networks stand in
    // it as separate /16 entries, and those between the first and the last are not checked.
    const QString ignored = gsettingsGet(base, QStringLiteral("ignore-hosts"));
    QVERIFY2(ignored.startsWith(QStringLiteral("['localhost', '127.0.0.0/8', '192.168.0.0/16', "
                                               "'10.0.0.0/8', '172.16.0.0/16', ")),
             qPrintable(ignored));
    QVERIFY2(ignored.endsWith(QStringLiteral("'172.31.0.0/16']")), qPrintable(ignored));
}

// The pid of the first gsettings run the fake logged, else 0.
qint64 firstRun(const QString& callLog)
{
    // The log does not exist until the fake has run, so 0 is a normal result while a test is
    // polling.
    QFile file(callLog);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // A line starting "4711 " gives 4711; an empty file gives an empty first field and so 0.
    return file.readLine().split(' ').value(0).toLongLong();
}

} // namespace

class PlatformLayerTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void gnomeProxyPutsTheUsersSettingsBack_data();
    void gnomeProxyPutsTheUsersSettingsBack();
    void gnomeProxyOffWithoutPreviousOrAfterAChange_data();
    void gnomeProxyOffWithoutPreviousOrAfterAChange();
    void missingSchemaOrToolIsALoggedNoOp_data();
    void missingSchemaOrToolIsALoggedNoOp();
    void hangingGsettingsIsKilledAtItsLimit();
    void tiedChildDiesWithItsKilledParent();

private:
    // Replaced before each test and data row, which also deletes the folder of the run before.
    std::unique_ptr<QTemporaryDir> _config;
    QByteArray _savedConfigHome;
    QByteArray _savedBackend;
    QByteArray _savedDataDirs;
};

void PlatformLayerTest::init()
{
    // GNOME settings in a keyfile of a fresh folder, never the real session's.
    _config = std::make_unique<QTemporaryDir>();
    // Saved before anything is overwritten; a variable that was not set is kept as a null byte
    // array.
    _savedConfigHome = qgetenv("XDG_CONFIG_HOME");
    _savedBackend = qgetenv("GSETTINGS_BACKEND");
    _savedDataDirs = qgetenv("XDG_DATA_DIRS");
    qputenv("XDG_CONFIG_HOME", _config->path().toUtf8());
    // The keyfile backend stores its values below XDG_CONFIG_HOME, so both variables are needed to
    // keep a run inside the folder.
    qputenv("GSETTINGS_BACKEND", "keyfile");
}

void PlatformLayerTest::cleanup()
{
    // Null and empty differ here: a variable that was unset must be removed again, while one set
    // to an empty text gets that text back.
    const auto restore = [](const char* name, const QByteArray& value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("XDG_CONFIG_HOME", _savedConfigHome);
    restore("GSETTINGS_BACKEND", _savedBackend);
    restore("XDG_DATA_DIRS", _savedDataDirs);
    // These belong to the fake alone and have no earlier value to restore. Left set, the hang
    // would carry over into later runs of the fake.
    for (const char* name : {"FAKE_GSETTINGS_STATE", "FAKE_GSETTINGS_LOG", "FAKE_GSETTINGS_HANG"})
        qunsetenv(name);
}

void PlatformLayerTest::gnomeProxyPutsTheUsersSettingsBack_data()
{
    // What the user had before connecting: "<schema> <key> <value>".
    QTest::addColumn<QStringList>("users");
    QTest::newRow("no proxy") << QStringList{base + " mode 'none'"};
    QTest::newRow("configuration script") << QStringList{
        base + " autoconfig-url 'http://wpad.example/proxy.pac'", base + " mode 'auto'"};
    QTest::newRow("automatic detection") << QStringList{base + " mode 'auto'"};
    QTest::newRow("own manual proxy")
        << QStringList{base + ".http host 'corp.example'",
                       base + ".http port 3128",
                       base + ".socks host 'socks.example'",
                       base + ".socks port 1080",
                       base + " ignore-hosts ['intranet', 'localhost']",
                       base + " mode 'manual'"};
}

void PlatformLayerTest::gnomeProxyPutsTheUsersSettingsBack()
{
    QFETCH(QStringList, users);
    for (const QString& setting : users)
        gsettingsSet(setting);

    LinuxSystemProxy proxy;
    // Must be read before enable, since this snapshot is what disable gets to restore.
    const ProxySettings previous = test::waitFor(proxy.read());
    QVERIFY(!proxy.pointsAtUs(previous));
    test::waitFor(proxy.enable());
    verifyPointsAtTheCore();
    QVERIFY(proxy.pointsAtUs(test::waitFor(proxy.read())));

    test::waitFor(proxy.disable(previous));
    // The rows write values as gsettings prints them, quotes included, so no conversion is needed.
    // section takes everything from the third field on, spaces and all.
    for (const QString& setting : users)
        QCOMPARE(settingValue(setting), setting.section(QLatin1Char(' '), 2));
    // Comparing whole snapshots also covers keys that read returns but the row does not list.
    QVERIFY(test::waitFor(proxy.read()) == previous);
}

void PlatformLayerTest::gnomeProxyOffWithoutPreviousOrAfterAChange_data()
{
    QTest::addColumn<QString>("changedTo"); // the user's change while connected
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("httpHost");
    // Our own proxy switched off; the hosts stay as they are.
    QTest::newRow("no previous settings") << QString() << "'none'"
                                          << "'127.0.0.1'";
    // The user's change since stands.
    QTest::newRow("changed since") << base + " mode 'auto'"
                                   << "'auto'"
                                   << "'127.0.0.1'";
}

void PlatformLayerTest::gnomeProxyOffWithoutPreviousOrAfterAChange()
{
    QFETCH(QString, changedTo);
    QFETCH(QString, mode);
    QFETCH(QString, httpHost);
    LinuxSystemProxy proxy;
    test::waitFor(proxy.enable());
    if (!changedTo.isEmpty())
        gsettingsSet(changedTo);
    // The snapshot says 'none' while the user has since chosen 'auto', so restoring it regardless
    // would show up as mode 'none'. Without a change, nullopt stands for having no snapshot, and
    // mode 'none' is then the expected way to switch off.
    test::waitFor(proxy.disable(
        changedTo.isEmpty() ? std::nullopt : std::optional(ProxySettings{{"mode", "'none'"}})));
    QCOMPARE(gsettingsGet(base, QStringLiteral("mode")), mode);
    QCOMPARE(gsettingsGet(base + ".http", QStringLiteral("host")), httpHost);
}

void PlatformLayerTest::missingSchemaOrToolIsALoggedNoOp_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("schemas");
    QTest::addColumn<QString>("logged");
    QTest::newRow("no schema") << QStringLiteral("gsettings") << false
                               << QStringLiteral("GNOME proxy settings unavailable");
    QTest::newRow("no gsettings") << QStringLiteral("/nonexistent/gsettings") << true
                                  << QStringLiteral("gsettings not found");
}

void PlatformLayerTest::missingSchemaOrToolIsALoggedNoOp()
{
    QFETCH(QString, program);
    QFETCH(bool, schemas);
    QFETCH(QString, logged);
    QTemporaryDir noSchemas;
    // GSettings looks for its schemas below these folders, so an empty one leaves the tool
    // runnable but with no proxy schema to find.
    if (!schemas)
        qputenv("XDG_DATA_DIRS", noSchemas.path().toUtf8());

    // The message has to come, or the test fails. The pattern fixes only its beginning, so the
    // details after it may vary.
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^") + logged));
    LinuxSystemProxy proxy(program);
    QVERIFY(test::waitFor(proxy.read()).empty()); // nothing to put back
    test::waitFor(proxy.enable());
    test::waitFor(proxy.disable(std::nullopt));
    proxy.disableNow(std::nullopt, 1s);
    test::waitFor(proxy.enable()); // said once only: a second message would fail the test

    // A write through the keyfile backend would have created this file, so its absence shows that
    // none of the calls above stored anything.
    QVERIFY(!QFileInfo::exists(_config->filePath(QStringLiteral("glib-2.0/settings/keyfile"))));
}

void PlatformLayerTest::hangingGsettingsIsKilledAtItsLimit()
{
    QTemporaryDir fake;
    const QString callLog = fake.filePath(QStringLiteral("calls"));
    // The fake is steered by its environment alone, so these must be set before the proxy starts
    // it.
    qputenv("FAKE_GSETTINGS_STATE", fake.filePath(QStringLiteral("state")).toUtf8());
    qputenv("FAKE_GSETTINGS_LOG", callLog.toUtf8());
    qputenv("FAKE_GSETTINGS_HANG", "1");
    LinuxSystemProxy proxy(QStringLiteral(FAKE_GSETTINGS), {300ms});

    // The event loop goes on while gsettings hangs.
    bool turnedWhileHanging = false;
    QTimer ticker;
    ticker.setInterval(10ms);
    // Remembers a hit once a tick finds the first run alive. At 10 ms per tick, a 300 ms hang
    // leaves room for about 30 tries; a blocked loop would give none. The ticker is declared after
    // the locals captured here and so is destroyed before them.
    connect(&ticker, &QTimer::timeout, this,
            [&] { turnedWhileHanging = turnedWhileHanging || isAlive(firstRun(callLog)); });
    ticker.start();
    QString failure;
    try {
        // waitFor passes a failure on as an exception. If none comes, the text stays empty and the
        // comparison below fails.
        test::waitFor(proxy.enable());
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    QVERIFY(turnedWhileHanging);
    // The command named is the one that hung: enable got no further than listing the current
    // settings.
    QCOMPARE(failure, QStringLiteral("gsettings list-recursively org.gnome.system.proxy failed: "
                                     "timed out after 300 ms"));
    // Polls, because the killed process may take a moment to disappear after the error is
    // reported.
    QTRY_VERIFY(!isAlive(firstRun(callLog)));
}

void PlatformLayerTest::tiedChildDiesWithItsKilledParent()
{
    QProcess parent;
    parent.start(QStringLiteral(TIED_PARENT), {});
    QVERIFY(parent.waitForReadyRead(10'000));
    // The helper program prints its child's pid as one line. Text that is no number becomes 0 and
    // stops at the next check.
    const qint64 child = parent.readLine().trimmed().toLongLong();
    QVERIFY(child > 0);
    QVERIFY(isAlive(child));

    ::kill(static_cast<pid_t>(parent.processId()), SIGKILL);
    // SIGKILL cannot be caught, so the parent has no chance to end its child itself; the child has
    // to go without its help, within one second.
    QTRY_VERIFY_WITH_TIMEOUT(!isAlive(child), 1000);
    // Collects the killed parent before the QProcess is destroyed.
    parent.waitForFinished();
}

QTEST_GUILESS_MAIN(PlatformLayerTest)
#include "platform_layer_test.moc"
