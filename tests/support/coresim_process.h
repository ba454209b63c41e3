#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A real coresim process in a temporary home folder, for tests that talk to
// the core over its ports.
class CoresimProcess {
public:
    // A configuration with a mixed port, two nodes and a select group whose
    // name has a blank and Chinese letters. "{mixed-port}" is filled in.
    static QByteArray defaultConfig();
    static constexpr auto groupName = "节点 选择";
    static constexpr auto firstNode = "🇯🇵 东京 01";
    static constexpr auto secondNode = "node b";

    struct Options {
        QByteArray config = defaultConfig();
        QString secret;             // -secret when not empty
        bool controller = true;     // -ext-ctl 127.0.0.1:<controllerPort>
        quint16 controllerPort = 0; // 0: a free one
        QStringList extraArguments;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        bool waitForController = true; // else only for the configuration to be read
    };

    CoresimProcess();
    ~CoresimProcess();

    // Starts coresim and waits until it says it is ready (or exits).
    bool start(const Options& options);
    // SIGTERM, then waits for the exit.
    void stop();

    quint16 controllerPort() const { return _controllerPort; }
    quint16 mixedPort() const { return _mixedPort; }
    QString home() const { return _home.path(); }
    QString requestLogPath() const;
    QProcess& process() { return _process; }
    // Everything printed so far (stdout and stderr).
    QString output();
    // The request log, one parsed line each (method, path, body, authorized).
    QList<QVariantMap> requests() const;
    // The same for the request log at `path` (CORESIM_REQUEST_LOG).
    static QList<QVariantMap> requestsIn(const QString& path);

    // coresim, or the core named by LUMORA_CORE_UNDER_TEST (the contract
    // suite's run against the real core).
    static QString executable();
    static bool isRealCore();
    // The real core (scripts/real-core), or empty when it was not built.
    static QString realCore();
    static quint16 freePort();
    // A free port that is not `taken` (a port chosen before but not bound
    // yet, which the system may hand out again).
    static quint16 freePortOtherThan(quint16 taken);
    // Milliseconds from spawning a core to its controller port accepting.
    static double spawnToListeningMs(const QString& core = executable());

private:
    enum class StartResult { Ready, PortTaken, Failed };
    StartResult startOnce(const Options& options);

    QTemporaryDir _home;
    QProcess _process;
    QByteArray _output;
    quint16 _controllerPort = 0;
    quint16 _mixedPort = 0;
    qsizetype _requestsAtStart = 0;
    QString _secret;
};
