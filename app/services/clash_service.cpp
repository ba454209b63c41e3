#include "clash_service.h"

#include "helpers/config_encryptor.h"

#include <QLoggingCategory>

#include <nlohmann/json.hpp>

Q_LOGGING_CATEGORY(lcClash, "lumora.clash")

namespace {

using Json = nlohmann::json;

std::optional<Json> parsed(const QByteArray& body)
{
    Json value = Json::parse(body.toStdString(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<QString> typeOf(const Json& reply)
{
    if (!reply.is_object())
        return std::nullopt;
    const auto it = reply.find("type");
    if (it == reply.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

ClashService::ClashService(QString backendUrl, ApiClientTiming timing, Timeouts timeouts,
                           QObject* parent)
    : QObject(parent)
    , _backendUrl(std::move(backendUrl))
    , _timing(std::move(timing))
    , _timeouts(timeouts)
{}

ApiClient& ClashService::api()
{
    if (!_api)
        _api = new ApiClient(_backendUrl, _timing, this);
    return *_api;
}

QCoro::Task<std::optional<AllocationOutcome>> ClashService::allocateFromServer()
{
    try {
        const ApiClient::Response response = co_await api().post(
            QStringLiteral("yaml-config/allocate"), _timeouts.allocate, QByteArray("{}"));
        switch (response.status) {
        case 200: {
            const auto reply = parsed(response.body);
            if (!reply || typeOf(*reply) != QLatin1String("success"))
                co_return std::nullopt;
            const auto id = reply->find("config_id");
            const auto content = reply->find("content");
            if (id == reply->end() || !id->is_number_integer() || content == reply->end() ||
                !content->is_string())
                co_return std::nullopt;
            AllocationOutcome outcome;
            outcome.configId = id->get<qint64>();
            outcome.yaml =
                ConfigEncryptor::decrypt(QString::fromStdString(content->get<std::string>()));
            co_return outcome;
        }
        case 401:
            co_return AllocationOutcome{AllocationOutcome::Kind::SignedOut, 0, {}, {}};
        case 403: {
            const auto reply = parsed(response.body);
            if (!reply || typeOf(*reply) != QLatin1String("no_subscription"))
                co_return std::nullopt;
            co_return AllocationOutcome{AllocationOutcome::Kind::NoPlan, 0, {}, {}};
        }
        case 429:
            co_return AllocationOutcome{AllocationOutcome::Kind::TooManyRequests,
                                        0,
                                        {},
                                        QString::fromUtf8(tooManyRequestsText)};
        case 423:
            co_return AllocationOutcome{
                AllocationOutcome::Kind::Banned, 0, {}, QString::fromUtf8(bannedText)};
        case 503: {
            QString message = QString::fromUtf8(allBusyText);
            if (const auto reply = parsed(response.body); reply && reply->is_object()) {
                const auto text = reply->find("text");
                if (text != reply->end() && text->is_string() && !text->get<std::string>().empty())
                    message = QString::fromStdString(text->get<std::string>());
            }
            co_return AllocationOutcome{AllocationOutcome::Kind::AllBusy, 0, {}, message};
        }
        default:
            co_return std::nullopt;
        }
    } catch (const std::exception& e) {
        qCDebug(lcClash).noquote() << "allocateFromServer error:" << e.what();
        co_return std::nullopt;
    }
}

QCoro::Task<ConnectResult> ClashService::connectToServer(qint64 configId)
{
    const QString path = QStringLiteral("yaml-config/%1/connect").arg(configId);
    qCDebug(lcClash).noquote() << "connectToServer: POST " + path;
    try {
        const ApiClient::Response response = co_await api().post(path, _timeouts.connect);
        qCDebug(lcClash).noquote() << QStringLiteral("connectToServer: HTTP %1 body=%2")
                                          .arg(response.status)
                                          .arg(QString::fromUtf8(response.body));
        switch (response.status) {
        case 200: {
            // A number, cut to an integer (42.0 is 42); otherwise the id sent.
            const auto reply = parsed(response.body);
            if (reply && reply->is_object()) {
                const auto id = reply->find("config_id");
                if (id != reply->end() && id->is_number()) {
                    const double value = id->get<double>();
                    if (std::isfinite(value) && std::abs(value) < 9.0e18)
                        co_return ConnectResult{1, static_cast<qint64>(value)};
                }
            }
            co_return ConnectResult{1, configId};
        }
        case 401:
            co_return ConnectResult{-1, std::nullopt};
        case 423:
            co_return ConnectResult{-2, std::nullopt};
        case 503:
            co_return ConnectResult{0, std::nullopt};
        default:
            co_return ConnectResult{};
        }
    } catch (const std::exception& e) {
        qCDebug(lcClash).noquote()
            << QStringLiteral("connectToServer error: ") + QString::fromUtf8(e.what());
        co_return ConnectResult{};
    }
}

QCoro::Task<> ClashService::releaseFromServer(qint64 configId)
{
    try {
        co_await api().post(QStringLiteral("yaml-config/%1/release").arg(configId),
                            _timeouts.release);
    } catch (const std::exception&) {
        // Released or not, the client moves on.
    }
}

QCoro::Task<int> ClashService::sendHeartbeat(HeartbeatStats stats)
{
    nlohmann::ordered_json body;
    body["config_id"] = stats.configId;
    body["data_use"] = stats.upload + stats.download;
    body["time_duration"] = stats.timeDuration;
    if (stats.sessionId)
        body["session_id"] = *stats.sessionId;
    body["upload"] = stats.upload;
    body["download"] = stats.download;
    try {
        const ApiClient::Response response =
            co_await api().post(QStringLiteral("yaml-config/heartbeat"), _timeouts.heartbeat,
                                QByteArray::fromStdString(body.dump()));
        co_return response.status;
    } catch (const std::exception&) {
        co_return -1;
    }
}
