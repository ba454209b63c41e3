// The main window's cost while connected and idle on the home page: the
// process's CPU time over a stretch of one-second ticks, next to the same
// window disconnected for as long (the floor). The engine is the shipped
// one with the core stand-in; the backend runs in-process and idles.
// Usage: home_cpu_bench [seconds, default 60]. Offscreen.

#include "bench_table.h"
#include "controllers/home_controller.h"
#include "coresim_process.h"
#include "helpers/locator.h"
#include "helpers/pref.h"
#include "my_app.h"
#include "recording_system_proxy.h"
#include "services/auth_service.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/linux_process_job.h"
#include "services/vpn/vpn_service_adapter.h"
#include "view_backend.h"
#include "wait_for.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QtQml/qqmlextensionplugin.h>

#include <sys/resource.h>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(LumoraPlugin)

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Load {
    double percent; // of one core
    double frames;  // rendered per second
    double frameMs; // each, from synchronising to rendered
};

// What this process spends over `seconds` of idling, and how often the
// window renders meanwhile.
Load idleLoad(int seconds, const int& frames, const qint64& frameNs)
{
    const double before = cpuSeconds();
    const int framesBefore = frames;
    const qint64 frameNsBefore = frameNs;
    // The program's own event loop, which sleeps until something is due
    // (QTest::qWait wakes a hundred times a second and polls every socket).
    QEventLoop idle;
    QTimer::singleShot(std::chrono::seconds(seconds), &idle, &QEventLoop::quit);
    idle.exec();
    const int rendered = frames - framesBefore;
    return {(cpuSeconds() - before) / seconds * 100.0, double(rendered) / seconds,
            rendered ? double(frameNs - frameNsBefore) / 1e6 / rendered : 0};
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;

    QTemporaryDir folder;
    qputenv("LOCALAPPDATA", folder.path().toUtf8());
    qputenv("MIHOMO_PATH", CoresimProcess::executable().toUtf8());
    test::ViewBackend backend;
    backend.mixedPort = CoresimProcess::freePort();

    DesktopVpnService::Options options;
    options.systemProxy = std::make_unique<RecordingSystemProxy>();
    options.processJob = std::make_unique<LinuxProcessJob>();
    options.programDir = folder.filePath(QStringLiteral("program"));
    QDir().mkpath(options.programDir);
    DesktopVpnService engine(std::move(options));
    engine.init();
    VpnServiceAdapter::setStandIn(&engine);

    Pref::initializeStore(folder.filePath(QStringLiteral("store")));
    if (!test::waitFor(
            AuthService::login(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1")))) {
        std::fprintf(stderr, "cannot sign in\n");
        return 1;
    }
    MyApp app;
    if (!app.load() || !QTest::qWaitFor([&] { return app.firstFrameShown(); }, 10'000))
        return 1;
    int frames = 0;
    QElapsedTimer frameClock;
    qint64 frameNs = 0;
    QObject::connect(app.window(), &QQuickWindow::beforeSynchronizing, [&] { frameClock.start(); });
    QObject::connect(app.window(), &QQuickWindow::afterRendering, [&] {
        ++frames;
        frameNs += frameClock.nsecsElapsed();
    });
    HomeController* home = Locator::find<HomeController>();
    if (!QTest::qWaitFor([&] { return !home->config().isLoading && home->config().configId; },
                         20'000))
        return 1;

    QTest::qWait(2000);
    const Load floor = idleLoad(seconds, frames, frameNs);

    home->connectToVpn();
    if (!QTest::qWaitFor([&] { return home->vpnState() == QLatin1String("connected"); }, 20'000))
        return 1;
    QTest::qWait(3000); // the timer starts a moment after the connection
    const Load connected = idleLoad(seconds, frames, frameNs);
    home->disConnect();
    if (!QTest::qWaitFor([&] { return !engine.isRunning(); }, 10'000))
        std::fprintf(stderr, "the engine did not stop\n");

    std::printf("home page idle over %d s, CPU of one core: connected %.2f %%, disconnected "
                "%.2f %%, +%.2f %% (goal: under 0.1 %%); frames rendered per second: "
                "connected %.2f (%.2f ms each), disconnected %.2f\n",
                seconds, connected.percent, floor.percent, connected.percent - floor.percent,
                connected.frames, connected.frameMs, floor.frames);
    bench::tableRow(QStringLiteral("CPU connected and idle"),
                    bench::number(connected.percent, "%", 2),
                    QStringLiteral("disconnected ") + bench::number(floor.percent, "%", 2),
                    QStringLiteral("floor + 0.1 %"),
                    connected.frames > 0 && connected.percent - floor.percent <= 0.1);
    app.shutDown();
    return 0;
}
