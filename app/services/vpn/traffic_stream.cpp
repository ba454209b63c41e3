/*
 * Keeps one HTTP reply open, cuts its bytes into lines and emits the parsed counts. Arriving bytes
 * go through take(), and a line it accepts makes heard() reset the silence timer, the back-off and
 * a recorded gap. A broken or implausible stream goes through lose(), which drops the reply and
 * schedules reopen(). Silence leads to probe(), which tells a hung stream from a core that does
 * not answer.
 */
#include "traffic_stream.h"

#include "mihomo_api_client.h"

#include "helpers/fire_and_forget.h"

#include <QNetworkReply>

#include <algorithm>

TrafficStream::TrafficStream(MihomoApiClient& client, Log log, Timing timing, QObject* parent)
    : QObject(parent)
    , _client(&client)
    , _log(std::move(log))
    , _timing(timing)
    , _backoff(timing.reopenFirst)
{
    _silence.setSingleShot(true);
    _silence.setInterval(_timing.silence);
    connect(&_silence, &QTimer::timeout, this, [this] {
        // A line can re-arm the timer while an earlier probe still waits for its answer; no second
        // probe may start beside it.
        if (!_probing)
            fireAndForget(probe(), "asking a silent core");
    });
    _reopen.setSingleShot(true);
    connect(&_reopen, &QTimer::timeout, this, &TrafficStream::reopen);
}

TrafficStream::~TrafficStream()
{
    closeReply();
}

void TrafficStream::log(const QString& line) const
{
    if (_log)
        _log(line);
}

void TrafficStream::open()
{
    // Both clocks start before the first line, so a core that never writes one is still probed.
    _sinceLine.start();
    _silence.start();
    reopen();
}

void TrafficStream::reopen()
{
    closeReply();
    if (!_client)
        return;
    _reply = _client->openTrafficStream();
    // The core is another program: what it may make us hold is bounded.
    _reply->setReadBufferSize(readBufferBytes);
    // The allowance in take() is per stream: an old count held against the fresh clock would end
    // the new stream early.
    _lines = 0;
    _sinceOpen.start();
    connect(_reply, &QNetworkReply::metaDataChanged, this, [this] {
        const int status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 200)
            lose(QStringLiteral("HTTP %1").arg(status));
    });
    connect(_reply, &QNetworkReply::readyRead, this, &TrafficStream::take);
    connect(_reply, &QNetworkReply::finished, this, &TrafficStream::broken);
}

void TrafficStream::closeReply()
{
    _pending.clear();
    if (!_reply)
        return;
    QNetworkReply* reply = _reply;
    // abort() can emit finished() at once; clearing the member and disconnecting first keeps that
    // from reaching broken() and counting as another loss.
    _reply = nullptr;
    reply->disconnect(this);
    reply->abort();
    // Deferred, because this may run inside one of the reply's own signals.
    reply->deleteLater();
}

void TrafficStream::take()
{
    QPointer<TrafficStream> self(this);
    if (!_reply)
        return;
    _pending += _reply->readAll();
    qsizetype from = 0;
    qsizetype end;
    while ((end = _pending.indexOf('\n', from)) >= 0) {
        const QByteArray line = _pending.sliced(from, end - from).trimmed();
        from = end + 1;
        if (line.isEmpty())
            continue;
        const std::optional<TrafficCounts> counts = TrafficLine::parse(line);
        if (!counts)
            continue;
        // A line a second, and a few more for a loop that was busy: a core
        // that floods its stream is not believed.
        if (++_lines > _sinceOpen.elapsed() / 500 + 4) {
            // A stream open for 1000 ms is allowed 1000 / 500 + 4 = 6 lines, so the seventh ends
            // it.
            lose(QStringLiteral("more than a line a second"));
            return;
        }
        heard();
        if (!self)
            return;
        emit counted(*counts);
        if (!self || !_reply)
            return; // the listener ended the stream
    }
    // What remains is a line whose end has not arrived; the next read completes it.
    _pending.remove(0, from);
    // No core writes such a line: this is not the stream it should be.
    if (_pending.size() > TrafficLine::maxBytes)
        lose(QStringLiteral("a line longer than %1 bytes").arg(TrafficLine::maxBytes));
}

void TrafficStream::broken()
{
    if (!_reply)
        return;
    take(); // a last line may have come with the end
    if (_reply)
        lose(_reply->error() == QNetworkReply::NoError ? QStringLiteral("ended")
                                                       : _reply->errorString());
}

void TrafficStream::lose(const QString& why)
{
    closeReply();
    // Logged once per gap, however often the reopening fails.
    if (!_gap) {
        _gap.emplace().start();
        log(QStringLiteral("traffic stream lost (%1), opening it again").arg(why));
    }
    _reopen.start(_backoff);
    // With the default timing the waits are 250, 500, 1000, 2000 and then 4000 ms, until heard()
    // goes back to 250.
    _backoff = std::min(_backoff * 2, _timing.reopenMax);
}

void TrafficStream::heard()
{
    _sinceLine.start();
    _silence.start();
    _backoff = _timing.reopenFirst;
    if (_gap) {
        log(QStringLiteral("traffic stream back after %1 ms; traffic in that time is not counted")
                .arg(_gap->elapsed()));
        _gap.reset();
    }
    answers();
}

void TrafficStream::answers()
{
    if (!_unresponsive)
        return;
    _unresponsive = false;
    // Cleared so that a later silence can be given up on again.
    _lost = false;
    log(QStringLiteral("mihomo answering again"));
    emit answeringAgain();
}

QCoro::Task<> TrafficStream::probe()
{
    QPointer<TrafficStream> self(this);
    _probing = true;
    const bool answering = _client && co_await _client->isAnswering(_timing.probeLimit);
    if (!self)
        co_return;
    _probing = false;
    // The timer is single-shot: without this restart a core that stays silent would not be probed
    // again.
    _silence.start();
    if (answering) {
        // The core is there but its stream says nothing: a stream that
        // hangs, not a core. A new one carries on.
        if (_reply) {
            log(QStringLiteral("traffic stream silent while mihomo answers, opening it again"));
            if (!_gap)
                _gap.emplace().start();
            reopen();
        }
        answers();
        co_return;
    }
    // Measured from the last accepted line, not from the last probe, so failed probes add up
    // towards giveUp: by default lost() comes with the first one that ends at 30 s or later.
    const qint64 silentMs = _sinceLine.elapsed();
    if (!_unresponsive) {
        _unresponsive = true;
        log(QStringLiteral("mihomo not answering: no traffic line for %1 ms").arg(silentMs));
        emit unresponsive();
        if (!self)
            co_return;
    }
    if (!_lost && silentMs >= _timing.giveUp.count()) {
        _lost = true;
        log(QStringLiteral("mihomo silent for %1 ms, giving up on it").arg(silentMs));
        emit lost();
    }
}
