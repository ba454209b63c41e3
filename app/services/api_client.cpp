#include "api_client.h"

#include "helpers/config.h"
#include "helpers/pref.h"
#include "helpers/wake_up.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QUrl>

#include <QCoroSignal>
#include <QCoroTimer>

ApiClient::ApiClient(QString backendUrl, ApiClientTiming timing, QObject* parent)
    : QObject(parent)
    , _baseUrl((backendUrl.isEmpty() ? Config::backendUrl() : backendUrl) + QStringLiteral("/api/"))
    , _timing(std::move(timing))
    , _network(new QNetworkAccessManager(this))
{
    _network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QList<QPair<QByteArray, QByteArray>> ApiClient::_headers()
{
    return {{"Content-Type", "application/json"},
            {"Authorization", "Bearer " + Pref::token().toUtf8()}};
}

QCoro::Task<ApiClient::Response> ApiClient::post(QString path, std::chrono::milliseconds timeout,
                                                 std::optional<QByteArray> body)
{
    co_return co_await _retryOnNetworkError("POST", path, timeout, body.value_or(QByteArray()));
}

QCoro::Task<ApiClient::Response> ApiClient::get(QString path)
{
    co_return co_await _retryOnNetworkError("GET", path, _timing.getTimeout, {});
}

QCoro::Task<ApiClient::Response> ApiClient::_retryOnNetworkError(QByteArray verb, QString path,
                                                                 std::chrono::milliseconds timeout,
                                                                 QByteArray body)
{
    // Plain concatenation, then parsed: the caller's path is not rewritten.
    const QUrl url(_baseUrl + path, QUrl::StrictMode);
    if (!url.isValid() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        throw RequestError("not a valid request address: " + (_baseUrl + path).toStdString());

    QPointer<ApiClient> self(this);
    const std::size_t attempts = _timing.retryDelays.size() + 1;
    QString lastError;
    for (std::size_t i = 0; i < attempts; ++i) {
        const Attempt result = co_await attempt(verb, url, timeout, body);
        if (!self)
            throw NetworkError("the request client was closed");
        if (result.response)
            co_return *result.response;
        if (!result.networkFailure)
            throw RequestError(result.error.toStdString());
        lastError = result.error;
        if (i + 1 < attempts) {
            co_await QCoro::sleepFor(_timing.retryDelays[i]);
            if (!self)
                throw NetworkError("the request client was closed");
        }
    }
    throw NetworkError(lastError.toStdString());
}

QCoro::Task<ApiClient::Attempt>
ApiClient::attempt(QByteArray verb, QUrl url, std::chrono::milliseconds timeout, QByteArray body)
{
    QNetworkRequest request(url);
    for (const auto& [name, value] : _headers())
        request.setRawHeader(name, value);
    QPointer<ApiClient> self(this);
    QPointer<QNetworkReply> reply = _network->sendCustomRequest(request, verb, body);

    // The attempt's time limit aborts it; its end, its destruction with this
    // client or the limit resume this call.
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, reply, [&timedOut, reply] {
        timedOut = true;
        reply->abort();
    });
    limit.start(timeout);
    WakeUp wake(timeout + std::chrono::seconds(5));
    connect(reply, &QNetworkReply::finished, &wake, &WakeUp::fire);
    connect(reply, &QObject::destroyed, &wake, &WakeUp::fire);
    if (!reply->isFinished())
        co_await qCoro(&wake, &WakeUp::fired);
    limit.stop();
    if (!self || !reply)
        co_return Attempt{std::nullopt, true, QStringLiteral("the request client was closed")};

    Attempt result;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && !timedOut) {
        result.response = Response{status.toInt(), reply->readAll()};
    } else {
        const auto error = reply->error();
        // Unsupported protocols and invalid operations are not the network's fault.
        result.networkFailure = timedOut || (error != QNetworkReply::ProtocolUnknownError &&
                                             error != QNetworkReply::ProtocolInvalidOperationError);
        result.error = timedOut ? QStringLiteral("timed out after %1 ms").arg(timeout.count())
                                : reply->errorString();
    }
    reply->deleteLater();
    co_return result;
}
