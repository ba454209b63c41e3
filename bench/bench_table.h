#pragma once

// A row of the table `make bench` prints at its end: each figure next to
// its floor and its goal, from every benchmark. Appended, tab-separated, to
// the file LUMORA_BENCH_TABLE names; without it nothing is written.

#include <QFile>
#include <QString>

namespace bench {

inline void tableRow(const QString& figure, const QString& value, const QString& floor,
                     const QString& goal, bool met)
{
    const QString path = qEnvironmentVariable("LUMORA_BENCH_TABLE");
    QFile table(path);
    if (path.isEmpty() || !table.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    table.write((QStringList{figure, value, floor, goal,
                             met ? QStringLiteral("met") : QStringLiteral("MISSED")}
                     .join(QLatin1Char('\t')) +
                 QLatin1Char('\n'))
                    .toUtf8());
}

inline QString number(double value, const char* unit, int decimals = 1)
{
    return QString::number(value, 'f', decimals) + QLatin1Char(' ') + QLatin1String(unit);
}

} // namespace bench
