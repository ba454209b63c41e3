#pragma once

#include <QString>

// The client's own version, as the update check compares it: on Windows the
// product version of the host's version resource, elsewhere the version it
// was built as.
class AppVersion {
public:
    static constexpr auto built = "1.0.0+1";

    static QString current();
};
