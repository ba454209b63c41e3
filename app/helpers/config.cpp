#include "config.h"

#include "build_settings.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUrl>

Q_LOGGING_CATEGORY(lcConfig, "lumora.config")

namespace {

constexpr auto backendUrlName = "LUMORA_BACKEND_URL";
constexpr auto configKeyName = "LUMORA_CONFIG_KEY";

QString withoutTrailingSlashes(QString url)
{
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

// The environment's value when it is set and well formed, else the build's.
QString settingValue(const char* name, const char* builtIn, bool (*wellFormed)(const QString&))
{
    if (qEnvironmentVariableIsSet(name)) {
        const QString value = qEnvironmentVariable(name).trimmed();
        if (wellFormed(value))
            return value;
        qCWarning(lcConfig).noquote() << name << "is not well formed; using the built-in value";
    }
    return QString::fromUtf8(builtIn);
}

} // namespace

const std::vector<Config::Setting>& Config::settings()
{
    static const std::vector<Setting> all{
        {backendUrlName, "Backend base URL, scheme://host[:port] without a trailing slash", false,
         &Config::backendUrl},
        {configKeyName, "Node configuration key, 64 hexadecimal digits", true, &Config::configKey},
    };
    return all;
}

QString Config::backendUrl()
{
    const auto wellFormed = [](const QString& v) {
        return isBackendUrl(withoutTrailingSlashes(v));
    };
    return withoutTrailingSlashes(
        settingValue(backendUrlName, LUMORA_BUILD_BACKEND_URL, wellFormed));
}

QString Config::configKey()
{
    return settingValue(configKeyName, LUMORA_BUILD_CONFIG_KEY, isConfigKey);
}

QString Config::describe()
{
    QStringList parts;
    for (const Setting& setting : settings()) {
        const QString value = setting.sensitive ? QStringLiteral("<hidden>") : setting.value();
        parts.append(QString::fromLatin1(setting.name) + QLatin1Char('=') + value);
    }
    return parts.join(QStringLiteral(", "));
}
