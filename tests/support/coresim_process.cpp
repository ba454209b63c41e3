/*
 * Runs a core as a child process in a temporary home folder and judges from its printed output
 * when it is ready. start() makes up to three attempts through startOnce(), which picks the ports,
 * writes config.yaml, launches the core and polls it. The polling reads through output(), which
 * gathers the child's text in _output; stop() ends the child and gathers the rest. The request log
 * lies in the same folder, and requests() returns what was logged after readiness. The static
 * helpers for ports and start time need no instance.
 */
#include "coresim_process.h"
#include "wait_for.h"

#include "services/vpn/mihomo_api_client.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

QByteArray CoresimProcess::defaultConfig()
{
    // The group and node names repeat groupName, firstNode and secondNode in the header, so change
    // them together.
    return QByteArray(R"(mixed-port: {mixed-port}
mode: rule
log-level: info
proxies:
  - {name: "🇯🇵 东京 01", type: vless, server: jp.example.test, port: 443, uuid: 6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a01}
  - {name: "node b", type: vless, server: b.example.test, port: 8443, uuid: 6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a02}
proxy-groups:
  - name: "节点 选择"
    type: select
    proxies: ["🇯🇵 东京 01", "node b"]
  - name: auto
    type: url-test
    proxies: ["node b"]
dns:
  enable: true
rules:
  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve
  - MATCH,节点 选择
)");
}

CoresimProcess::CoresimProcess()
{
    // startOnce() looks for error and ready messages in one text, so stderr has to arrive with
    // stdout.
    _process.setProcessChannelMode(QProcess::MergedChannels);
}

CoresimProcess::~CoresimProcess()
{
    // The child has to be gone before _home removes the folder it works in.
    stop();
}

QString CoresimProcess::executable()
{
    const QString underTest = qEnvironmentVariable("LUMORA_CORE_UNDER_TEST");
    return underTest.isEmpty() ? QStringLiteral(CORESIM_PATH) : underTest;
}

QString CoresimProcess::realCore()
{
    const QString path = QStringLiteral(REAL_CORE_PATH);
    return QFileInfo(path).isExecutable() ? path : QString();
}

bool CoresimProcess::isRealCore()
{
    return !qEnvironmentVariable("LUMORA_CORE_UNDER_TEST").isEmpty();
}

quint16 CoresimProcess::freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose. The probe closes on return, so the port is free again but not
    // reserved.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

quint16 CoresimProcess::freePortOtherThan(quint16 taken)
{
    quint16 port = freePort();
    while (port == taken)
        port = freePort();
    return port;
}

double CoresimProcess::spawnToListeningMs(const QString& core)
{
    const quint16 port = freePort();
    QTemporaryDir home;
    // Its own mixed port: without a file the core would take 7890.
    QFile config(home.filePath(QStringLiteral("config.yaml")));
    if (config.open(QIODevice::WriteOnly))
        config.write("mixed-port: " + QByteArray::number(freePortOtherThan(port)) + '\n');
    config.close();
    QProcess child;
    QElapsedTimer clock;
    clock.start();
    child.start(core, {QStringLiteral("-d"), home.path(), QStringLiteral("-ext-ctl"),
                       QStringLiteral("127.0.0.1:%1").arg(port)});
    child.waitForStarted();
    while (true) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(50))
            break;
        // A refused local connection returns at once; the pause keeps the loop from spinning and
        // limits the precision to about half a millisecond.
        QThread::usleep(500);
    }
    // Taken before the kill, so the shutdown is not counted: 12,500,000 ns gives 12.5.
    const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    child.kill();
    child.waitForFinished();
    return ms;
}

QString CoresimProcess::requestLogPath() const
{
    return _home.filePath(QStringLiteral("requests.jsonl"));
}

QString CoresimProcess::output()
{
    // readAll() empties the process buffer, hence the running copy. Decoding the whole copy each
    // time keeps a character split between two reads intact.
    _output += _process.readAll();
    return QString::fromUtf8(_output);
}

QList<QVariantMap> CoresimProcess::requests() const
{
    // Not the start's own check that the core carries traffic.
    return requestsIn(requestLogPath()).mid(_requestsAtStart);
}

