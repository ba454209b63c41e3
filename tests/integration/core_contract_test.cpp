#include "coresim_process.h"
#include "http_call.h"
#include "scripted_http_server.h"
#include "services/vpn/core_config_builder.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

HttpAnswer request(quint16 port, const QByteArray& method, const QString& path,
                   const QByteArray& body = {}, const QByteArray& secret = {})
{
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!secret.isEmpty())
        headers.append({"Authorization", "Bearer " + secret});
    return httpCall(method, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port) + path), body,
                    headers);
}

QString groupPath()
{
    return QStringLiteral("/proxies/") + QString::fromLatin1(QUrl::toPercentEncoding(
                                             QString::fromUtf8(CoresimProcess::groupName)));
}

// Runs coresim to its end with the given arguments in a fresh folder.
struct Run {
    int exitCode = -1;
    QString output;
};

Run runToEnd(const QStringList& arguments,
             const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(environment);
    process.start(CoresimProcess::executable(), arguments);
    if (!process.waitForFinished(20'000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
}

class Echo : public QTcpServer {
public:
    Echo()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
        });
        listen(QHostAddress::LocalHost, 0);
    }
};

// Connects `client` to the echo server through the core's mixed port and
// checks one round trip; the connection stays open for the caller.
void echoThrough(QTcpSocket& client, QNetworkProxy::ProxyType type, quint16 mixedPort,
                 const QString& host, quint16 port, const QByteArray& payload)
{
    client.setProxy(QNetworkProxy(type, QStringLiteral("127.0.0.1"), mixedPort));
    client.connectToHost(host, port);
    QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);
    client.write(payload);
    QByteArray received;
    QTRY_COMPARE(received += client.readAll(), payload);
}

} // namespace

class CoreContractTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void badConfigurationIsFatal_data();
    void badConfigurationIsFatal();
    void testFlag();
    void logLinesHaveTheCoresFormat();
    void busyControllerPortKeepsRunning();
    void terminationIsClean();
    void controllerAnswers_data();
    void controllerAnswers();
    void patchChangesTheModePutRereadsTheFile();
    void secretIsRequired_data();
    void secretIsRequired();
    void proxiesHttpPlainAndSocks5();
    void connectionsAreListedAndClosed();
    void garbageOnBothPortsDoesNotCrashIt();
    void trafficLinesComeEverySecond();
    void globalModeRoutesByItsOwnGroup();
    void environmentOverridesTheCommandLine();
    void takenMixedPortCarriesNothing();
    void builtConfigurationsPassTheCoresCheck_data();
    void builtConfigurationsPassTheCoresCheck();
    void faultKnobs();
};

void CoreContractTest::initTestCase()
{
    if (!QFileInfo(CoresimProcess::executable()).isExecutable())
        QSKIP(qPrintable(QStringLiteral("no real core at %1 (scripts/real-core builds it)")
                             .arg(CoresimProcess::executable())));
}

void CoreContractTest::badConfigurationIsFatal_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("error");
    QTest::newRow("invalid YAML") << QByteArray("mixed-port: [1, 2\n") << QString();
    QTest::newRow("empty") << QByteArray("") << QString();
    QTest::newRow("unknown mode") << QByteArray("mode: sideways\n")
                                  << QStringLiteral("invalid mode");
    // A key given twice, as when a block is appended to a configuration that
    // has its own.
    QTest::newRow("repeated key")
        << QByteArray("mixed-port: 7890\ntun:\n  enable: false\nsecret: a\ntun:\n  enable: true\n")
        << QStringLiteral(R"(yaml: unmarshal errors:\n  line 5: mapping key \"tun\" already )"
                          R"(defined at line 2)");
    QTest::newRow("repeated key inside a section")
        << QByteArray("dns:\n  enable: false\n  enable: true\n")
        << QStringLiteral(R"(yaml: unmarshal errors:\n  line 3: mapping key \"enable\" already )"
                          R"(defined at line 2)");
    QTest::newRow("vless node without uuid")
        << QByteArray("proxies:\n  - {name: x, type: vless, server: a, port: 1}\n")
        << QStringLiteral("proxy 0: '' has unset fields: uuid");
    QTest::newRow("unknown rule type") << QByteArray("rules:\n  - FOO,bar,DIRECT\n")
                                       << QStringLiteral("rules[0] [FOO,bar,DIRECT] error: "
                                                         "unsupported rule type: FOO");
    QTest::newRow("rule target missing")
        << QByteArray("rules:\n  - DOMAIN,a.test,DIRECT\n  - MATCH,nowhere\n")
        << QStringLiteral("rules[1] [MATCH,nowhere] error: proxy [nowhere] not found");
    QTest::newRow("member not found")
        << QByteArray("proxies: []\nproxy-groups:\n  - {name: G, type: select, proxies: [ghost]}\n")
        << QStringLiteral("proxy group[0]: G: 'ghost' not found");
}

