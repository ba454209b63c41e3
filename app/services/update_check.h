#pragma once

#include <QString>

#include <QCoroTask>

#include <optional>

// The newest desktop version the backend announces, against our own.
class UpdateCheck {
public:
    struct Latest {
        QString version; // "" when the backend names none
        QString link;    // where to download it; may be ""
    };

    // The client's own version up to its first "+" (1.0.0+1 gives 1.0.0).
    static QString ownVersion();

    // One GET "version", without authorization. Nothing on any failure: no
    // answer, a status other than 200, a body that is no JSON object, or a
    // version or link that is not text.
    static QCoro::Task<std::optional<Latest>> fetchLatest();

    static bool isNewer(const Latest& latest, const QString& own);
};
