#pragma once

#include "services/awaited_reply.h"
#include "traffic_line.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class WakeUp;

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QTcpSocket;

// Durations of the controller client; tests shrink them.
struct MihomoApiTiming {
    // Readiness: asked at once, then after waits that double from the first
    // up to the interval; given up after that many attempts (about 30 s).
    int readyAttempts = 150;
    std::chrono::milliseconds readyInterval{200};
    std::chrono::milliseconds readyFirstWait{5};
    std::chrono::milliseconds readyConnectLimit{500};
    std::chrono::milliseconds putConnectLimit{3000};
    std::chrono::milliseconds deleteConnectLimit{2000};
    std::chrono::milliseconds trafficConnectLimit{2000};
    // Once connected, how long an answer (or the first traffic line) may
    // take; a core that accepts and then stalls must not hang a caller.
    std::chrono::milliseconds answerLimit{10000};
    // The controller's answers are small JSON documents...
    qint64 maxReplyBytes = 1024 * 1024;
    // ...except its list of connections: about 700 bytes each, a busy
    // machine in global mode has thousands.
    qint64 maxListingBytes = 32 * 1024 * 1024;
};

// Client of the proxy core's REST controller on 127.0.0.1:<port>: readiness,
// routing mode, node selection, dropping connections and the traffic
// counters. No call throws: failures are logged (when a log is given) and
// reduced to false or zeros. Every request carries the engine's per-start
// secret as a bearer token when one is set.
class MihomoApiClient : public QObject {
    Q_OBJECT
public:
    using Timing = MihomoApiTiming;

    // Bytes sent (up) and received (down) in the last second.
    using Traffic = TrafficCounts;

    using Log = std::function<void(const QString&)>;

    explicit MihomoApiClient(quint16 port, QString secret = {}, Log log = {}, Timing timing = {},
                             QObject* parent = nullptr);
    ~MihomoApiClient() override;

    quint16 port() const { return _port; }
    // "http://127.0.0.1:<port>"
    QString baseUrl() const;

    // Polls GET /version until it answers 200 and then, with a mixed port,
    // until the core carries traffic (carriesTraffic): true, or false after
    // every attempt failed or as soon as `keepWaiting` says the wait is no
    // longer wanted (the core exited, the start was overtaken).
    QCoro::Task<bool> waitUntilReady(std::function<bool()> keepWaiting = {},
                                     std::optional<quint16> mixedPort = {});
    // Whether the core carries a connection to this controller made
    // through its mixed port. The core answers its controller before it has
    // loaded its groups and opened its ports, and drops every connection
    // until it has applied the whole configuration. (The core's
    // configuration sends loopback traffic direct.)
    QCoro::Task<bool> carriesTraffic(quint16 mixedPort);
    // The core said its controller listens: the wait asks again now instead
    // of at its next time.
    void coreSaysReady();
    // One GET /version: true when it answers 200. Connecting is bounded by
    // readyConnectLimit, the answer after that by `answerLimit` (none:
    // Timing::answerLimit): a busy core that answers late is still ready.
    QCoro::Task<bool> isAnswering(std::optional<std::chrono::milliseconds> answerLimit = {});
    // PATCH /configs {"mode": mode}. (A PUT reloads the file instead and
    // ignores the mode.) False when the core did not take it.
    QCoro::Task<bool> setMode(QString mode);
    // Drops every open connection first, so no flow keeps the old node,
    // then PUT /proxies/<group> {"name": name}. Empty when the core took
    // it, else why not (the core's own message when it refused).
    QCoro::Task<QString> selectProxy(QString group, QString name);
    // PUT /proxies/<group> {"name": name} alone, the open connections kept.
    QCoro::Task<QString> choose(QString group, QString name);
    // GET /configs: whether the core's TUN device is up (its settings say
    // "enable" only once the device was made); none when not answered.
    QCoro::Task<std::optional<bool>> tunEnabled();
    // GET /connections: the bytes the core moved since its start (up,
    // down); none when not answered.
    QCoro::Task<std::optional<Traffic>> totals();
    // DELETE /connections.
    QCoro::Task<> closeAllConnections();
    // The first line of GET /traffic (TrafficLine); zeros on any failure,
    // a line longer than TrafficLine::maxBytes included.
    QCoro::Task<Traffic> getTraffic();
    // GET /traffic left open: the core's lines as they come, for as long as
    // the caller keeps the reply (it owns it, and must abort it). No time
    // limit: the stream never ends by itself.
    QNetworkReply* openTrafficStream();

private:
    // `verb` to `urlPath`, logging failures under `path`: empty when the
    // core answered 2xx, else why not.
    QCoro::Task<QString> send(QByteArray verb, QString path, QString urlPath,
                              nlohmann::ordered_json body);
    // One request; `firstLineOnly` for the stream. Never throws.
    // `connectLimit` none: the answer limit bounds the whole exchange.
    QCoro::Task<AwaitedReply::Result>
    exchange(QByteArray verb, QString path, QByteArray body,
             std::optional<std::chrono::milliseconds> connectLimit, bool firstLineOnly,
             std::optional<std::chrono::milliseconds> answerLimit = {},
             std::optional<qint64> maxBytes = {});
    QNetworkRequest request(const QString& path) const;
    void log(const QString& line) const;

    quint16 _port;
    QString _secret;
    Log _log;
    Timing _timing;
    QNetworkAccessManager* _network;
    // The current wait between readiness asks, and a hint that came while
    // none was under way (the next wait is then skipped).
    QPointer<WakeUp> _readyWait;
    bool _readyHinted = false;
    // carriesTraffic's tunnel, while the readiness wait lasts.
    // Shared: a call under way keeps it while the client goes.
    std::shared_ptr<QTcpSocket> _trafficProbe;
};
