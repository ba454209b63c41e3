#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

class TrafficMeter;

// One client of the mixed port: reads an HTTP proxy request (CONNECT or an
// absolute URI) or a SOCKS5 greeting, connects to the target directly and
// then moves bytes both ways, counting them.
class ProxySession : public QObject {
    Q_OBJECT
public:
    static constexpr int handshakeTimeoutMs = 10'000;
    static constexpr int idleTimeoutMs = 300'000;
    static constexpr int drainTimeoutMs = 5'000;

    ProxySession(QTcpSocket* client, TrafficMeter* meter, quint64 id, QObject* parent = nullptr);
    // The client's own port, as the core lists it.
    quint16 sourcePort() const { return _client ? _client->peerPort() : 0; }

    quint64 id() const { return _id; }
    QString host() const { return _host; }
    quint16 port() const { return _port; }
    QDateTime started() const { return _started; }
    qint64 upload() const { return _upload; }
    qint64 download() const { return _download; }
    bool isTunnelling() const { return _state == State::Tunnel; }

    void close();

signals:
    void closed(quint64 id);

private:
    enum class State { Handshake, Connecting, Tunnel, Replying, Closed };
    enum class Protocol { Unknown, HttpConnect, HttpPlain, Socks5 };

    void onClientData();
    void handleHttp();
    void handleSocks();
    void connectUpstream(const QString& host, quint16 port);
    void onUpstreamConnected();
    void onUpstreamError();
    void pipe(QTcpSocket* from, QTcpSocket* to, bool upward);
    void onSideDisconnected(QTcpSocket* side);
    void replyAndClose(const QByteArray& reply);

    QPointer<QTcpSocket> _client;
    QPointer<QTcpSocket> _upstream;
    TrafficMeter* _meter;
    quint64 _id;
    State _state = State::Handshake;
    Protocol _protocol = Protocol::Unknown;
    QByteArray _buffer;
    bool _socksGreeted = false;
    QByteArray _firstRequest; // plain HTTP: the rewritten request to send on
    QString _host;
    quint16 _port = 0;
    QDateTime _started = QDateTime::currentDateTimeUtc();
    qint64 _upload = 0;
    qint64 _download = 0;
    QTimer _timeout;
};
