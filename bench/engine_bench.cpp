// How long the engine takes to start a core that is ready at once, next to
// the core's own spawn-to-listening time, and what the traffic read of each
// session tick costs. Targets: startVpn within 60 ms of the 200 ms readiness
// floor (<= 260 ms); a traffic read within a few microseconds, and no
// request to the core for it (the core's one stream counts the traffic).

#include "bench_table.h"
#include "coresim_process.h"
#include "helpers/pref.h"
#include "recording_system_proxy.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/linux_process_job.h"
#include "wait_for.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QVariantMap>

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

// Means over the runs, for the closing table.
double spawnMs = 0;
double startMs = 0;
double readUs = 0;
int readRequests = 0;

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
    double sum = 0;
    for (auto _ : state) {
        const double ms = CoresimProcess::spawnToListeningMs();
        sum += ms;
        state.SetIterationTime(ms / 1000);
    }
    spawnMs = sum / static_cast<double>(state.iterations());
}

void startVpn(benchmark::State& state)
{
    auto engine = makeEngine();
    double sum = 0;
    for (auto _ : state) {
        const QString config = nodeConfig();
        QElapsedTimer clock;
        clock.start();
        test::waitFor(engine->startVpn(config));
        const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        sum += seconds;
        state.SetIterationTime(seconds);
        test::waitFor(engine->stopVpn());
    }
    startMs = sum / static_cast<double>(state.iterations()) * 1000;
}

int trafficRequests()
{
    const QList<QVariantMap> requests =
        CoresimProcess::requestsIn(folder().filePath(QStringLiteral("requests.jsonl")));
    return static_cast<int>(
        std::count_if(requests.cbegin(), requests.cend(),
                      [](const QVariantMap& r) { return r["path"] == "/traffic"; }));
}

void trafficReadPerTick(benchmark::State& state)
{
    auto engine = makeEngine();
    test::waitFor(engine->startVpn(nodeConfig()));
    test::waitFor(engine->flushTraffic()); // the stream is open and has spoken
    const int before = trafficRequests();
    QElapsedTimer clock;
    clock.start();
    for (auto _ : state)
        benchmark::DoNotOptimize(test::waitFor(engine->getTraffic()));
    readUs =
        static_cast<double>(clock.nsecsElapsed()) / 1e3 / static_cast<double>(state.iterations());
    // Requests to the core the reads made (none: they answer from the
    // stream opened at the start).
    readRequests = trafficRequests() - before;
    state.counters["core requests"] = readRequests;
    test::waitFor(engine->stopVpn());
}

} // namespace

BENCHMARK(coreSpawnToListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(startVpn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(trafficReadPerTick)->Unit(benchmark::kMicrosecond)->Iterations(10'000);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qputenv("LOCALAPPDATA", folder().path().toUtf8());
    qputenv("MIHOMO_PATH", QByteArrayLiteral(CORESIM_PATH));
    qputenv("CORESIM_REQUEST_LOG", folder().filePath(QStringLiteral("requests.jsonl")).toUtf8());
    Pref::initializeStore(folder().filePath(QStringLiteral("documents")));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Pref::closeStore();
    bench::tableRow(
        QStringLiteral("engine start, core ready at once"), bench::number(startMs, "ms"),
        QStringLiteral("spawn to listening ") + bench::number(spawnMs, "ms"),
        QStringLiteral("floor + 60 ms"), startMs > 0 && spawnMs > 0 && startMs <= spawnMs + 60);
    bench::tableRow(QStringLiteral("traffic read per session tick"),
                    bench::number(readUs, "us") +
                        QStringLiteral(", %1 core requests").arg(readRequests),
                    QStringLiteral("-"), QStringLiteral("<= 5 us, no request"),
                    readUs > 0 && readUs <= 5 && readRequests == 0);
    return 0;
}
