/*
 * Reads the client's settings, checks their form and lists them for logs. The getters go through
 * settingValue on every call, so nothing is cached and a changed environment variable shows at the
 * next read. problems() judges the same values the getters return, while describe() walks the
 * settings() table and calls the getter stored in each entry.
 */
#include "config.h"

#include "build_settings.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>

namespace {

constexpr auto backendUrlName = "LUMORA_BACKEND_URL";
constexpr auto configKeyName = "LUMORA_CONFIG_KEY";
constexpr auto serviceDirName = "LUMORA_SERVICE_DIR";

QString withoutTrailingSlashes(QString url)
{
    // A loop, because several slashes may follow: "host//" becomes "host".
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

bool isBackendUrl(const QString& value)
{
    const QUrl url(value, QUrl::StrictMode);
    return url.isValid() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
           !url.host().isEmpty();
}

bool isConfigKey(const QString& value)
{
    static const QRegularExpression hex64(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    return hex64.match(value).hasMatch();
}

// The environment's value when it is set, else the build's.
QString settingValue(const char* name, const char* builtIn)
{
    // Set but empty still counts as set, so an empty variable replaces the built-in value instead
    // of falling back to it.
    if (qEnvironmentVariableIsSet(name))
        return qEnvironmentVariable(name).trimmed();
    return QString::fromUtf8(builtIn);
}

} // namespace

const std::vector<Config::Setting>& Config::settings()
{
    // describe() picks up a new entry from this table by itself; problems() does not read the
    // table and needs its own check.
    static const std::vector<Setting> all{
        {backendUrlName, "Backend base URL, scheme://host[:port] without a trailing slash", false,
         &Config::backendUrl},
        {configKeyName, "Node configuration key, 64 hexadecimal digits", true, &Config::configKey},
        {serviceDirName, "Folder the TUN service reads the core and its configuration from", false,
         &Config::serviceDir},
    };
    return all;
}

QString Config::backendUrl()
{
    return withoutTrailingSlashes(settingValue(backendUrlName, LUMORA_BUILD_BACKEND_URL));
}

QString Config::configKey()
{
    return settingValue(configKeyName, LUMORA_BUILD_CONFIG_KEY);
}

QString Config::serviceDir()
{
    return settingValue(serviceDirName, LUMORA_BUILD_SERVICE_DIR);
}

QStringList Config::problems()
{
    QStringList found;
    if (!isBackendUrl(backendUrl()))
        found.append(QStringLiteral("%1 is not an http or https address with a host")
                         .arg(QLatin1String(backendUrlName)));
    if (!isConfigKey(configKey()))
        found.append(
            QStringLiteral("%1 is not 64 hexadecimal digits").arg(QLatin1String(configKeyName)));
    // Empty passes because AppFolders::serviceDir() then chooses its own default; only a relative
    // path is reported.
    if (const QString folder = serviceDir(); !folder.isEmpty() && QDir::isRelativePath(folder))
        found.append(
            QStringLiteral("%1 is not an absolute path").arg(QLatin1String(serviceDirName)));
    return found;
}

QString Config::describe()
{
    QStringList parts;
    for (const Setting& setting : settings()) {
        // The getter of a sensitive setting is not even called here, so its value cannot reach the
        // text.
        const QString value = setting.sensitive ? QStringLiteral("<hidden>") : setting.value();
        parts.append(QString::fromLatin1(setting.name) + QLatin1Char('=') + value);
    }
    return parts.join(QStringLiteral(", "));
}
