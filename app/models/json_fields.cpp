/*
 * Reads typed members out of one JSON object for the record classes. Lookups go through member(),
 * which makes null and absent the same; the strict readers then throw InvalidRecord on a wrong
 * type, while lenientInt falls back. The object is held by reference, so it must outlive the
 * reader.
 */
#include "json_fields.h"

#include "invalid_record.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

JsonFields::JsonFields(const Json& object, const char* recordName)
    : _object(object)
    , _recordName(recordName)
{
    // Needed because find() on an array or a number just gives end(): every member would look
    // absent and the record would be all defaults.
    if (!object.is_object())
        throw InvalidRecord(std::string(recordName) + ": expected a JSON object, got " +
                            object.type_name());
}

const JsonFields::Json* JsonFields::member(const char* key) const
{
    const auto it = _object.find(key);
    if (it == _object.end() || it->is_null())
        return nullptr;
    return &*it;
}

void JsonFields::invalid(const char* key, const char* expected) const
{
    // Dereferences member(key), so call this only for a member known to be present and not null.
    throw InvalidRecord(std::string(_recordName) + ": member \"" + key + "\" must be " + expected +
                        ", got " + member(key)->type_name());
}

bool JsonFields::has(const char* key) const
{
    return member(key) != nullptr;
}

QString JsonFields::textFormOf(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    // The replace handler puts U+FFFD for invalid UTF-8, where the default one would throw an
    // exception that is not InvalidRecord.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<QString> JsonFields::textForm(const char* key) const
{
    if (const Json* value = member(key))
        return textFormOf(*value);
    return std::nullopt;
}

qint64 JsonFields::lenientInt(const char* key, qint64 fallback) const
{
    const Json* value = member(key);
    if (!value)
        return fallback;
    // Only a plain decimal: an optional sign, digits, nothing else, in range.
    const std::string text = value->is_string()
                                 ? value->get<std::string>()
                                 : value->dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string_view digits = text;
    // from_chars takes a minus but no plus, so the plus is dropped here; "+-5" is refused, or it
    // would read as -5.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-'))
            return fallback;
    }
    qint64 parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // The end check refuses trailing characters: "30.0" stops at the point and gives the fallback.
    // Empty text and values beyond 64 bits set the error.
    if (error != std::errc() || end != digits.data() + digits.size())
        return fallback;
    return parsed;
}

qint64 JsonFields::strictInt(const char* key, qint64 fallback) const
{
    const Json* value = member(key);
    if (!value)
        return fallback;
    // is_number_integer() is also true for unsigned values, which are left to the range check
    // below.
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<qint64>();
    // A value above the qint64 maximum is reported as invalid instead of wrapping to a negative
    // number.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
        return static_cast<qint64>(value->get<std::uint64_t>());
    invalid(key, "an integer");
}

std::optional<QString> JsonFields::optionalText(const char* key) const
{
    const Json* value = member(key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        invalid(key, "a string");
    return QString::fromStdString(value->get<std::string>());
}

QString JsonFields::text(const char* key, const QString& fallback) const
{
    return optionalText(key).value_or(fallback);
}

std::optional<bool> JsonFields::optionalBool(const char* key) const
{
    const Json* value = member(key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        invalid(key, "a boolean");
    return value->get<bool>();
}

JsonFields::Json JsonFields::toJson(const std::optional<QString>& text)
{
    if (!text)
        return nullptr;
    return text->toStdString();
}
