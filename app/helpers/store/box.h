#pragma once

#include "file_lock.h"
#include "frame_codec.h"
#include "store_value.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

// A persistent key-value store kept in one append-only file of frames.
//
// Files in its folder, for a store named N, all readable by their owner
// only: "N.store" (the frames), "N.lock" (locked while open, so a second
// running copy cannot open it), only while compacting "N.storec", and
// "N.store.bad", the last damaged file as it was found. Every write is
// appended and flushed before the call returns. After a crash the file is
// read up to its last good frame and cut there, once the whole damaged file
// has been copied aside; compaction swaps in a complete copy by an atomic
// rename, so there is always one complete file.
class Box {
public:
    static constexpr auto fileExtension = ".store";
    static constexpr auto damagedSuffix = ".bad";
    static constexpr auto lockContents = R"({"isolated":false})";
    // Compaction runs once more than this many frames are dead...
    static constexpr qint64 compactionMinDeadFrames = 60;
    // ...and they outnumber this share of the live keys.
    static constexpr double compactionDeadRatio = 0.15;

    // Opens (creating the folder and file when missing) and locks the store.
    // Throws StoreError naming the folder and the reason.
    static std::unique_ptr<Box> open(const QString& folder, const QString& name);

    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;
    ~Box();

    std::optional<StoreValue> get(const QString& key) const;
    bool contains(const QString& key) const;
    QStringList keys() const;
    qint64 size() const { return static_cast<qint64>(_entries.size()); }

    // Each throws StoreError when the file cannot be written; the store then
    // holds what it held before the call. A compaction that fails is not
    // tried again until the store is next opened.
    void put(const QString& key, const StoreValue& value);
    void remove(const QString& key);
    void clear();

    QString folder() const { return _folder; }
    QString filePath() const { return _file.fileName(); }
    // Frames in the file that no longer decide a value.
    qint64 deadFrames() const { return _frameCount - size(); }

private:
    struct Entry {
        StoreValue value;
        qint64 offset = 0;
        qint64 length = 0;
    };

    Box(const QString& folder, const QString& name);
    void load();
    void append(const Frame& frame);
    void apply(const Frame& frame, qint64 offset, qint64 length);
    bool compactionDue() const;
    void compact();
    void reopen();
    [[noreturn]] void fail(const QString& reason) const;

    QString _folder;
    QString _compactionPath;
    bool _compactionFailed = false;
    FileLock _lock;
    QFile _file;
    qint64 _fileSize = 0;
    qint64 _frameCount = 0;
    std::map<StoreKey, Entry> _entries;
};
