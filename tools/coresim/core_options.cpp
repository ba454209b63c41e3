/*
 * Builds CoreOptions from the environment first and the command line second, so a flag overrides
 * its variable and the last of several equal flags wins. Paths are made absolute only after all
 * flags are read, because the default configuration file depends on the final home directory.
 */
#include "core_options.h"

#include <QDir>

std::optional<CoreOptions> CoreOptions::parse(const QStringList& args, const QString& workingDir,
                                              const QString& homeFallback, QString& error)
{
    // The real core takes these flags' defaults from the environment.
    CoreOptions options;
    QString home = qEnvironmentVariable("CLASH_HOME_DIR");
    QString file = qEnvironmentVariable("CLASH_CONFIG_FILE");
    options.externalController = qEnvironmentVariable("CLASH_OVERRIDE_EXTERNAL_CONTROLLER");
    // An empty variable leaves the secret unset, whereas "-secret=" sets it to an empty string.
    if (!qEnvironmentVariable("CLASH_OVERRIDE_SECRET").isEmpty())
        options.secret = qEnvironmentVariable("CLASH_OVERRIDE_SECRET");
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString flag = args[i];
        if (!flag.startsWith(QLatin1Char('-')) || flag == QLatin1String("-")) {
            error = QStringLiteral("unexpected argument: %1").arg(flag);
            return std::nullopt;
        }
        flag.remove(0, flag.startsWith(QLatin1String("--")) ? 2 : 1);
        std::optional<QString> inlineValue;
        // Splits at the first equals sign, so "-secret=a=b" gives the value "a=b".
        if (const qsizetype eq = flag.indexOf(QLatin1Char('=')); eq >= 0) {
            inlineValue = flag.mid(eq + 1);
            flag.truncate(eq);
        }
        // Moves i past the argument it takes, so it may be called only once for a flag.
        const auto value = [&]() -> std::optional<QString> {
            if (inlineValue)
                return inlineValue;
            if (i + 1 < args.size())
                return args[++i];
            error = QStringLiteral("flag needs an argument: -%1").arg(flag);
            return std::nullopt;
        };
        if (flag == QLatin1String("m") || flag == QLatin1String("t") ||
            flag == QLatin1String("v")) {
            // Switches do not take the next argument: in "-t false" the second word is refused as
            // an unexpected argument, while "-t=false" turns the switch off.
            const bool on = !inlineValue || *inlineValue != QLatin1String("false");
            (flag == QLatin1String("m")   ? options.geodataMode
             : flag == QLatin1String("t") ? options.testOnly
                                          : options.version) = on;
            continue;
        }
        if (flag != QLatin1String("d") && flag != QLatin1String("f") &&
            flag != QLatin1String("ext-ctl") && flag != QLatin1String("secret")) {
            error = QStringLiteral("flag provided but not defined: -%1").arg(flag);
            return std::nullopt;
        }
        const auto v = value();
        if (!v)
            return std::nullopt;
        if (flag == QLatin1String("d"))
            home = *v;
        else if (flag == QLatin1String("f"))
            file = *v;
        else if (flag == QLatin1String("ext-ctl"))
            options.externalController = *v;
        else
            options.secret = *v;
    }

    const QDir cwd(workingDir);
    // With working directory /w, "-d data" gives /w/data and, without -f, /w/data/config.yaml. A
    // relative -f is joined to the working directory, not to the home directory; homeFallback is
    // not joined to anything.
    options.homeDir = QDir::cleanPath(home.isEmpty() ? homeFallback : cwd.absoluteFilePath(home));
    options.configFile = QDir::cleanPath(
        file.isEmpty() ? QDir(options.homeDir).filePath(QStringLiteral("config.yaml"))
                       : cwd.absoluteFilePath(file));
    return options;
}
