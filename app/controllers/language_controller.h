#pragma once

#include <QObject>
#include <QString>

// Text lookup for the account and subscription screens. Keeps no state: each
// lookup follows the current language.
class LanguageController : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The text for `key` in the current language, or `key` unchanged when the
    // table has no such key.
    Q_INVOKABLE QString translate(const QString& key) const;

    // The account and subscription screens register one as they open; an
    // instance already registered is kept (it holds no state).
    static void registerOnce();
};
