#include "mihomo_api_client.h"

#include "helpers/wake_up.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <cstdint>

#include <QCoroSignal>
#include <QCoroTimer>

using namespace std::chrono_literals;

namespace {

// Bounds one request: connecting within `connectLimit`, answering within
// `answerLimit` after that, and (for streams) stops at the first line.
class ReplyWatch : public QObject {
public:
    ReplyWatch(QNetworkReply* reply, std::chrono::milliseconds connectLimit,
               std::chrono::milliseconds answerLimit, bool firstLineOnly)
        : QObject(reply)
        , _reply(reply)
        , _answerLimit(answerLimit)
    {
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, [this, connectLimit] {
            _reason =
                _connected
                    ? QStringLiteral("no answer within %1 ms").arg(_answerLimit.count())
                    : QStringLiteral("connection timed out after %1 ms").arg(connectLimit.count());
            _reply->abort();
        });
        _timer.start(connectLimit);
        connect(reply, &QNetworkReply::requestSent, this, &ReplyWatch::connected);
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyWatch::connected);
        if (firstLineOnly)
            connect(reply, &QNetworkReply::readyRead, this, &ReplyWatch::takeFirstLine);
    }

    const QString& reason() const { return _reason; }
    const std::optional<QByteArray>& firstLine() const { return _firstLine; }

private:
    void connected()
    {
        if (_connected)
            return;
        _connected = true;
        _timer.start(_answerLimit);
    }

    void takeFirstLine()
    {
        connected();
        if (_firstLine || !_reply->canReadLine())
            return;
        _firstLine = _reply->readLine().trimmed();
        _reply->abort(); // the stream never ends by itself
    }

    QNetworkReply* _reply;
    std::chrono::milliseconds _answerLimit;
    QTimer _timer;
    bool _connected = false;
    QString _reason;
    std::optional<QByteArray> _firstLine;
};

// {"up": 1.5} counts 1: numbers are cut to whole bytes.
std::optional<qint64> wholeBytes(const nlohmann::json& line, const char* key)
{
    const auto it = line.find(key);
    if (it == line.end() || !it->is_number())
        return std::nullopt;
    if (it->is_number_float()) {
        const double value = it->get<double>();
        if (!std::isfinite(value) || std::abs(value) > 9.0e18)
            return std::nullopt;
        return static_cast<qint64>(value);
    }
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return std::nullopt;
    return it->get<qint64>();
}

} // namespace

