/*
 * Turns each step of the node protocol into one POST call on a shared ApiClient, and lets
 * NodeReplies interpret the answers to allocate and connect. Exceptions stop inside each coroutine
 * and become a plain result. The connect, release and heartbeat calls use the config id given by
 * the caller; no current node is remembered here.
 */
#include "clash_service.h"

#include <QLoggingCategory>

#include <nlohmann/json.hpp>

Q_LOGGING_CATEGORY(lcClash, "lumora.clash")

ClashService::ClashService(QString backendUrl, ApiClientTiming timing, Timeouts timeouts,
                           QObject* parent)
    : QObject(parent)
    , _backendUrl(std::move(backendUrl))
    , _timing(std::move(timing))
    , _timeouts(timeouts)
{}

ApiClient& ClashService::api()
{
    // Made once and parented to this object, which deletes it. The URL and timing are read only
    // here, so changing them later would have no effect on an existing client.
    if (!_api)
        _api = new ApiClient(_backendUrl, _timing, this);
    return *_api;
}

QCoro::Task<std::optional<AllocationOutcome>> ClashService::allocateFromServer()
{
    // The try covers reading the answer as well as sending, so an exception from
    // NodeReplies::allocation also gives nullopt.
    try {
        const ApiClient::Response response = co_await api().post(
            QStringLiteral("yaml-config/allocate"), _timeouts.allocate, QByteArray("{}"));
        co_return NodeReplies::allocation(response.status, response.body);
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
        // The id goes along with the answer because the confirmation is for this config: id 7 was
        // posted to yaml-config/7/connect.
        co_return NodeReplies::confirmation(response.status, response.body, configId);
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
    // The total of both directions, sent beside its parts: upload 300 and download 200 give
    // data_use 500.
    body["data_use"] = stats.upload + stats.download;
    body["time_duration"] = stats.timeDuration;
    // Without a session the key is left out altogether rather than sent as null.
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
        // No HTTP status is negative, so callers can tell a failed request from an answer of any
        // status.
        co_return -1;
    }
}
