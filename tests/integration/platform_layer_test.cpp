#include "services/vpn/linux_system_proxy.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "process_alive.h"

#include <csignal>

namespace {

// Runs gsettings with the test's environment; returns its output trimmed.
QString gsettingsGet(const QString& schema, const QString& key)
{
    QProcess process;
    process.start(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key});
    process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace

class PlatformLayerTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void gnomeProxyEnableAndDisable();
    void missingSchemaOrToolIsALoggedNoOp_data();
    void missingSchemaOrToolIsALoggedNoOp();
    void tiedChildDiesWithItsKilledParent();

private:
    std::unique_ptr<QTemporaryDir> _config;
    QByteArray _savedConfigHome;
    QByteArray _savedBackend;
    QByteArray _savedDataDirs;
};

void PlatformLayerTest::init()
{
    // GNOME settings in a keyfile of a fresh folder, never the real session's.
    _config = std::make_unique<QTemporaryDir>();
    _savedConfigHome = qgetenv("XDG_CONFIG_HOME");
    _savedBackend = qgetenv("GSETTINGS_BACKEND");
    _savedDataDirs = qgetenv("XDG_DATA_DIRS");
    qputenv("XDG_CONFIG_HOME", _config->path().toUtf8());
    qputenv("GSETTINGS_BACKEND", "keyfile");
}

void PlatformLayerTest::cleanup()
{
    const auto restore = [](const char* name, const QByteArray& value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("XDG_CONFIG_HOME", _savedConfigHome);
    restore("GSETTINGS_BACKEND", _savedBackend);
    restore("XDG_DATA_DIRS", _savedDataDirs);
}

void PlatformLayerTest::gnomeProxyEnableAndDisable()
{
    const QString base = QStringLiteral("org.gnome.system.proxy");
    LinuxSystemProxy proxy;
    proxy.enable();
    QCOMPARE(gsettingsGet(base, QStringLiteral("mode")), QStringLiteral("'manual'"));
    for (const char* protocol : {".http", ".https", ".socks"}) {
        const QString schema = base + QString::fromLatin1(protocol);
        QCOMPARE(gsettingsGet(schema, QStringLiteral("host")), QStringLiteral("'127.0.0.1'"));
        QCOMPARE(gsettingsGet(schema, QStringLiteral("port")), QStringLiteral("7890"));
    }
    const QString ignored = gsettingsGet(base, QStringLiteral("ignore-hosts"));
    QVERIFY2(ignored.startsWith(QStringLiteral("['localhost', '127.0.0.0/8', '192.168.0.0/16', "
                                               "'10.0.0.0/8', '172.16.0.0/16', ")),
             qPrintable(ignored));
    QVERIFY2(ignored.endsWith(QStringLiteral("'172.31.0.0/16']")), qPrintable(ignored));

    proxy.disable();
    QCOMPARE(gsettingsGet(base, QStringLiteral("mode")), QStringLiteral("'none'"));
    QCOMPARE(gsettingsGet(base + QStringLiteral(".http"), QStringLiteral("host")),
             QStringLiteral("'127.0.0.1'"));
    QCOMPARE(gsettingsGet(base, QStringLiteral("ignore-hosts")), ignored);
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
    if (!schemas)
        qputenv("XDG_DATA_DIRS", noSchemas.path().toUtf8());

    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^") + logged));
    LinuxSystemProxy proxy(program);
    proxy.enable();
    proxy.disable();
    proxy.enable(); // said once only: a second message would fail the test

    QVERIFY(!QFileInfo::exists(_config->filePath(QStringLiteral("glib-2.0/settings/keyfile"))));
}

void PlatformLayerTest::tiedChildDiesWithItsKilledParent()
{
    QProcess parent;
    parent.start(QStringLiteral(TIED_PARENT), {});
    QVERIFY(parent.waitForReadyRead(10'000));
    const qint64 child = parent.readLine().trimmed().toLongLong();
    QVERIFY(child > 0);
    QVERIFY(isAlive(child));

    ::kill(static_cast<pid_t>(parent.processId()), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!isAlive(child), 1000);
    parent.waitForFinished();
}

QTEST_GUILESS_MAIN(PlatformLayerTest)
#include "platform_layer_test.moc"
