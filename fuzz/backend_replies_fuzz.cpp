// Feeds arbitrary answers of the backend to what the client reads from
// them: the account records (UserModel, SettingsModel, PlanModel) and the
// node calls' allocation and confirmation answers. The first byte picks the
// HTTP status, the rest is the body. Records end built or in InvalidRecord;
// the node answers always end in a result.

#include "models/invalid_record.h"
#include "models/plan_model.h"
#include "models/settings_model.h"
#include "models/user_model.h"
#include "services/node_replies.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace {

template <typename Read>
void record(Read read)
{
    try {
        read();
    } catch (const InvalidRecord&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static constexpr int statuses[] = {200, 401, 403, 404, 410, 423, 429, 500, 503};
    const int status = statuses[data[0] % std::size(statuses)];
    const QByteArray body(reinterpret_cast<const char*>(data + 1),
                          static_cast<qsizetype>(size - 1));

    (void)NodeReplies::allocation(status, body);
    (void)NodeReplies::confirmation(status, body, 7);

    const auto json = nlohmann::ordered_json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded())
        return 0;
    record([&] { (void)UserModel::fromJson(json).toJson().dump(); });
    record([&] {
        (void)SettingsModel::fromJson(json, QStringLiteral("http://127.0.0.1:8787"))
            .toJson()
            .dump();
    });
    if (json.is_array())
        for (const auto& plan : json)
            record([&] { (void)PlanModel::fromJson(plan); });
    else
        record([&] { (void)PlanModel::fromJson(json); });
    return 0;
}
