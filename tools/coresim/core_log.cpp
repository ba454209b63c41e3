/*
 * Formats log lines and writes those at or above a process-wide minimum level to stdout. write()
 * does the filtering, then joins timestamp, level name and quoted message into one line.
 */
#include "core_log.h"

#include <QDateTime>

#include <chrono>
#include <cstdio>

namespace {

// Shared by all callers. Info applies until a configuration sets another level.
CoreLog::Level minimumLevel = CoreLog::Level::Info;

const char* levelName(CoreLog::Level level)
{
    switch (level) {
    case CoreLog::Level::Debug:
        return "debug";
    case CoreLog::Level::Info:
        return "info";
    case CoreLog::Level::Warning:
        return "warning";
    case CoreLog::Level::Error:
        return "error";
    case CoreLog::Level::Fatal:
        return "fatal";
    }
    return "info";
}

// RFC 3339 with nanoseconds and the local zone offset.
QString timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    // QDateTime holds only milliseconds, so it supplies the date, time and zone, while the nine
    // fraction digits come from the nanosecond count.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ns.count() / 1'000'000);
    const int offset = local.offsetFromUtc();
    const QString zone = offset == 0 ? QStringLiteral("Z")
                                     : QStringLiteral("%1%2:%3")
                                           .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                                           .arg(qAbs(offset) / 3600, 2, 10, QLatin1Char('0'))
                                           .arg(qAbs(offset) % 3600 / 60, 2, 10, QLatin1Char('0'));
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QStringLiteral(".%1").arg(ns.count() % 1'000'000'000, 9, 10, QLatin1Char('0')) + zone;
}

QString quoted(QString text)
{
    // Backslashes must go first; later, this step would double the ones added for quotes and line
    // feeds.
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

void CoreLog::setMinimumLevel(Level level)
{
    minimumLevel = level;
}

// An unknown name returns false and leaves `level` as it was. "silent" maps to Fatal, so fatal
// lines still appear.
bool CoreLog::parseLevel(const QString& name, Level& level)
{
    const QString n = name.toLower();
    if (n == QLatin1String("debug"))
        level = Level::Debug;
    else if (n == QLatin1String("info"))
        level = Level::Info;
    else if (n == QLatin1String("warning"))
        level = Level::Warning;
    else if (n == QLatin1String("error"))
        level = Level::Error;
    else if (n == QLatin1String("silent"))
        level = Level::Fatal;
    else
        return false;
    return true;
}

void CoreLog::write(Level level, const QString& message)
{
    // Relies on the enumerators being declared from least to most severe.
    if (level < minimumLevel)
        return;
    // One arg() call with all three values fills the places in a single pass, so a "%1" inside the
    // message stays as it is.
    const QString line =
        QStringLiteral("time=%1 level=%2 msg=%3\n")
            .arg(quoted(timestamp()), QLatin1String(levelName(level)), quoted(message));
    std::fputs(line.toUtf8().constData(), stdout);
    // Stdout is usually block-buffered when piped; the flush lets a reader see each line at once.
    std::fflush(stdout);
}