QList<QVariantMap> CoresimProcess::requestsIn(const QString& path)
{
    QList<QVariantMap> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    // A line that is not a JSON object still adds an empty map, so positions match the lines of
    // the file and _requestsAtStart stays a valid offset.
    while (!file.atEnd())
        lines.append(QJsonDocument::fromJson(file.readLine()).toVariant().toMap());
    return lines;
}

bool CoresimProcess::start(const Options& options)
{
    // A port chosen free can be taken by another test before the core binds
    // it; then the core says so and a second choice is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const StartResult result = startOnce(options);
        if (result != StartResult::PortTaken)
            return result == StartResult::Ready;
        stop();
        // An old listen error left here would make the next attempt look like PortTaken at once.
        // It comes after stop(), which can still append output.
        _output.clear();
    }
    return false;
}

CoresimProcess::StartResult CoresimProcess::startOnce(const Options& options)
{
    {
        // Both probes held at once, so the two ports differ.
        QTcpServer mixed;
        QTcpServer controller;
        mixed.listen(QHostAddress::LocalHost, 0);
        controller.listen(QHostAddress::LocalHost, 0);
        _mixedPort = mixed.serverPort();
        _controllerPort = options.controllerPort ? options.controllerPort : controller.serverPort();
    }
    QByteArray config = options.config;
    // A configuration without the placeholder stays as it is, and mixedPort() then reports a port
    // the core was not given.
    config.replace("{mixed-port}", QByteArray::number(_mixedPort));
    QFile file(_home.filePath(QStringLiteral("config.yaml")));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
        return StartResult::Failed;
    // Closing flushes the buffered text, so the core finds the complete file when it starts.
    file.close();

    _secret = options.secret;
    QStringList arguments{QStringLiteral("-d"), _home.path(), QStringLiteral("-m")};
    if (options.controller)
        arguments << QStringLiteral("-ext-ctl")
                  << QStringLiteral("127.0.0.1:%1").arg(_controllerPort);
    if (!options.secret.isEmpty())
        arguments << QStringLiteral("-secret") << options.secret;
    arguments << options.extraArguments;

    QProcessEnvironment environment = options.environment;
    // Inserted after copying the caller's environment, so this path wins over one set there and
    // requests() reads the file the core was told to use.
    environment.insert(QStringLiteral("CORESIM_REQUEST_LOG"), requestLogPath());
    _process.setProcessEnvironment(environment);
    _process.start(executable(), arguments);
    if (!_process.waitForStarted(10'000))
        return StartResult::Failed;

    const QString ready = options.controller && options.waitForController
                              ? QStringLiteral("RESTful API listening at")
                              : QStringLiteral("Initial configuration complete");
    // With a port fixed by the caller another attempt would meet the same conflict, so a listen
    // error is then not reported as PortTaken.
    const bool chosePorts = options.controllerPort == 0;
    MihomoApiClient readiness(_controllerPort, _secret);
    const QDeadlineTimer deadline(20'000);
    while (!deadline.hasExpired()) {
        const QString said = output();
        // Checked before readiness, because the output can hold a listen error and the ready
        // message together.
        if (chosePorts && (said.contains(QStringLiteral("External controller listen error")) ||
                           said.contains(QStringLiteral("Start Mixed(http+socks) server error"))))
            return StartResult::PortTaken;
        // The real core opens its controller first and carries traffic only
        // once it has applied the whole configuration: asked as the
        // engine asks, through one tunnel kept between asks.
        if (said.contains(ready) &&
            (!options.controller || !options.waitForController || !config.contains("mixed-port") ||
             test::waitFor(readiness.carriesTraffic(_mixedPort)))) {
            // Counted after the traffic check, so its entries are left out: with 2 lines now and 5
            // later, requests() returns the last 3.
            _requestsAtStart = requestsIn(requestLogPath()).size();
            return StartResult::Ready;
        }
        if (_process.state() == QProcess::NotRunning)
            return StartResult::Failed;
        // Returns early when output arrives; otherwise the state and the deadline are looked at
        // again after 100 ms.
        _process.waitForReadyRead(100);
    }
    return StartResult::Failed;
}

void CoresimProcess::stop()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.terminate();
    if (!_process.waitForFinished(10'000)) {
        _process.kill();
        _process.waitForFinished();
    }
    // Keeps the last words of the ended process available to later output() calls.
    output();
}
