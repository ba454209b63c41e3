/*
 * Checks FrameCodec against frames assembled separately with FrameBytes, so that encoder and
 * decoder are not merely compared with each other. One table goes both ways, from frame to bytes
 * and back. Another puts a damaged frame behind a good one and expects the scan to stop there,
 * with validLength at the end of the last good frame. The remaining tests cover integer keys,
 * integers stored as doubles and the key length limit.
 */
#include "frame_bytes.h"
#include "helpers/store/frame_codec.h"

#include <QTest>

#include <limits>

// Lets Qt Test hold a Frame in a data column, as addColumn and QFETCH need a registered type.
Q_DECLARE_METATYPE(Frame)

class FrameCodecTest : public QObject {
    Q_OBJECT

private slots:
    void encodesTheFileLayout_data();
    void encodesTheFileLayout();
    void scanStopsAtTheFirstBadFrame_data();
    void scanStopsAtTheFirstBadFrame();
    void integerKeysAreRead();
    void integersBeyond2To53LosePrecision();
    void outOfRangeIntegerPayloadsSaturate_data();
    void outOfRangeIntegerPayloadsSaturate();
    void keysAreLimitedTo255Bytes();
};

void FrameCodecTest::encodesTheFileLayout_data()
{
    QTest::addColumn<Frame>("frame");
    QTest::addColumn<QByteArray>("bytes");

    // A stored null is a value of its own; the "deletion" row below has no value at all.
    QTest::newRow("null") << Frame{QStringLiteral("sessionId"), StoreValue(nullptr)}
                          << FrameBytes::textKey("sessionId").null().build();
    // The payload is a double, yet scan must bring back a qint64, since the decoded frame is
    // compared with the original.
    QTest::newRow("integer as double")
        << Frame{QStringLiteral("totalDataUsage"), StoreValue(qint64(1234567))}
        << FrameBytes::textKey("totalDataUsage").integer(1234567.0).build();
    QTest::newRow("negative integer") << Frame{QStringLiteral("n"), StoreValue(qint64(-42))}
                                      << FrameBytes::textKey("n").integer(-42.0).build();
    QTest::newRow("double") << Frame{QStringLiteral("ratio"), StoreValue(0.25)}
                            << FrameBytes::textKey("ratio").real(0.25).build();
    QTest::newRow("true") << Frame{QStringLiteral("isPremium"), StoreValue(true)}
                          << FrameBytes::textKey("isPremium").boolean(true).build();
    QTest::newRow("false") << Frame{QStringLiteral("isPremium"), StoreValue(false)}
                           << FrameBytes::textKey("isPremium").boolean(false).build();
    QTest::newRow("text, UTF-8") << Frame{QStringLiteral("selectedNodeName"),
                                          StoreValue(QStringLiteral("🇯🇵 东京 01"))}
                                 << FrameBytes::textKey("selectedNodeName")
                                        .text(QStringLiteral("🇯🇵 东京 01").toUtf8())
                                        .build();
    // A null QString is written as empty text. It still compares equal after decoding, because Qt
    // treats null and empty strings as equal.
    QTest::newRow("empty text") << Frame{QStringLiteral("token"), StoreValue(QString())}
                                << FrameBytes::textKey("token").text("").build();
    // std::nullopt marks the deletion: the frame ends after its key, with no value type behind it.
    QTest::newRow("deletion") << Frame{QStringLiteral("userData"), std::nullopt}
                              << FrameBytes::textKey("userData").build();
    QTest::newRow("UTF-8 key")
        << Frame{QStringLiteral("语言"), StoreValue(QStringLiteral("zh"))}
        << FrameBytes::textKey(QStringLiteral("语言").toUtf8()).text("zh").build();
}

void FrameCodecTest::encodesTheFileLayout()
{
    QFETCH(Frame, frame);
    QFETCH(QByteArray, bytes);

    // Hex text makes a mismatch readable in the test output.
    QCOMPARE(FrameCodec::encode(frame).toHex(' '), bytes.toHex(' '));

    const FrameScan scan = FrameCodec::scan(bytes);
    QCOMPARE(scan.validLength, bytes.size());
    QCOMPARE(scan.frames.size(), size_t(1));
    QVERIFY(scan.frames[0].frame == frame);
}

