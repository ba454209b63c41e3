/*
 * Tests a key-value store that appends each write to a file as a frame and now and then rewrites
 * the file without its dead frames. Each test gets a fresh temporary folder, works through a Box,
 * and then checks the state in memory, the bytes on disk, or what a reopened store reads back.
 * Expected bytes are built with FrameBytes instead of being taken from the store itself. The store
 * is locked while open, so a test must drop its Box before opening the same folder again. Other
 * tests plant cut, damaged or leftover files and check what opening does with them.
 */
#include "frame_bytes.h"
#include "helpers/store/box.h"
#include "helpers/store/frame_codec.h"
#include "helpers/store/store_error.h"
#include "read_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <map>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

using State = std::map<QString, StoreValue>;

// Replaces the whole file and closes it on return, so a Box opened next sees all the bytes. A
// failed check in here marks the test as failed but returns from this helper only; the caller
// carries on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Collects the entries with text keys into a sorted map, so comparing two states ignores the order
// in the file. The dereference relies on each listed key having a value.
State stateOf(const Box& box)
{
    State state;
    for (const QString& key : box.keys())
        state.emplace(key, *box.get(key));
    return state;
}

// Lists one key per frame, dead frames and deletions included, so a key can appear several times.
// It throws on an integer key and therefore suits only files with text keys.
QStringList keysInFileOrder(const QString& path)
{
    QStringList keys;
    for (const ScannedFrame& f : FrameCodec::scan(test::readFile(path)).frames)
        keys.append(std::get<QString>(f.frame.key));
    return keys;
}

// A write and the state it leaves, for replaying against a store.
struct Op {
    QString key;
    std::optional<StoreValue> value; // none: delete

    // The two overloads make the same change to a store and to a plain map, so the map can serve
    // as the expected state.
    void applyTo(Box& box) const
    {
        if (value)
            box.put(key, *value);
        else
            box.remove(key);
    }
    void applyTo(State& state) const
    {
        if (value)
            state.insert_or_assign(key, *value);
        else
            state.erase(key);
    }
};

// The paths built in the test class spell out this name, so the two must change together.
const QString storeName = QStringLiteral("data");

} // namespace

class BoxTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void writesFramesByteForByte();
    void readsAHandBuiltFile();
    void valuesSurviveReopening();
    void everyCutFileHoldsAPrefixOfTheWrites();
    void compactionNeedsBothThresholds_data();
    void compactionNeedsBothThresholds();
    void compactionKeepsValuesAndFileOrder();
    void leftoverCompactionFileAtOpening_data();
    void leftoverCompactionFileAtOpening();
    void secondOpenerIsRefusedWhileTheFirstWorks();
    void createsMissingFoldersAndReportsUnusableOnes();
    void clearEmptiesTheFile();
    void aFailedWriteLeavesTheStoreAsItWas();
    void damagedFileIsKeptBeside_data();
    void damagedFileIsKeptBeside();
    void damagedFileThatCannotBeKeptIsNotCut();
    void failedCompactionWaitsForTheNextOpen();
    void filesAreOwnerOnly_data();
    void filesAreOwnerOnly();

private:
    QString mainPath() const { return _dir->filePath(QStringLiteral("data.store")); }
    // Where a compaction writes the new file before it takes the place of the main one.
    QString compactionPath() const { return _dir->filePath(QStringLiteral("data.storec")); }
    // Where opening puts a copy of a file it is about to cut.
    QString damagedPath() const { return _dir->filePath(QStringLiteral("data.store.bad")); }
    std::unique_ptr<Box> open() const { return Box::open(_dir->path(), storeName); }

    std::unique_ptr<QTemporaryDir> _dir;
};

void BoxTest::initTestCase()
{
#ifdef Q_OS_UNIX
    // The usual mask, under which a file created without care is world-readable.
    ::umask(022);
#endif
}

void BoxTest::init()
{
    // Replacing the pointer also deletes the previous test's folder.
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
}