void CoreContractTest::badConfigurationIsFatal()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, error);
    CoresimProcess core;
    CoresimProcess::Options options;
    options.config = config;
    QVERIFY(!core.start(options));
    QTRY_COMPARE(core.process().state(), QProcess::NotRunning);
    QCOMPARE(core.process().exitCode(), 1);
    const QString output = core.output();
    QVERIFY2(output.contains(QStringLiteral("level=fatal msg=\"Parse config error: ") + error),
             qPrintable(output));
}

void CoreContractTest::testFlag()
{
    QTemporaryDir home;
    const QString config = home.filePath(QStringLiteral("config.yaml"));

    // A missing file is created with a single mixed port, and is valid.
    Run run = runToEnd({QStringLiteral("-d"), home.path(), QStringLiteral("-t")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(
        run.output.contains(QStringLiteral("configuration file %1 test is successful").arg(config)),
        qPrintable(run.output));
    QFile created(config);
    QVERIFY(created.open(QIODevice::ReadOnly));
    QCOMPARE(created.readAll(), QByteArray("mixed-port: 7890"));

    const QString broken = home.filePath(QStringLiteral("broken.yaml"));
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("mode: [\n");
    file.close();
    run = runToEnd(
        {QStringLiteral("-d"), home.path(), QStringLiteral("-f=") + broken, QStringLiteral("-t")});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.output.contains(QStringLiteral("configuration file %1 test failed").arg(broken)),
             qPrintable(run.output));

    run = runToEnd({QStringLiteral("-nope")});
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.output.contains(QStringLiteral("flag provided but not defined: -nope")));
}

void CoreContractTest::logLinesHaveTheCoresFormat()
{
    CoresimProcess core;
    QVERIFY(core.start({}));
    // The controller says it listens before the mixed port does.
    QTRY_VERIFY(core.output().contains(QStringLiteral("Mixed(http+socks) proxy listening at")));
    core.stop();
    static const QRegularExpression format(QStringLiteral(
        R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}(Z|[+-]\d\d:\d\d)" level=(debug|info|warning|error|fatal) msg=".*"$)re"));
    const QStringList lines = core.output().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(lines.size() >= 5);
    for (const QString& line : lines)
        QVERIFY2(format.match(line).hasMatch(), qPrintable(line));
    const QString all = lines.join(QLatin1Char('\n'));
    for (const char* expected : {"msg=\"Start initial configuration in progress\"",
                                 "msg=\"Initial configuration complete, total time: ",
                                 "msg=\"RESTful API listening at: 127.0.0.1:",
                                 "msg=\"Mixed(http+socks) proxy listening at: 127.0.0.1:",
                                 "level=warning msg=\"Mihomo shutting down\""})
        QVERIFY2(all.contains(QString::fromUtf8(expected)), expected);
}

void CoreContractTest::busyControllerPortKeepsRunning()
{
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
    CoresimProcess core;
    CoresimProcess::Options options;
    options.controllerPort = squatter.serverPort();
    options.waitForController = false;
    QVERIFY(core.start(options));
    QTRY_VERIFY(core.output().contains(
        QStringLiteral("level=error msg=\"External controller listen error: ")));

    // Still running, and still proxying.
    QTest::qWait(200);
    QCOMPARE(core.process().state(), QProcess::Running);
    Echo echo;
    QTcpSocket client;
    echoThrough(client, QNetworkProxy::HttpProxy, core.mixedPort(), QStringLiteral("127.0.0.1"),
                echo.serverPort(), "ping");
}

