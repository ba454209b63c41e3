/*
 * Follows one network reply to its end under time and size limits and sums it up as a Result.
 * ReplyWatch reads the bytes as they arrive and aborts the reply when a limit is broken or the
 * wanted first line is complete. The end of the reply, aborted or not, wakes await through the
 * event loop, and await asks the watch for its verdict before it looks at the reply's own state.
 * The proxy choice for loopback hosts is separate and belongs to the network manager.
 */
#include "awaited_reply.h"

#include "helpers/wake_up.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QTimer>

#include <QCoroSignal>

using namespace std::chrono_literals;

namespace {

// Lives as the reply's child: bounds it while it runs and keeps what it
// brought, at most the cap.
class ReplyWatch : public QObject {
public:
    // The timer starts with the connect limit if there is one, otherwise with the answer limit.
    // With connect at 3000 ms and answer at 15000 ms an exchange may last 18000 ms; without
    // connect, 15000 ms cover everything.
    ReplyWatch(QNetworkReply* reply, const AwaitedReply::Limits& limits)
        : QObject(reply)
        , _reply(reply)
        , _limits(limits)
    {
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, &ReplyWatch::timeUp);
        _timer.start(_limits.connect.value_or(_limits.answer));
        connect(reply, &QNetworkReply::requestSent, this, &ReplyWatch::connected);
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyWatch::headersArrived);
        connect(reply, &QNetworkReply::readyRead, this, &ReplyWatch::take);
        connect(reply, &QNetworkReply::finished, this, &ReplyWatch::ended);
        // A reply that has already finished will not signal it again, so its bytes are collected
        // here.
        if (reply->isFinished())
            ended();
    }

    std::optional<AwaitedReply::Outcome> stoppedFor() const { return _stoppedFor; }
    const QString& why() const { return _why; }
    QByteArray body() const { return _line.value_or(_buffer); }
    bool gotLine() const { return _line.has_value(); }

private:
    void connected()
    {
        // Three signals lead here and only the first counts. Restarting the timer on later ones
        // would let a slow trickle of bytes extend the answer limit without end.
        if (_connected)
            return;
        _connected = true;
        if (_limits.connect)
            _timer.start(_limits.answer);
    }

    void headersArrived()
    {
        connected();
        // A declared length over the cap stops the reply before its body is read. For a stream the
        // total says nothing about the first line, and a reply that declares no length is left to
        // the count in take().
        const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
        if (!_limits.firstLineOnly && length.isValid() && length.toLongLong() > _limits.maxBytes)
            stop(AwaitedReply::Outcome::tooLarge, tooLargeText());
    }

    void take()
    {
        connected();
        while (!_stoppedFor && _reply->bytesAvailable() > 0) {
            // One byte over the cap is enough to know it was exceeded.
            _buffer += _reply->read(_limits.maxBytes + 1 - _buffer.size());
            if (_limits.firstLineOnly) {
                const qsizetype end = _buffer.indexOf('\n');
                // The byte beyond the cap leaves room for the line feed. With a cap of 10, a feed
                // at index 10 ends a line of exactly 10 bytes and is accepted, while 11 bytes
                // without a feed are too large.
                if (end >= 0 && end <= _limits.maxBytes) {
                    _line = lineOf(_buffer.left(end));
                    stop(AwaitedReply::Outcome::answered, {}); // a stream never ends by itself
                    return;
                }
            }
            if (_buffer.size() > _limits.maxBytes)
                stop(AwaitedReply::Outcome::tooLarge, tooLargeText());
        }
    }

    void ended()
    {
        _timer.stop();
        if (_stoppedFor)
            return;
        // Bytes may still be waiting when the reply finishes; reading them through take() puts
        // them under the same cap.
        take();
        // A stream that closes after an unfinished first line still said it.
        if (!_stoppedFor && _limits.firstLineOnly && !_line &&
            _reply->error() == QNetworkReply::NoError && !_buffer.isEmpty())
            _line = lineOf(_buffer);
    }

    void timeUp()
    {
        // With connect at 3000 ms and answer at 15000 ms, the text names 3000 before the
        // connection and 15000 after it. Without a connect limit the two phases are not told
        // apart.
        stop(
            AwaitedReply::Outcome::timedOut,
            !_limits.connect ? QStringLiteral("timed out after %1 ms").arg(_limits.answer.count())
            : _connected
                ? QStringLiteral("no answer within %1 ms").arg(_limits.answer.count())
                : QStringLiteral("connection timed out after %1 ms").arg(_limits.connect->count()));
    }

    void stop(AwaitedReply::Outcome outcome, QString why)
    {
        // Recorded before the abort, because abort() emits finished at once and so runs ended()
        // inside this call. ended() has to find the verdict already there.
        _stoppedFor = outcome;
        _why = std::move(why);
        _timer.stop();
        if (!_reply->isFinished())
            _reply->abort();
    }

    QString tooLargeText() const
    {
        return QStringLiteral("the answer exceeds %1 bytes").arg(_limits.maxBytes);
    }

    static QByteArray lineOf(QByteArray text)
    {
        // Removes one carriage return, so "abc\r\n" and "abc\n" both give "abc".
        if (text.endsWith('\r'))
            text.chop(1);
        return text;
    }

    QNetworkReply* _reply;
    AwaitedReply::Limits _limits;
    QTimer _timer;
    bool _connected = false;
    std::optional<AwaitedReply::Outcome> _stoppedFor;
    QString _why;
    QByteArray _buffer;
    std::optional<QByteArray> _line;
};

