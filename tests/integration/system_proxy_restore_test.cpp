// The system proxy the engine switches, against a stand-in gsettings that
// keeps GNOME's proxy settings in a file: the user's own settings come back
// when the proxy is switched off, at the next start after a run that died,
// and at shutdown; gsettings never holds up the event loop.

#include "coresim_process.h"
#include "process_alive.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/linux_process_job.h"
#include "services/vpn/linux_service_control.h"
#include "services/vpn/linux_system_proxy.h"
#include "services/vpn/system_proxy_keeper.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;

namespace {

// GNOME settings by the names the client records them under ("mode",
// "http.host", ...), values as gsettings prints them.
using Settings = QMap<QString, QString>;

// Settings without a dot in their name live in this schema; the others live in a child schema,
// which locate() builds by appending the part before the dot.
const QString base = QStringLiteral("org.gnome.system.proxy");
// How long a gsettings run may take: short where the test makes it hang,
// generous where it must answer (a loaded machine starts a shell slowly).
constexpr auto hangLimit = 300ms;
constexpr auto answerLimit = 5000ms;

// A user's settings as a read records them: GNOME's defaults and `own`.
Settings users(const Settings& own)
{
    // The nine keys are the full set a record is expected to hold, because recorded() is compared
    // with such a map as a whole; a missing or extra key here fails
    // disablePutsTheUsersSettingsBack.
    Settings settings{
        {"autoconfig-url", "''"}, {"ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
        {"mode", "'none'"},       {"http.host", "''"},
        {"http.port", "8080"},    {"https.host", "''"},
        {"https.port", "0"},      {"socks.host", "''"},
        {"socks.port", "0"}};
    // Inserting a map replaces the values of keys already present, so users({{"mode", "'auto'"}})
    // differs from the defaults in mode alone.
    settings.insert(own);
    return settings;
}

const Settings script =
    users({{"mode", "'auto'"}, {"autoconfig-url", "'http://wpad.example/proxy.pac'"}});
const Settings detection = users({{"mode", "'auto'"}});
const Settings manual = users({{"mode", "'manual'"},
                               {"http.host", "'corp.example'"},
                               {"http.port", "3128"},
                               {"https.host", "'corp.example'"},
                               {"https.port", "3128"},
                               {"ignore-hosts", "['intranet']"}});
// All nine defaults, not an empty map: recorded() returns an empty map for a record whose previous
// settings are null, and the two must stay distinct.
const Settings none = users({});
// Only the seven keys the client is expected to set. autoconfig-url and ignore-hosts are left out,
// so verifySettings(ours) does not look at them and setSettings(ours) does not write them.
const Settings ours{{"mode", "'manual'"},   {"http.host", "'127.0.0.1'"},
                    {"http.port", "7890"},  {"https.host", "'127.0.0.1'"},
                    {"https.port", "7890"}, {"socks.host", "'127.0.0.1'"},
                    {"socks.port", "7890"}};

// "http.host" → "org.gnome.system.proxy.http", "host"
std::pair<QString, QString> locate(const QString& name)
{
    // For "http.host" the dot is at 4, so the schema gains "http" and the key is "host". "mode"
    // has no dot and stays in the base schema.
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? std::pair(base, name)
                   : std::pair(base + QLatin1Char('.') + name.first(dot), name.sliced(dot + 1));
}

} // namespace

// Each test function, and each data row, starts with an empty folder of its own from init(), so no
// record, log or gsettings state passes from one to the next.
class SystemProxyRestoreTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void aLeftoverRecordIsPutBackAtStart_data();
    void aLeftoverRecordIsPutBackAtStart();
    void anUnreadableRecordIsKeptAndTheProxySwitchedOff_data();
    void anUnreadableRecordIsKeptAndTheProxySwitchedOff();
    void disablePutsTheUsersSettingsBack_data();
    void disablePutsTheUsersSettingsBack();
    void theEarliestRecordIsKept_data();
    void theEarliestRecordIsKept();
    void changesApplyInTheOrderAsked_data();
    void changesApplyInTheOrderAsked();
    void aHangingGsettingsDoesNotHoldUpTheEventLoop();
    void shutdownPutsTheSettingsBackWithinItsLimit_data();
    void shutdownPutsTheSettingsBackWithinItsLimit();
    void anEndWithoutShutdownPutsTheSettingsBack_data();
    void anEndWithoutShutdownPutsTheSettingsBack();

private:
    std::unique_ptr<DesktopVpnService> makeEngine(std::chrono::milliseconds limit = answerLimit);
    std::unique_ptr<LinuxSystemProxy>
    makeProxy(std::chrono::milliseconds limit = answerLimit) const;
    QString recordFile() const;
    void writeRecord(const std::optional<Settings>& previous) const;
    // The recorded previous settings; none when there is no record, an
    // empty map for a null one.
    std::optional<Settings> recorded() const;
    void setSettings(const Settings& settings) const;
    QString setting(const QString& name) const;
    void verifySettings(const Settings& expected) const;
    QStringList logLines() const;
    QStringList gsettingsCalls() const;
    bool anyGsettingsAlive() const;

