/*
 * Prepares what a core needs before it starts: data files, configuration text, secret and
 * environment. The functions share no state but the folder on disk: coreConfig looks there for the
 * data files, so copyBundled has to run first, or rules that need them are dropped. coreConfig
 * only returns the text; replace puts it on disk.
 */
#include "core_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <filesystem>
#include <string>
#include <string_view>

namespace CoreFiles {

QString newSecret()
{
    // 24 bytes are exactly six 32-bit words and give 48 hex digits; a size not divisible by 4
    // would leave the last bytes uninitialized.
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                          bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
}

CoreConfigBuilder::Result coreConfig(const QString& config, CoreConfigBuilder::Options options,
                                     const QString& folder,
                                     const std::function<void(const QString&)>& log)
{
    const QDir dir(folder);
    // Overrides whatever the caller set for both flags.
    options.hasGeoIp = QFileInfo(dir.filePath(QStringLiteral("geoip.dat"))).isFile();
    options.hasGeoSite = QFileInfo(dir.filePath(QStringLiteral("geosite.dat"))).isFile();
    try {
        CoreConfigBuilder::Result result = CoreConfigBuilder::build(config, options);
        for (const QString& rule : result.droppedRules)
            log(QStringLiteral("config: rule left out, its data file is not installed: ") + rule);
        return result;
    } catch (const std::exception& e) {
        log(QStringLiteral("config: ") + QString::fromUtf8(e.what()));
        throw;
    }
}

QProcessEnvironment coreEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // keys() returns a list of its own, so removing entries does not disturb the loop.
    for (const QString& name : environment.keys())
        if (name.startsWith(QLatin1String("CLASH_"), Qt::CaseInsensitive))
            environment.remove(name);
    return environment;
}

QString replace(const QString& path, const QString& text, OwnerOnlyFile::Readers readers)
{
    const QByteArray bytes = text.toUtf8();
    std::string error;
    // The view only borrows from `bytes`, which must outlive the call.
    if (OwnerOnlyFile::replace(std::filesystem::path(path.toStdU16String()),
                               std::string_view(bytes.constData(), bytes.size()), error, readers))
        return {};
    return QStringLiteral("cannot write %1: %2")
        .arg(QDir::toNativeSeparators(path), QString::fromStdString(error));
}

void copyBundled(const QString& programDir, const QString& name, const QString& folder)
{
    const QFileInfo source(QDir(programDir).filePath(name));
    if (!source.exists())
        return;
    const QFileInfo target(QDir(folder).filePath(name));
    if (target.exists() && target.size() == source.size())
        return;
    // QFile::copy never overwrites, so the old file goes first; if it cannot be removed, the copy
    // fails and it stays.
    QFile::remove(target.filePath());
    QFile::copy(source.filePath(), target.filePath());
}

} // namespace CoreFiles
