#pragma once

#include "traffic_line.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class MihomoApiClient;
class QNetworkReply;

// Durations of the traffic stream; tests shrink them.
struct TrafficStreamTiming {
    // The core writes a line a second; this long without one, it is asked
    // whether it still answers at all.
    std::chrono::milliseconds silence{3000};
    // How long that question may take: a stopped process still has its
    // port accepting connections, it just never answers.
    std::chrono::milliseconds probeLimit{2000};
    // A stream that breaks is opened again after this, doubling up to
    // reopenMax while it keeps breaking.
    std::chrono::milliseconds reopenFirst{250};
    std::chrono::milliseconds reopenMax{4000};
    // Silent and not answering this long, the core counts as dead.
    std::chrono::milliseconds giveUp{30'000};
};

// The core's GET /traffic, held open for as long as one core runs: every
// line it writes (the bytes of one second) is reported exactly once through
// `counted`. A stream that breaks is opened again; a core that falls silent
// is asked whether it still answers, and said to be unresponsive, answering
// again, or, after `giveUp`, lost.
class TrafficStream final : public QObject {
    Q_OBJECT
public:
    using Timing = TrafficStreamTiming;
    using Log = std::function<void(const QString&)>;

    // `client` must outlive the stream.
    TrafficStream(MihomoApiClient& client, Log log, Timing timing = {}, QObject* parent = nullptr);
    ~TrafficStream() override;

    void open();
    // False from the moment the core was found silent until its next line.
    bool answering() const { return !_unresponsive; }

signals:
    void counted(TrafficCounts counts);
    void unresponsive();
    void answeringAgain();
    // Silent and unanswering for `giveUp`; said once.
    void lost();

private:
    void take();
    void broken();
    // Ends the stream and opens it again after the back-off.
    void lose(const QString& why);
    void heard();
    // Says so when the core was unresponsive.
    void answers();
    void reopen();
    void closeReply();
    QCoro::Task<> probe();
    void log(const QString& line) const;

    QPointer<MihomoApiClient> _client;
    Log _log;
    Timing _timing;
    // What the stream may have waiting: plenty of room for lines the size
    // the parser takes.
    static constexpr qint64 readBufferBytes = 16 * TrafficLine::maxBytes;

    QPointer<QNetworkReply> _reply;
    QByteArray _pending;
    // Lines of the open stream, and since when it is open.
    qint64 _lines = 0;
    QElapsedTimer _sinceOpen;
    // Restarted by every line; on time-out the core is asked.
    QTimer _silence;
    QTimer _reopen;
    std::chrono::milliseconds _backoff;
    QElapsedTimer _sinceLine;
    // When the stream broke, until a line comes again.
    std::optional<QElapsedTimer> _gap;
    bool _probing = false;
    bool _unresponsive = false;
    bool _lost = false;
};
