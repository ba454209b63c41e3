#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// The client's settings. Each is fixed when the client is built (a CMake cache
// value) and can be overridden when it runs by the environment variable of the
// same name. A value that is not well formed is reported by problems(), which
// start-up checks: the client never runs on a silently wrong key or address.
// Sensitive values are never logged.
class Config {
public:
    struct Setting {
        const char* name;
        const char* description;
        bool sensitive;
        QString (*value)();
    };

    // The one list of settings, in the order README.md gives them.
    static const std::vector<Setting>& settings();

    // Backend base URL: scheme, host and port, no trailing slash.
    static QString backendUrl();
    // Node configuration key: 64 hexadecimal digits.
    static QString configKey();
    // Folder of the TUN service's core and configuration: an absolute path,
    // or empty for the platform's default (AppFolders::serviceDir).
    static QString serviceDir();

    // "NAME=value" for every setting, sensitive values masked; for logs.
    static QString describe();

    // One line per setting whose value is not well formed (the value itself
    // is not repeated: it may be a secret).
    static QStringList problems();
};