    // Replaced by the next init(), which deletes the old folder with its contents. It therefore
    // outlives the engines and keepers, which are locals of the test functions.
    std::unique_ptr<QTemporaryDir> _folder;
};

void SystemProxyRestoreTest::init()
{
    _folder = std::make_unique<QTemporaryDir>();
    QVERIFY(_folder->isValid());
    qputenv("LOCALAPPDATA", _folder->path().toUtf8());
    qputenv("FAKE_GSETTINGS_STATE", _folder->filePath(QStringLiteral("gsettings")).toUtf8());
    qputenv("FAKE_GSETTINGS_LOG", _folder->filePath(QStringLiteral("calls")).toUtf8());
}

void SystemProxyRestoreTest::cleanup()
{
    for (const char* name :
         {"LOCALAPPDATA", "FAKE_GSETTINGS_STATE", "FAKE_GSETTINGS_LOG", "FAKE_GSETTINGS_HANG"})
        qunsetenv(name);
}

std::unique_ptr<LinuxSystemProxy>
SystemProxyRestoreTest::makeProxy(std::chrono::milliseconds limit) const
{
    return std::make_unique<LinuxSystemProxy>(QStringLiteral(FAKE_GSETTINGS),
                                              LinuxSystemProxyTiming{limit});
}

std::unique_ptr<DesktopVpnService>
SystemProxyRestoreTest::makeEngine(std::chrono::milliseconds limit)
{
    DesktopVpnService::Options options;
    options.systemProxy = makeProxy(limit);
    options.processJob = std::make_unique<LinuxProcessJob>();
    options.serviceControl = std::make_unique<LinuxServiceControl>();
    // One value bounds both a single gsettings run and the whole shutdown, so a test that picks a
    // short limit shortens both.
    options.timing.proxyShutdownLimit = limit;
    auto engine = std::make_unique<DesktopVpnService>(std::move(options));
    // The engine comes back initialised. Whatever it is to find at start, the settings, a leftover
    // record or the hang variable, has to be in place before makeEngine() is called.
    engine->init();
    return engine;
}

QString SystemProxyRestoreTest::recordFile() const
{
    return _folder->filePath(QStringLiteral("lumora/system_proxy.json"));
}

void SystemProxyRestoreTest::writeRecord(const std::optional<Settings>& previous) const
{
    // Without `previous` the key is still written, as null. Leaving the key out means something
    // else: anUnreadableRecordIsKeptAndTheProxySwitchedOff expects such a record to be refused.
    QJsonObject record{{"mechanism", "GNOME"}, {"previous", QJsonValue::Null}};
    if (previous) {
        QJsonObject values;
        for (auto it = previous->begin(); it != previous->end(); ++it)
            values[it.key()] = it.value();
        record["previous"] = values;
    }
    // QFile does not create folders, and no engine has run yet that could have made this one.
    QDir().mkpath(QFileInfo(recordFile()).path());
    QFile file(recordFile());
    // A failed check in a helper marks the test as failed but returns from the helper only; the
    // calling test goes on. The same holds for setSettings() and verifySettings().
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(record).toJson());
}

std::optional<Settings> SystemProxyRestoreTest::recorded() const
{
    QFile file(recordFile());
    // No file gives nullopt, while a record with null gives an empty map, because toObject() of a
    // null value is an empty object. Comparisons with std::optional(Settings()) rely on this
    // difference.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    Settings previous;
    const QJsonObject values = QJsonDocument::fromJson(file.readAll())["previous"].toObject();
    for (auto it = values.begin(); it != values.end(); ++it)
        previous[it.key()] = it.value().toString();
    return previous;
}

