// Feeds arbitrary bytes to the store as its file: opening must never crash,
// must keep exactly the frames the scanner accepts, and must cut the file to
// them; what it kept must encode back to stable bytes.

#include "helpers/store/box.h"
#include "helpers/store/frame_codec.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("lumora.*=false"));
        return true;
    }();
    (void)quiet;

    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const FrameScan scan = FrameCodec::scan(bytes);
    check(scan.validLength >= 0 && scan.validLength <= bytes.size());
    for (const ScannedFrame& f : scan.frames) {
        const QByteArray once = FrameCodec::encode(f.frame);
        const FrameScan again = FrameCodec::scan(once);
        check(again.frames.size() == 1 && again.validLength == once.size());
        check(FrameCodec::encode(again.frames[0].frame) == once);
    }

    QTemporaryDir dir;
    {
        QFile file(dir.filePath(QStringLiteral("data.store")));
        check(file.open(QIODevice::WriteOnly));
        check(file.write(bytes) == bytes.size());
    }
    {
        auto box = Box::open(dir.path(), QStringLiteral("data"));
        check(QFileInfo(box->filePath()).size() == scan.validLength);
        box->put(QStringLiteral("fuzz"), qint64(1));
    }
    auto reopened = Box::open(dir.path(), QStringLiteral("data"));
    check(reopened->get(QStringLiteral("fuzz")) == StoreValue(qint64(1)));
    return 0;
}