void BoxTest::writesFramesByteForByte()
{
    {
        auto box = open();
        box->put(QStringLiteral("token"), QStringLiteral("abc"));
        box->put(QStringLiteral("totalDataUsage"), qint64(1024));
        box->put(QStringLiteral("ratio"), 0.5);
        box->put(QStringLiteral("isPremium"), true);
        // A null is a stored value with a frame of its own, unlike a removal, whose frame holds
        // just the key.
        box->put(QStringLiteral("sessionId"), nullptr);
        box->remove(QStringLiteral("token"));
        box->remove(QStringLiteral("never-written")); // nothing to delete, no frame
    }
    const QByteArray expected =
        FrameBytes::textKey("token").text("abc").build() +
        FrameBytes::textKey("totalDataUsage").integer(1024) +
        FrameBytes::textKey("ratio").real(0.5) + FrameBytes::textKey("isPremium").boolean(true) +
        FrameBytes::textKey("sessionId").null() + FrameBytes::textKey("token").build();
    // Compared as spaced hex, so a mismatch shows up as readable bytes.
    QCOMPARE(test::readFile(mainPath()).toHex(' '), expected.toHex(' '));
    QCOMPARE(test::readFile(_dir->filePath(QStringLiteral("data.lock"))),
             QByteArray(R"({"isolated":false})"));
}

void BoxTest::readsAHandBuiltFile()
{
    // Covers a key written twice, where the later frame wins, and a key ended by a frame without a
    // value. The integer key is not among the listed keys but still counts as live.
    writeFile(mainPath(), FrameBytes::textKey("lan").text("en") +
                              FrameBytes::textKey("totalConnectionTime").integer(3600) +
                              FrameBytes::textKey("isPremium").boolean(false) +
                              FrameBytes::textKey("isPremium").boolean(true) +
                              FrameBytes::textKey("ratio").real(-1.5) +
                              FrameBytes::textKey("sessionId").null() +
                              FrameBytes::textKey("gone").text("x") +
                              FrameBytes::textKey("gone").build() +
                              FrameBytes::integerKey(9).text("kept, not listed"));
    auto box = open();
    const State expected{{QStringLiteral("lan"), QStringLiteral("en")},
                         {QStringLiteral("totalConnectionTime"), qint64(3600)},
                         {QStringLiteral("isPremium"), true},
                         {QStringLiteral("ratio"), -1.5},
                         {QStringLiteral("sessionId"), nullptr}};
    QVERIFY(stateOf(*box) == expected);
    QVERIFY(!box->get(QStringLiteral("gone")));
    // The five entries above and the integer key make six.
    QCOMPARE(box->size(), qint64(6)); // the integer-keyed frame is live too
}

void BoxTest::valuesSurviveReopening()
{
    State written;
    {
        auto box = open();
        for (const Op& op :
             {Op{"a", StoreValue(qint64(1))}, Op{"b", StoreValue(QStringLiteral("β"))},
              Op{"a", StoreValue(qint64(2))}, Op{"c", StoreValue(true)}, Op{"b", std::nullopt}}) {
            op.applyTo(*box);
            op.applyTo(written);
        }
        QVERIFY(stateOf(*box) == written);
    }
    auto reopened = open();
    QVERIFY(stateOf(*reopened) == written);
    // Five frames were written and two are live, "a" = 2 and "c". Dead are the first "a", the
    // value of "b" and the deletion of "b".
    QCOMPARE(reopened->deadFrames(), qint64(3));
}

