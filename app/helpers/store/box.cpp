/*
 * Keeps the key-value map in memory and records each change as a frame at the end of the file.
 * Opening takes the lock, settles a leftover compaction file, then replays the frames in file
 * order, so the last frame of a key decides its value. Reads come from the map alone; put() and
 * remove() write a frame first and apply it to the map only once it is written. When enough frames
 * are dead, compact() rewrites the file with one frame a key. _fileSize and _frameCount must match
 * the file, because write offsets and the compaction decision rest on them.
 */
#include "box.h"

#include "helpers/owner_only_file.h"
#include "store_error.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <filesystem>
#include <vector>

Q_LOGGING_CATEGORY(lcStore, "lumora.store")

namespace {

// Goes through char8_t because a plain char string would be read in the local code page on
// Windows, garbling non-ASCII folder names.
std::filesystem::path nativePath(const QString& path)
{
    const QByteArray utf8 = QDir::toNativeSeparators(path).toUtf8();
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()), utf8.size()));
}

// Files of earlier versions were readable by everyone; a file that cannot be
// narrowed still works.
void narrowToOwner(const QString& path)
{
    std::string error;
    if (!OwnerOnlyFile::ensure(nativePath(path), error))
        qCWarning(lcStore).noquote()
            << "cannot make" << path
            << "readable by its owner only:" << QString::fromStdString(error);
}

} // namespace

std::unique_ptr<Box> Box::open(const QString& folder, const QString& name)
{
    std::unique_ptr<Box> box(new Box(folder, name));
    // If load() throws, the unique_ptr destroys the box, which releases the lock and the file.
    box->load();
    return box;
}

// The paths are built from _folder, so it must stay declared before them in the class. The name
// "data" gives data.store and data.storec.
Box::Box(const QString& folder, const QString& name)
    : _folder(QDir::cleanPath(QDir(folder).absolutePath()))
    , _compactionPath(QDir(_folder).filePath(name + fileExtension + "c"))
    , _file(QDir(_folder).filePath(name + fileExtension))
{
    if (!QDir().mkpath(_folder))
        fail(QStringLiteral("the folder cannot be created"));

    const QString lockName = name + ".lock";
    narrowToOwner(QDir(_folder).filePath(lockName));
    // The lock comes before any look at the data files: a compaction file seen without it could
    // belong to a running copy that is just writing it.
    switch (_lock.lock(nativePath(QDir(_folder).filePath(lockName)), lockContents)) {
    case FileLock::Outcome::Locked:
        break;
    // fail() does not return, so neither this case nor the next falls through.
    case FileLock::Outcome::Busy:
        fail(QStringLiteral("%1 is locked by another running copy of the client").arg(lockName));
    case FileLock::Outcome::Failed:
        fail(QStringLiteral("%1 cannot be locked (%2)")
                 .arg(lockName, QString::fromStdString(_lock.error())));
    }

    // A compaction file is complete only once it has replaced the main file;
    // one found next to a main file is a crash leftover.
    const bool hasMain = QFileInfo::exists(_file.fileName());
    const bool hasCompaction = QFileInfo::exists(_compactionPath);
    // With no main file, the compaction file holds the only data. A failed rename has to stop the
    // opening: load() would create an empty main file, and the next start would delete the
    // compaction file as a leftover.
    if (!hasMain && hasCompaction) {
        if (!QFile::rename(_compactionPath, _file.fileName()))
            fail(QStringLiteral("the compaction file cannot be moved into place"));
    } else if (hasMain && hasCompaction) {
        if (!QFile::remove(_compactionPath))
            qCWarning(lcStore) << "could not remove the leftover compaction file"
                               << _compactionPath;
    }
}

Box::~Box() = default;

void Box::fail(const QString& reason) const
{
    throw StoreError(
        QStringLiteral("Cannot open the preferences store in \"%1\": %2").arg(_folder, reason));
}

