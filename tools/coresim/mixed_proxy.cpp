/*
 * Accepts clients and files a ProxySession for each under a rising id, until its closed signal
 * takes it out of the map.
 */
#include "mixed_proxy.h"

#include "proxy_session.h"

MixedProxy::MixedProxy(TrafficMeter* meter, QObject* parent)
    : QObject(parent)
    , _meter(meter)
{
    connect(&_server, &QTcpServer::newConnection, this, &MixedProxy::accept);
}

bool MixedProxy::listen(const QHostAddress& address, quint16 port)
{
    return _server.listen(address, port);
}

void MixedProxy::stop()
{
    // The listener goes first, so no new client can be accepted while the open sessions are
    // closed.
    _server.close();
    closeAll();
}

QString MixedProxy::address() const
{
    return QStringLiteral("%1:%2")
        .arg(_server.serverAddress().toString())
        .arg(_server.serverPort());
}

void MixedProxy::closeAll()
{
    // close() erases the session from the map through its signal.
    while (!_sessions.empty())
        _sessions.begin()->second->close();
}

void MixedProxy::accept()
{
    // One newConnection signal may stand for several waiting clients, so the queue is emptied.
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        const quint64 id = _nextId++;
        auto* session = new ProxySession(socket, _meter, id, this);
        _sessions.emplace(id, session);
        connect(session, &ProxySession::closed, this,
                [this](quint64 closedId) { _sessions.erase(closedId); });
    }
}