void CoreContractTest::terminationIsClean()
{
    CoresimProcess core;
    QVERIFY(core.start({}));
    core.stop();
    // The real core shuts down in order, then may end by the signal itself.
    QVERIFY(core.process().exitStatus() == QProcess::CrashExit || core.process().exitCode() == 0);
    QVERIFY(core.output().contains(QStringLiteral("level=warning msg=\"Mihomo shutting down\"")));
}

void CoreContractTest::controllerAnswers_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer"); // exact body, line feed included

    QTest::newRow("hello") << QByteArray("GET") << "/" << QByteArray() << 200
                           << QByteArray("{\"hello\":\"mihomo\"}\n");
    // The version's own text differs: only what comes before it is compared.
    QTest::newRow("version") << QByteArray("GET") << "/version" << QByteArray() << 200
                             << QByteArray("{\"meta\":true,\"version\":\"v1.");
    QTest::newRow("select a member") << QByteArray("PUT") << groupPath()
                                     << QByteArray(R"({"name":"node b"})") << 204 << QByteArray();
    QTest::newRow("unknown group") << QByteArray("PUT") << "/proxies/nope" << QByteArray("garbage")
                                   << 404 << QByteArray("{\"message\":\"Resource not found\"}\n");
    QTest::newRow("body not JSON") << QByteArray("PUT") << groupPath() << QByteArray("{name") << 400
                                   << QByteArray("{\"message\":\"Body invalid\"}\n");
    QTest::newRow("name missing")
        << QByteArray("PUT") << groupPath() << QByteArray("{}") << 400
        << QByteArray("{\"message\":\"Selector update error: proxy not exist\"}\n");
    // An automatic group keeps a fixed choice too.
    QTest::newRow("automatic group") << QByteArray("PUT") << "/proxies/auto"
                                     << QByteArray(R"({"name":"node b"})") << 204 << QByteArray();
    QTest::newRow("a node is not a selector")
        << QByteArray("PUT") << "/proxies/node%20b" << QByteArray(R"({"name":"node b"})") << 400
        << QByteArray("{\"message\":\"Must be a Selector\"}\n");
    QTest::newRow("not a member")
        << QByteArray("PUT") << groupPath() << QByteArray(R"({"name":"DIRECT"})") << 400
        << QByteArray("{\"message\":\"Selector update error: proxy not exist\"}\n");
    QTest::newRow("patch bad mode")
        << QByteArray("PATCH") << "/configs" << QByteArray(R"({"mode":"sideways"})") << 400
        << QByteArray("{\"message\":\"Body invalid\"}\n");
    QTest::newRow("close connections")
        << QByteArray("DELETE") << "/connections" << QByteArray() << 204 << QByteArray();
    QTest::newRow("unknown path") << QByteArray("GET") << "/nothing" << QByteArray() << 404
                                  << QByteArray("404 page not found\n");
}

void CoreContractTest::controllerAnswers()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    CoresimProcess core;
    QVERIFY(core.start({}));
    const HttpAnswer got = request(core.controllerPort(), method, path, body);
    QCOMPARE(got.status, status);
    if (answer.endsWith('\n') || answer.isEmpty())
        QCOMPARE(got.body, answer);
    else
        QVERIFY2(got.body.startsWith(answer), got.body);
}

void CoreContractTest::patchChangesTheModePutRereadsTheFile()
{
    CoresimProcess core;
    QVERIFY(core.start({}));
    const quint16 port = core.controllerPort();
    QCOMPARE(request(port, "PATCH", QStringLiteral("/configs"), R"({"mode":"Global"})").status,
             204);
    QVERIFY(request(port, "GET", QStringLiteral("/configs")).body.contains("\"mode\":\"global\""));

    // PUT re-reads the file: the mode goes back to what it says, whatever the body asks.
    QCOMPARE(request(port, "PUT", QStringLiteral("/configs"), R"({"mode":"global"})").status, 204);
    QVERIFY(request(port, "GET", QStringLiteral("/configs")).body.contains("\"mode\":\"rule\""));

    // ...and keeps a selection that is still valid.
    QCOMPARE(request(port, "PUT", groupPath(), R"({"name":"node b"})").status, 204);
    QCOMPARE(request(port, "PUT", QStringLiteral("/configs"), "{}").status, 204);
    QVERIFY(request(port, "GET", groupPath()).body.contains("\"now\":\"node b\""));
}