void BoxTest::everyCutFileHoldsAPrefixOfTheWrites()
{
    // Mixes new keys, overwrites, a null and a deletion, so that cuts fall into frames of
    // different kinds.
    const std::vector<Op> ops{
        {"token", StoreValue(QStringLiteral("t-1"))},
        {"totalDataUsage", StoreValue(qint64(100))},
        {"isPremium", StoreValue(true)},
        {"token", StoreValue(QStringLiteral("t-2, longer"))},
        {"sessionId", StoreValue(nullptr)},
        {"ratio", StoreValue(0.125)},
        {"isPremium", std::nullopt},
        {"totalDataUsage", StoreValue(qint64(-7))},
    };
    // Replay once to learn the state and file size after every write.
    std::vector<State> states{State{}};
    // Both lists start with the empty store, so states[i] and ends[i] describe the file after i
    // writes.
    std::vector<qint64> ends{0};
    {
        auto box = open();
        for (const Op& op : ops) {
            op.applyTo(*box);
            State next = states.back();
            op.applyTo(next);
            states.push_back(next);
            // Read while the box is still open, so this also requires each write to have reached
            // the file by the time the call returns.
            ends.push_back(QFileInfo(mainPath()).size());
        }
    }
    const QByteArray full = test::readFile(mainPath());
    QCOMPARE(full.size(), ends.back());

    // Every cut below reports its damaged tail; that is expected here.
    QLoggingCategory::setFilterRules(QStringLiteral("lumora.store.warning=false"));
    // A guard, because a failing check returns from the middle of the loop and would leave the
    // warnings off for the tests that follow.
    const auto restoreLogging = qScopeGuard([] { QLoggingCategory::setFilterRules({}); });

    // Runs from the empty file to the full one, both included.
    for (qint64 cut = 0; cut <= full.size(); ++cut) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("data.store"));
        writeFile(path, full.first(cut));
        auto box = Box::open(dir.path(), storeName);

        size_t complete = 0;
        // Counts the writes that fit whole into the cut file. If the ends were 0, 20 and 45, a cut
        // at 30 would give one complete write: the store must show states[1] and the file must
        // shrink to 20 bytes.
        while (complete + 1 < ends.size() && ends[complete + 1] <= cut)
            ++complete;
        if (!(stateOf(*box) == states[complete]))
            QFAIL(qPrintable(
                QStringLiteral("cut at %1: not the state after %2 writes").arg(cut).arg(complete)));
        // Opening removes the torn tail from the file itself. New frames would otherwise follow
        // bytes that cannot be read.
        QCOMPARE(QFileInfo(path).size(), ends[complete]);

        // The cut store takes new writes that read back after reopening.
        box->put(QStringLiteral("after"), qint64(cut));
        // Releases the lock, without which the next open would be refused.
        box.reset();
        QCOMPARE(*Box::open(dir.path(), storeName)->get(QStringLiteral("after")),
                 StoreValue(qint64(cut)));
    }
}

void BoxTest::compactionNeedsBothThresholds_data()
{
    QTest::addColumn<int>("liveKeys");
    QTest::addColumn<int>("rewrites");
    QTest::addColumn<int>("deletes");
    QTest::addColumn<bool>("compacted");

    // Dead frames must exceed 60 and 15 % of the live keys.
    QTest::newRow("60 dead, 1 live") << 1 << 60 << 0 << false;
    // With one live key 15 % is far below one frame, so the limit of 60 alone decides here.
    QTest::newRow("61 dead, 1 live") << 1 << 61 << 0 << true;
    // 63 is more than 60 but only equal to 15 % of 420, and both limits have to be exceeded.
    QTest::newRow("63 dead, 420 live (15 % = 63)") << 420 << 63 << 0 << false;
    QTest::newRow("64 dead, 420 live") << 420 << 64 << 0 << true;
    // The same boundary at another size: 15 % of 500 is 75.
    QTest::newRow("75 dead, 500 live") << 500 << 75 << 0 << false;
    QTest::newRow("76 dead, 500 live") << 500 << 76 << 0 << true;
    // A delete leaves two dead frames: the value and the deletion itself.
    QTest::newRow("30 deletes of 100") << 100 << 0 << 30 << false;
    // The 30th deletion makes 60 dead frames, which is not enough. The 31st makes 62 with 69 keys
    // live, past both limits.
    QTest::newRow("31 deletes of 100") << 100 << 0 << 31 << true;
}

