#pragma once

#include "http_request.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QTcpServer>

#include <memory>

class CoreRuntime;
class QTcpSocket;

// The core's REST controller: plain HTTP/1.1 with keep-alive, JSON replies
// ending in a line feed, a bearer secret when one is set, and the chunked
// /traffic stream. Every request can be written to a log for tests.
class ControllerServer : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString secret;
        int versionStatus = 200; // CORESIM_VERSION_STATUS
        QString requestLogPath;  // CORESIM_REQUEST_LOG
    };

    static constexpr int idleTimeoutMs = 30'000;

    ControllerServer(CoreRuntime& core, Options options, QObject* parent = nullptr);

    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const { return _server.errorString(); }
    QString address() const;

private:
    struct Response {
        int status = 200;
        QByteArray body; // JSON without the final line feed; empty for none
        bool streamTraffic = false;
        QByteArray contentType = "application/json";
    };

    void accept();
    void serve(QTcpSocket* socket);
    Response route(const HttpRequest& request, const QString& path);
    Response putProxy(const QString& group, const QByteArray& body);
    Response patchConfigs(const QByteArray& body);
    Response putConfigs(const QByteArray& body);
    bool authorized(const HttpRequest& request) const;
    void logRequest(const HttpRequest& request, const QString& path, bool authorized);
    void send(QTcpSocket* socket, const Response& response, bool keepAlive);
    void startTrafficStream(QTcpSocket* socket);

    CoreRuntime& _core;
    Options _options;
    QTcpServer _server;
    std::unique_ptr<QFile> _requestLog;
};