MihomoApiClient::MihomoApiClient(quint16 port, QString secret, Log log, Timing timing,
                                 QObject* parent)
    : QObject(parent)
    , _port(port)
    , _secret(std::move(secret))
    , _log(std::move(log))
    , _timing(timing)
    , _network(new QNetworkAccessManager(this))
{
    // The system proxy may point at this very core; the controller is local.
    _network->setProxy(QNetworkProxy::NoProxy);
    _network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

MihomoApiClient::~MihomoApiClient() = default;

QString MihomoApiClient::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

void MihomoApiClient::log(const QString& line) const
{
    if (_log)
        _log(line);
}

QCoro::Task<MihomoApiClient::Exchange>
MihomoApiClient::exchange(QByteArray verb, QString path, QByteArray body,
                          std::chrono::milliseconds connectLimit, bool firstLineOnly)
{
    QNetworkRequest request(QUrl(baseUrl() + path));
    if (!body.isEmpty())
        request.setRawHeader("Content-Type", "application/json; charset=utf-8");
    if (!_secret.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + _secret.toUtf8());
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    QPointer<MihomoApiClient> self(this);
    QPointer<QNetworkReply> reply = _network->sendCustomRequest(request, verb, body);
    auto* watch = new ReplyWatch(reply, connectLimit, _timing.answerLimit, firstLineOnly);

    // Resumes once the reply has finished, or has been destroyed together
    // with this client; the watch's limits end every reply well before the
    // backstop.
    WakeUp wake(connectLimit + _timing.answerLimit + 1s);
    connect(reply, &QNetworkReply::finished, &wake, &WakeUp::fire);
    connect(reply, &QObject::destroyed, &wake, &WakeUp::fire);
    co_await qCoro(&wake, &WakeUp::fired);
    if (!self || !reply)
        co_return Exchange{0, {}, QStringLiteral("the client was closed")};
    if (!reply->isFinished())
        reply->abort();

    Exchange result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (watch->firstLine())
        result.firstLine = *watch->firstLine();
    else if (result.status == 0)
        result.error = watch->reason().isEmpty() ? reply->errorString() : watch->reason();
    reply->deleteLater();
    co_return result;
}

QCoro::Task<bool> MihomoApiClient::waitUntilReady(std::function<bool()> keepWaiting)
{
    QPointer<MihomoApiClient> self(this);
    for (int attempt = 0; attempt < _timing.readyAttempts; ++attempt) {
        co_await QCoro::sleepFor(_timing.readyInterval);
        if (!self || (keepWaiting && !keepWaiting()))
            co_return false;
        const bool answering = co_await isAnswering();
        if (!self)
            co_return false;
        if (answering)
            co_return true;
    }
    co_return false;
}

QCoro::Task<bool> MihomoApiClient::isAnswering()
{
    const Exchange answer = co_await exchange("GET", QStringLiteral("/version"), QByteArray(),
                                              _timing.readyConnectLimit, false);
    co_return answer.status == 200;
}

QCoro::Task<> MihomoApiClient::setMode(QString mode)
{
    nlohmann::ordered_json body;
    body["mode"] = mode.toStdString();
    co_await put(QStringLiteral("/configs"), std::move(body));
}

QCoro::Task<> MihomoApiClient::put(QString path, nlohmann::ordered_json body)
{
    co_await putTo(path, path, std::move(body));
}

QCoro::Task<> MihomoApiClient::putTo(QString path, QString urlPath, nlohmann::ordered_json body)
{
    QPointer<MihomoApiClient> self(this);
    const Exchange answer = co_await exchange(
        "PUT", urlPath, QByteArray::fromStdString(body.dump()), _timing.putConnectLimit, false);
    if (self && !answer.error.isEmpty())
        log(QStringLiteral("mihomo PUT %1 error: %2").arg(path, answer.error));
}

QCoro::Task<> MihomoApiClient::selectProxy(QString group, QString name)
{
    QPointer<MihomoApiClient> self(this);
    co_await closeAllConnections();
    if (!self)
        co_return;
    // The group comes from a downloaded configuration: encode it as one path
    // segment, so a name holding "/", "?" or "#" cannot reach another
    // endpoint. Blanks and other letters come out as the URL parser would
    // write them (UTF-8, percent-encoded).
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(group));
    nlohmann::ordered_json body;
    body["name"] = name.toStdString();
    co_await putTo(QStringLiteral("/proxies/") + group, QStringLiteral("/proxies/") + segment,
                   std::move(body));
}

QCoro::Task<> MihomoApiClient::closeAllConnections()
{
    QPointer<MihomoApiClient> self(this);
    const Exchange answer = co_await exchange("DELETE", QStringLiteral("/connections"), {},
                                              _timing.deleteConnectLimit, false);
    if (self && !answer.error.isEmpty())
        log(QStringLiteral("mihomo DELETE /connections error: %1").arg(answer.error));
}

QCoro::Task<MihomoApiClient::Traffic> MihomoApiClient::getTraffic()
{
    const Exchange answer =
        co_await exchange("GET", QStringLiteral("/traffic"), {}, _timing.trafficConnectLimit, true);
    const auto line = nlohmann::json::parse(answer.firstLine.toStdString(), nullptr, false);
    if (line.is_discarded() || !line.is_object())
        co_return Traffic{};
    const auto up = wholeBytes(line, "up");
    const auto down = wholeBytes(line, "down");
    if (!up || !down)
        co_return Traffic{};
    co_return Traffic{*up, *down};
}
