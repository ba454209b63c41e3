/*
 * Answers the HTTP control interface of a simulated proxy core, with JSON for nearly every reply.
 * accept() sets up each socket, and serve() collects its bytes, cuts complete requests out of
 * them, checks the secret, logs, and passes each to route(), whose Response goes out through
 * send(). State that belongs to one connection lives on the socket itself: the "buffer" and
 * "streaming" properties and a child timer named "idle". The proxy state is in CoreRuntime, which
 * is held by reference and must outlive this object. A traffic request turns its connection into
 * an endless stream that takes no more requests.
 */
#include "controller_server.h"

#include "core_config.h"
#include "core_log.h"
#include "core_runtime.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

// Compact output has no line breaks, which lets the request log and the traffic stream put one
// object on each line.
QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray message(const QString& text)
{
    return json({{QStringLiteral("message"), text}});
}

const char* reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Request Entity Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    // Keeps the status line well formed for a code without an entry, such as one set through
    // versionStatus: 418 gives "HTTP/1.1 418 Status".
    default:
        return "Status";
    }
}

// Compares without stopping at the first difference, so the time taken
// tells nothing about the secret.
bool sameSecret(const QByteArray& given, const QByteArray& expected)
{
    // Different lengths set a bit that the loop can only add to, never clear. That matters because
    // the index wraps: "abab" against "ab" matches at every byte and is still refused.
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (qsizetype i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^
                                           expected[i % qMax<qsizetype>(1, expected.size())]);
    return diff == 0;
}

// None for a syntax error, an empty body, or valid JSON that is not an object, such as an array;
// the callers answer all of these with 400.
std::optional<QJsonObject> jsonObject(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

const QByteArray bodyInvalid = message(QStringLiteral("Body invalid"));
const QByteArray notFound = message(QStringLiteral("Resource not found"));

} // namespace

ControllerServer::ControllerServer(CoreRuntime& core, Options options, QObject* parent)
    : QObject(parent)
    , _core(core)
    , _options(std::move(options))
{
    connect(&_server, &QTcpServer::newConnection, this, &ControllerServer::accept);
    if (!_options.requestLogPath.isEmpty()) {
        _requestLog = std::make_unique<QFile>(_options.requestLogPath);
        // Append keeps the lines of earlier runs, and Unbuffered lets a reader see each line as
        // soon as it is written. If the file cannot be opened, the server runs on without a log,
        // which a null _requestLog stands for.
        if (!_requestLog->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
            CoreLog::warning(QStringLiteral("request log %1: %2")
                                 .arg(_options.requestLogPath, _requestLog->errorString()));
            _requestLog.reset();
        }
    }
}

bool ControllerServer::listen(const QHostAddress& address, quint16 port)
{
    return _server.listen(address, port);
}

// Reads the port from the socket, so after listen() with port 0 this gives the one the system
// chose.
QString ControllerServer::address() const
{
    return QStringLiteral("%1:%2")
        .arg(_server.serverAddress().toString())
        .arg(_server.serverPort());
}

void ControllerServer::accept()
{
    // One newConnection signal can stand for several waiting sockets, so all of them are taken.
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        socket->setParent(this);
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        // serve() and startTrafficStream() find the timer by this name and use the result
        // unchecked, so each socket must have it.
        idle->setObjectName(QStringLiteral("idle"));
        // abort() drops the connection at once; the disconnected signal that follows deletes the
        // socket, and the timer with it.
        connect(idle, &QTimer::timeout, socket, &QTcpSocket::abort);
        idle->start(idleTimeoutMs);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void ControllerServer::serve(QTcpSocket* socket)
{
    if (socket->property("streaming").toBool()) {
        socket->readAll(); // a stream takes no further requests
        return;
    }
    // TCP may split a request anywhere or deliver several together. Unfinished bytes wait in the
    // property and are parsed again from their start with the new ones; the loop then answers each
    // complete request in turn.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    while (true) {
        HttpRequest request;
        const HttpRequest::Parse parsed = HttpRequest::parse(buffer, request);
        if (parsed == HttpRequest::Parse::Incomplete)
            break;
        if (parsed != HttpRequest::Parse::Complete) {
            const bool tooLarge = parsed == HttpRequest::Parse::TooLarge;
            send(socket,
                 {tooLarge ? 413 : 400,
                  message(tooLarge ? QStringLiteral("Request too large")
                                   : QStringLiteral("Bad request")),
                  false},
                 false);
            return;
        }
        buffer.remove(0, request.consumed);
        // The limit restarts with each complete request, not with each byte, so a request that
        // trickles in is cut off when the time runs out.
        socket->findChild<QTimer*>(QStringLiteral("idle"))->start(idleTimeoutMs);

        const QUrl url(QString::fromUtf8(request.target));
        // Decoded and without the query, so names compare as plain text: /proxies/My%20Group?x=1
        // becomes "/proxies/My Group".
        const QString path = url.path(QUrl::FullyDecoded);
        const bool allowed = authorized(request);
        // Logged before it is routed, so refused requests are recorded too, marked as not
        // authorized.
        logRequest(request, path, allowed);

        Response response = allowed ? route(request, path)
                                    : Response{401, message(QStringLiteral("Unauthorized")), false};
        if (response.streamTraffic) {
            startTrafficStream(socket);
            return;
        }
        // Only HTTP/1.1 without "Connection: close" keeps the connection; a 1.0 request is
        // answered and then closed.
        const bool keepAlive =
            request.header("Connection").toLower() != "close" && request.version == "HTTP/1.1";
        send(socket, response, keepAlive);
        if (!keepAlive)
            return;
    }
    socket->setProperty("buffer", buffer);
}