void SystemProxyRestoreTest::setSettings(const Settings& settings) const
{
    QFile state(qEnvironmentVariable("FAKE_GSETTINGS_STATE"));
    // One line per setting in the form "org.gnome.system.proxy.http port 3128". The value comes
    // last because it may contain spaces itself, as the ignore-hosts list does.
    QVERIFY(state.open(QIODevice::Append));
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        const auto [schema, key] = locate(it.key());
        state.write(QStringLiteral("%1 %2 %3\n").arg(schema, key, it.value()).toUtf8());
    }
}

QString SystemProxyRestoreTest::setting(const QString& name) const
{
    const auto [schema, key] = locate(name);
    QProcess gsettings;
    gsettings.start(QStringLiteral(FAKE_GSETTINGS), {QStringLiteral("get"), schema, key});
    // Blocks without turning the test's event loop, so an engine or keeper in this process makes
    // no progress meanwhile. The value is compared as printed, quotes included; only the line end
    // is trimmed.
    gsettings.waitForFinished();
    return QString::fromUtf8(gsettings.readAllStandardOutput()).trimmed();
}

void SystemProxyRestoreTest::verifySettings(const Settings& expected) const
{
    // Only the keys in `expected` are read. A map with nothing but mode therefore says nothing
    // about hosts or ports that may still be set.
    for (auto it = expected.begin(); it != expected.end(); ++it)
        QCOMPARE(setting(it.key()), it.value());
}

QStringList SystemProxyRestoreTest::logLines() const
{
    QStringList lines;
    QFile file(_folder->filePath(QStringLiteral("lumora/desktop_vpn.log")));
    // The log may not exist yet while a QTRY loop polls for a line; that counts as no lines.
    // Otherwise the text up to the first "] " is dropped, so contains() must match the whole
    // message.
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts))
        lines.append(line.mid(line.indexOf(QStringLiteral("] ")) + 2));
    return lines;
}

