/*
 * Asks the backend which desktop version it announces and compares such an answer with a version
 * the caller supplies. The caller of the fetch gets both fields as text or nothing at all.
 */
#include "update_check.h"

#include "helpers/app_version.h"
#include "helpers/home_formats.h"
#include "services/backend_call.h"

namespace {

// Text, or "" when absent or null; nothing for another JSON type.
std::optional<QString> textField(const nlohmann::ordered_json& object, const char* key)
{
    // Tested before any indexing: operator[] on a const object requires the key to exist.
    if (!object.contains(key) || object[key].is_null())
        return QString();
    if (!object[key].is_string())
        return std::nullopt;
    return QString::fromStdString(object[key].get<std::string>());
}

} // namespace

QString UpdateCheck::ownVersion()
{
    return AppVersion::current().section(QLatin1Char('+'), 0, 0);
}

QCoro::Task<std::optional<UpdateCheck::Latest>> UpdateCheck::fetchLatest()
{
    try {
        const BackendReply reply =
            co_await BackendCall::get(QStringLiteral("version"), BackendCall::Auth::none);
        if (reply.status != 200)
            co_return std::nullopt;
        const nlohmann::ordered_json body = BackendCall::decode(reply.body);
        // An array or a number must stop here: contains() is false on those, so both fields would
        // pass as empty text.
        if (!body.is_object())
            co_return std::nullopt;
        const std::optional<QString> version = textField(body, "desktop_version");
        const std::optional<QString> link = textField(body, "desktop_link");
        if (!version || !link)
            co_return std::nullopt;
        co_return Latest{*version, *link};
    } catch (const BackendCall::Failure&) {
        co_return std::nullopt;
    }
}

bool UpdateCheck::isNewer(const Latest& latest, const QString& own)
{
    // An empty version means none was announced, so it is ruled out before the comparison.
    return !latest.version.isEmpty() && HomeFormats::compareVersion(latest.version, own) > 0;
}