void CoreContractTest::secretIsRequired_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("status");
    QTest::newRow("none") << QByteArray() << 401;
    QTest::newRow("wrong") << QByteArray("s3cret-") << 401;
    QTest::newRow("right") << QByteArray("s3cret") << 200;
}

void CoreContractTest::secretIsRequired()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, status);
    CoresimProcess core;
    CoresimProcess::Options options;
    options.secret = QStringLiteral("s3cret");
    QVERIFY(core.start(options));
    const HttpAnswer got =
        request(core.controllerPort(), "GET", QStringLiteral("/version"), {}, sent);
    QCOMPARE(got.status, status);
    if (status == 401)
        QCOMPARE(got.body, QByteArray("{\"message\":\"Unauthorized\"}\n"));
    if (!CoresimProcess::isRealCore())
        QCOMPARE(core.requests().last()["authorized"].toBool(), status == 200);
}

void CoreContractTest::proxiesHttpPlainAndSocks5()
{
    CoresimProcess core;
    QVERIFY(core.start({}));

    // Plain HTTP: the absolute URI becomes an origin-form request upstream.
    ScriptedHttpServer web("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    QNetworkAccessManager network;
    network.setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), core.mixedPort()));
    QNetworkReply* reply = network.get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/a/b?c=d").arg(web.serverPort()))));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(5000));
    QCOMPARE(reply->readAll(), QByteArray("ok"));
    QVERIFY2(web.received().startsWith("GET /a/b?c=d HTTP/1.1\r\n"), web.received());
    QVERIFY(!web.received().toLower().contains("proxy-connection"));
    reply->deleteLater();

    // SOCKS5 with a host name, and CONNECT.
    Echo echo;
    for (const auto type : {QNetworkProxy::Socks5Proxy, QNetworkProxy::HttpProxy}) {
        QTcpSocket client;
        echoThrough(client, type, core.mixedPort(), QStringLiteral("localhost"), echo.serverPort(),
                    "round trip");
        if (QTest::currentTestFailed())
            return;
    }

    // A target that refuses: the client is told, the core stays up.
    QTcpSocket refused;
    refused.setProxy(
        QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), core.mixedPort()));
    refused.connectToHost(QStringLiteral("127.0.0.1"), CoresimProcess::freePort());
    QTRY_COMPARE(refused.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(request(core.controllerPort(), "GET", QStringLiteral("/version")).status, 200);
}

void CoreContractTest::connectionsAreListedAndClosed()
{
    CoresimProcess core;
    QVERIFY(core.start({}));
    // The totals count every byte since the start, the start's own check
    // included: this connection adds exactly its own.
    const auto totals = [&core] {
        const QJsonObject listed =
            QJsonDocument::fromJson(
                request(core.controllerPort(), "GET", QStringLiteral("/connections")).body)
                .object();
        return std::pair{listed.value(QStringLiteral("uploadTotal")).toInteger(-1),
                         listed.value(QStringLiteral("downloadTotal")).toInteger(-1)};
    };
    const auto before = totals();
    Echo echo;
    QTcpSocket client;
    echoThrough(client, QNetworkProxy::HttpProxy, core.mixedPort(), QStringLiteral("127.0.0.1"),
                echo.serverPort(), "12345");
    if (QTest::currentTestFailed())
        return;

    const QByteArray listed =
        request(core.controllerPort(), "GET", QStringLiteral("/connections")).body;
    QVERIFY2(listed.contains(
                 QStringLiteral("\"destinationPort\":\"%1\"").arg(echo.serverPort()).toUtf8()),
             listed);
    QCOMPARE(totals(), std::pair(before.first + 5, before.second + 5));

    QCOMPARE(request(core.controllerPort(), "DELETE", QStringLiteral("/connections")).status, 204);
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(request(core.controllerPort(), "GET", QStringLiteral("/connections"))
                .body.contains("\"connections\":null"));
}

