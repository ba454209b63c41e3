#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

struct ApiClientTiming {
    // Pauses after the first and the second failed attempt.
    std::vector<std::chrono::milliseconds> retryDelays{std::chrono::seconds(1),
                                                       std::chrono::seconds(2)};
    std::chrono::milliseconds getTimeout{15'000};
    // An allocation carries a whole node configuration; nothing the backend
    // sends here is near this.
    qint64 maxReplyBytes = 8 * 1024 * 1024;
};

// The request layer for backend calls that must survive a flaky network:
// base URL + "/api/", the two headers, and up to three attempts on network
// failures. Any HTTP answer, whatever its status, is returned at once.
class ApiClient : public QObject {
    Q_OBJECT
public:
    struct Response {
        int status = 0;
        QByteArray body;
    };

    // The network failed on every attempt (time-out, socket error, the HTTP
    // layer's own failure).
    class NetworkError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // Anything else that stops a request (a malformed URL, an answer over
    // maxReplyBytes); never retried.
    class RequestError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // `backendUrl` without a trailing slash; the setting when empty.
    explicit ApiClient(QString backendUrl = {}, ApiClientTiming timing = {},
                       QObject* parent = nullptr);

    QString baseUrl() const { return _baseUrl; }

    // Opens the calls' connection to the backend (the setting when empty)
    // before a call needs it, so the first call saves the handshakes. All
    // clients on a thread share their connections.
    static void openAhead(const QString& backendUrl = {});

    // POST baseUrl + path with `body` (JSON text; empty body when none).
    // `timeout` bounds each attempt. Throws NetworkError or RequestError.
    QCoro::Task<Response> post(QString path, std::chrono::milliseconds timeout,
                               std::optional<QByteArray> body = std::nullopt);
    // GET baseUrl + path, 15 s per attempt.
    QCoro::Task<Response> get(QString path);

    // Built anew for every attempt: the token may change between them.
    static QList<QPair<QByteArray, QByteArray>> _headers();

private:
    struct Attempt {
        std::optional<Response> response;
        bool networkFailure = false;
        // The reply went with its network manager, as it does when the
        // thread or the program ends: nothing is left to carry a retry.
        bool dropped = false;
        QString error;
    };

    QCoro::Task<Response> _retryOnNetworkError(QByteArray verb, QString path,
                                               std::chrono::milliseconds timeout, QByteArray body);
    QCoro::Task<Attempt> attempt(QByteArray verb, QUrl url, std::chrono::milliseconds timeout,
                                 QByteArray body);

    QString _baseUrl;
    ApiClientTiming _timing;
};