bool ControllerServer::authorized(const HttpRequest& request) const
{
    if (_options.secret.isEmpty())
        return true;
    // The whole header value is compared, so the scheme must be spelled "Bearer " exactly, with
    // one space.
    return sameSecret(request.header("Authorization"), "Bearer " + _options.secret.toUtf8());
}

// Picks the answer by path, then by method. Paths with their own method branches answer 405 to a
// method they do not know; for those that test both at once, such as /version, a wrong method
// falls through to the final 404.
ControllerServer::Response ControllerServer::route(const HttpRequest& request, const QString& path)
{
    const QByteArray& method = request.method;
    if (path == QLatin1String("/") && method == "GET")
        return {200, json({{QStringLiteral("hello"), QStringLiteral("mihomo")}}), false};
    if (path == QLatin1String("/version") && method == "GET") {
        if (_options.versionStatus != 200)
            return {_options.versionStatus, message(QStringLiteral("version refused as asked")),
                    false};
        return {200,
                json({{QStringLiteral("meta"), true},
                      {QStringLiteral("version"), QStringLiteral("v1.18.10-coresim")}}),
                false};
    }
    if (path == QLatin1String("/configs")) {
        if (method == "GET")
            return {200, json(_core.configsJson()), false};
        if (method == "PATCH")
            return patchConfigs(request.body);
        if (method == "PUT")
            return putConfigs(request.body);
        return {405, message(QStringLiteral("Method not allowed")), false};
    }
    if (path == QLatin1String("/proxies") && method == "GET")
        return {200, json(_core.proxiesJson()), false};
    if (path.startsWith(QLatin1String("/proxies/"))) {
        // Cuts off the 9 characters of "/proxies/" and keeps the rest whole, so a name may itself
        // contain a slash. An empty object from proxyJson() means that the name is unknown.
        const QString name = path.mid(9);
        if (method == "GET") {
            const QJsonObject proxy = _core.proxyJson(name);
            return proxy.isEmpty() ? Response{404, notFound, false}
                                   : Response{200, json(proxy), false};
        }
        if (method == "PUT")
            return putProxy(name, request.body);
        return {405, message(QStringLiteral("Method not allowed")), false};
    }
    if (path == QLatin1String("/connections")) {
        if (method == "GET")
            return {200, json(_core.connectionsJson()), false};
        if (method == "DELETE") {
            _core.proxy().closeAll();
            return {204, {}, false};
        }
        return {405, message(QStringLiteral("Method not allowed")), false};
    }
    // Only marks the response; serve() sees the flag and starts the stream, because this method
    // has no socket.
    if (path == QLatin1String("/traffic") && method == "GET")
        return {200, {}, true};
    // The router's own answer for a path it has no route for.
    return {404, "404 page not found", false, "text/plain; charset=utf-8"};
}

ControllerServer::Response ControllerServer::putProxy(const QString& group, const QByteArray& body)
{
    // The group is looked up before the body is read, as the real core does.
    if (_core.proxyJson(group).isEmpty())
        return {404, notFound, false};
    const auto object = jsonObject(body);
    // Missing and wrong are told apart: {} goes on to select() with an empty name, while
    // {"name":5} or a null name is refused as an invalid body.
    const QJsonValue name = object ? object->value(QStringLiteral("name")) : QJsonValue();
    // A missing name is the empty name, which no group holds.
    if (!object || !(name.isString() || name.isUndefined()))
        return {400, bodyInvalid, false};
    // No default case, so the compiler can warn when SelectResult gains a value; the return after
    // the switch covers that path.
    switch (_core.select(group, name.toString())) {
    case CoreRuntime::SelectResult::Selected:
        return {204, {}, false};
    case CoreRuntime::SelectResult::UnknownGroup:
    case CoreRuntime::SelectResult::NotASelector:
        return {400, message(QStringLiteral("Must be a Selector")), false};
    case CoreRuntime::SelectResult::NotAMember:
        return {400, message(QStringLiteral("Selector update error: proxy not exist")), false};
    }
    return {500, message(QStringLiteral("unreachable")), false};
}

