#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>

// What one exchange with the backend came to.
struct BackendReply {
    int status = 0;
    QByteArray reason; // the status line's phrase
    QByteArray body;
};

// Single exchanges with the backend for the account and session calls: one
// attempt each, no retry (unlike ApiClient), straight to the backend (never
// through the system proxy, which may point at our own core).
class BackendCall {
public:
    class Failure : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    enum class Auth { none, bearer };
    using Fields = QList<QPair<QString, QString>>;

    // A backstop only: a backend that accepts and never answers would
    // otherwise hold a sign-in or a session call for ever.
    static constexpr std::chrono::seconds answerLimit{60};
    // Account records and session answers are a few hundred bytes.
    static constexpr qint64 maxReplyBytes = 2 * 1024 * 1024;

    // `path` goes after the base URL and "/api/". Throw Failure when no
    // answer arrives within `limit`.
    static QCoro::Task<BackendReply> get(QString path, Auth auth,
                                         std::chrono::milliseconds limit = answerLimit);
    static QCoro::Task<BackendReply> postJson(QString path, nlohmann::ordered_json body, Auth auth,
                                              std::chrono::milliseconds limit = answerLimit);
    // A multipart/form-data form with the fields in order, bearer header.
    static QCoro::Task<BackendReply> postForm(QString path, Fields fields);

    // Exchanges started and not yet ended, for an orderly shutdown.
    static int pending();
    // The reply's `text`: list items joined by line feeds, else its text
    // form; `fallback` when it has none.
    static QString replyMessage(const nlohmann::ordered_json& reply, const QString& fallback);
    // Throws Failure when the body is not JSON.
    static nlohmann::ordered_json decode(const QByteArray& body);
};
