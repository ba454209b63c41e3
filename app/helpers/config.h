#pragma once

#include <QString>

#include <vector>

// The client's settings. Each is fixed when the client is built (a CMake cache
// value) and can be overridden when it runs by the environment variable of the
// same name; an override that is not well formed is ignored with a warning.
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

    // "NAME=value" for every setting, sensitive values masked; for logs.
    static QString describe();
};
