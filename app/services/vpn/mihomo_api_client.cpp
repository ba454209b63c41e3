#include "mihomo_api_client.h"

#include "helpers/wake_up.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QUrl>

#include <QCoroAbstractSocket>
#include <QCoroSignal>
#include <QCoroTimer>

#include <algorithm>

namespace {

// Connects `socket` to 127.0.0.1:`port`: true once connected, false as soon
// as it is refused or after `limit`. (QCoro's wait sees no refusal: it would
// sit out the whole limit.)
QCoro::Task<bool> connectWithin(QTcpSocket& socket, quint16 port, std::chrono::milliseconds limit)
{
    socket.setProxy(QNetworkProxy::NoProxy);
    WakeUp wake(limit);
    QObject::connect(&socket, &QTcpSocket::connected, &wake, &WakeUp::fire);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &wake, &WakeUp::fire);
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (socket.state() != QAbstractSocket::ConnectedState &&
        socket.state() != QAbstractSocket::UnconnectedState)
        co_await qCoro(&wake, &WakeUp::fired);
    co_return socket.state() == QAbstractSocket::ConnectedState;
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
    // A redirect comes back as the answer itself, so the bearer token is never carried on to
    // another address.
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

QNetworkRequest MihomoApiClient::request(const QString& path) const
{
    QNetworkRequest request(QUrl(baseUrl() + path));
    if (!_secret.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + _secret.toUtf8());
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

QCoro::Task<AwaitedReply::Result>
MihomoApiClient::exchange(QByteArray verb, QString path, QByteArray body,
                          std::optional<std::chrono::milliseconds> connectLimit, bool firstLineOnly,
                          std::optional<std::chrono::milliseconds> answerLimit,
                          std::optional<qint64> maxBytes)
{
    QNetworkRequest request = this->request(path);
    if (!body.isEmpty())
        request.setRawHeader("Content-Type", "application/json; charset=utf-8");

    AwaitedReply::Limits limits;
    limits.connect = connectLimit;
    limits.answer = answerLimit.value_or(_timing.answerLimit);
    limits.firstLineOnly = firstLineOnly;
    limits.maxBytes =
        firstLineOnly ? TrafficLine::maxBytes : maxBytes.value_or(_timing.maxReplyBytes);
    co_return co_await AwaitedReply::await(_network->sendCustomRequest(request, verb, body), limits,
                                           this);
}

QNetworkReply* MihomoApiClient::openTrafficStream()
{
    return _network->get(request(QStringLiteral("/traffic")));
}

QCoro::Task<bool> MihomoApiClient::waitUntilReady(std::function<bool()> keepWaiting,
                                                  std::optional<quint16> mixedPort)
{
    QPointer<MihomoApiClient> self(this);
    // A core that comes up at once is seen at once; one that is slow is
    // asked no more times than at the fixed interval.
    const std::chrono::milliseconds longest =
        std::max(_timing.readyInterval, std::chrono::milliseconds(1));
    std::chrono::milliseconds next =
        std::clamp(_timing.readyFirstWait, std::chrono::milliseconds(1), longest);
    _readyHinted = false;
    bool controllerUp = false;
    // The tunnel of carriesTraffic goes with the wait.
    const auto closeProbe = qScopeGuard([self] {
        if (self)
            self->_trafficProbe.reset();
    });
    for (int attempt = 0; attempt < _timing.readyAttempts; ++attempt) {
        if (attempt > 0 && !std::exchange(_readyHinted, false)) {
            WakeUp wait(next);
            _readyWait = &wait;
            co_await qCoro(&wait, &WakeUp::fired);
            if (!self)
                co_return false;
            next = std::min(next * 2, longest);
        }
        if (keepWaiting && !keepWaiting())
            co_return false;
        // Once the controller answered, only the traffic is waited for,
        // from short waits again: the rest takes the core a few ms.
        if (!controllerUp) {
            controllerUp = co_await isAnswering();
            if (!self)
                co_return false;
            if (controllerUp)
                next = std::clamp(_timing.readyFirstWait, std::chrono::milliseconds(1), longest);
        }
        if (controllerUp && !mixedPort)
            co_return true;
        if (controllerUp) {
            const bool carrying = co_await carriesTraffic(*mixedPort);
            if (!self)
                co_return false;
            if (carrying)
                co_return true;
        }
    }
    co_return false;
}

QCoro::Task<bool> MihomoApiClient::carriesTraffic(quint16 mixedPort)
{
    // A tunnel to this controller through the mixed port, with nothing sent
    // through it: the core lists it among its connections once it carries
    // traffic, and drops it before. It moves no byte, so the traffic
    // counters stay the user's own. One tunnel is asked about again until
    // the core drops it: the core takes a moment to list one it carries.
    QPointer<MihomoApiClient> self(this);
    if (!_trafficProbe || _trafficProbe->state() != QAbstractSocket::ConnectedState) {
        _trafficProbe = std::make_shared<QTcpSocket>();
        const std::shared_ptr<QTcpSocket> held = _trafficProbe;
        QTcpSocket& socket = *held;
        const bool connected = co_await connectWithin(socket, mixedPort, _timing.readyConnectLimit);
        if (!self || !connected || _trafficProbe.get() != &socket)
            co_return false;
        const QByteArray target = QStringLiteral("127.0.0.1:%1").arg(_port).toLatin1();
        socket.write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        QByteArray answer;
        QElapsedTimer waited;
        waited.start();
        // Bounded like a connect: a port held by something else that
        // never answers must not stretch every attempt.
        const qint64 limit = _timing.readyConnectLimit.count();
        while (!answer.contains("\r\n\r\n") && answer.size() < 1024 && waited.elapsed() < limit) {
            const bool more = co_await qCoro(socket).waitForReadyRead(
                static_cast<int>(std::max<qint64>(limit - waited.elapsed(), 1)));
            if (!self || _trafficProbe.get() != &socket)
                co_return false;
            if (!more)
                break;
            answer += socket.readAll();
        }
        if (!answer.startsWith("HTTP/1.1 200")) {
            _trafficProbe.reset();
            co_return false;
        }
    }
    const AwaitedReply::Result listed =
        co_await exchange("GET", QStringLiteral("/connections"), {}, _timing.readyConnectLimit,
                          false, std::nullopt, _timing.maxListingBytes);
    if (!self || !listed.answered() || listed.status != 200)
        co_return false;
    const auto connections = nlohmann::json::parse(listed.body.toStdString(), nullptr, false);
    if (!connections.is_object() || !connections.contains("connections") ||
        !connections["connections"].is_array())
        co_return false;
    // This tunnel, by its own port, not another connection to the controller.
    if (!self || !_trafficProbe)
        co_return false;
    const std::string source = std::to_string(_trafficProbe->localPort());
    const std::string port = std::to_string(_port);
    for (const auto& connection : connections["connections"]) {
        if (!connection.is_object() || !connection.contains("metadata"))
            continue;
        const auto& metadata = connection["metadata"];
        if (metadata.is_object() && metadata.contains("destinationPort") &&
            metadata.contains("sourcePort") && metadata["destinationPort"] == port &&
            metadata["sourcePort"] == source)
            co_return true;
    }
    co_return false;
}

// Ends the current pause early. While a probe is running there is no pause to end, so a hint is
// left and, should that probe fail, the next one follows at once.
void MihomoApiClient::coreSaysReady()
{
    if (_readyWait)
        _readyWait->fire();
    else
        _readyHinted = true;
}

QCoro::Task<bool> MihomoApiClient::isAnswering(std::optional<std::chrono::milliseconds> answerLimit)
{
    // Qt does not tell when an HTTP request's connection is made, so the
    // connect limit is held to on a connection of our own; once the core has
    // accepted that, its answer has the answer limit, however busy it is.
    QPointer<MihomoApiClient> self(this);
    {
        QTcpSocket socket;
        const bool connected = co_await connectWithin(socket, _port, _timing.readyConnectLimit);
        if (!self || !connected)
            co_return false;
        socket.abort(); // nothing sent
    }
    const AwaitedReply::Result answer = co_await exchange(
        "GET", QStringLiteral("/version"), QByteArray(), std::nullopt, false, answerLimit);
    co_return answer.answered() && answer.status == 200;
}

QCoro::Task<bool> MihomoApiClient::setMode(QString mode)
{
    nlohmann::ordered_json body;
    body["mode"] = mode.toStdString();
    const QString path = QStringLiteral("/configs");
    co_return (co_await send("PATCH", path, path, std::move(body))).isEmpty();
}

QCoro::Task<QString> MihomoApiClient::send(QByteArray verb, QString path, QString urlPath,
                                           nlohmann::ordered_json body)
{
    QPointer<MihomoApiClient> self(this);
    const AwaitedReply::Result answer = co_await exchange(
        verb, urlPath, QByteArray::fromStdString(body.dump()), _timing.putConnectLimit, false);
    if (!self)
        co_return QStringLiteral("the controller client went away");
    const QString what = QString::fromLatin1(verb) + QLatin1Char(' ') + path;
    if (!answer.answered()) {
        log(QStringLiteral("mihomo %1 error: %2").arg(what, answer.error));
        co_return answer.error;
    }
    if (answer.status / 100 == 2)
        co_return QString();
    // The core says why in {"message": ...}.
    QString why = QStringLiteral("HTTP %1").arg(answer.status);
    if (const auto reply = nlohmann::json::parse(answer.body.toStdString(), nullptr, false);
        reply.is_object() && reply.contains("message") && reply["message"].is_string())
        why += QStringLiteral(": ") + QString::fromStdString(reply["message"].get<std::string>());
    log(QStringLiteral("mihomo %1 refused: %2").arg(what, why));
    co_return why;
}

QCoro::Task<QString> MihomoApiClient::selectProxy(QString group, QString name)
{
    QPointer<MihomoApiClient> self(this);
    co_await closeAllConnections();
    if (!self)
        co_return QStringLiteral("the controller client went away");
    co_return co_await choose(group, name);
}

QCoro::Task<QString> MihomoApiClient::choose(QString group, QString name)
{
    // The group comes from a downloaded configuration: encode it as one path
    // segment, so a name holding "/", "?" or "#" cannot reach another
    // endpoint. Blanks and other letters come out as the URL parser would
    // write them (UTF-8, percent-encoded).
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(group));
    nlohmann::ordered_json body;
    body["name"] = name.toStdString();
    co_return co_await send("PUT", QStringLiteral("/proxies/") + group,
                            QStringLiteral("/proxies/") + segment, std::move(body));
}

QCoro::Task<std::optional<bool>> MihomoApiClient::tunEnabled()
{
    const AwaitedReply::Result answer =
        co_await exchange("GET", QStringLiteral("/configs"), {}, _timing.putConnectLimit, false);
    if (!answer.answered() || answer.status != 200)
        co_return std::nullopt;
    const auto configs = nlohmann::json::parse(answer.body.toStdString(), nullptr, false);
    if (!configs.is_object() || !configs.contains("tun") || !configs["tun"].is_object())
        co_return std::nullopt;
    const auto& tun = configs["tun"];
    const auto enable = tun.find("enable");
    co_return enable != tun.end() && enable->is_boolean() && enable->get<bool>();
}

QCoro::Task<std::optional<MihomoApiClient::Traffic>> MihomoApiClient::totals()
{
    const AwaitedReply::Result answer =
        co_await exchange("GET", QStringLiteral("/connections"), {}, _timing.trafficConnectLimit,
                          false, std::nullopt, _timing.maxListingBytes);
    if (!answer.answered() || answer.status != 200)
        co_return std::nullopt;
    const auto listed = nlohmann::json::parse(answer.body.toStdString(), nullptr, false);
    if (!listed.is_object())
        co_return std::nullopt;
    const std::optional<qint64> up = TrafficLine::totalOf(listed, "uploadTotal");
    const std::optional<qint64> down = TrafficLine::totalOf(listed, "downloadTotal");
    if (!up || !down)
        co_return std::nullopt;
    co_return Traffic{*up, *down};
}

QCoro::Task<> MihomoApiClient::closeAllConnections()
{
    QPointer<MihomoApiClient> self(this);
    const AwaitedReply::Result answer = co_await exchange("DELETE", QStringLiteral("/connections"),
                                                          {}, _timing.deleteConnectLimit, false);
    if (self && !answer.answered())
        log(QStringLiteral("mihomo DELETE /connections error: %1").arg(answer.error));
}

QCoro::Task<MihomoApiClient::Traffic> MihomoApiClient::getTraffic()
{
    const AwaitedReply::Result answer =
        co_await exchange("GET", QStringLiteral("/traffic"), {}, _timing.trafficConnectLimit, true);
    // Zeros stand for failure too, so a caller cannot tell a failed read from an idle core.
    if (!answer.answered())
        co_return Traffic{};
    co_return TrafficLine::parse(answer.body.trimmed()).value_or(Traffic{});
}
