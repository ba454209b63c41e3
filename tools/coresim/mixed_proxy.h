#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

#include <map>

class ProxySession;
class TrafficMeter;

// The mixed port: HTTP (CONNECT and absolute URIs) and SOCKS5 on one
// listener, forwarding directly. Keeps its open sessions so the controller
// can list and close them.
class MixedProxy : public QObject {
    Q_OBJECT
public:
    explicit MixedProxy(TrafficMeter* meter, QObject* parent = nullptr);

    bool listen(const QHostAddress& address, quint16 port);
    void stop();
    QString errorString() const { return _server.errorString(); }
    QString address() const;
    bool isListening() const { return _server.isListening(); }

    const std::map<quint64, ProxySession*>& sessions() const { return _sessions; }
    void closeAll();

private:
    void accept();

    QTcpServer _server;
    TrafficMeter* _meter;
    quint64 _nextId = 1;
    std::map<quint64, ProxySession*> _sessions;
};
