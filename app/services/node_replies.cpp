/*
 * Turns a status and body from the backend into a value the caller can act on, keeping nothing
 * between calls. The status picks the case first, and the body is parsed only for the statuses
 * whose result depends on it. An allocation with status 200 that cannot be read in full gives
 * none, whereas a confirmation with status 200 counts as confirmed whatever its body holds.
 */
#include "node_replies.h"

#include "helpers/config_encryptor.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace {

using Json = nlohmann::json;

std::optional<Json> parsed(const QByteArray& body)
{
    // The last argument turns parse exceptions off: text that is not JSON comes back as a
    // discarded value instead.
    Json value = Json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<std::string> typeOf(const Json& reply)
{
    if (!reply.is_object())
        return std::nullopt;
    const auto it = reply.find("type");
    if (it == reply.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

std::optional<AllocationOutcome> NodeReplies::allocation(int status, const QByteArray& body)
{
    using Kind = AllocationOutcome::Kind;
    switch (status) {
    case 200: {
        const auto reply = parsed(body);
        // An absent type is an empty optional, which equals no text, so it is refused along with a
        // wrong one.
        if (!reply || typeOf(*reply) != "success")
            return std::nullopt;
        const auto id = reply->find("config_id");
        const auto content = reply->find("content");
        // Only a JSON integer passes: 42.0 is refused here, though confirmation() takes it as 42.
        if (id == reply->end() || !id->is_number_integer() || content == reply->end() ||
            !content->is_string())
            return std::nullopt;
        // An id past 64 bits is no id of ours.
        if (id->is_number_unsigned() && id->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            return std::nullopt;
        // The kind keeps its default, Allocated.
        AllocationOutcome outcome;
        outcome.configId = id->get<qint64>();
        try {
            outcome.yaml =
                ConfigEncryptor::decrypt(QString::fromStdString(content->get<std::string>()));
        } catch (const ConfigEncryptor::Error&) {
            return std::nullopt;
        }
        return outcome;
    }
    case 401:
        return AllocationOutcome{Kind::SignedOut, 0, {}, {}};
    case 403: {
        const auto reply = parsed(body);
        if (!reply || typeOf(*reply) != "no_subscription")
            return std::nullopt;
        return AllocationOutcome{Kind::NoPlan, 0, {}, {}};
    }
    case 429:
        return AllocationOutcome{
            Kind::TooManyRequests, 0, {}, QString::fromUtf8(tooManyRequestsText)};
    case 423:
        return AllocationOutcome{Kind::Banned, 0, {}, QString::fromUtf8(bannedText)};
    case 503: {
        // Stays in place unless the reply carries a non-empty "text", so even an unreadable body
        // still ends as AllBusy with something to show.
        QString message = QString::fromUtf8(allBusyText);
        if (const auto reply = parsed(body); reply && reply->is_object()) {
            const auto text = reply->find("text");
            if (text != reply->end() && text->is_string() && !text->get<std::string>().empty())
                message = QString::fromStdString(text->get<std::string>());
        }
        return AllocationOutcome{Kind::AllBusy, 0, {}, message};
    }
    default:
        return std::nullopt;
    }
}

ConnectResult NodeReplies::confirmation(int status, const QByteArray& body, qint64 sentId)
{
    switch (status) {
    case 200: {
        // A number, cut to an integer (42.0 is 42); otherwise the id sent.
        const auto reply = parsed(body);
        if (reply && reply->is_object()) {
            const auto id = reply->find("config_id");
            if (id != reply->end() && id->is_number()) {
                const double value = id->get<double>();
                // Keeps the cast defined: qint64 ends near 9.22e18, and converting a double beyond
                // its range is undefined behaviour. A larger number falls through to the id sent.
                if (std::isfinite(value) && std::abs(value) < 9.0e18)
                    return ConnectResult{ConnectResult::Code::confirmed,
                                         static_cast<qint64>(value)};
            }
        }
        return ConnectResult{ConnectResult::Code::confirmed, sentId};
    }
    case 401:
        return ConnectResult{ConnectResult::Code::signedOut, std::nullopt};
    case 423:
        return ConnectResult{ConnectResult::Code::banned, std::nullopt};
    case 503:
        return ConnectResult{ConnectResult::Code::allBusy, std::nullopt};
    default:
        return ConnectResult{};
    }
}
