// Cold start of the built client to its first frame, and its memory once
// idle on the home screen, each next to the floor of a bare Qt Quick window.
// Usage: startup_bench <lumora> <floor_window> [runs]. Offscreen; the
// client's files go to a fresh folder each run.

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

struct Sample {
    double firstFrameMs = -1;
    double idleRssMb = -1;
};

double rssMb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

Sample measure(const QString& program)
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
    process.start(program, {});
    Sample sample;
    if (QTest::qWaitFor(
            [&] {
                errors += process.readAllStandardError();
                return errors.contains("first frame shown");
            },
            20'000))
        sample.firstFrameMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    QTest::qWait(3000); // idle on its first screen
    sample.idleRssMb = rssMb(process.processId());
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
    std::vector<double> frame[2], rss[2];
    for (int i = 0; i < runs; ++i)
        for (int which = 0; which < 2; ++which) {
            const Sample sample = measure(QString::fromLocal8Bit(argv[1 + which]));
            frame[which].push_back(sample.firstFrameMs);
            rss[which].push_back(sample.idleRssMb);
        }
    const double clientFrame = median(frame[0]), floorFrame = median(frame[1]);
    const double clientRss = median(rss[0]), floorRss = median(rss[1]);
    std::printf("start to first frame (median of %d, offscreen): client %.0f ms, floor %.0f ms, "
                "+%.0f ms (goal: within 150 ms)\n",
                runs, clientFrame, floorFrame, clientFrame - floorFrame);
    std::printf("idle memory (RSS, median of %d): client %.1f MB, floor %.1f MB, +%.1f MB "
                "(goal: within 25 MB)\n",
                runs, clientRss, floorRss, clientRss - floorRss);
    return 0;
}
