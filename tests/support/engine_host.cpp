// Runs the desktop engine with a core (MIHOMO_PATH) and prints the core's
// pid once it is ready, then waits to be killed. Used to show the core does
// not outlive a client killed with SIGKILL. Usage: engine_host <folder> <config>

#include "helpers/pref.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/linux_process_job.h"
#include "services/vpn/linux_system_proxy.h"
#include "wait_for.h"

#include <QCoreApplication>
#include <QFile>

#include <QCoroTask>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    qputenv("LOCALAPPDATA", folder.toLocal8Bit());
    Pref::initializeStore(folder);
    QFile config(QString::fromLocal8Bit(argv[2]));
    if (!config.open(QIODevice::ReadOnly))
        return 2;

    DesktopVpnService::Options options;
    options.systemProxy =
        std::make_unique<LinuxSystemProxy>(QStringLiteral("/nonexistent/gsettings"));
    options.processJob = std::make_unique<LinuxProcessJob>();
    DesktopVpnService engine(std::move(options));
    engine.init();
    try {
        test::waitFor(engine.startVpn(QString::fromUtf8(config.readAll())));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("core %lld\n", static_cast<long long>(engine.corePid()));
    std::fflush(stdout);
    return app.exec();
}
