#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>

// Answers every connection with the same raw bytes once a request header has
// arrived, and keeps the connection open. For peers that must misbehave in
// ways the real servers never do (a stream whose first line is not JSON).
class ScriptedHttpServer : public QTcpServer {
public:
    explicit ScriptedHttpServer(QByteArray response)
        : _response(std::move(response))
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    _received += socket->readAll();
                    if (_received.contains("\r\n\r\n") && !socket->property("answered").toBool()) {
                        socket->setProperty("answered", true);
                        socket->write(_response);
                    }
                });
            }
        });
        listen(QHostAddress::LocalHost, 0);
    }

    // A chunked stream whose first chunk is `line`.
    static QByteArray streamStartingWith(const QByteArray& line)
    {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
               "chunked\r\n\r\n" +
               QByteArray::number(line.size() + 1, 16) + "\r\n" + line + "\n\r\n";
    }

    const QByteArray& received() const { return _received; }

private:
    QByteArray _response;
    QByteArray _received;
};