void BoxTest::compactionNeedsBothThresholds()
{
    QFETCH(int, liveKeys);
    QFETCH(int, rewrites);
    QFETCH(int, deletes);
    QFETCH(bool, compacted);

    auto box = open();
    State expected;
    // Writes to the store and to the expected state together, so the two cannot drift apart.
    const auto put = [&](const QString& key, qint64 value) {
        box->put(key, value);
        expected.insert_or_assign(key, StoreValue(value));
    };
    for (int i = 0; i < liveKeys; ++i)
        put(QStringLiteral("key-%1").arg(i), i);
    for (int i = 0; i < rewrites; ++i)
        put(QStringLiteral("key-0"), 1000 + i);
    for (int i = 0; i < deletes; ++i) {
        box->remove(QStringLiteral("key-%1").arg(i));
        expected.erase(QStringLiteral("key-%1").arg(i));
    }
    // A rewrite kills the older frame; a deletion kills the value and is dead itself. 31 deletions
    // give 62.
    const qint64 dead = rewrites + 2 * deletes;

    // The compacting rows cross the limits with their very last write, so the count is exactly 0.
    // A write after that could add to it again.
    QCOMPARE(box->deadFrames(), compacted ? 0 : dead);
    // The file holds the live and the dead frames and nothing else, before as well as after a
    // compaction.
    QCOMPARE(keysInFileOrder(mainPath()).size(), box->size() + box->deadFrames());
    QVERIFY(!QFileInfo::exists(compactionPath()));
    QVERIFY(stateOf(*box) == expected);
    box.reset();
    // The rewritten file must also read back correctly, not just the state held in memory.
    QVERIFY(stateOf(*open()) == expected);
}

void BoxTest::compactionKeepsValuesAndFileOrder()
{
    auto box = open();
    box->put(QStringLiteral("a"), QStringLiteral("first"));
    box->put(QStringLiteral("b"), true);
    box->put(QStringLiteral("c"), 2.5);
    box->put(QStringLiteral("d"), qint64(4));
    box->remove(QStringLiteral("d"));
    // Two dead frames so far; 59 rewrites of "a" make 61, which compacts.
    qint64 largest = 0;
    for (int i = 0; i < 59; ++i) {
        box->put(QStringLiteral("a"), QStringLiteral("value %1").arg(i));
        // Follows the file as it grows. The last round compacts, so the largest size seen comes
        // from a round before it.
        largest = std::max(largest, QFileInfo(mainPath()).size());
    }
    const qint64 compactedSize = QFileInfo(mainPath()).size();
    QVERIFY(compactedSize < largest);
    QCOMPARE(box->deadFrames(), qint64(0));
    // Live frames keep the order they had in the file: "a" was written last.
    QCOMPARE(keysInFileOrder(mainPath()), (QStringList{"b", "c", "a"}));
    QCOMPARE(test::readFile(mainPath()), FrameBytes::textKey("b").boolean(true) +
                                             FrameBytes::textKey("c").real(2.5) +
                                             FrameBytes::textKey("a").text("value 58").build());

    // The store keeps appending at the new end.
    box->put(QStringLiteral("e"), nullptr);
    box.reset();
    const State expected{
        {"a", QStringLiteral("value 58")}, {"b", true}, {"c", 2.5}, {"e", nullptr}};
    QVERIFY(stateOf(*open()) == expected);
}

void BoxTest::leftoverCompactionFileAtOpening_data()
{
    QTest::addColumn<QByteArray>("main"); // null: no file
    QTest::addColumn<QByteArray>("compaction");
    QTest::addColumn<QString>("expectedLan"); // empty: absent

    const QByteArray mainBytes = FrameBytes::textKey("lan").text("main");
    const QByteArray compactBytes = FrameBytes::textKey("lan").text("compacted");
    QTest::newRow("neither: empty store") << QByteArray() << QByteArray() << QString();
    QTest::newRow("main only") << mainBytes << QByteArray() << QStringLiteral("main");
    // Without a main file the compaction file is the only copy of the data, so it is used.
    QTest::newRow("compaction only: moved into place")
        << QByteArray() << compactBytes << QStringLiteral("compacted");
    // As long as the main file exists it is the one that counts, even beside a readable compaction
    // file.
    QTest::newRow("both: compaction discarded")
        << mainBytes << compactBytes << QStringLiteral("main");
}

