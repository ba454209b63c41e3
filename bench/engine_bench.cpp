// How long the engine takes to start a core that is ready at once, next to
// the core's own spawn-to-listening time, and what a steady-state traffic
// read costs. Targets: startVpn within 60 ms of the 200 ms readiness floor
// (<= 260 ms); getTraffic under 2 ms of CPU per call (each call waits about a
// second for the core's next line by design, so its real time is not the cost).

#include "coresim_process.h"
#include "helpers/pref.h"
#include "recording_system_proxy.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/linux_process_job.h"
#include "wait_for.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    return dir;
}

QString nodeConfig()
{
    QByteArray yaml = CoresimProcess::defaultConfig();
    yaml.replace("{mixed-port}", QByteArray::number(CoresimProcess::freePort()));
    return QString::fromUtf8(yaml);
}

std::unique_ptr<DesktopVpnService> makeEngine()
{
    DesktopVpnService::Options options;
    options.systemProxy = std::make_unique<RecordingSystemProxy>();
    options.processJob = std::make_unique<LinuxProcessJob>();
    options.programDir = folder().path();
    auto engine = std::make_unique<DesktopVpnService>(std::move(options));
    engine->init();
    return engine;
}

void coreSpawnToListening(benchmark::State& state)
{
    for (auto _ : state)
        state.SetIterationTime(CoresimProcess::spawnToListeningMs() / 1000);
}

void startVpn(benchmark::State& state)
{
    auto engine = makeEngine();
    for (auto _ : state) {
        const QString config = nodeConfig();
        QElapsedTimer clock;
        clock.start();
        test::waitFor(engine->startVpn(config));
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        test::waitFor(engine->stopVpn());
    }
}

void getTrafficSteadyState(benchmark::State& state)
{
    auto engine = makeEngine();
    test::waitFor(engine->startVpn(nodeConfig()));
    test::waitFor(engine->getTraffic()); // first call warms the connection up
    for (auto _ : state)
        benchmark::DoNotOptimize(test::waitFor(engine->getTraffic()));
    test::waitFor(engine->stopVpn());
}

} // namespace

BENCHMARK(coreSpawnToListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(startVpn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
// CPU time is the figure that counts here; real time is about a second by design.
BENCHMARK(getTrafficSteadyState)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qputenv("LOCALAPPDATA", folder().path().toUtf8());
    qputenv("MIHOMO_PATH", QByteArrayLiteral(CORESIM_PATH));
    Pref::initializeStore(folder().filePath(QStringLiteral("documents")));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Pref::closeStore();
    return 0;
}
