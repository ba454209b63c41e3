// Node selection over 50 nodes of which only the last answers, next to its
// floor: every probe group waits for its slowest probe, so no selection can
// take less than (number of groups) x (one unanswered attempt). Target:
// wall time <= 1.1 x the floor.
//
// The unanswered attempts are real: the 49 dead nodes point at a loopback
// port whose accept queue is full, so the kernel drops their SYNs and the
// attempts hang until the prober's limit ends them (standing in for the
// system's connection time-out).

#include "bench_table.h"
#include "controllers/node_selector.h"
#include "services/dns_resolver.h"
#include "services/node_prober.h"
#include "silent_port.h"
#include "wait_for.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

constexpr int nodeCount = 50;
constexpr auto unanswered = 50ms;

using test::SilentPort;

std::shared_ptr<ClashProxy> node(int index, quint16 port)
{
    auto proxy = std::make_shared<ClashProxy>();
    proxy->name = QString::number(index);
    proxy->server = QStringLiteral("127.0.0.1");
    proxy->port = port;
    return proxy;
}

int groups(int nodes)
{
    return (nodes + NodeProber::probeBatchSize - 1) / NodeProber::probeBatchSize;
}

// The worst run and its floor, for the closing table.
double worstMs = 0;
double floorOfRuns = 0;

void selectionWhereOnlyTheLastAnswers(benchmark::State& state)
{
    SilentPort silent;
    QTcpServer open;
    open.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&open, &QTcpServer::newConnection, &open, [&open] {
        while (QTcpSocket* socket = open.nextPendingConnection())
            socket->deleteLater();
    });
    // Loopback connects finish within a millisecond, which reads as "no
    // answer"; this clock moves a millisecond further at every reading, so
    // the answering node reads at least 1 ms.
    const auto elapsed = std::make_shared<QElapsedTimer>();
    const auto readings = std::make_shared<qint64>(0);
    elapsed->start();
    NodeProber prober(unanswered, [elapsed, readings] {
        return elapsed->nsecsElapsed() / 1000 + 1000 * ++*readings;
    });
    DnsResolver resolver;
    NodeSelector selector(resolver, prober);

    // The selection probes the first seven, then the rest: its own groups.
    const int first = static_cast<int>(NodeSelector::firstBatchSize);
    const int passGroups = groups(first) + groups(nodeCount - first);
    const double floorMs = passGroups * static_cast<double>(unanswered.count());
    double ratio = 0;
    for (auto _ : state) {
        ClashConfig config;
        for (int i = 1; i <= nodeCount; ++i)
            config.proxies.push_back(node(i, i == nodeCount ? open.serverPort() : silent.port()));
        QElapsedTimer clock;
        clock.start();
        const NodeSelection selection = test::waitFor(selector.selectBest(config));
        const double wallMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        state.SetIterationTime(wallMs / 1000);
        if (!selection.best || selection.best->name != QString::number(nodeCount)) {
            state.SkipWithError("the answering node was not chosen");
            break;
        }
        ratio = std::max(ratio, wallMs / floorMs);
        worstMs = std::max(worstMs, wallMs);
    }
    floorOfRuns = floorMs;
    state.counters["floor_ms"] = floorMs;
    state.counters["groups"] = passGroups;
    state.counters["ceil_n_5_floor_ms"] =
        groups(nodeCount) * static_cast<double>(unanswered.count());
    state.counters["worst_ratio"] = ratio;
}

} // namespace

BENCHMARK(selectionWhereOnlyTheLastAnswers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::tableRow(QStringLiteral("node selection, 50 nodes, only the last answers (worst)"),
                    bench::number(worstMs, "ms"),
                    QStringLiteral("unanswered attempt per group ") +
                        bench::number(floorOfRuns, "ms", 0),
                    QStringLiteral("<= 1.1x floor"), worstMs > 0 && worstMs <= 1.1 * floorOfRuns);
    return 0;
}
