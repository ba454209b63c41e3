// The program's engine (VpnServiceAdapter's, with the platform's system
// proxy) connected with the desktop's proxy pointed at its core, in a
// process that then ends the way Qt ends it when the display connection
// breaks: exit() from inside the event loop, no shutdown run. Mode "exit"
// calls exit(1) itself once a line (or the end) comes on its standard input;
// mode "display" shows a window on $DISPLAY and waits
// for the test to kill the display server. Prints "connected <core pid>"
// once the proxy points at the core.
// Usage: exit_host <folder> <config> exit|display

#include "helpers/pref.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/vpn_service_adapter.h"
#include "wait_for.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

#include <cstdio>
#include <cstdlib>

namespace {

// Every setting the engine writes has its value: no write is still on its way.
bool proxyAtTheCore()
{
    QProcess gsettings;
    gsettings.start(QStringLiteral("gsettings"),
                    {QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy")});
    gsettings.waitForFinished();
    const QList<QByteArray> lines = gsettings.readAllStandardOutput().split('\n');
    for (const char* line :
         {"org.gnome.system.proxy mode 'manual'", "org.gnome.system.proxy.http host '127.0.0.1'",
          "org.gnome.system.proxy.http port 7890", "org.gnome.system.proxy.https host '127.0.0.1'",
          "org.gnome.system.proxy.https port 7890", "org.gnome.system.proxy.socks host '127.0.0.1'",
          "org.gnome.system.proxy.socks port 7890"})
        if (!lines.contains(QByteArray(line)))
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const QByteArray mode = argv[3];
    QGuiApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    qputenv("LOCALAPPDATA", folder.toLocal8Bit());
    Pref::initializeStore(folder);
    QFile config(QString::fromLocal8Bit(argv[2]));
    if (!config.open(QIODevice::ReadOnly))
        return 2;

    DesktopVpnService& engine = VpnServiceAdapter::instance();
    engine.init();
    try {
        test::waitFor(engine.startVpn(QString::fromUtf8(config.readAll())));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    engine.enableSystemProxy();
    QElapsedTimer waited;
    waited.start();
    while (!proxyAtTheCore() && waited.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("connected %lld\n", static_cast<long long>(engine.corePid()));
    std::fflush(stdout);

    QWindow window;
    if (mode == "display")
        window.show();
    else // once the test has seen the core running: a line or the end of its input
        QTimer::singleShot(0, [] {
            std::getchar();
            std::exit(1);
        });
    return app.exec();
}
