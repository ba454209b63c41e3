#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// The member-reading rules shared by the account and node records. Each
// reader takes the record's name for its error messages and throws
// InvalidRecord where a rule says the record is invalid.
class JsonFields {
public:
    using Json = nlohmann::ordered_json;

    JsonFields(const Json& object, const char* recordName);

    // Present and not null.
    bool has(const char* key) const;

    // The member's text form: a string as it is, anything else as JSON text
    // (5 → "5", 5.0 → "5.0", true → "true"); none when absent.
    std::optional<QString> textForm(const char* key) const;

    // Absent, null, "" or not a decimal integer in text form → fallback.
    qint64 lenientInt(const char* key, qint64 fallback) const;
    // A JSON integer, or absent/null → fallback; anything else is invalid.
    qint64 strictInt(const char* key, qint64 fallback) const;
    // A JSON string, or absent/null → none; anything else is invalid.
    std::optional<QString> optionalText(const char* key) const;
    QString text(const char* key, const QString& fallback) const;
    // A JSON boolean, or absent/null → none; anything else is invalid.
    std::optional<bool> optionalBool(const char* key) const;

    static QString textFormOf(const Json& value);
    static Json toJson(const std::optional<QString>& text);
    static Json toJson(const QString& text) { return text.toStdString(); }

private:
    const Json* member(const char* key) const;
    [[noreturn]] void invalid(const char* key, const char* expected) const;

    const Json& _object;
    const char* _recordName;
};
