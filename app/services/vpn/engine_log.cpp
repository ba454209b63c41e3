#include "engine_log.h"

#include "helpers/owner_only_file.h"

#include <QDateTime>
#include <QFileInfo>

#include <chrono>
#include <cstdio>

void EngineLog::setFile(const QString& path)
{
    _file.close();
    _file.setFileName(path);
    open();
}

void EngineLog::open()
{
    // Core output can name nodes and hosts: owner-only, like the store. Not
    // opened as text, which would write CRLF line ends on Windows.
    std::string ignored;
    OwnerOnlyFile::ensure(QFileInfo(_file.fileName()).filesystemAbsoluteFilePath(), ignored);
    _file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    _size = _file.isOpen() ? _file.size() : 0;
}

void EngineLog::rotate()
{
    const QString path = _file.fileName();
    const QString old = path + QStringLiteral(".1");
    _file.close();
    QFile::remove(old);
    // A file that cannot be moved aside is begun again in place.
    if (!QFile::rename(path, old))
        QFile::remove(path);
    open();
}

QString EngineLog::timestamp()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(micros / 1000);
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QStringLiteral(".%1").arg(micros % 1'000'000, 6, 10, QLatin1Char('0'));
}

void EngineLog::write(const QString& message)
{
    const QByteArray line =
        (QLatin1Char('[') + timestamp() + QStringLiteral("] ") + message).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
    if (_file.isOpen() && _size > 0 && _size + line.size() > _cap)
        rotate();
    // Each line whole on disk: a process may end without its destructors.
    if (_file.isOpen() && _file.write(line) == line.size()) {
        _file.flush();
        _size += line.size();
    }
}
