#pragma once

#include "backend_state.h"
#include "dev_certificate.h"
#include "dns_message.h"
#include "node_pool.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <deque>
#include <optional>

class BackendServer;

// The backend's second door: the same routes over HTTPS with a fresh
// self-signed certificate, because the client asks DoH servers over https
// only.
class TlsFront : public QAbstractHttpServer {
public:
    explicit TlsFront(BackendServer& backend);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    BackendServer& _backend;
};

// The development backend: every endpoint the client calls under "/api/",
// DoH at "/dns-query", the two legal pages, and (with devControl) the fault
// routes under "/__sim/". Tests use it in-process: script replies, read the
// request log, change the state directly.
class BackendServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    struct Reply {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        int delayMs = 0;
        bool reset = false; // drop the connection without an answer
        // Kept until releaseHeld(): a late answer that comes exactly when a
        // test has moved on, however slow the machine.
        bool held = false;
    };

    struct LoggedRequest {
        QString method;
        QString path;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        QByteArray header(const QByteArray& name) const;
    };

    static constexpr qsizetype maxBodyBytes = 1024 * 1024;

    explicit BackendServer(QObject* parent = nullptr);

    // Listens on 127.0.0.1 (port 0: a free one), and over HTTPS on a free
    // port; returns the HTTP port, 0 on failure.
    quint16 start(quint16 port = 0);
    quint16 port() const { return _port; }
    quint16 tlsPort() const { return _tlsPort; }
    QString baseUrl() const;
    // The DoH endpoint over HTTPS, as written into node configurations, and
    // the certificate a client must trust to use it.
    QString dohUrl() const;
    const QSslCertificate& certificate() const { return _certificate.certificate; }

    BackendState& state() { return _state; }
    NodePool& nodes() { return _nodes; }

    // The next `count` requests to `endpoint` (the path after "/api/", with
    // ids as "{id}": "yaml-config/{id}/connect") get `reply` instead.
    void script(const QString& endpoint, const Reply& reply, int count = 1);
    // Sends the held replies still wanted (their connections open) at the
    // next turn of the event loop; how many.
    int releaseHeld();
    const QList<LoggedRequest>& requests() const { return _requests; }
    QList<LoggedRequest> requestsTo(const QString& path) const;
    void clearRequests() { _requests.clear(); }
    // The time spent answering requests so far (what a client waits for
    // beyond the network).
    std::chrono::nanoseconds busyTime() const { return _busy; }

    DnsMessage::AnswerStyle dnsStyle;
    bool devControl = false;
    int mixedPort = 7890;     // written into the node configurations
    quint16 shownTlsPort = 0; // the DoH port configurations give; 0: its own

    // Reply bodies in the backend's envelope.
    static QByteArray success(QJsonObject members = {});
    static QByteArray error(const QJsonValue& text, const QString& type = QStringLiteral("error"));

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    friend class TlsFront;
    using Incoming = LoggedRequest;

    // "yaml-config/{id}/connect" for "/api/yaml-config/12/connect"; empty
    // outside "/api/".
    static QString endpointOf(const QString& path);
    // What a route's handler gets: the request, its body as the route
    // declares it, and for signed-in routes the user.
    struct Call {
        const Incoming& in;
        QJsonObject json;
        QMap<QString, QString> form;
        SimUser* user = nullptr;
        qint64 id = 0; // the {id} of the path
    };
    enum class Body { none, json, form };
    struct Route {
        QLatin1String endpoint; // as endpointOf gives it
        QLatin1String method;
        bool signedIn;
        Body body; // a request that is not one gets 400
        Reply (*handle)(BackendServer&, Call&);
    };
    // Every endpoint under "/api/".
    static const QList<Route>& routes();

    Reply route(const Incoming& in, const QString& endpoint);
    Reply api(const Incoming& in, const QString& endpoint);
    Reply simControl(const Incoming& in);
    Reply dnsQuery(const Incoming& in);

    Reply login(const QJsonObject& body);
    Reply registerUser(const QJsonObject& body);
    Reply sendResetCode(const QJsonObject& body);
    Reply resetPassword(const QJsonObject& body);
    Reply allocate(SimUser& user);
    Reply confirm(SimUser& user, qint64 id);
    Reply heartbeat(SimUser& user, const QJsonObject& body);
    Reply subscribe(SimUser& user, const QMap<QString, QString>& form);

    // The signed-in user of a request, or the 401 to answer.
    SimUser* authenticate(const Incoming& in, Reply& refusal);
    void deliver(const QHttpServerRequest& request, QTcpSocket* socket, const Reply& reply);

    BackendState _state;
    NodePool _nodes;
    DevCertificate _certificate;
    TlsFront _tls;
    quint16 _port = 0;
    quint16 _tlsPort = 0;
    QList<LoggedRequest> _requests;
    QMap<QString, std::deque<Reply>> _scripts;
    QList<QPointer<QTimer>> _held; // each goes with its connection
    std::chrono::nanoseconds _busy{0};
};
