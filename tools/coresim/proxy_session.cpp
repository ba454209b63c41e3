/*
 * Carries one client connection from handshake to close. Client bytes collect in _buffer until
 * handleHttp() or handleSocks() knows the target; connectUpstream() then opens the second socket,
 * and once that is connected pipe() copies both ways and counts. _state decides what incoming
 * client data means, and a single timer serves in turn as handshake, idle and drain limit.
 * Refusals go through replyAndClose(), and a session ends in close(), which reports its id and
 * schedules its deletion.
 */
#include "proxy_session.h"

#include "http_request.h"
#include "traffic_meter.h"

#include <QHostAddress>
#include <QUrl>
#include <QtEndian>

namespace {

enum Socks : char {
    Version = 0x05,
    NoAuth = 0x00,
    NoAcceptableMethod = char(0xFF),
    Connect = 0x01,
    IPv4 = 0x01,
    Domain = 0x03,
    IPv6 = 0x04,
    Succeeded = 0x00,
    HostUnreachable = 0x04,
    ConnectionRefused = 0x05,
    CommandNotSupported = 0x07,
    AddressNotSupported = 0x08,
};

QByteArray socksReply(char status)
{
    return QByteArray::fromRawData("\x05", 1) + status +
           QByteArray("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
}

QByteArray httpStatus(const char* status)
{
    return QByteArray("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Lets QUrl do the splitting, so "[::1]:443" gives ::1 and 443. A port is required: "example.com"
// alone yields -1 and is refused.
bool splitHostPort(const QByteArray& authority, QString& host, quint16& port)
{
    const QUrl url(QStringLiteral("tcp://") + QString::fromUtf8(authority));
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0)
        return false;
    host = url.host();
    port = static_cast<quint16>(url.port());
    return true;
}

} // namespace

ProxySession::ProxySession(QTcpSocket* client, TrafficMeter* meter, quint64 id, QObject* parent)
    : QObject(parent)
    , _client(client)
    , _meter(meter)
    , _id(id)
{
    // Takes the socket over from the server that accepted it, so it is deleted together with the
    // session.
    client->setParent(this);
    _timeout.setSingleShot(true);
    connect(&_timeout, &QTimer::timeout, this, &ProxySession::close);
    _timeout.start(handshakeTimeoutMs);
    connect(client, &QTcpSocket::readyRead, this, &ProxySession::onClientData);
    connect(client, &QTcpSocket::disconnected, this, [this] { onSideDisconnected(_client); });
}

// Acts once; later calls return at the state check. Both sockets are disconnected from the session
// before abort(), whose disconnected signal would otherwise come back into it. Deletion is
// deferred because close() can be running inside a slot called by one of the session's own sockets
// or its timer.
void ProxySession::close()
{
    if (_state == State::Closed)
        return;
    _state = State::Closed;
    _timeout.stop();
    if (_client) {
        _client->disconnect(this);
        _client->abort();
    }
    if (_upstream) {
        _upstream->disconnect(this);
        _upstream->abort();
    }
    emit closed(_id);
    deleteLater();
}

void ProxySession::onClientData()
{
    switch (_state) {
    case State::Handshake:
        _buffer.append(_client->readAll());
        // The first byte settles the protocol for the whole connection: 0x05 opens a SOCKS5
        // greeting and cannot begin an HTTP method.
        if (_protocol == Protocol::Unknown && !_buffer.isEmpty())
            _protocol = _buffer.at(0) == Socks::Version ? Protocol::Socks5 : Protocol::HttpPlain;
        if (_protocol == Protocol::Socks5)
            handleSocks();
        else
            handleHttp();
        break;
    case State::Connecting:
        // Held until the target answers; bounded by the handshake limit.
        _buffer.append(_client->readAll());
        if (_buffer.size() > HttpRequest::maxBodyBytes)
            close();
        break;
    case State::Tunnel:
        pipe(_client, _upstream, true);
        break;
    case State::Replying:
        // Read and dropped, as the refusal is already on its way out.
        _client->readAll();
        break;
    case State::Closed:
        break;
    }
}

void ProxySession::handleHttp()
{
    HttpRequest request;
    switch (HttpRequest::parse(_buffer, request, false)) {
    case HttpRequest::Parse::Incomplete:
        return;
    case HttpRequest::Parse::TooLarge:
        return replyAndClose(httpStatus("431 Request Header Fields Too Large"));
    case HttpRequest::Parse::Malformed:
        return replyAndClose(httpStatus("400 Bad Request"));
    case HttpRequest::Parse::Complete:
        break;
    }
    // Only the headers are removed. Body bytes that came with them stay in _buffer and follow once
    // the upstream is connected.
    _buffer.remove(0, request.consumed);

    if (request.method == "CONNECT") {
        _protocol = Protocol::HttpConnect;
        QString host;
        quint16 port = 0;
        if (!splitHostPort(request.target, host, port))
            return replyAndClose(httpStatus("400 Bad Request"));
        return connectUpstream(host, port);
    }

    // A plain request names its target as an absolute URI. The upstream is
    // asked to close after answering, so every request on a client
    // connection reaches the host it names.
    const QUrl url(QString::fromUtf8(request.target));
    if (url.scheme() != QLatin1String("http") || url.host().isEmpty())
        return replyAndClose(httpStatus("400 Bad Request"));
    QByteArray origin = url.path(QUrl::FullyEncoded).toUtf8();
    if (origin.isEmpty())
        origin = "/";
    if (url.hasQuery())
        origin += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray forwarded = request.method + ' ' + origin + ' ' + request.version + "\r\n";
    for (const auto& [name, value] : request.headers) {
        const QByteArray lower = name.toLower();
        // These headers concern the hop between client and proxy; the Connection header for the
        // upstream is added below.
        if (lower == "proxy-connection" || lower == "proxy-authorization" || lower == "connection")
            continue;
        forwarded += name + ": " + value + "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n";
    _firstRequest = forwarded;
    connectUpstream(url.host(), static_cast<quint16>(url.port(80)));
}

void ProxySession::handleSocks()
{
    // Greeting: VER NMETHODS METHODS..., answered before the client goes on.
    if (!_socksGreeted) {
        if (_buffer.size() < 2)
            return;
        // A greeting of 05 02 00 02 offers two methods, so four bytes are needed and then removed.
        // Returning early leaves _buffer untouched, and the next data starts over from here.
        const int methods = static_cast<quint8>(_buffer.at(1));
        if (_buffer.size() < 2 + methods)
            return;
        if (!_buffer.mid(2, methods).contains(Socks::NoAuth))
            return replyAndClose(QByteArray("\x05") + Socks::NoAcceptableMethod);
        _buffer.remove(0, 2 + methods);
        _client->write(QByteArray("\x05\x00", 2));
        _socksGreeted = true;
    }

    // Request: VER CMD RSV ATYP ADDR PORT.
    if (_buffer.size() < 5)
        return;
    // A reference, not a copy: host and port have to be read before _buffer is cut. The five bytes
    // checked above cover the address type at index 3 and a domain's length at index 4.
    const QByteArray& req = _buffer;
    if (req.at(0) != Socks::Version || req.at(1) != Socks::Connect)
        return replyAndClose(socksReply(CommandNotSupported));
    QString host;
    qsizetype addressEnd = 0;
    switch (req.at(3)) {
    case Socks::IPv4:
        addressEnd = 4 + 4;
        if (req.size() >= addressEnd)
            host = QHostAddress(qFromBigEndian<quint32>(req.constData() + 4)).toString();
        break;
    case Socks::Domain:
        // For "example.com" the length byte is 11, so the address ends at 16 and the request is
        // whole at 18 bytes with its port.
        addressEnd = 5 + static_cast<quint8>(req.at(4));
        if (req.size() >= addressEnd)
            host = QString::fromUtf8(req.sliced(5, addressEnd - 5));
        break;
    case Socks::IPv6:
        addressEnd = 4 + 16;
        if (req.size() >= addressEnd)
            host = QHostAddress(reinterpret_cast<const quint8*>(req.constData() + 4)).toString();
        break;
    default:
        return replyAndClose(socksReply(AddressNotSupported));
    }
    if (req.size() < addressEnd + 2)
        return;
    const auto port = qFromBigEndian<quint16>(req.constData() + addressEnd);
    _buffer.remove(0, addressEnd + 2);
    connectUpstream(host, port);
}

void ProxySession::connectUpstream(const QString& host, quint16 port)
{
    _host = host;
    _port = port;
    // The timer is not restarted, so the handshake limit covers the connection attempt as well.
    _state = State::Connecting;
    _upstream = new QTcpSocket(this);
    connect(_upstream, &QTcpSocket::connected, this, &ProxySession::onUpstreamConnected);
    connect(_upstream, &QTcpSocket::errorOccurred, this, &ProxySession::onUpstreamError);
    _upstream->connectToHost(host, port);
}

void ProxySession::onUpstreamConnected()
{
    // From here on the stream belongs to the tunnel. A later error must not reach
    // onUpstreamError(), which would write a proxy reply into it; the disconnected signal ends the
    // session instead.
    disconnect(_upstream, &QTcpSocket::errorOccurred, this, &ProxySession::onUpstreamError);
    connect(_upstream, &QTcpSocket::disconnected, this, [this] { onSideDisconnected(_upstream); });
    connect(_upstream, &QTcpSocket::readyRead, this, [this] { pipe(_upstream, _client, false); });

    _state = State::Tunnel;
    _timeout.start(idleTimeoutMs);
    // Sent ahead of anything from the target. Plain HTTP gets no line of its own, since the
    // target's response is the answer.
    if (_protocol == Protocol::HttpConnect)
        _client->write("HTTP/1.1 200 Connection established\r\n\r\n");
    else if (_protocol == Protocol::Socks5)
        _client->write(socksReply(Succeeded));

    // The rewritten headers must precede the buffered body bytes. For CONNECT and SOCKS5 the first
    // part is empty, and only data the client sent early remains.
    QByteArray pending = std::exchange(_firstRequest, {}) + std::exchange(_buffer, {});
    if (!pending.isEmpty()) {
        _upstream->write(pending);
        _upload += pending.size();
        _meter->addUp(pending.size());
    }
    // Bytes already waiting in the socket may raise no further readyRead.
    if (_client->bytesAvailable() > 0)
        pipe(_client, _upstream, true);
}

void ProxySession::onUpstreamError()
{
    if (_protocol == Protocol::Socks5) {
        const bool refused = _upstream->error() == QAbstractSocket::ConnectionRefusedError;
        replyAndClose(socksReply(refused ? ConnectionRefused : HostUnreachable));
    } else {
        replyAndClose(httpStatus("502 Bad Gateway"));
    }
}

void ProxySession::pipe(QTcpSocket* from, QTcpSocket* to, bool upward)
{
    if (!from || !to)
        return;
    const QByteArray data = from->readAll();
    if (data.isEmpty())
        return;
    to->write(data);
    // Data in either direction restarts the limit, so only a tunnel silent both ways runs into it.
    _timeout.start(idleTimeoutMs);
    if (upward) {
        _upload += data.size();
        _meter->addUp(data.size());
    } else {
        _download += data.size();
        _meter->addDown(data.size());
    }
}

void ProxySession::onSideDisconnected(QTcpSocket* side)
{
    if (_state != State::Tunnel) {
        close();
        return;
    }
    // Move what the closed side still had, then let the other side drain.
    QTcpSocket* other = side == _client ? _upstream.data() : _client.data();
    // Must come before the drain timer is set, because pipe() restarts the timer with the longer
    // idle limit.
    pipe(side, other, side == _client);
    if (other && other->state() == QAbstractSocket::ConnectedState) {
        // Pending writes are still sent before the socket closes. Its own disconnected signal then
        // leads back here, finds the first side no longer connected, and ends in close().
        other->disconnectFromHost();
        _timeout.start(drainTimeoutMs);
        return;
    }
    close();
}

void ProxySession::replyAndClose(const QByteArray& reply)
{
    // Silenced first, so that no upstream signal can disturb the reply.
    if (_upstream) {
        _upstream->disconnect(this);
        _upstream->abort();
    }
    if (!_client || _client->state() != QAbstractSocket::ConnectedState) {
        close();
        return;
    }
    // Closed once the reply is written; the timer bounds a client that stalls.
    _state = State::Replying;
    // The state is already Replying, so when the client disconnects onSideDisconnected() goes
    // straight to close().
    _client->write(reply);
    _client->disconnectFromHost();
    _timeout.start(drainTimeoutMs);
}
