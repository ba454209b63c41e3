#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The core's command line, in Go's flag style: "-d DIR" or "-d=DIR".
struct CoreOptions {
    QString homeDir;
    QString configFile;
    QString externalController; // -ext-ctl
    std::optional<QString> secret;
    bool geodataMode = false; // -m: accepted, no effect here
    bool testOnly = false;    // -t
    bool version = false;     // -v

    // Relative paths are joined to `workingDir`. On an error, `error` holds
    // the message the real core's flag package prints.
    static std::optional<CoreOptions> parse(const QStringList& args, const QString& workingDir,
                                            const QString& homeFallback, QString& error);
};
