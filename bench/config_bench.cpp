// Decrypting, parsing and modelling a large node configuration, next to
// yaml-cpp's bare parse of the same text. Target: the whole path adds at most
// 30 % over the bare parse.

#include "bench_table.h"
#include "helpers/config_encryptor.h"
#include "models/clash_config.h"
#include "secrets.h"

#include <QElapsedTimer>
#include <QString>

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

namespace {

const QString key =
    QStringLiteral("93ce07b1a4d85f26e0c9b7a35d1f48e62af0c45d7e13f6a84b2d09c1e57f3a68");

// Builds a configuration whose node section grows with `nodes`. Each arg() fills the
// lowest-numbered marker left, so the first one sets %1 in both the name and the server. For i =
// 4999 the port is 14999, the uuid ends in 000000004999 and the short-id is 1387 (hexadecimal).
QByteArray configurationOf(int nodes)
{
    QByteArray yaml = "mixed-port: 7890\nmode: rule\ndns:\n  enable: true\n  nameserver:\n"
                      "    - https://127.0.0.1/dns-query\nproxies:\n";
    for (int i = 0; i < nodes; ++i)
        yaml +=
            QStringLiteral(
                "  - name: \"🇯🇵 东京 %1\"\n    type: vless\n    server: node-%1.example.test\n"
                "    port: %2\n    uuid: 6f1e2d3c-4b5a-4978-8a6b-%3\n    network: tcp\n"
                "    tls: true\n    udp: true\n    flow: xtls-rprx-vision\n"
                "    servername: www.example.com\n    client-fingerprint: chrome\n"
                "    reality-opts:\n      public-key: fQ3Nw2VxMZr8sTq9bYkLhJ4uPcA7eD1gR6iO0nW5mXs\n"
                "      short-id: %4\n")
                .arg(i)
                .arg(10000 + i % 50000)
                .arg(i, 12, 10, QLatin1Char('0'))
                .arg(i % 65536, 4, 16, QLatin1Char('0'))
                .toUtf8();
    // The group lists only DIRECT, so this tail keeps its size whatever the node count; the rule
    // refers to the group by its name.
    yaml += "proxy-groups:\n  - name: select\n    type: select\n    proxies: [DIRECT]\nrules:\n  - "
            "MATCH,select\n";
    return yaml;
}

// Built on the first call and then shared, so both benchmarks work on the same bytes. The count
// must agree with the "5,000-node" label in main.
const QByteArray& plainText()
{
    static const QByteArray text = configurationOf(5000);
    return text;
}

// Mean milliseconds per run, for the closing table.
double bareMs = 0;
// Stays 0 when its benchmark does not run, which main reports as a missed goal.
double wholeMs = 0;

// Call it right after the timed loop: 2.5e9 ns over 10 iterations gives 250 ms.
double meanMs(const QElapsedTimer& clock, const benchmark::State& state)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e6 /
           static_cast<double>(state.iterations());
}

void bareYamlParse(benchmark::State& state)
{
    const std::string text = plainText().toStdString();
    QElapsedTimer clock;
    clock.start();
    for (auto _ : state)
        benchmark::DoNotOptimize(YAML::Load(text));
    // The library may call this function several times while it settles the iteration count; the
    // last call's mean remains.
    bareMs = meanMs(clock, state);
}

void decryptParseModel(benchmark::State& state)
{
    // Encrypting happens before the clock starts, so only the way back is measured.
    const QString content = QString::fromLatin1(Secrets::encryptConfig(plainText(), key));
    QElapsedTimer clock;
    clock.start();
    for (auto _ : state) {
        const ClashConfig config = ClashConfig::fromYamlText(ConfigEncryptor::decrypt(content));
        // Using the node count keeps the model from being optimised away.
        benchmark::DoNotOptimize(config.validNodes().size());
    }
    wholeMs = meanMs(clock, state);
}

} // namespace

BENCHMARK(bareYamlParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(decryptParseModel)->Unit(benchmark::kMillisecond)->MinTime(2.0);
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With a bare parse of 100 ms, 125 ms meets the goal and 135 ms misses it.
    bench::tableRow(
        QStringLiteral("5,000-node configuration: decrypt, parse, model"),
        bench::number(wholeMs, "ms") + QStringLiteral(" (%1x)").arg(wholeMs / bareMs, 0, 'f', 2),
        QStringLiteral("bare YAML parse ") + bench::number(bareMs, "ms"),
        QStringLiteral("<= 1.3x floor"), bareMs > 0 && wholeMs > 0 && wholeMs <= 1.3 * bareMs);
    return 0;
}
