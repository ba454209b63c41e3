// Button press to "connected" against backendsim on loopback, with coresim
// and with the real core (mihomo, when scripts/real-core built it), next to
// its floor: the backend's confirmation round trip + the core's
// spawn-to-listening time (the engine asks the core at once, then after
// short doubling waits). Goal: 60 ms in all. With the real core, also its
// memory once connected, beside the client's.

#include "backend_server.h"
#include "bench_table.h"
#include "controllers/home_controller.h"
#include "coresim_process.h"
#include "event_wait.h"
#include "helpers/pref.h"
#include "recording_system_proxy.h"
#include "services/auth_service.h"
#include "services/clash_service.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/linux_process_job.h"
#include "signed_in_backend.h"
#include "wait_for.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace std::chrono_literals;

namespace {

// Means over the runs, for the closing table; [0] coresim, [1] mihomo.
double pressMs[2] = {};
double pressFloorMs[2] = {};
double coreRssMiB = 0;
double clientRssMiB = 0;

// Resident memory of a process, in MiB (0 when unknown).
double residentMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}

QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    return dir;
}

using bench::millisecondsOf;

bool waitUntil(const std::function<bool()>& done, int limitMs = 15000)
{
    return bench::waitUntil(done, limitMs);
}

void pressToConnected(benchmark::State& state)
{
    const bool real = state.range(0) == 1;
    const QString core = real ? CoresimProcess::realCore() : CoresimProcess::executable();
    if (core.isEmpty()) {
        state.SkipWithError("no real core (scripts/real-core builds it)");
        return;
    }
    qputenv("MIHOMO_PATH", core.toUtf8());
    SignedInBackend signedIn;
    BackendServer& backend = signedIn.server();
    backend.mixedPort = CoresimProcess::freePort();
    backend.state().allocationsPerWindow = 1000; // every press allocates afresh
    const qint64 probeAllocation = backend.state().allocate(signedIn.gold()).id;
    Pref::setToken({});
    test::waitFor(AuthService::login(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1")));

    DesktopVpnService::Options engineOptions;
    engineOptions.systemProxy = std::make_unique<RecordingSystemProxy>();
    engineOptions.processJob = std::make_unique<LinuxProcessJob>();
    engineOptions.programDir = folder().filePath(QStringLiteral("program"));
    QDir().mkpath(engineOptions.programDir);
    DesktopVpnService engine(std::move(engineOptions));
    engine.init();

    HomeControllerOptions options;
    // Loopback connects take no measurable time: a clock on which each
    // probe takes a few milliseconds lets the nodes count as answering.
    auto now = std::make_shared<qint64>(0);
    options.config.probeClock = [now] { return *now += 3000; };
    options.config.allocateCooldown = 0ms;
    HomeController home(engine, options);
    home.onInit();
    waitUntil([&] { return !home.config().isLoading && home.config().configId; });

    double floorSum = 0;
    double wallSum = 0;
    double overheadWorst = 0;
    int runs = 0;
    for (auto _ : state) {
        // The floor's parts, measured next to this run.
        ClashService confirm;
        QElapsedTimer rtt;
        rtt.start();
        test::waitFor(confirm.connectToServer(probeAllocation));
        const double confirmMs = millisecondsOf(rtt);
        const double floor = confirmMs + CoresimProcess::spawnToListeningMs(core);

        QElapsedTimer clock;
        clock.start();
        test::waitFor(home.press());
        const bool up =
            waitUntil([&] { return home.vpnState() == QLatin1String(HomeController::connected); });
        const double wall = millisecondsOf(clock);
        state.SetIterationTime(wall / 1000);
        if (!up) {
            state.SkipWithError("never connected");
            break;
        }
        if (real && runs == 0) {
            coreRssMiB = residentMiB(engine.corePid());
            clientRssMiB = residentMiB(QCoreApplication::applicationPid());
        }
        floorSum += floor;
        wallSum += wall;
        overheadWorst = std::max(overheadWorst, wall - floor);
        ++runs;

        home.disConnect();
        waitUntil([&] {
            return home.vpnState() == QLatin1String(HomeController::disconnected) &&
                   !engine.isRunning();
        });
        // The next press allocates and confirms afresh, as after a disconnect.
        waitUntil([&] { return !home.config().isLoading; });
    }
    if (runs > 0) {
        state.counters["floor_ms"] = floorSum / runs;
        state.counters["goal_ms"] = 60;
        state.counters["worst_overhead_ms"] = overheadWorst;
        pressMs[real] = wallSum / runs;
        pressFloorMs[real] = floorSum / runs;
    }
    test::waitFor(engine.stopVpn());
}

} // namespace

BENCHMARK(pressToConnected)
    ->ArgName("real_core")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qputenv("LOCALAPPDATA", folder().path().toUtf8());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::tableRow(
        QStringLiteral("press -> connected, loopback (coresim)"), bench::number(pressMs[0], "ms"),
        QStringLiteral("confirmation + core start ") + bench::number(pressFloorMs[0], "ms"),
        QStringLiteral("<= 60 ms"), pressMs[0] > 0 && pressMs[0] <= 60);
    if (pressMs[1] > 0) {
        bench::tableRow(QStringLiteral("press -> connected, loopback (mihomo)"),
                        bench::number(pressMs[1], "ms"),
                        QStringLiteral("confirmation + mihomo start ") +
                            bench::number(pressFloorMs[1], "ms"),
                        QStringLiteral("<= 60 ms"), pressMs[1] <= 60);
        bench::tableRow(QStringLiteral("memory once connected: mihomo / the client"),
                        bench::number(coreRssMiB, "MiB") + QStringLiteral(" / ") +
                            bench::number(clientRssMiB, "MiB"),
                        QStringLiteral("-"), QStringLiteral("-"), std::nullopt);
    }
    return 0;
}