ControllerServer::Response ControllerServer::patchConfigs(const QByteArray& body)
{
    const auto object = jsonObject(body);
    if (!object)
        return {400, bodyInvalid, false};
    // The mode is checked before anything is set, so a bad one refuses the whole request and
    // leaves the log level alone too. Members other than these two are ignored, and {} gives 204.
    if (object->contains(QStringLiteral("mode"))) {
        const QJsonValue mode = object->value(QStringLiteral("mode"));
        if (!mode.isString() || !CoreConfig::isMode(mode.toString()))
            return {400, bodyInvalid, false};
        _core.setMode(mode.toString());
        CoreLog::info(QStringLiteral("Switch tunnel mode to: %1").arg(_core.mode()));
    }
    if (const QJsonValue level = object->value(QStringLiteral("log-level")); level.isString())
        _core.setLogLevel(level.toString());
    return {204, {}, false};
}

ControllerServer::Response ControllerServer::putConfigs(const QByteArray& body)
{
    // Re-reads the configuration (from the payload when one is given, else
    // from the file); a "mode" member here changes nothing.
    const auto object = jsonObject(body);
    if (!object)
        return {400, bodyInvalid, false};
    try {
        // A missing payload, or one that is not a string, reads as empty and leads to the reload.
        // A given payload is parsed before apply() is called, so a ConfigError from the parser
        // leaves the running configuration in place.
        const QString payload = object->value(QStringLiteral("payload")).toString();
        if (!payload.isEmpty())
            _core.apply(CoreConfig::parse(payload.toUtf8()));
        else
            _core.reload();
    } catch (const ConfigError& e) {
        return {400, message(QString::fromUtf8(e.what())), false};
    }
    return {204, {}, false};
}

void ControllerServer::logRequest(const HttpRequest& request, const QString& path, bool allowed)
{
    if (!_requestLog)
        return;
    // An object or array is logged as JSON, any other body as a string, and an empty one as null,
    // so a line stays valid JSON whatever the client sent.
    QJsonValue body = QJsonValue::Null;
    if (!request.body.isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(request.body);
        body = doc.isObject()  ? QJsonValue(doc.object())
               : doc.isArray() ? QJsonValue(doc.array())
                               : QJsonValue(QString::fromUtf8(request.body));
    }
    const QJsonObject line{{QStringLiteral("method"), QString::fromLatin1(request.method)},
                           {QStringLiteral("path"), path},
                           {QStringLiteral("body"), body},
                           {QStringLiteral("authorized"), allowed}};
    _requestLog->write(json(line) + '\n');
}

void ControllerServer::send(QTcpSocket* socket, const Response& response, bool keepAlive)
{
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    // A 204 has no body by definition, so it ends right after the status line.
    if (response.status == 204) {
        out += "\r\n";
    } else {
        // The line break counts as part of the body: {} is sent with a Content-Length of 3. A
        // wrong length would make a client on a kept connection misread the next response.
        const QByteArray body = response.body + '\n';
        out += "Content-Type: " + response.contentType +
               "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        if (!keepAlive)
            out += "Connection: close\r\n";
        out += "\r\n" + body;
    }
    socket->write(out);
    // Closes only after the bytes written above have gone out, unlike abort().
    if (!keepAlive)
        socket->disconnectFromHost();
}

void ControllerServer::startTrafficStream(QTcpSocket* socket)
{
    // From now on serve() discards what the client sends. The idle timer has to stop, since no
    // further request would restart it and it would cut the stream.
    socket->setProperty("streaming", true);
    socket->findChild<QTimer*>(QStringLiteral("idle"))->stop();
    socket->write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // One line a second, as each one-second window closes, with that
    // window's traffic: every window is reported once, none twice.
    // In the real core's order of members, with its totals.
    const TrafficMeter& meter = _core.meter();
    // With the socket as context, the connection ends when the socket is deleted, so no line is
    // written to a dead one. The meter is captured by reference and belongs to the core.
    connect(&meter, &TrafficMeter::windowClosed, socket, [socket, &meter](qint64 up, qint64 down) {
        const QByteArray line =
            "{\"up\":" + QByteArray::number(up) + ",\"down\":" + QByteArray::number(down) +
            ",\"upTotal\":" + QByteArray::number(meter.uploadTotal()) +
            ",\"downTotal\":" + QByteArray::number(meter.downloadTotal()) + "}\n";
        // Chunked encoding gives the length in hex before the data. A line with four zeros is 44
        // bytes with its line break, so it is preceded by 2c.
        socket->write(QByteArray::number(line.size(), 16) + "\r\n" + line + "\r\n");
    });
}
