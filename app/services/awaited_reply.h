#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

// Waits for one network reply with every bound a caller needs, so no client
// re-invents them: a time limit that aborts the reply, a cap on what it may
// bring, and the drop of an answer that comes after the caller gave up (the
// reply is aborted then, and a reply whose owner died is never read).
//
// The coroutine resumes from the event loop, never inside one of the reply's
// own signals, so whatever the caller does next (even destroying the manager)
// cannot pull the reply out from under a running slot.
class AwaitedReply {
public:
    struct Limits {
        // Bounds the whole exchange; with `connect` set, only what follows
        // the connection (the request sent or the first answer bytes).
        std::chrono::milliseconds answer{15'000};
        std::optional<std::chrono::milliseconds> connect;
        // The body (or, for a stream, its first line) may not be longer.
        qint64 maxBytes = 1024 * 1024;
        // For streams that never end: stop at the first line feed; a line
        // cut short by the end of the stream counts as the line.
        bool firstLineOnly = false;
    };

    enum class Outcome {
        answered,  // an HTTP status came, and the body (or line) within the cap
        timedOut,  // a limit ran out
        tooLarge,  // the body or line outgrew the cap
        failed,    // no HTTP answer: refused, reset, TLS, unsupported, ...
        abandoned, // the owner died, or the reply was destroyed, meanwhile
    };

    struct Result {
        Outcome outcome = Outcome::failed;
        int status = 0;    // 0 when no HTTP answer came
        QByteArray reason; // the status line's phrase
        QByteArray body;   // the whole body, or the first line without its end
        QString error;     // why, when not answered
        QNetworkReply::NetworkError networkError = QNetworkReply::NoError;

        bool answered() const { return outcome == Outcome::answered; }
    };

    // Takes over `reply` (it is deleted later in every case). `owner` is the
    // object whose state the caller touches afterwards; when it dies while
    // the reply runs, the reply is aborted, the result is `abandoned` and
    // nothing of it is read.
    static QCoro::Task<Result> await(QNetworkReply* reply, Limits limits,
                                     QPointer<const QObject> owner);

    // Requests to loopback addresses go straight out; others use the
    // application's proxy settings. Our own servers (the core's controller,
    // a local backend or DoH server) must never be reached through a system
    // proxy that may point at the very core being started.
    static void directForLoopback(QNetworkAccessManager& network);
};