// "<pid> <arguments>" per run of the stand-in.
QStringList SystemProxyRestoreTest::gsettingsCalls() const
{
    QFile file(qEnvironmentVariable("FAKE_GSETTINGS_LOG"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

bool SystemProxyRestoreTest::anyGsettingsAlive() const
{
    // Looks at each run logged since init(), not just the latest, so one left behind by an earlier
    // change is noticed too. The first field of a call is its process id.
    for (const QString& call : gsettingsCalls())
        if (isAlive(call.section(' ', 0, 0).toLongLong()))
            return true;
    return false;
}

void SystemProxyRestoreTest::aLeftoverRecordIsPutBackAtStart_data()
{
    // The run that died recorded `previous` and left the settings as `left`.
    QTest::addColumn<std::optional<Settings>>("previous");
    QTest::addColumn<Settings>("left");
    QTest::addColumn<Settings>("expected");
    QTest::newRow("configuration script") << std::optional(script) << ours << script;
    QTest::newRow("automatic detection") << std::optional(detection) << ours << detection;
    QTest::newRow("own manual proxy") << std::optional(manual) << ours << manual;
    QTest::newRow("no proxy") << std::optional(none) << ours << none;
    // It found the settings pointing at it already: off is all it knows.
    QTest::newRow("previous unknown")
        << std::optional<Settings>() << ours << Settings{{"mode", "'none'"}};
    // The user has set something else since: it stays.
    QTest::newRow("changed since") << std::optional(script) << detection << detection;
}

void SystemProxyRestoreTest::aLeftoverRecordIsPutBackAtStart()
{
    QFETCH(std::optional<Settings>, previous);
    QFETCH(Settings, left);
    QFETCH(Settings, expected);
    // Settings and record together make up what the dead run left behind, and both must be on disk
    // before the engine starts.
    setSettings(left);
    writeRecord(previous);

    auto engine = makeEngine();
    // The record's disappearance is the sign that the restore is over; reading the settings
    // earlier could catch them half written. In the "changed since" row the record goes as well
    // and the same message is logged, though the settings stay as they are.
    QTRY_VERIFY(!QFileInfo::exists(recordFile()));
    verifySettings(expected);
    QVERIFY(
        logLines().contains(QStringLiteral("system proxy restored after an unclean exit (GNOME)")));
}

void SystemProxyRestoreTest::anUnreadableRecordIsKeptAndTheProxySwitchedOff_data()
{
    QTest::addColumn<QByteArray>("content");
    // Ends in the middle of the key "mode", as a write that was interrupted would.
    QTest::newRow("cut short") << QByteArray(R"({"mechanism": "GNOME", "previous": {"mo)");
    QTest::newRow("another mechanism")
        << QByteArray(R"({"mechanism": "WinINET", "previous": null})");
    QTest::newRow("setting not text")
        << QByteArray(R"({"mechanism": "GNOME", "previous": {"mode": 5}})");
    QTest::newRow("no previous settings") << QByteArray(R"({"mechanism": "GNOME"})");
    QTest::newRow("too large") << QByteArray(100'000, ' ');
}

void SystemProxyRestoreTest::anUnreadableRecordIsKeptAndTheProxySwitchedOff()
{
    QFETCH(QByteArray, content);
    setSettings(ours);
    QDir().mkpath(QFileInfo(recordFile()).path());
    QFile file(recordFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closed here so that the bytes have left QFile's buffer before the engine reads the record.
    file.close();

    auto engine = makeEngine();
    QTRY_COMPARE(setting(QStringLiteral("mode")), QStringLiteral("'none'"));
    QVERIFY(!QFileInfo::exists(recordFile()));
    // The content is moved aside byte for byte, not dropped, and the original name is free again,
    // so the next start does not meet the same record.
    QFile bad(recordFile() + QStringLiteral(".bad"));
    QVERIFY(bad.open(QIODevice::ReadOnly));
    QCOMPARE(bad.readAll(), content);
    // The message goes on with a reason after the bracket, hence the match on its beginning.
    // Exactly one such line may appear.
    QCOMPARE(logLines().filter(QStringLiteral("system proxy record unreadable (")).size(), 1);
}

void SystemProxyRestoreTest::disablePutsTheUsersSettingsBack_data()
{
    QTest::addColumn<Settings>("own");
    QTest::newRow("configuration script") << script;
    QTest::newRow("automatic detection") << detection;
    QTest::newRow("own manual proxy") << manual;
    QTest::newRow("no proxy") << none;
}

void SystemProxyRestoreTest::disablePutsTheUsersSettingsBack()
{
    QFETCH(Settings, own);
    setSettings(own);
    auto engine = makeEngine();

    engine->enableSystemProxy();
    QTRY_VERIFY(logLines().contains(QStringLiteral("system proxy enabled (GNOME)")));
    verifySettings(ours);
    // Compares all nine settings, including those the client does not change, with what the user
    // had before the switch.
    QCOMPARE(recorded(), std::optional(own));
    // On Unix, Qt reports the current user's rights next to the owner's, so the User flags are
    // masked out first. A file with mode 0600 leaves just the two Owner flags; 0644 would leave
    // ReadGroup and ReadOther as well and fail.
    QCOMPARE(QFile(recordFile()).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);

    engine->disableSystemProxy();
    QTRY_VERIFY(logLines().contains(QStringLiteral("system proxy disabled (GNOME)")));
    verifySettings(own);
    QVERIFY(!QFileInfo::exists(recordFile()));
}

void SystemProxyRestoreTest::theEarliestRecordIsKept_data()
{
    // A record is there, from a run whose restore has not happened (it failed).
    QTest::addColumn<bool>("leftRecord");
    QTest::addColumn<Settings>("expected");
    QTest::newRow("record of a run that died") << true << script;
    // Pointing at the client without a record: the user's settings are not
    // known, and the client's own are no settings to go back to.
    QTest::newRow("no record") << false << Settings{{"mode", "'none'"}};
}

void SystemProxyRestoreTest::theEarliestRecordIsKept()
{
    QFETCH(bool, leftRecord);
    QFETCH(Settings, expected);
    setSettings(ours);
    if (leftRecord)
        writeRecord(script);
    // The keeper is used without an engine, since an engine would put the leftover record back at
    // its start and enable() would find none.
    SystemProxyKeeper keeper(
        makeProxy(), recordFile(), [](const QString&) {}, answerLimit);

    keeper.enable();
    QTRY_VERIFY(!keeper.busy());
    // With a record there, enable() must not replace it by the settings it finds, which are the
    // client's own. Without one it writes null, read here as an empty map.
    QCOMPARE(recorded(), std::optional(leftRecord ? script : Settings()));

    keeper.disable();
    QTRY_VERIFY(!keeper.busy());
    verifySettings(expected);
    QVERIFY(!QFileInfo::exists(recordFile()));
}

void SystemProxyRestoreTest::changesApplyInTheOrderAsked_data()
{
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<Settings>("expected");
    QTest::newRow("enable, disable") << QStringList{"enable", "disable"} << script;
    QTest::newRow("disable, enable") << QStringList{"disable", "enable"} << ours;
    QTest::newRow("enable, disable, enable") << QStringList{"enable", "disable", "enable"} << ours;
    // The second enable finds the client's own settings in place. Had it recorded them, the
    // disable would end at `ours` instead of `script`.
    QTest::newRow("enable, enable, disable")
        << QStringList{"enable", "enable", "disable"} << script;
}

void SystemProxyRestoreTest::changesApplyInTheOrderAsked()
{
    QFETCH(QStringList, asked);
    QFETCH(Settings, expected);
    setSettings(script);
    SystemProxyKeeper keeper(
        makeProxy(), recordFile(), [](const QString&) {}, answerLimit);

    // Asked in one go: each change is still under way when the next comes.
    for (const QString& change : asked) {
        if (change == QLatin1String("enable"))
            keeper.enable();
        else
            keeper.disable();
    }
    // The event loop turns for the first time here, so the whole list was accepted before any
    // change could finish.
    QTRY_VERIFY(!keeper.busy());
    verifySettings(expected);
    // One gsettings run at a time.
    QVERIFY(!anyGsettingsAlive());
    // A record exists exactly as long as the proxy is switched to the client.
    QCOMPARE(QFileInfo::exists(recordFile()), expected == ours);
}

void SystemProxyRestoreTest::aHangingGsettingsDoesNotHoldUpTheEventLoop()
{
    // Set before the engine exists, so that each gsettings run it starts hangs.
    qputenv("FAKE_GSETTINGS_HANG", "1");
    auto engine = makeEngine(hangLimit);

    bool turnedWhileHanging = false;
    QTimer ticker;
    // The timer fires only if the event loop turns. Seeing a live gsettings from inside it proves
    // that the loop ran while the run was hanging; with 10 ms between ticks there is room for
    // about 30 looks within the limit.
    connect(&ticker, &QTimer::timeout, this,
            [&] { turnedWhileHanging = turnedWhileHanging || anyGsettingsAlive(); });
    ticker.start(10ms);
    engine->enableSystemProxy();
    // The 300 in the message comes from hangLimit, so the two have to be changed together.
    QTRY_VERIFY(logLines().contains(QStringLiteral(
        "enableSystemProxy error: gsettings list-recursively org.gnome.system.proxy failed: "
        "timed out after 300 ms")));
    QVERIFY(turnedWhileHanging);
    // Reporting the timeout is not enough: the hanging process must be gone too.
    QTRY_VERIFY(!anyGsettingsAlive());
}

void SystemProxyRestoreTest::shutdownPutsTheSettingsBackWithinItsLimit_data()
{
    QTest::addColumn<bool>("destroyed"); // else disableSystemProxyNow()
    QTest::addColumn<bool>("hangs");
    QTest::newRow("disableSystemProxyNow") << false << false;
    QTest::newRow("engine destroyed") << true << false;
    // Not back: the record stays for the next start.
    QTest::newRow("gsettings hangs") << false << true;
}

void SystemProxyRestoreTest::shutdownPutsTheSettingsBackWithinItsLimit()
{
    QFETCH(bool, destroyed);
    QFETCH(bool, hangs);
    setSettings(script);
    // The hanging row waits the whole limit at shutdown.
    auto engine = makeEngine(hangs ? 1500ms : answerLimit);
    engine->enableSystemProxy();
    QTRY_VERIFY_WITH_TIMEOUT(logLines().contains(QStringLiteral("system proxy enabled (GNOME)")),
                             10'000);

    if (hangs) {
        // Set only once the first enable has succeeded, so the client's settings and the record
        // are in place and just the later runs hang.
        qputenv("FAKE_GSETTINGS_HANG", "1");
        engine->enableSystemProxy(); // under way, and abandoned
    }
    // No event loop from here on: it is back when the call returns.
    if (destroyed)
        engine.reset();
    else
        engine->disableSystemProxyNow();
    // A plain check, not a retrying one, because no gsettings run may be left once the call has
    // returned.
    QVERIFY(!anyGsettingsAlive());
    QCOMPARE(QFileInfo::exists(recordFile()), hangs);
    qunsetenv("FAKE_GSETTINGS_HANG");
    verifySettings(hangs ? ours : script);
    // contains() compares whole lines, so this message must end at "timed out". It names no
    // duration, unlike the one for a single run that reaches its own limit.
    if (hangs)
        QVERIFY(logLines().contains(QStringLiteral(
            "disableSystemProxy error: gsettings list-recursively org.gnome.system.proxy "
            "failed: timed out")));
}

void SystemProxyRestoreTest::anEndWithoutShutdownPutsTheSettingsBack_data()
{
    QTest::addColumn<bool>("displayKilled"); // else exit() from the event loop
    QTest::newRow("exit() from the event loop") << false;
    QTest::newRow("the display server killed") << true;
}

void SystemProxyRestoreTest::anEndWithoutShutdownPutsTheSettingsBack()
{
    // Qt ends the process with exit(1) when the display connection breaks
    // (logout without a window close, the display server gone): no shutdown
    // runs, yet the user's own settings come back and no core is left.
    QFETCH(bool, displayKilled);
    setSettings(manual);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString bin = _folder->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    QVERIFY(QFile::link(QStringLiteral(FAKE_GSETTINGS), bin + QStringLiteral("/gsettings")));
    environment.insert(QStringLiteral("PATH"),
                       bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    environment.insert(QStringLiteral("MIHOMO_PATH"), CoresimProcess::executable());

    QProcess display;
    if (displayKilled) {
        // A display of its own: Xvfb takes a free number itself and says
        // which once it accepts connections.
        display.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                               QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QVERIFY(display.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(display.canReadLine() || display.state() == QProcess::NotRunning,
                                 10'000);
        // If Xvfb has ended instead, the line is empty, toInt() fails and the test stops here.
        // Otherwise a line of "99" becomes DISPLAY ":99".
        bool started = false;
        const int number = display.readLine().trimmed().toInt(&started);
        QVERIFY2(started, "Xvfb did not start");
        environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(number));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    } else {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    // Covers each return from here on, failed checks included. The host is declared later and so
    // is destroyed before the guard runs. Killing a display that is not running does nothing.
    const auto stopDisplay = qScopeGuard([&display] {
        display.kill();
        display.waitForFinished();
    });

    QByteArray yaml = CoresimProcess::defaultConfig();
    // The core gets a port that was free a moment ago instead of a fixed one that could already be
    // in use.
    yaml.replace("{mixed-port}", QByteArray::number(CoresimProcess::freePort()));
    const QString config = _folder->filePath(QStringLiteral("config.yaml"));
    {
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(yaml);
    }
    QProcess host;
    host.setProcessEnvironment(environment);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(QStringLiteral(EXIT_HOST),
               {_folder->path(), config,
                displayKilled ? QStringLiteral("display") : QStringLiteral("exit")});
    // Its engine's log lines come first on its output.
    QByteArray said;
    // Reads whole lines only and keeps the last one of the form "connected 4242". It also returns
    // true when the host has ended, so a host that dies early ends the wait at once; the check on
    // `said` then tells the two cases apart.
    const auto connected = [&host, &said] {
        while (host.canReadLine()) {
            const QByteArray line = host.readLine();
            if (line.startsWith("connected "))
                said = line.trimmed();
        }
        return !said.isEmpty() || host.state() == QProcess::NotRunning;
    };
    QTRY_VERIFY_WITH_TIMEOUT(connected(), 20'000);
    QVERIFY2(!said.isEmpty(), "the host never connected");
    const qint64 core = said.split(' ').value(1).toLongLong();
    // Without this, the last check of the test would also pass for a core that had never run.
    QVERIFY(isAlive(core));
    if (displayKilled) {
        QCOMPARE(setting(QStringLiteral("mode")), QStringLiteral("'manual'"));
        // The user's own mode is 'manual' too, so only the host name shows that the client's proxy
        // is really in force before the display is killed.
        QCOMPARE(setting(QStringLiteral("http.host")), QStringLiteral("'127.0.0.1'"));
        display.kill();
    } else {
        host.write("end\n"); // the host exits once the core has been seen
        host.closeWriteChannel();
    }
    // waitForFinished() returns false for a process that has already ended, so the state is asked
    // first.
    QVERIFY(host.state() == QProcess::NotRunning || host.waitForFinished(20'000));
    // A crash would show as CrashExit. Together with code 1 this shows that the process left
    // through exit() and was not killed by a signal.
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 1);
    verifySettings(manual);
    QVERIFY(!QFileInfo::exists(recordFile()));
    // Retried, because the core may take a moment longer to end than the host.
    QTRY_VERIFY(!isAlive(core));
}

// The test itself runs on QCoreApplication and needs no display; only the host process uses a
// platform plugin.
QTEST_GUILESS_MAIN(SystemProxyRestoreTest)
#include "system_proxy_restore_test.moc"