class DirectForLoopback : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        const QString host = query.peerHostName();
        if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
            QHostAddress(host).isLoopback())
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return QNetworkProxyFactory::proxyForQuery(query);
    }
};

} // namespace

QCoro::Task<AwaitedReply::Result> AwaitedReply::await(QNetworkReply* sent, Limits limits,
                                                      QPointer<const QObject> owner)
{
    // Noted before the wait, since afterwards a null owner could mean either that none was given
    // or that it died.
    const bool guarded = !owner.isNull();
    QPointer<QNetworkReply> reply(sent);
    QPointer<ReplyWatch> watch = new ReplyWatch(reply, limits);

    // Queued: resume from the event loop, not inside the reply's `finished`.
    WakeUp wake(limits.connect.value_or(0ms) + limits.answer + 5s);
    // The backstop outlasts the watch's own limits: with the defaults it is 0 + 15 + 5 = 20 s
    // against 15 s.
    QObject::connect(reply, &QNetworkReply::finished, &wake, &WakeUp::fire, Qt::QueuedConnection);
    // A destroyed reply does not finish, so its destruction has to wake the coroutine as well.
    QObject::connect(reply, &QObject::destroyed, &wake, &WakeUp::fire);
    // Managers are shared: a dead owner's request must not go on without it.
    if (guarded)
        QObject::connect(owner.data(), &QObject::destroyed, reply.data(), &QNetworkReply::abort);
    if (!reply->isFinished())
        co_await qCoro(&wake, &WakeUp::fired);

    Result result;
    if ((guarded && !owner) || !reply || !watch) {
        if (reply)
            reply->deleteLater();
        result.outcome = Outcome::abandoned;
        result.error = QStringLiteral("the request was dropped");
        co_return result;
    }
    // Deletion waits for the event loop, and nothing below suspends, so the reply and its watch
    // stay readable to the end.
    reply->deleteLater();
    if (!reply->isFinished()) // only the backstop gets here
        reply->abort();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Recorded for stopped replies too: after a first line was taken, this holds the cancellation
    // from the abort although the outcome is answered.
    result.networkError = reply->error();
    // The watch's verdict goes first, because its abort leaves a cancellation error that would
    // otherwise pass for a failure. A verdict of answered falls through, so that the status and
    // line are still checked.
    if (const auto stopped = watch->stoppedFor(); stopped && *stopped != Outcome::answered) {
        result.outcome = *stopped;
        result.error = watch->why();
    } else if (wake.firedByBackstop()) {
        result.outcome = Outcome::timedOut;
        result.error = QStringLiteral("no end of the answer");
    } else if (!status.isValid()) {
        result.outcome = Outcome::failed;
        result.error = reply->errorString();
    } else if (limits.firstLineOnly && !watch->gotLine()) {
        // The status is kept here although the outcome is failed, so a caller can still see what
        // the server replied.
        result.outcome = Outcome::failed;
        result.status = status.toInt();
        result.error = reply->error() == QNetworkReply::NoError ? QStringLiteral("no line")
                                                                : reply->errorString();
    } else {
        // Any HTTP status counts as answered, so a 404 arrives here with its body and the caller
        // has to check the status.
        result.outcome = Outcome::answered;
        result.status = status.toInt();
        result.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
        result.body = watch->body();
    }
    co_return result;
}

void AwaitedReply::directForLoopback(QNetworkAccessManager& network)
{
    network.setProxyFactory(new DirectForLoopback); // the manager takes it over
}