void BoxTest::leftoverCompactionFileAtOpening()
{
    QFETCH(QByteArray, main);
    QFETCH(QByteArray, compaction);
    QFETCH(QString, expectedLan);

    // Tests for null and not for empty: a null array means that no file is created, while an empty
    // one would create an empty file.
    if (!main.isNull())
        writeFile(mainPath(), main);
    if (!compaction.isNull())
        writeFile(compactionPath(), compaction);

    auto box = open();
    const auto lan = box->get(QStringLiteral("lan"));
    if (expectedLan.isEmpty())
        QVERIFY(!lan);
    else
        QCOMPARE(*lan, StoreValue(expectedLan));
    // Holds for all four rows. Opening creates a missing main file and leaves no compaction file
    // behind.
    QVERIFY(QFileInfo::exists(mainPath()));
    QVERIFY(!QFileInfo::exists(compactionPath()));
}

void BoxTest::secondOpenerIsRefusedWhileTheFirstWorks()
{
    // Both opens happen in this one process, so the lock has to keep two Box objects apart and not
    // just two programs.
    auto first = open();
    first->put(QStringLiteral("token"), QStringLiteral("held"));

    try {
        open();
        // Reports by returning from the test, not by throwing, so the handler below does not
        // swallow it.
        QFAIL("a second open of a locked store succeeded");
    } catch (const StoreError& e) {
        const QString message = QString::fromUtf8(e.what());
        // The message must name both the folder and the lock file, so that a user can tell which
        // store is in use.
        QVERIFY2(message.contains(QDir::cleanPath(_dir->path())), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("data.lock is locked by another running copy")),
                 qPrintable(message));
    }

    // The refused attempt must leave the first store writable and the content of the lock file
    // unchanged.
    first->put(QStringLiteral("token"), QStringLiteral("still mine"));
    QCOMPARE(*first->get(QStringLiteral("token")), StoreValue(QStringLiteral("still mine")));
    QCOMPARE(test::readFile(_dir->filePath(QStringLiteral("data.lock"))),
             QByteArray(R"({"isolated":false})"));

    // Closing the first store frees the lock, so the same folder opens again.
    first.reset();
    QCOMPARE(*open()->get(QStringLiteral("token")), StoreValue(QStringLiteral("still mine")));
}

void BoxTest::createsMissingFoldersAndReportsUnusableOnes()
{
    const QString nested = _dir->filePath(QStringLiteral("a/b/Documents"));
    Box::open(nested, storeName)->put(QStringLiteral("x"), true);
    QVERIFY(QFileInfo::exists(nested + QStringLiteral("/data.store")));

    const QString aFile = _dir->filePath(QStringLiteral("plain-file"));
    writeFile(aFile, "not a folder");
    // The path exists but is a file, so no folder can be made there, and the failure has to
    // surface as a StoreError.
    QVERIFY_THROWS_EXCEPTION(StoreError, Box::open(aFile, storeName));
}

void BoxTest::clearEmptiesTheFile()
{
    auto box = open();
    box->put(QStringLiteral("a"), qint64(1));
    box->put(QStringLiteral("b"), qint64(2));
    // Cuts the file to zero bytes instead of appending a deletion for each key.
    box->clear();
    QCOMPARE(box->size(), qint64(0));
    QCOMPARE(QFileInfo(mainPath()).size(), qint64(0));

    // This frame has to land at the start of the emptied file. Written at the old end, it would
    // leave a gap in front that could not be read back.
    box->put(QStringLiteral("c"), qint64(3));
    box.reset();
    const State expected{{"c", qint64(3)}};
    QVERIFY(stateOf(*open()) == expected);
}

