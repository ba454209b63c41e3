/*
 * Takes the machine id from Qt and the account name from the password database, with the
 * environment as fallback.
 */
#include "device_info.h"

#include <QString>
#include <QSysInfo>

#include <pwd.h>
#include <unistd.h>

std::optional<std::string> DeviceInfo::machineId()
{
    // /etc/machine-id (or the D-Bus copy), as Qt reads it.
    const QByteArray id = QSysInfo::machineUniqueId();
    if (id.isEmpty())
        return std::nullopt;
    return id.toStdString();
}

std::string DeviceInfo::accountName()
{
    // Looks up the effective user, so USER counts only when no entry with a name is found.
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name)
        return entry->pw_name;
    return qEnvironmentVariable("USER").toStdString();
}
