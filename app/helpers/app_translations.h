#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// The two-language text table of the account and subscription screens,
// looked up by key. Built on first use and never changed. Both languages hold
// the same keys; keys are matched exactly, including a trailing blank.
class AppTranslations {
public:
    using Texts = QHash<QString, QString>;

    static constexpr auto english = "en";
    static constexpr auto chinese = "zh";

    // Language code → key → text.
    static const QHash<QString, Texts>& keys();
    // Every key, in the table's order.
    static const QStringList& keyOrder();

    // The texts of the current language: the application's locale when one is
    // set, else the stored preference "lan" ("zh" when absent); a language the
    // table lacks gets the English texts.
    static const Texts& current();

    // The application's language code, set by the root object at start-up.
    static std::optional<QString> locale();
    static void setLocale(std::optional<QString> languageCode);
};