void FrameCodecTest::scanStopsAtTheFirstBadFrame_data()
{
    const QByteArray good = FrameBytes::textKey("a").integer(1);
    QByteArray badCrc = FrameBytes::textKey("b").integer(2);
    // XOR with 1 changes the byte whatever its value, so the stored checksum cannot match by
    // chance.
    badCrc[badCrc.size() - 1] = char(badCrc.back() ^ 0x01);
    QByteArray flipped = FrameBytes::textKey("b").text("hello");
    // Altered after the checksum was computed, so the checksum no longer fits the content.
    flipped[8] = 'j';
    QByteArray tooShort = FrameBytes::textKey("b").integer(2);
    tooShort[0] = 7; // length below 8
    QByteArray pastEnd = FrameBytes::textKey("b").integer(2);
    // The first byte is the low end of the length, so this claims one byte more than the data
    // holds.
    pastEnd[0] = char(pastEnd.size() + 1);

    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("goodFrames");
    QTest::addColumn<qint64>("validLength");

    // Each row with one good frame in front expects exactly this length: where the first frame
    // ends and the bad bytes begin.
    const qint64 one = good.size();
    QTest::newRow("empty file") << QByteArray() << 0 << qint64(0);
    QTest::newRow("all good") << good + good << 2 << 2 * one;
    // Too few bytes even for a length field. The explicit size is needed because the literal
    // contains zero bytes.
    QTest::newRow("3 stray bytes") << good + QByteArray("\x10\x00\x00", 3) << 1 << one;
    // The third frame is intact but does not count: the scan does not search for a new start after
    // damage.
    QTest::newRow("checksum field damaged") << good + badCrc + good << 1 << one;
    QTest::newRow("payload byte damaged") << good + flipped << 1 << one;
    QTest::newRow("length below 8") << good + tooShort << 1 << one;
    QTest::newRow("length runs past the end") << good + pastEnd << 1 << one;
    QTest::newRow("frame cut short") << good + good.first(good.size() - 1) << 1 << one;
    // From here on the fault is in the body handed to the builder, not patched in after the frame
    // was built.
    QTest::newRow("unknown key kind")
        << good + FrameBytes::withBody("\x07\x01x").build() << 1 << one;
    QTest::newRow("unknown value type")
        << good + FrameBytes::textKey("b").raw("\x09").build() << 1 << one;
    QTest::newRow("boolean payload other than 0 or 1")
        << good + FrameBytes::textKey("b").raw(QByteArray("\x03\x02", 2)).build() << 1 << one;
    // The value is complete after the boolean, but a byte left over inside the frame still makes
    // it bad.
    QTest::newRow("bytes after the value")
        << good + FrameBytes::textKey("b").boolean(true).raw("x").build() << 1 << one;
    // Type 4, then a count of 5 in four little-endian bytes, then only three characters: 1 + 4 + 3
    // = 8 bytes. The literal is split because "\x00abc" would be read as a single hex escape.
    QTest::newRow("text shorter than its count")
        << good + FrameBytes::textKey("b")
                      .raw(QByteArray("\x04\x05\x00\x00\x00"
                                      "abc",
                                      8))
                      .build()
        << 1 << one;
    // Key kind 1 with a length of 0x40, so 64 bytes are promised and one follows. The literal is
    // split for the same reason as above.
    QTest::newRow("key longer than the frame") << good + FrameBytes::withBody("\x01\x40"
                                                                              "b")
                                                             .build()
                                               << 1 << one;
    QTest::newRow("no key kind") << good + FrameBytes::withBody("").build() << 1 << one;
}

void FrameCodecTest::scanStopsAtTheFirstBadFrame()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, goodFrames);
    QFETCH(qint64, validLength);

    const FrameScan scan = FrameCodec::scan(bytes);
    QCOMPARE(int(scan.frames.size()), goodFrames);
    QCOMPARE(scan.validLength, validLength);
}

// Keys may be unsigned 32-bit numbers as well as text. The largest one is tried without a value,
// so integer keys can be deleted too.
void FrameCodecTest::integerKeysAreRead()
{
    const QByteArray bytes =
        FrameBytes::integerKey(7).text("seven") + FrameBytes::integerKey(0xFFFFFFFF).build();
    const FrameScan scan = FrameCodec::scan(bytes);
    QCOMPARE(scan.frames.size(), size_t(2));
    // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
    QVERIFY(scan.frames[0].frame == (Frame{quint32(7), StoreValue(QStringLiteral("seven"))}));
    QVERIFY(scan.frames[1].frame == (Frame{quint32(0xFFFFFFFF), std::nullopt}));
    QCOMPARE(FrameCodec::encode(scan.frames[0].frame),
             FrameBytes::integerKey(7).text("seven").build());
}

void FrameCodecTest::integersBeyond2To53LosePrecision()
{
    // 2^53 + 1 lies halfway between the doubles 2^53 and 2^53 + 2 and rounds to the even one, so
    // 9007199254740993 comes back as 9007199254740992.
    const qint64 exact = (qint64(1) << 53);
    const QByteArray bytes = FrameCodec::encode({QStringLiteral("n"), StoreValue(exact + 1)});
    const auto frames = FrameCodec::scan(bytes).frames;
    QCOMPARE(std::get<qint64>(*frames.at(0).frame.value), exact);
}

// Converting a double outside the range of qint64, or NaN, is undefined in C++, so the decoder has
// to settle these cases before it casts: the nearest limit, or 0 for NaN.
void FrameCodecTest::outOfRangeIntegerPayloadsSaturate_data()
{
    QTest::addColumn<double>("payload");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("1e300") << 1e300 << std::numeric_limits<qint64>::max();
    QTest::newRow("-1e300") << -1e300 << std::numeric_limits<qint64>::min();
    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << qint64(0);
    // Fractions are cut off towards zero, not rounded to 3.
    QTest::newRow("2.9 truncates") << 2.9 << qint64(2);
}

void FrameCodecTest::outOfRangeIntegerPayloadsSaturate()
{
    QFETCH(double, payload);
    QFETCH(qint64, expected);
    const auto frames = FrameCodec::scan(FrameBytes::textKey("n").integer(payload).build()).frames;
    QCOMPARE(frames.size(), size_t(1));
    QCOMPARE(std::get<qint64>(*frames[0].frame.value), expected);
}

void FrameCodecTest::keysAreLimitedTo255Bytes()
{
    // The key length is stored in one byte, so 255 is the most it can express; one more must
    // throw, not wrap round to 0.
    const QString longest(255, QLatin1Char('k'));
    QCOMPARE(FrameCodec::encode({longest, StoreValue(true)}),
             FrameBytes::textKey(longest.toUtf8()).boolean(true).build());
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             FrameCodec::encode({longest + QLatin1Char('k'), StoreValue(true)}));
    // 86 three-byte characters are 258 UTF-8 bytes.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             FrameCodec::encode({QString(86, QChar(0x8BED)), StoreValue(true)}));
}

QTEST_GUILESS_MAIN(FrameCodecTest)
#include "frame_codec_test.moc"
