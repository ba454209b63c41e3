#include "api_client.h"

#include "awaited_reply.h"
#include "backend_headers.h"
#include "helpers/config.h"
#include "helpers/wake_up.h"
#include "thread_network.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>

ApiClient::ApiClient(QString backendUrl, ApiClientTiming timing, QObject* parent)
    : QObject(parent)
    , _baseUrl((backendUrl.isEmpty() ? Config::backendUrl() : backendUrl) + QStringLiteral("/api/"))
    , _timing(std::move(timing))
{}

void ApiClient::openAhead(const QString& backendUrl)
{
    const QUrl url(backendUrl.isEmpty() ? Config::backendUrl() : backendUrl);
    // Has to be the same manager kind that attempt() sends with, or the opened connection would
    // not be the one the calls reuse.
    QNetworkAccessManager& network = ThreadNetwork::get(ThreadNetwork::Kind::node);
    if (url.scheme() == QLatin1String("https")) {
        // Offering HTTP/2 as the calls do, so they find this connection theirs.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setAllowedNextProtocols(
            {QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1});
        // An explicit port in the address wins; 443 here and 80 below are only the defaults. Any
        // other scheme opens nothing.
        network.connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(443)), tls);
    } else if (url.scheme() == QLatin1String("http")) {
        network.connectToHost(url.host(), static_cast<quint16>(url.port(80)));
    }
}

QList<QPair<QByteArray, QByteArray>> ApiClient::_headers()
{
    return BackendHeaders::build(true);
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
        if (result.dropped)
            throw NetworkError(result.error.toStdString());
        if (!result.networkFailure)
            throw RequestError(result.error.toStdString());
        lastError = result.error;
        if (i + 1 < attempts) {
            co_await WakeUp::sleep(this, _timing.retryDelays[i]);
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
    AwaitedReply::Limits limits;
    limits.answer = timeout;
    limits.maxBytes = _timing.maxReplyBytes;
    const AwaitedReply::Result reply = co_await AwaitedReply::await(
        ThreadNetwork::get(ThreadNetwork::Kind::node).sendCustomRequest(request, verb, body),
        limits, this);

    switch (reply.outcome) {
    case AwaitedReply::Outcome::answered:
        co_return Attempt{Response{reply.status, reply.body}, false, false, {}};
    case AwaitedReply::Outcome::failed:
        // Unsupported protocols and invalid operations are not the network's fault.
        co_return Attempt{std::nullopt,
                          reply.networkError != QNetworkReply::ProtocolUnknownError &&
                              reply.networkError != QNetworkReply::ProtocolInvalidOperationError,
                          false, reply.error};
    case AwaitedReply::Outcome::tooLarge: // the same request would bring the same again
        co_return Attempt{std::nullopt, false, false, reply.error};
    case AwaitedReply::Outcome::abandoned:
        co_return Attempt{std::nullopt, false, true, reply.error};
    case AwaitedReply::Outcome::timedOut:
        break;
    }
    co_return Attempt{std::nullopt, true, false, reply.error};
}
