/*
 * Reads the version from the running executable's own file, falling back to the built-in one when
 * that comes back empty.
 */
#include "app_version.h"

#include "win32_version.h"

#include <QCoreApplication>
#include <QDir>

QString AppVersion::current()
{
    const std::string version = Win32Version::productVersion(
        QDir::toNativeSeparators(QCoreApplication::applicationFilePath()).toStdWString());
    return version.empty() ? QString::fromLatin1(built) : QString::fromStdString(version);
}
