/*
 * Prepares what a core starts with: a random secret, a configuration that carries it, the written
 * file and copies of bundled files. The text from withControllerSecret() goes to replace(), and
 * the same secret must go to the controller's client.
 */
#include "core_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

#include <filesystem>
#include <string>
#include <string_view>

namespace CoreFiles {

QString newSecret()
{
    // 24 bytes fill as six 32-bit words and give 48 hex digits, which need no escaping in the
    // quoted value.
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                          bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
}

QString withControllerSecret(const QString& config, const QString& secret)
{
    // Anchored at the line's start, so an indented "secret" inside another section stays. The \1
    // demands the same quote, or none, on both sides.
    static const QRegularExpression key(QStringLiteral(R"(^(["']?)secret\1[ \t]*:)"));
    QStringList kept;
    bool inKey = false;
    for (const QString& line : config.split(QLatin1Char('\n'))) {
        if (key.match(line).hasMatch()) {
            inKey = true;
            continue;
        }
        if (inKey && (line.startsWith(QLatin1Char(' ')) || line.startsWith(QLatin1Char('\t'))))
            continue;
        inKey = false;
        kept.append(line);
    }
    QString text = kept.join(QLatin1Char('\n'));
    // Without a line end here, the new key would run into the last line.
    if (!text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    return text + QStringLiteral("secret: \"%1\"\n").arg(secret);
}

QString replace(const QString& path, const QString& text, OwnerOnlyFile::Readers readers)
{
    const QByteArray bytes = text.toUtf8();
    std::string error;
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
    // QFile::copy does not overwrite, so the old file has to go first.
    QFile::remove(target.filePath());
    QFile::copy(source.filePath(), target.filePath());
}

} // namespace CoreFiles
