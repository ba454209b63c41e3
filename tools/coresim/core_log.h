#pragma once

#include <QString>

// Log lines in the real core's piped format, one per line on stdout:
//   time="2026-12-15T12:00:00.123456789+08:00" level=info msg="..."
class CoreLog {
public:
    enum class Level { Debug, Info, Warning, Error, Fatal };

    static void debug(const QString& message) { write(Level::Debug, message); }
    static void info(const QString& message) { write(Level::Info, message); }
    static void warning(const QString& message) { write(Level::Warning, message); }
    static void error(const QString& message) { write(Level::Error, message); }
    static void fatal(const QString& message) { write(Level::Fatal, message); }

    // Lines below this level are dropped (the configuration's log-level).
    static void setMinimumLevel(Level level);
    static bool parseLevel(const QString& name, Level& level);

    static void write(Level level, const QString& message);
};
