// coresim: a stand-in for the mihomo proxy core, for development and tests
// on machines where the real core cannot be installed. It speaks the core's
// command line, reads its configuration, serves the mixed proxy port and the
// REST controller, and logs like the core. Fault knobs (CORESIM_*) make it
// misbehave on purpose.

#include "controller_server.h"
#include "core_config.h"
#include "core_log.h"
#include "core_options.h"
#include "core_runtime.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#ifndef Q_OS_WIN
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
// Windows ends the core with its job or TerminateProcess: nothing to watch.
void watchTerminationSignals(QCoreApplication&) {}
#else
// A connected socket pair: the signal handler writes to end 1, and the notifier in the event loop
// reads from end 0.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where logging or calling into Qt is not allowed. It therefore only
// writes one byte, which is async-signal-safe, and leaves the real work to the notifier.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the core the way the real one does.
void watchTerminationSignals(QCoreApplication& app)
{
    // Without the pair no handler is installed, and both signals keep their default action.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        // The byte has to be taken out, or the socket stays readable and the notifier fires again.
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        CoreLog::warning(QStringLiteral("Mihomo shutting down"));
        QCoreApplication::exit(0);
    });
    // Installed last, so that onSignal finds the pair already open.
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
}
#endif

// An unset variable and one that is not an integer both give the fallback, so
// CORESIM_EXIT_CODE=abc still means 1.
int envInt(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

// Splits at the last colon because an IPv6 host has colons of its own: "[::1]:9090" gives ::1 and
// 9090, and ":9090" gives any address. Only literal addresses are accepted; a host name leaves
// `host` null and the result false.
bool splitAddress(const QString& address, QHostAddress& host, quint16& port)
{
    const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    QString hostText = address.left(colon);
    if (hostText.startsWith(QLatin1Char('[')) && hostText.endsWith(QLatin1Char(']')))
        hostText = hostText.mid(1, hostText.size() - 2);
    bool ok = false;
    const uint p = address.mid(colon + 1).toUInt(&ok);
    if (!ok || p > 65535)
        return false;
    host = hostText.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(hostText);
    port = static_cast<quint16>(p);
    return !host.isNull();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString error;
    const auto parsed =
        CoreOptions::parse(app.arguments().mid(1), QDir::currentPath(),
                           QDir::home().filePath(QStringLiteral(".config/mihomo")), error);
    if (!parsed) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    const CoreOptions& options = *parsed;
    if (options.version) {
        std::printf("Mihomo Meta v1.18.10-coresim linux amd64 (stand-in)\n");
        return 0;
    }
    if (qEnvironmentVariableIsSet("CORESIM_FAIL_START")) {
        CoreLog::fatal(QStringLiteral("Start failed: refused by CORESIM_FAIL_START"));
        return 1;
    }

    QDir().mkpath(options.homeDir);
    if (!QFileInfo::exists(options.configFile)) {
        QFile file(options.configFile);
        if (file.open(QIODevice::WriteOnly))
            file.write("mixed-port: 7890");
    }

    if (options.testOnly) {
        try {
            CoreConfig::load(options.configFile);
            std::printf("configuration file %s test is successful\n",
                        qPrintable(options.configFile));
            return 0;
        } catch (const ConfigError& e) {
            std::printf("%s\nconfiguration file %s test failed\n", e.what(),
                        qPrintable(options.configFile));
            return 1;
        }
    }

    QElapsedTimer started;
    started.start();
    CoreLog::info(QStringLiteral("Start initial configuration in progress"));
    CoreConfig config;
    try {
        config = CoreConfig::load(options.configFile);
    } catch (const ConfigError& e) {
        CoreLog::fatal(QStringLiteral("Parse config error: %1").arg(QString::fromUtf8(e.what())));
        return 1;
    }
    if (options.secret && !options.secret->isEmpty())
        config.secret = *options.secret;

    CoreRuntime core(options.configFile);
    core.apply(config);

    ControllerServer::Options controllerOptions;
    controllerOptions.secret = config.secret;
    controllerOptions.versionStatus = envInt("CORESIM_VERSION_STATUS", 200);
    controllerOptions.requestLogPath = qEnvironmentVariable("CORESIM_REQUEST_LOG");
    ControllerServer controller(core, controllerOptions);

    const QString controllerAddress = options.externalController.isEmpty()
                                          ? config.externalController
                                          : options.externalController;
    if (!controllerAddress.isEmpty()) {
        QTimer::singleShot(
            envInt("CORESIM_READY_DELAY_MS", 0), &controller, [&controller, controllerAddress] {
                QHostAddress host;
                quint16 port = 0;
                if (!splitAddress(controllerAddress, host, port))
                    CoreLog::error(
                        QStringLiteral("External controller listen error: invalid address %1")
                            .arg(controllerAddress));
                else if (!controller.listen(host, port))
                    CoreLog::error(
                        QStringLiteral("External controller listen error: listen tcp %1: %2")
                            .arg(controllerAddress, controller.errorString()));
                else
                    CoreLog::info(
                        QStringLiteral("RESTful API listening at: %1").arg(controller.address()));
            });
    }
    CoreLog::info(
        QStringLiteral("Initial configuration complete, total time: %1ms").arg(started.elapsed()));

    if (const int exitAfter = envInt("CORESIM_EXIT_AFTER_MS", -1); exitAfter >= 0) {
        const int code = envInt("CORESIM_EXIT_CODE", 1);
        QTimer::singleShot(exitAfter, &app, [code] {
            CoreLog::error(
                QStringLiteral("exiting with code %1 (CORESIM_EXIT_AFTER_MS)").arg(code));
            QCoreApplication::exit(code);
        });
    }

    watchTerminationSignals(app);
    return app.exec();
}