void Box::load()
{
    narrowToOwner(_file.fileName());
    // ReadWrite creates a missing file and keeps the contents of an existing one.
    if (!_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        fail(QStringLiteral("%1 (%2)").arg(QFileInfo(_file).fileName(), _file.errorString()));

    const QByteArray bytes = _file.readAll();
    const FrameScan scan = FrameCodec::scan(bytes);
    for (const ScannedFrame& scanned : scan.frames)
        apply(scanned.frame, scanned.offset, scanned.length);

    if (scan.validLength < bytes.size()) {
        // What is cut may be all there was (one flipped bit in the first
        // frame); keep it as found, for recovery by hand.
        const QString badPath = _file.fileName() + damagedSuffix;
        std::string error;
        // The copy is made before the cut, and a failed copy stops the opening with the damaged
        // file still whole.
        if (!OwnerOnlyFile::write(nativePath(badPath),
                                  std::string_view(bytes.constData(), bytes.size()), error))
            fail(QStringLiteral("the damaged file cannot be copied to %1 (%2)")
                     .arg(QFileInfo(badPath).fileName(), QString::fromStdString(error)));
        qCWarning(lcStore) << "cutting" << (bytes.size() - scan.validLength)
                           << "damaged bytes from the end of" << _file.fileName() << "; copy in"
                           << badPath;
        // Without the cut, new frames would follow the damaged bytes, where the next scan would
        // not reach them. With 1000 bytes of which 940 are valid, the last 60 go and the next
        // frame starts at 940.
        if (!_file.resize(scan.validLength))
            fail(QStringLiteral("the damaged end of the file cannot be cut off (%1)")
                     .arg(_file.errorString()));
    }
    _fileSize = scan.validLength;
}

// Used for replay and for new writes alike. A removal frame counts too: a put and a removal of the
// only key leave two frames and no entry, so both are dead.
void Box::apply(const Frame& frame, qint64 offset, qint64 length)
{
    ++_frameCount;
    if (frame.value)
        _entries.insert_or_assign(frame.key, Entry{*frame.value, offset, length});
    else
        _entries.erase(frame.key);
}

std::optional<StoreValue> Box::get(const QString& key) const
{
    const auto it = _entries.find(key);
    if (it == _entries.end())
        return std::nullopt;
    return it->second.value;
}

bool Box::contains(const QString& key) const
{
    return _entries.contains(key);
}

QStringList Box::keys() const
{
    QStringList keys;
    // Keys of another kind are passed over but still count in size(), so this list can be shorter.
    for (const auto& [key, entry] : _entries)
        if (const auto* text = std::get_if<QString>(&key))
            keys.append(*text);
    return keys;
}

void Box::put(const QString& key, const StoreValue& value)
{
    append(Frame{key, value});
}

void Box::remove(const QString& key)
{
    // Removing an absent key writes nothing, which spares the file a dead frame.
    if (contains(key))
        append(Frame{key, std::nullopt});
}

void Box::clear()
{
    // The map is emptied only after the file has been truncated, so a failure leaves both as they
    // were. The file can be closed here if an earlier reopen() failed.
    if (!_file.isOpen() || !_file.resize(0))
        throw StoreError(QStringLiteral("Cannot clear the preferences store %1: %2")
                             .arg(_file.fileName(), _file.errorString()));
    _fileSize = 0;
    _frameCount = 0;
    _entries.clear();
}

void Box::append(const Frame& frame)
{
    const QByteArray bytes = FrameCodec::encode(frame);
    // The offset comes from _fileSize, not from the file's current position, which reading in
    // load() or compact() has moved.
    const qint64 offset = _fileSize;
    if (!_file.isOpen() || !_file.seek(offset) || _file.write(bytes) != bytes.size() ||
        !_file.flush()) {
        // Taken before the resize below, which could replace the error text.
        const QString reason = _file.errorString();
        // A torn frame would hide every later frame from the next reader.
        _file.resize(offset);
        throw StoreError(QStringLiteral("Cannot write to the preferences store %1: %2")
                             .arg(_file.fileName(), reason));
    }
    _fileSize += bytes.size();
    apply(frame, offset, bytes.size());

    // The frame is already written and applied, and compact() reports its own failures as
    // warnings, so put() still succeeds if compaction does not.
    if (compactionDue())
        compact();
}

bool Box::compactionDue() const
{
    const qint64 dead = deadFrames();
    // Both limits must be passed. With 100 live keys the share is 15, so the minimum decides and
    // compaction starts at 61 dead frames; with 1000 keys the share is 150 and it starts at 151.
    return !_compactionFailed && dead > compactionMinDeadFrames &&
           static_cast<double>(dead) > compactionDeadRatio * static_cast<double>(size());
}

void Box::compact()
{
    // Pointers to map entries stay valid because nothing is inserted or erased until the end of
    // this method.
    std::vector<Entry*> live;
    live.reserve(_entries.size());
    for (auto& [key, entry] : _entries)
        live.push_back(&entry);
    // The map is ordered by key; sorting by offset keeps the frames in the order they were
    // written.
    std::sort(live.begin(), live.end(),
              [](const Entry* a, const Entry* b) { return a->offset < b->offset; });

    // Whatever fails here will most likely fail again on the next write (a
    // full disk); the store works without compaction until it is reopened.
    _compactionFailed = true;
    if (!_file.seek(0)) {
        qCWarning(lcStore) << "compaction failed:" << _file.errorString();
        return;
    }
    const QByteArray old = _file.read(_fileSize);
    if (old.size() != _fileSize) {
        qCWarning(lcStore) << "compaction failed: could not read" << _file.fileName();
        return;
    }

    QByteArray compacted;
    // New offsets are held apart until the rename succeeds, since on any failure the entries must
    // still describe the old file.
    std::vector<qint64> newOffsets;
    newOffsets.reserve(live.size());
    for (const Entry* entry : live) {
        newOffsets.push_back(compacted.size());
        // Frames are copied as raw bytes, not encoded again. Live frames at 40 (30 bytes) and 100
        // (20 bytes) move to 0 and 30, in a file of 50 bytes.
        compacted.append(old.sliced(entry->offset, entry->length));
    }

    std::string error;
    if (!OwnerOnlyFile::write(nativePath(_compactionPath),
                              std::string_view(compacted.constData(), compacted.size()), error)) {
        qCWarning(lcStore) << "compaction failed:" << QString::fromStdString(error);
        QFile::remove(_compactionPath);
        return;
    }

    // Windows cannot rename over a file that is open.
    _file.close();
    std::error_code renameError;
    std::filesystem::rename(nativePath(_compactionPath), nativePath(_file.fileName()), renameError);
    if (renameError) {
        qCWarning(lcStore) << "compaction failed:" << QString::fromStdString(renameError.message());
        QFile::remove(_compactionPath);
        // The old file is still in place and the entries still fit it, so work goes on with it.
        reopen();
        return;
    }

    _compactionFailed = false;
    for (size_t i = 0; i < live.size(); ++i)
        live[i]->offset = newOffsets[i];
    // Updated before reopen(), so the figures describe the new file even if it cannot be opened.
    // The frame count now equals the number of keys, which brings deadFrames() to 0.
    _fileSize = compacted.size();
    _frameCount = static_cast<qint64>(live.size());
    reopen();
}

void Box::reopen()
{
    // If this fails the store stays readable and later writes report it.
    if (!_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        qCWarning(lcStore) << "cannot reopen" << _file.fileName() << _file.errorString();
}