void CoreContractTest::garbageOnBothPortsDoesNotCrashIt()
{
    CoresimProcess core;
    QVERIFY(core.start({}));
    QRandomGenerator random(20261215);
    const auto noise = [&random](int size) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char& b : bytes)
            b = char(random.bounded(256));
        return bytes;
    };
    const QList<QByteArray> payloads{
        noise(64),
        noise(4096),
        QByteArray("\x05\x01\x00\x05\x01\x00\x09", 7), // SOCKS5 with a bad address type
        QByteArray("\x05\xff", 2) + noise(300),        // SOCKS5 claiming 255 methods
        "GET / HTTP/1.1\r\nHost: x\r\n",               // never finished
        "PUT /configs HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n{", // huge body
        "GET / HTTP/1.1\r\n" + QByteArray(40'000, 'h') + "\r\n\r\n",  // huge header
        "CONNECT nowhere HTTP/1.1\r\n\r\n",
        "GET ftp://x/ HTTP/1.1\r\n\r\n",
        "\r\n\r\n\r\n\r\n",
    };
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const quint16 port : {core.controllerPort(), core.mixedPort()}) {
        for (const QByteArray& payload : payloads) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(socket->waitForConnected(5000));
            socket->write(payload);
            socket->flush();
            sockets.push_back(std::move(socket));
        }
    }
    QTest::qWait(300);
    sockets.clear(); // half-finished requests vanish
    QTest::qWait(100);
    QCOMPARE(core.process().state(), QProcess::Running);
    QCOMPARE(request(core.controllerPort(), "GET", QStringLiteral("/version")).status, 200);
}

void CoreContractTest::trafficLinesComeEverySecond()
{
    // One JSON object a line: the last second's bytes and the totals.
    CoresimProcess core;
    QVERIFY(core.start({}));
    QTcpSocket stream;
    stream.connectToHost(QHostAddress::LocalHost, core.controllerPort());
    QVERIFY(stream.waitForConnected(5000));
    stream.write("GET /traffic HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT((received += stream.readAll()).count("\"down\"") >= 2, 5000);
    QVERIFY2(received.startsWith("HTTP/1.1 200"), received.constData());
    static const QRegularExpression line(
        QStringLiteral(R"(\{"up":\d+,"down":\d+,"upTotal":\d+,"downTotal":\d+\}\n)"));
    QVERIFY2(QString::fromLatin1(received).count(line) >= 2, received.constData());
}

void CoreContractTest::globalModeRoutesByItsOwnGroup()
{
    // Global mode sends everything through GLOBAL, which starts on DIRECT:
    // a core switched to global without choosing GLOBAL's member carries
    // nothing through a node.
    CoresimProcess core;
    QVERIFY(core.start({}));
    const quint16 port = core.controllerPort();
    const QString global = QStringLiteral("/proxies/GLOBAL");
    QVERIFY2(request(port, "GET", global).body.contains("\"now\":\"DIRECT\""),
             request(port, "GET", global).body);
    const QString group = QString::fromUtf8(CoresimProcess::groupName);
    QCOMPARE(
        request(port, "PUT", global, QStringLiteral(R"({"name":"%1"})").arg(group).toUtf8()).status,
        204);
    QVERIFY(request(port, "GET", global)
                .body.contains(QStringLiteral("\"now\":\"%1\"").arg(group).toUtf8()));
    QCOMPARE(request(port, "PATCH", QStringLiteral("/configs"), R"({"mode":"global"})").status,
             204);
    QVERIFY(request(port, "GET", QStringLiteral("/configs")).body.contains("\"mode\":\"global\""));
}

void CoreContractTest::environmentOverridesTheCommandLine()
{
    // What a CLASH_* variable says wins over the command line's flags.
    CoresimProcess core;
    CoresimProcess::Options options;
    options.environment.insert(QStringLiteral("CLASH_OVERRIDE_SECRET"), QStringLiteral("theirs"));
    options.waitForController = false;
    QVERIFY(core.start(options));
    QTRY_VERIFY(core.output().contains(QStringLiteral("RESTful API listening at")));
    QCOMPARE(request(core.controllerPort(), "GET", QStringLiteral("/version")).status, 401);
    QCOMPARE(request(core.controllerPort(), "GET", QStringLiteral("/version"), {}, "theirs").status,
             200);

    CoresimProcess moved;
    CoresimProcess::Options elsewhere;
    const quint16 other = CoresimProcess::freePort();
    elsewhere.environment.insert(QStringLiteral("CLASH_OVERRIDE_EXTERNAL_CONTROLLER"),
                                 QStringLiteral("127.0.0.1:%1").arg(other));
    elsewhere.controller = false;
    QVERIFY(moved.start(elsewhere));
    QTRY_VERIFY(moved.output().contains(
        QStringLiteral("RESTful API listening at: 127.0.0.1:%1").arg(other)));
}

