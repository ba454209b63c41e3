/*
 * Checks the text helpers of HomeFormats: sizes, speeds and durations, shortened node names, and
 * the order of version strings. Each group is a table of inputs and exact results. The three
 * number formatters share one table and one test, with the function itself as a data column.
 */
#include "helpers/home_formats.h"

#include <QTest>

#include <functional>

using Format = std::function<QString(qint64)>;
// Needed so that a std::function can be stored in a data column and fetched again.
Q_DECLARE_METATYPE(Format)

class HomeFormatsTest : public QObject {
    Q_OBJECT

private slots:
    void numbers_data();
    void numbers();
    void nodeNames_data();
    void nodeNames();
    void versions_data();
    void versions();
};

void HomeFormatsTest::numbers_data()
{
    QTest::addColumn<Format>("format");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("text");

    const Format bytes = &HomeFormats::formatBytes;
    const Format speed = &HomeFormats::formatSpeed;
    const Format duration = &HomeFormats::formatDuration;
    // The unit is chosen before rounding, so 1048575 stays in KB and reads "1024.0 KB". Halves
    // round up: 1280 / 1024 = 1.25 gives "1.3", and 1.125 GB gives "1.13". Speeds stop at MB/s,
    // and hours run past 24 without turning into days.
    const struct {
        const char* name;
        Format format;
        qint64 value;
        const char* text;
    } rows[] = {
        {"bytes 0", bytes, 0, "0 B"},
        {"bytes 1023", bytes, 1023, "1023 B"},
        {"bytes 1024", bytes, 1024, "1.0 KB"},
        {"bytes 1536", bytes, 1536, "1.5 KB"},
        {"bytes a half rounds up", bytes, 1280, "1.3 KB"},
        {"bytes just below the next unit", bytes, 1048575, "1024.0 KB"},
        {"bytes 1 MB", bytes, 1048576, "1.0 MB"},
        {"bytes just below a GB", bytes, 1073741823, "1024.0 MB"},
        {"bytes 1 GB", bytes, 1073741824, "1.00 GB"},
        {"bytes 1.5 GB", bytes, 1610612736, "1.50 GB"},
        {"bytes GB half rounds up", bytes, 1073741824 + 1073741824 / 8, "1.13 GB"},
        {"bytes beyond any account", bytes, 9'000'000'000'000'000'000, "8381903171.54 GB"},
        {"speed 1023", speed, 1023, "1023 B/s"},
        {"speed a half rounds up", speed, 1280, "1.3 KB/s"},
        {"speed 1 MB/s", speed, 1048576, "1.0 MB/s"},
        {"speed 10 GB/s stays in MB/s", speed, 10LL * 1073741824, "10240.0 MB/s"},
        {"duration 0", duration, 0, "00:00:00"},
        {"duration 59", duration, 59, "00:00:59"},
        {"duration 3661", duration, 3661, "01:01:01"},
        {"duration a day less a second", duration, 86399, "23:59:59"},
        {"duration 90000", duration, 90000, "25:00:00"},
        {"duration three-digit hours", duration, 360000, "100:00:00"},
    };
    for (const auto& row : rows)
        QTest::newRow(row.name) << row.format << row.value << QString::fromUtf8(row.text);
}

void HomeFormatsTest::numbers()
{
    QFETCH(Format, format);
    QFETCH(qint64, value);
    QFETCH(QString, text);
    QCOMPARE(format(value), text);
}

void HomeFormatsTest::nodeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    const auto row = [](const char* label, const char* name, const char* shown) {
        QTest::newRow(label) << QString::fromUtf8(name) << QString::fromUtf8(shown);
    };
    row("flag, country, place, number, tag", "🇯🇵 Japan Tokyo 01 [A]", "Tokyo");
    // Only one word after the flag is taken as the country, so "United" goes and "States" stays.
    row("two-word place", "🇺🇸 United States Los Angeles 02 [B]", "States Los Angeles");
    row("no white space", "Tokyo01", "Tokyo01");
    row("only a flag", "🇯🇵", "🇯🇵");
    // An empty name gives a fixed placeholder, not an empty string.
    row("empty", "", "获取中");
    // The flag goes, but the last remaining word is kept.
    row("one word left", "🇯🇵 Japan", "Japan");
    // The trailing space makes "Japan" removable as well. Nothing would be left, so the input
    // comes back untouched, spaces included.
    row("reduced to nothing", "🇯🇵 Japan ", "🇯🇵 Japan ");
    row("non-breaking space as separator", "🇯🇵\u00a0Japan\u00a0Tokyo 01 [A]", "Tokyo");
    row("ideographic space as separator", "🇯🇵\u3000日本\u3000东京 01 [A]", "东京");
    // With "x" behind them, number and tag no longer end the name and both stay; flag and country
    // are still removed.
    row("a tag not at the end stays", "🇯🇵 Japan Tokyo 01 [A] x", "Tokyo 01 [A] x");
    // The line feed is missing from the result, yet it still kept the number and tag from being
    // cut.
    row("a line feed before the end is no end", "🇯🇵 Japan Tokyo 01 [A]\n", "Tokyo 01 [A]");
    // The tag is at the very end but stays too, because the digits before it are not 0-9.
    row("digits only 0-9", "🇯🇵 Japan Tokyo ٠١ [A]", "Tokyo ٠١ [A]");
}

void HomeFormatsTest::nodeNames()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(HomeFormats::cleanNodeName(name), shown);
}

void HomeFormatsTest::versions_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("sign");
    QTest::newRow("newer patch") << "1.0.1"
                                 << "1.0.0" << 1;
    // As text "1.10.0" would sort before "1.9.9"; as numbers 10 is greater than 9.
    QTest::newRow("numeric, not text order") << "1.10.0"
                                             << "1.9.9" << 1;
    QTest::newRow("older") << "1.9.9"
                           << "1.10.0" << -1;
    QTest::newRow("missing parts are 0") << "1.2"
                                         << "1.2.0" << 0;
    // Only the first three parts count, so the final 5 makes no difference.
    QTest::newRow("a fourth part is never compared") << "2.0.0.5"
                                                     << "2.0.0" << 0;
    QTest::newRow("a part that is no number is 0") << "1.0.0+1"
                                                   << "1.0.0" << 0;
    QTest::newRow("0+1 against 0") << "0+1"
                                   << "0" << 0;
    // An empty string counts as 0.0.0, which is lower than 0.0.1.
    QTest::newRow("empty against 0.0.1") << ""
                                         << "0.0.1" << -1;
}

void HomeFormatsTest::versions()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, sign);
    const int order = HomeFormats::compareVersion(a, b);
    // Reduces the result to -1, 0 or 1, so only the sign of compareVersion matters and not its
    // size.
    QCOMPARE((order > 0) - (order < 0), sign);
}

// No application object is created, so the functions tested here must work without one.
QTEST_APPLESS_MAIN(HomeFormatsTest)
#include "home_formats_test.moc"
