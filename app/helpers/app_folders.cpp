/*
 * Resolves the client's folders, building on userBase() unless a setting or the executable's
 * location decides the path.
 */
#include "app_folders.h"

#include "config.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

QString AppFolders::userBase()
{
    // An empty variable counts as unset and the next one is tried; forward slashes are what QDir
    // works with.
    for (const char* variable : {"LOCALAPPDATA", "APPDATA"}) {
        const QString value = qEnvironmentVariable(variable);
        if (!value.isEmpty())
            return QDir::fromNativeSeparators(value);
    }
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString AppFolders::userData()
{
    return QDir(userBase()).filePath(QStringLiteral("lumora"));
}

QString AppFolders::programDir()
{
    return QCoreApplication::applicationDirPath();
}

QString AppFolders::serviceDir()
{
    const QString configured = Config::serviceDir();
    if (!configured.isEmpty())
        return QDir::fromNativeSeparators(configured);
    return QDir(userData()).filePath(QStringLiteral("service"));
}
