#pragma once

// A row of the table `make bench` prints at its end: each figure next to
// its floor and its goal, from every benchmark. Appended, tab-separated, to
// the file LUMORA_BENCH_TABLE names; without it nothing is written.

#include <QFile>
#include <QString>
#include <QStringList>

#include <optional>

namespace bench {

// `met` none: the figure has no goal. A figure that was never measured
// must be passed as not met.
inline void tableRow(const QString& figure, const QString& value, const QString& floor,
                     const QString& goal, std::optional<bool> met)
{
    const QString path = qEnvironmentVariable("LUMORA_BENCH_TABLE");
    QFile table(path);
    if (path.isEmpty() || !table.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QString verdict = !met   ? QStringLiteral("-")
                            : *met ? QStringLiteral("met")
                                   : QStringLiteral("MISSED");
    table.write((QStringList{figure, value, floor, goal, verdict}.join(QLatin1Char('\t')) +
                 QLatin1Char('\n'))
                    .toUtf8());
}

inline QString number(double value, const char* unit, int decimals = 1)
{
    return QString::number(value, 'f', decimals) + QLatin1Char(' ') + QLatin1String(unit);
}

} // namespace bench
