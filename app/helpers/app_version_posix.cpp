/*
 * Reports the built-in version; no executable resource is read here.
 */
#include "app_version.h"

QString AppVersion::current()
{
    return QString::fromLatin1(built);
}
