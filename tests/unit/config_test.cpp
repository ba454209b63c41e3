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
    void sensitiveValuesAreNeverDescribed();
};

namespace {
const QString builtInKey =
    QStringLiteral("93ce07b1a4d85f26e0c9b7a35d1f48e62af0c45d7e13f6a84b2d09c1e57f3a68");
}

void ConfigTest::cleanup()
{
    qunsetenv("LUMORA_BACKEND_URL");
    qunsetenv("LUMORA_CONFIG_KEY");
}

void ConfigTest::backendUrl_data()
{
    QTest::addColumn<QByteArray>("env"); // null: unset
    QTest::addColumn<bool>("overrides");
    QTest::addColumn<QString>("expected");
    QTest::newRow("unset") << QByteArray() << false << QString();
    QTest::newRow("http with port")
        << QByteArray("http://127.0.0.1:9000") << true << QStringLiteral("http://127.0.0.1:9000");
    QTest::newRow("trailing slashes dropped") << QByteArray("https://api.example.test//") << true
                                              << QStringLiteral("https://api.example.test");
    QTest::newRow("no scheme") << QByteArray("api.example.test") << false << QString();
    QTest::newRow("ftp") << QByteArray("ftp://api.example.test") << false << QString();
    QTest::newRow("empty") << QByteArray("") << false << QString();
}

void ConfigTest::backendUrl()
{
    QFETCH(QByteArray, env);
    QFETCH(bool, overrides);
    QFETCH(QString, expected);
    const QString builtIn = Config::backendUrl();
    QVERIFY(!builtIn.endsWith(QLatin1Char('/')));
    if (!env.isNull())
        qputenv("LUMORA_BACKEND_URL", env);
    QCOMPARE(Config::backendUrl(), overrides ? expected : builtIn);
}

void ConfigTest::configKey_data()
{
    QTest::addColumn<QByteArray>("env");
    QTest::addColumn<QString>("expected");
    const QByteArray other(64, 'a');
    QTest::newRow("unset: the documented key") << QByteArray() << builtInKey;
    QTest::newRow("64 hex digits") << other << QString::fromLatin1(other);
    QTest::newRow("63 digits") << QByteArray(63, 'a') << builtInKey;
    QTest::newRow("not hex") << QByteArray(64, 'g') << builtInKey;
}

void ConfigTest::configKey()
{
    QFETCH(QByteArray, env);
    QFETCH(QString, expected);
    if (!env.isNull())
        qputenv("LUMORA_CONFIG_KEY", env);
    QCOMPARE(Config::configKey(), expected);
}

void ConfigTest::sensitiveValuesAreNeverDescribed()
{
    qputenv("LUMORA_BACKEND_URL", "http://127.0.0.1:9000");
    const QString text = Config::describe();
    QVERIFY2(text.contains(QStringLiteral("LUMORA_BACKEND_URL=http://127.0.0.1:9000")),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("LUMORA_CONFIG_KEY=<hidden>")), qPrintable(text));
    QVERIFY(!text.contains(builtInKey));
}

QTEST_GUILESS_MAIN(ConfigTest)
#include "config_test.moc"
