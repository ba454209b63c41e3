/*
 * Sets environment variables and checks what Config and AppFolders::serviceDir make of them. Each
 * data row carries the raw value, with a null QByteArray for a variable left unset, the value
 * expected back and whether it is well formed. A malformed value is still returned as it stands,
 * and Config::problems() names the variable. The environment belongs to the whole process, so
 * cleanup has to clear it between rows.
 */
#include "helpers/app_folders.h"
#include "helpers/config.h"

#include <QTest>

class ConfigTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup();
    void backendUrl_data();
    void backendUrl();
    void configKey_data();
    void configKey();
    void serviceDir_data();
    void serviceDir();
    void sensitiveValuesAreNeverDescribed();
};

namespace {
const QString builtInKey =
    QStringLiteral("93ce07b1a4d85f26e0c9b7a35d1f48e62af0c45d7e13f6a84b2d09c1e57f3a68");
}

// Qt Test calls this after each test function and after each data row. Without it a malformed URL
// from one row would still be listed by Config::problems() in the next test.
void ConfigTest::cleanup()
{
    qunsetenv("LUMORA_BACKEND_URL");
    qunsetenv("LUMORA_CONFIG_KEY");
    qunsetenv("LUMORA_SERVICE_DIR");
    qunsetenv("LOCALAPPDATA");
}

void ConfigTest::backendUrl_data()
{
    QTest::addColumn<QByteArray>("env"); // null: unset
    QTest::addColumn<bool>("wellFormed");
    QTest::addColumn<QString>("expected"); // with env set
    // The expected column is not used in this row: the test compares with the value it read
    // beforehand.
    QTest::newRow("unset") << QByteArray() << true << QString();
    QTest::newRow("http with port")
        << QByteArray("http://127.0.0.1:9000") << true << QStringLiteral("http://127.0.0.1:9000");
    QTest::newRow("trailing slashes dropped") << QByteArray("https://api.example.test//") << true
                                              << QStringLiteral("https://api.example.test");
    // The text comes back unchanged although it is malformed; only the problem list tells the two
    // cases apart.
    QTest::newRow("no scheme") << QByteArray("api.example.test") << false
                               << QStringLiteral("api.example.test");
    QTest::newRow("ftp") << QByteArray("ftp://api.example.test") << false
                         << QStringLiteral("ftp://api.example.test");
    // QByteArray("") is empty but not null, so the variable does get set. An empty URL is a
    // problem, whereas an empty LUMORA_SERVICE_DIR counts as unset.
    QTest::newRow("empty") << QByteArray("") << false << QStringLiteral("");
}

void ConfigTest::backendUrl()
{
    QFETCH(QByteArray, env);
    QFETCH(bool, wellFormed);
    QFETCH(QString, expected);
    // Read before the variable is set, so this is the default. The second call below must see the
    // new value, which means Config may not keep the first answer.
    const QString builtIn = Config::backendUrl();
    QVERIFY(!builtIn.endsWith(QLatin1Char('/')));
    if (!env.isNull())
        qputenv("LUMORA_BACKEND_URL", env);
    QCOMPARE(Config::backendUrl(), env.isNull() ? builtIn : expected);
    // Holds only while the other variables are unset, since problems() covers them as well.
    QCOMPARE(Config::problems().isEmpty(), wellFormed);
    if (!wellFormed)
        QVERIFY(Config::problems().first().startsWith(QStringLiteral("LUMORA_BACKEND_URL ")));
}

void ConfigTest::configKey_data()
{
    QTest::addColumn<QByteArray>("env");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("wellFormed");
    const QByteArray other(64, 'a');
    QTest::newRow("unset: the documented key") << QByteArray() << builtInKey << true;
    QTest::newRow("64 hex digits") << other << QString::fromLatin1(other) << true;
    // One digit short: the length is checked, and the next row has the right length but a letter
    // outside a-f.
    QTest::newRow("63 digits") << QByteArray(63, 'a') << QString(63, QLatin1Char('a')) << false;
    QTest::newRow("not hex") << QByteArray(64, 'g') << QString(64, QLatin1Char('g')) << false;
}

void ConfigTest::configKey()
{
    QFETCH(QByteArray, env);
    QFETCH(QString, expected);
    QFETCH(bool, wellFormed);
    if (!env.isNull())
        qputenv("LUMORA_CONFIG_KEY", env);
    QCOMPARE(Config::configKey(), expected);
    // A wrong key is reported by name, never echoed.
    QCOMPARE(Config::problems(),
             wellFormed
                 ? QStringList()
                 : QStringList{QStringLiteral("LUMORA_CONFIG_KEY is not 64 hexadecimal digits")});
}

void ConfigTest::serviceDir_data()
{
    QTest::addColumn<QByteArray>("env");
    QTest::addColumn<QString>("folder"); // what the engine uses
    QTest::addColumn<bool>("wellFormed");
    // This build has no fixed service folder: the per-user one is used.
    QTest::newRow("unset") << QByteArray() << QStringLiteral("/home/u/lumora/service") << true;
    // Empty means the same as unset here: the default folder, and no problem reported.
    QTest::newRow("empty") << QByteArray("") << QStringLiteral("/home/u/lumora/service") << true;
    QTest::newRow("absolute") << QByteArray("/srv/tun") << QStringLiteral("/srv/tun") << true;
    // A relative folder is reported but still handed on unchanged.
    QTest::newRow("relative") << QByteArray("tun") << QStringLiteral("tun") << false;
}

void ConfigTest::serviceDir()
{
    QFETCH(QByteArray, env);
    QFETCH(QString, folder);
    QFETCH(bool, wellFormed);
    // The default folder is built on this variable: "/home/u" gives "/home/u/lumora/service". A
    // fixed value keeps the result independent of the machine.
    qputenv("LOCALAPPDATA", "/home/u");
    if (!env.isNull())
        qputenv("LUMORA_SERVICE_DIR", env);
    QCOMPARE(AppFolders::serviceDir(), folder);
    QCOMPARE(Config::problems(),
             wellFormed
                 ? QStringList()
                 : QStringList{QStringLiteral("LUMORA_SERVICE_DIR is not an absolute path")});
}

// Checks both sides of the description: the URL is printed in full, while the key appears only as
// a placeholder.
void ConfigTest::sensitiveValuesAreNeverDescribed()
{
    qputenv("LUMORA_BACKEND_URL", "http://127.0.0.1:9000");
    const QString text = Config::describe();
    QVERIFY2(text.contains(QStringLiteral("LUMORA_BACKEND_URL=http://127.0.0.1:9000")),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("LUMORA_CONFIG_KEY=<hidden>")), qPrintable(text));
    // LUMORA_CONFIG_KEY is unset here, so the built-in key is in use; that one must stay out of
    // the text too.
    QVERIFY(!text.contains(builtInKey));
}

QTEST_GUILESS_MAIN(ConfigTest)
#include "config_test.moc"
