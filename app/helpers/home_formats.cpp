/*
 * Turns sizes, speeds, durations, node names and versions into display text or an ordering. Sizes
 * and speeds choose a unit in steps of 1024 and share one integer rounding helper. Node names go
 * through a fixed sequence of removals whose patterns are compiled once, on first use.
 */
#include "home_formats.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

// `value` / `unit` with `decimals` decimals, an exact half rounded up, in
// whole numbers only (a double rounds 1.25 down).
QString scaled(qint64 value, qint64 unit, int decimals)
{
    const qint64 scale = decimals == 1 ? 10 : 100;
    qint64 whole = value / unit;
    // Adding half a unit before dividing rounds a half up: 1280 bytes in KB leave 256, and (2560 +
    // 512) / 1024 = 3 gives "1.3".
    qint64 fraction = (value % unit * scale + unit / 2) / unit;
    // Rounding can fill the fraction: 2047 bytes leave 1023, which becomes 10 tenths, so it
    // carries and gives "2.0" rather than "1.10".
    if (fraction == scale) {
        ++whole;
        fraction = 0;
    }
    // The fraction is padded to its width, so 5 hundredths print as "05", not "5".
    return QStringLiteral("%1.%2").arg(whole).arg(fraction, decimals, 10, QLatin1Char('0'));
}

constexpr qint64 kilo = 1024;
constexpr qint64 mega = kilo * kilo;
constexpr qint64 giga = mega * kilo;

// The cleanup's expressions as script languages read them: white space is
// any Unicode one (PCRE's set lacks U+FEFF), a digit only 0-9, "." no line
// break, and the end is the very end (PCRE's $ also matches before a final
// line feed).
struct NodeNamePatterns {
    static QString space()
    {
        return QStringLiteral("[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
                              "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]");
    }
    // Puts ^ just after the opening bracket, so the set must keep starting with "[" for this to
    // stay its exact complement.
    static QString nonSpace() { return space().insert(1, QLatin1Char('^')); }

    const QRegularExpression firstWordAndSpace{QLatin1Char('^') + nonSpace() + QLatin1Char('*') +
                                               space()};
    const QRegularExpression numberAndTag{space() + QStringLiteral("*[0-9]+") + space() +
                                          QStringLiteral("*\\[[^\\n\\r\\x{2028}\\x{2029}]\\]\\z")};
    const QRegularExpression nextWord{QLatin1Char('^') + nonSpace() + QLatin1Char('+') + space() +
                                      QLatin1Char('+')};
    const QRegularExpression leadingSpace{QLatin1Char('^') + space() + QLatin1Char('+')};
    const QRegularExpression trailingSpace{space() + QStringLiteral("+\\z")};

    static const NodeNamePatterns& get()
    {
        static const NodeNamePatterns patterns;
        return patterns;
    }
};

QString removeFirst(QString text, const QRegularExpression& expression)
{
    const QRegularExpressionMatch match = expression.match(text);
    if (match.hasMatch())
        text.remove(match.capturedStart(), match.capturedLength());
    return text;
}

qint64 versionPart(const QStringList& parts, int position)
{
    if (position >= parts.size())
        return 0;
    bool ok = false;
    // An empty part or one like "3-beta" fails to parse and becomes 0.
    const qint64 number = parts[position].trimmed().toLongLong(&ok);
    return ok ? number : 0;
}

} // namespace

QString HomeFormats::formatDuration(qint64 seconds)
{
    // Hours are not wrapped into days; 3725 seconds give 1, 2 and 5, so "01:02:05".
    const qint64 hours = seconds / 3600;
    const qint64 minutes = seconds % 3600 / 60;
    return QStringLiteral("%1:%2:%3")
        .arg(hours, 2, 10, QLatin1Char('0'))
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString HomeFormats::formatBytes(qint64 bytes)
{
    if (bytes < kilo)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < mega)
        return scaled(bytes, kilo, 1) + QStringLiteral(" KB");
    if (bytes < giga)
        return scaled(bytes, mega, 1) + QStringLiteral(" MB");
    return scaled(bytes, giga, 2) + QStringLiteral(" GB");
}

QString HomeFormats::formatSpeed(qint64 bytesPerSecond)
{
    if (bytesPerSecond < kilo)
        return QStringLiteral("%1 B/s").arg(bytesPerSecond);
    if (bytesPerSecond < mega)
        return scaled(bytesPerSecond, kilo, 1) + QStringLiteral(" KB/s");
    return scaled(bytesPerSecond, mega, 1) + QStringLiteral(" MB/s");
}

QString HomeFormats::cleanNodeName(const QString& name)
{
    const NodeNamePatterns& p = NodeNamePatterns::get();
    const QString fallback = name.isEmpty() ? QStringLiteral("获取中") : name;
    // The order matters. "JP Japan Tokyo 01 [A]" loses "JP ", then " 01 [A]", then "Japan ". If
    // the tag stayed until later, "JP Tokyo 01 [A]" would lose "Tokyo " as its next word; with the
    // tag gone, no space follows "Tokyo" and it survives.
    QString text = removeFirst(fallback, p.firstWordAndSpace);
    text = removeFirst(text, p.numberAndTag);
    text = removeFirst(text, p.nextWord);
    text = removeFirst(removeFirst(text, p.leadingSpace), p.trailingSpace);
    return text.isEmpty() ? fallback : text;
}

int HomeFormats::compareVersion(const QString& a, const QString& b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    // Parts compare as numbers, so "1.10" is above "1.9", and missing parts count as 0, so "1.2"
    // equals "1.2.0".
    for (int position = 0; position < 3; ++position) {
        const qint64 x = versionPart(left, position);
        const qint64 y = versionPart(right, position);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}
