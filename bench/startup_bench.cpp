// Cold start of the built client to its first frame, and its memory once
// idle on the home screen, each next to the floor of a bare Qt Quick window.
// Usage: startup_bench <lumora> <floor_window> [runs]. Offscreen; the
// client's files go to a fresh folder each run.

#include "bench_table.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Idle memory three ways: resident (RSS, which counts the pages of mapped
// files such as fonts and libraries the process has touched), proportional
// (PSS, shared pages divided among their users) and private (USS: what
// ending the process gives back).
struct Memory {
    double rssMb = -1;
    double pssMb = -1;
    double ussMb = -1;
};

struct Sample {
    double firstFrameMs = -1;
    Memory idle;
};

Memory memoryOf(qint64 pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    Memory memory;
    if (!rollup.open(QIODevice::ReadOnly))
        return memory;
    double privateKb = 0;
    for (const QByteArray& line : rollup.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        const double kb = fields[1].toDouble();
        if (fields[0] == "Rss:")
            memory.rssMb = kb / 1024.0;
        else if (fields[0] == "Pss:")
            memory.pssMb = kb / 1024.0;
        else if (fields[0] == "Private_Clean:" || fields[0] == "Private_Dirty:")
            privateKb += kb;
    }
    memory.ussMb = privateKb / 1024.0;
    return memory;
}

Sample measure(const QString& program, const QStringList& arguments)
{
    QTemporaryDir home;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("lumora.app.info=true"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QByteArray errors;
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    Sample sample;
    if (QTest::qWaitFor(
            [&] {
                errors += process.readAllStandardError();
                return errors.contains("first frame shown");
            },
            20'000))
        sample.firstFrameMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    QTest::qWait(3000); // idle on its first screen
    sample.idle = memoryOf(process.processId());
    process.terminate();
    if (!process.waitForFinished(10'000))
        process.kill();
    return sample;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: startup_bench <lumora> <floor_window> [runs]\n");
        return 2;
    }
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    // The client, the bare window, and Qt Quick Controls with a few texts.
    const QStringList programs{QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                               QString::fromLocal8Bit(argv[2])};
    const QList<QStringList> arguments{{}, {}, {QStringLiteral("controls")}};
    std::vector<double> frame[3], rss[3], pss[3], uss[3];
    for (int i = 0; i < runs; ++i)
        for (int which = 0; which < 3; ++which) {
            const Sample sample = measure(programs[which], arguments[which]);
            frame[which].push_back(sample.firstFrameMs);
            rss[which].push_back(sample.idle.rssMb);
            pss[which].push_back(sample.idle.pssMb);
            uss[which].push_back(sample.idle.ussMb);
        }
    const auto row = [](const char* what, const char* unit, const std::vector<double>* values,
                        double goal) {
        const double client = median(values[0]), floor = median(values[1]);
        const double controls = median(values[2]);
        const bool met = client >= 0 && floor >= 0 && client - floor <= goal;
        bench::tableRow(QStringLiteral("start-up: ") + QLatin1String(what),
                        bench::number(client, unit),
                        QStringLiteral("bare window ") + bench::number(floor, unit),
                        QStringLiteral("floor + %1 %2").arg(goal).arg(QLatin1String(unit)), met);
        std::printf("%-28s client %7.1f %s  floor %7.1f %s  +%6.1f %s  goal +%.0f %s%s"
                    "  (Qt Quick Controls alone: +%.1f %s)\n",
                    what, client, unit, floor, unit, client - floor, unit, goal, unit,
                    met ? "" : "  (missed)", controls - floor, unit);
    };
    std::printf("start-up, median of %d runs, offscreen, against a bare Qt Quick window:\n", runs);
    row("start to first frame", "ms", frame, 40);
    row("idle memory, RSS", "MB", rss, 12);
    row("idle memory, PSS", "MB", pss, 12);
    row("idle memory, private (USS)", "MB", uss, 12);
    return 0;
}