void BoxTest::aFailedWriteLeavesTheStoreAsItWas()
{
#ifdef Q_OS_UNIX
    auto box = open();
    box->put(QStringLiteral("token"), QStringLiteral("kept"));
    const qint64 size = QFileInfo(mainPath()).size();

    // A file size limit stands in for a full disk: the frame is cut short.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit oldLimit{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    rlimit tight = oldLimit;
    // Leaves room for 10 more bytes, so the frame with its 100 characters starts to be written and
    // is then cut off.
    tight.rlim_cur = rlim_t(size + 10);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &tight), 0);
    // The limit and the signal handler belong to the whole process. The guard puts them back even
    // when a check below returns early, so later tests can write again.
    const auto restore = qScopeGuard([&] {
        setrlimit(RLIMIT_FSIZE, &oldLimit);
        std::signal(SIGXFSZ, oldHandler);
    });

    QVERIFY_THROWS_EXCEPTION(StoreError,
                             box->put(QStringLiteral("token"), QString(100, QLatin1Char('x'))));
    // The value in memory must not run ahead of the file: after the error the old one is still
    // returned.
    QCOMPARE(*box->get(QStringLiteral("token")), StoreValue(QStringLiteral("kept")));
    QCOMPARE(QFileInfo(mainPath()).size(), size); // no torn frame left behind

    // Lifted here so that the next write can succeed; the guard setting it once more does no harm.
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    box->put(QStringLiteral("isPremium"), true);
    box.reset();
    const State expected{{"token", QStringLiteral("kept")}, {"isPremium", true}};
    QVERIFY(stateOf(*open()) == expected);
#else
    QSKIP("needs a POSIX file size limit");
#endif
}

void BoxTest::damagedFileIsKeptBeside_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("goodFrames");
    QTest::addColumn<QByteArray>("olderCopy"); // null: none

    const QByteArray frames[] = {FrameBytes::textKey("token").text("t-1"),
                                 FrameBytes::textKey("lan").text("en"),
                                 FrameBytes::textKey("isPremium").boolean(true)};
    const QByteArray whole = frames[0] + frames[1] + frames[2];
    // Flips a single bit of one byte in a copy of the three frames.
    const auto flipped = [&](qsizetype byte) {
        QByteArray bytes = whole;
        bytes[byte] = char(bytes[byte] ^ 0x10);
        return bytes;
    };
    // No frame counts as good although the two behind the damage are intact: reading stops at the
    // first bad one.
    QTest::newRow("bit flipped in the first frame") << flipped(6) << 0 << QByteArray();
    QTest::newRow("bit flipped in the last frame")
        << flipped(whole.size() - 2) << 2 << QByteArray();
    QTest::newRow("torn last frame") << whole.chopped(3) << 2 << QByteArray();
    QTest::newRow("older copy replaced") << flipped(6) << 0 << QByteArray("older damage");
    // A clean opening must not touch the copy kept from earlier damage.
    QTest::newRow("undamaged: older copy kept") << whole << 3 << QByteArray("older damage");
}

void BoxTest::damagedFileIsKeptBeside()
{
    QFETCH(QByteArray, file);
    QFETCH(int, goodFrames);
    QFETCH(QByteArray, olderCopy);
    writeFile(mainPath(), file);
    if (!olderCopy.isNull())
        writeFile(damagedPath(), olderCopy);
    const bool damaged = goodFrames < 3;
    // Must come before the open that logs it. The test also fails if the announced warning does
    // not appear.
    if (damaged)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^cutting ")));

    auto box = open();
    QCOMPARE(box->size(), qint64(goodFrames));
    // The length up to the last good frame, found by scanning the original bytes, is where the
    // store must have cut.
    const qint64 kept = FrameCodec::scan(file).validLength;
    QCOMPARE(test::readFile(mainPath()), file.first(kept));
    // The copy holds the whole file as it was, good frames included, and not just the part cut
    // off. In the undamaged row the older copy stays.
    QCOMPARE(test::readFile(damagedPath()), damaged ? file : olderCopy);
}