void CoreContractTest::takenMixedPortCarriesNothing()
{
    // The core keeps running without its mixed port: only a check that
    // traffic flows tells that start from a good one.
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
    CoresimProcess core;
    CoresimProcess::Options options;
    options.config = CoresimProcess::defaultConfig().replace(
        "{mixed-port}", QByteArray::number(squatter.serverPort()));
    options.controllerPort = CoresimProcess::freePortOtherThan(squatter.serverPort());
    options.waitForController = false;
    QVERIFY(core.start(options));
    QTRY_VERIFY(core.output().contains(QStringLiteral("Start Mixed(http+socks) server error")));
    QCOMPARE(core.process().state(), QProcess::Running);
    QCOMPARE(request(core.controllerPort(), "GET", QStringLiteral("/version")).status, 200);
}

void CoreContractTest::builtConfigurationsPassTheCoresCheck_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<bool>("tun");
    // The backend's configurations as they come, with what used to stop
    // the core when the client appended its keys as text.
    const QByteArray nodes = CoresimProcess::defaultConfig().replace("{mixed-port}", "17999");
    QTest::newRow("plain") << nodes << false;
    QTest::newRow("its own secret") << nodes + "secret: theirs\n" << false;
    QTest::newRow("its own TUN block, global mode") << nodes + "tun:\n  enable: false\n" << true;
    QTest::newRow("DNS off, global mode")
        << QByteArray(nodes).replace("enable: true", "enable: false") << true;
    // The data files are not installed: the core would download them.
    QTest::newRow("GeoIP and GeoSite rules")
        << QByteArray(nodes).replace("rules:\n", "rules:\n  - GEOIP,CN,DIRECT\n"
                                                 "  - GEOSITE,cn,DIRECT\n")
        << false;
}

void CoreContractTest::builtConfigurationsPassTheCoresCheck()
{
    QFETCH(QByteArray, config);
    QFETCH(bool, tun);
    QTemporaryDir home;
    const QString file = home.filePath(QStringLiteral("config.yaml"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(
        CoreConfigBuilder::build(QString::fromUtf8(config),
                                 {QStringLiteral("s3cret"), QStringLiteral("127.0.0.1:1"), tun})
            .text.toUtf8());
    out.close();
    const Run run = runToEnd(
        {QStringLiteral("-d"), home.path(), QStringLiteral("-f"), file, QStringLiteral("-t")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
}

void CoreContractTest::faultKnobs()
{
    if (CoresimProcess::isRealCore())
        QSKIP("the stand-in's own fault knobs");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QTemporaryDir home;

    environment.insert(QStringLiteral("CORESIM_EXIT_AFTER_MS"), QStringLiteral("100"));
    environment.insert(QStringLiteral("CORESIM_EXIT_CODE"), QStringLiteral("3"));
    Run run = runToEnd({QStringLiteral("-d"), home.path()}, environment);
    QCOMPARE(run.exitCode, 3);

    environment.clear();
    environment.insert(QStringLiteral("CORESIM_FAIL_START"), QStringLiteral("1"));
    run = runToEnd({QStringLiteral("-d"), home.path()}, environment);
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.output.contains(QStringLiteral("level=fatal")));

    CoresimProcess core;
    CoresimProcess::Options options;
    options.environment.insert(QStringLiteral("CORESIM_VERSION_STATUS"), QStringLiteral("503"));
    QVERIFY(core.start(options));
    QCOMPARE(request(core.controllerPort(), "GET", QStringLiteral("/version")).status, 503);
    QCOMPARE(request(core.controllerPort(), "GET", QStringLiteral("/")).status, 200);
}

QTEST_GUILESS_MAIN(CoreContractTest)
#include "core_contract_test.moc"