void BoxTest::damagedFileThatCannotBeKeptIsNotCut()
{
    const QByteArray file = FrameBytes::textKey("token").text("t-1").build() + "torn";
    writeFile(mainPath(), file);
    // A folder at this path blocks the copy whatever rights the test runs with; file permissions
    // would not stop root.
    QVERIFY(QDir().mkpath(damagedPath())); // cannot be written
    try {
        open();
        QFAIL("a damaged store was opened without its copy");
    } catch (const StoreError& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("data.store.bad")), e.what());
    }
    // Requires the copy to come before the cut: when it fails, the main file keeps all its bytes.
    QCOMPARE(test::readFile(mainPath()), file);
}

void BoxTest::failedCompactionWaitsForTheNextOpen()
{
    // A folder where the compaction file goes makes every compaction fail,
    // as a full disk would.
    writeFile(mainPath(), {});
    // The main file written above keeps the opening from trying to move this folder into its
    // place. Opening can then only warn that the leftover would not go away.
    QVERIFY(QDir().mkpath(compactionPath()));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("leftover compaction")));
    auto box = open();
    // Lets exactly one such warning through; with the next line, a second one fails the test.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^compaction failed")));
    QTest::failOnWarning(QRegularExpression(QStringLiteral("compaction failed")));
    // 300 writes to one key leave 299 dead frames, far beyond 60. A store that tried again at each
    // write would warn again and again.
    for (int i = 0; i < 300; ++i)
        box->put(QStringLiteral("key"), qint64(i));
    QCOMPARE(box->deadFrames(), qint64(299));

    box.reset();
    // Removing the folder takes away the obstacle, but it is the reopening that allows another
    // attempt.
    QVERIFY(QDir().rmdir(compactionPath()));
    box = open();
    box->put(QStringLiteral("key"), qint64(300));
    // The write after reopening brings the 300th dead frame and sets off the compaction. Had it
    // run at opening instead, this write would have left one dead frame.
    QCOMPARE(box->deadFrames(), qint64(0));
}

void BoxTest::filesAreOwnerOnly_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("history");
    // Crosses the two files with two histories: created by this opening, or already there with
    // wider permissions that opening has to narrow.
    for (const char* file : {"data.store", "data.lock"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, new").arg(file))) << file << "new";
        QTest::newRow(qPrintable(QStringLiteral("%1 of an earlier version").arg(file)))
            << file << "world-readable";
    }
    QTest::newRow("data.store, compacted") << "data.store"
                                           << "compacted";
    QTest::newRow("data.store.bad") << "data.store.bad"
                                    << "damaged";
}

void BoxTest::filesAreOwnerOnly()
{
#ifdef Q_OS_UNIX
    QFETCH(QString, file);
    QFETCH(QString, history);
    const QString path = _dir->filePath(file);
    if (history == QLatin1String("world-readable")) {
        writeFile(path, {});
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::ReadGroup | QFile::ReadOther));
    } else if (history == QLatin1String("damaged")) {
        // Four bytes that form no frame, so opening has to put a copy aside, and that copy is the
        // file checked here.
        writeFile(mainPath(), "torn");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^cutting ")));
    }
    auto box = open();
    // The first write creates the key and the 61 after it each leave a dead frame. The last one
    // therefore compacts, and data.store is now the rewritten file.
    if (history == QLatin1String("compacted"))
        for (int i = 0; i < 62; ++i)
            box->put(QStringLiteral("key"), qint64(i));
    // Proves for the compacted row that the rewrite took place; the other rows have no dead frames
    // anyway.
    QCOMPARE(box->deadFrames(), qint64(0));

    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The mask drops the file type bits. Under the umask of 022 set at the start, 0600 cannot come
    // about by default.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
#else
    QSKIP("POSIX modes; the Windows ACL is tested under wine");
#endif
}

QTEST_GUILESS_MAIN(BoxTest)
#include "box_test.moc"
