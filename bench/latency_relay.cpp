/*
 * Forwards loopback TCP connections to a target port, holding what it reads long enough to imitate
 * a link with a round-trip time and losses. Each accepted client gets a Link with two Directions:
 * readyRead queues a burst with its due time, the timer writes it out, and a close travels behind
 * the queued data. _links owns the links; handlers hold weak pointers and do nothing once a link
 * is gone. RelayThread keeps its relays on a thread of their own and enters it through blocking
 * calls, which would deadlock if made from that thread.
 */
#include "latency_relay.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <deque>

using namespace std::chrono_literals;

namespace {

// Milliseconds on the wall clock, comparable across relays and the bench.
long long traceTime()
{
    // Wraps every 1,000 seconds, so a difference taken across the wrap comes out negative.
    return QDateTime::currentMSecsSinceEpoch() % 1000000;
}

struct Burst {
    QByteArray bytes;
    QDeadlineTimer due;
};

// One direction of a connection: bursts read from `from`, written to `to`
// when due; the close follows the last burst.
struct Direction {
    QTcpSocket* from = nullptr;
    QTcpSocket* to = nullptr;
    std::deque<Burst> held;
    // Starts out expired, so the first burst keeps its own due time.
    QDeadlineTimer lastDue{0};
    bool closing = false;
    QTimer timer;
};

} // namespace

// The directions only borrow the sockets. Being declared after them, they and their timers are
// destroyed first.
struct LatencyRelay::Link {
    std::unique_ptr<QTcpSocket> client;
    std::unique_ptr<QTcpSocket> server;
    Direction up;
    Direction down;
};

LatencyRelay::LatencyRelay(quint16 targetPort, LinkProfile profile, quint32 seed)
    : _targetPort(targetPort)
    , _profile(profile)
    , _random(seed)
    , _server(new QTcpServer(this))
{
    // Port 0 lets the system choose a free port; _port is set here only if listening succeeds.
    connect(_server, &QTcpServer::newConnection, this, &LatencyRelay::accept);
    if (_server->listen(QHostAddress::LocalHost, 0))
        _port = _server->serverPort();
}

LatencyRelay::~LatencyRelay() = default;

// One-way delay of the next burst. With a round trip of 100 ms it is 50 ms, or 150 ms plus minRto
// when the draw falls below the loss rate. Without loss no random number is drawn.
std::chrono::milliseconds LatencyRelay::delayOfABurst()
{
    ++_bursts;
    const auto half = _profile.rtt / 2;
    if (_profile.loss <= 0 ||
        std::uniform_real_distribution<double>(0, 1)(_random) >= _profile.loss)
        return half;
    ++_stalls;
    return half + _profile.rtt + minRto;
}

void LatencyRelay::accept()
{
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QTcpSocket* incoming = _server->nextPendingConnection()) {
        ++_opened;
        if (_trace)
            std::fprintf(stderr, "relay %u accepted at %lld ms\n", _port, traceTime());
        auto link = std::make_shared<Link>();
        link->client.reset(incoming);
        // The server is the parent of the sockets it hands out; without this both it and the
        // unique_ptr would delete the socket.
        incoming->setParent(nullptr);
        link->server = std::make_unique<QTcpSocket>();
        link->server->connectToHost(QHostAddress::LocalHost, _targetPort);
        link->up.from = link->client.get();
        link->up.to = link->server.get();
        link->down.from = link->server.get();
        link->down.to = link->client.get();
        // A shared pointer captured by the handlers would keep the link alive from within its own
        // sockets and timers.
        std::weak_ptr<Link> weak = link;

        for (Direction* direction : {&link->up, &link->down}) {
            direction->timer.setSingleShot(true);
            direction->timer.setTimerType(Qt::PreciseTimer);
            const auto deliver = [this, weak, direction] {
                const auto alive = weak.lock();
                if (!alive)
                    return;
                // Writes every burst already due, then sets the timer for the next one; the close
                // comes only when nothing is held.
                while (!direction->held.empty() && direction->held.front().due.hasExpired()) {
                    // The server side may still be connecting: it writes once up.
                    direction->to->write(direction->held.front().bytes);
                    direction->held.pop_front();
                }
                if (!direction->held.empty()) {
                    direction->timer.start(
                        std::max<qint64>(0, direction->held.front().due.remainingTime()));
                } else if (direction->closing) {
                    direction->to->disconnectFromHost();
                }
            };
            connect(&direction->timer, &QTimer::timeout, this, deliver);
            connect(direction->from, &QTcpSocket::readyRead, this, [this, weak, direction] {
                const auto alive = weak.lock();
                if (!alive)
                    return;
                // A burst is due half a round trip from now, and never
                // before the one ahead of it.
                const QDeadlineTimer due(delayOfABurst(), Qt::PreciseTimer);
                // If a stalled burst is due at 400 ms and the next would be due at 250 ms, the
                // next waits until 400 too, keeping the bytes in order.
                direction->lastDue = std::max(due, direction->lastDue);
                direction->held.push_back({direction->from->readAll(), direction->lastDue});
                if (_trace)
                    std::fprintf(stderr, "relay %u %s %lld bytes at %lld ms\n", _port,
                                 direction == &alive->up ? "up" : "down",
                                 static_cast<long long>(direction->held.back().bytes.size()),
                                 traceTime());
                // A running timer needs no change: the new burst is never due before the front
                // one.
                if (!direction->timer.isActive())
                    direction->timer.start(
                        std::max<qint64>(0, direction->held.front().due.remainingTime()));
            });
            connect(direction->from, &QTcpSocket::disconnected, this, [this, weak, direction] {
                const auto alive = weak.lock();
                if (!alive)
                    return;
                direction->closing = true;
                // With nothing held, the close still takes half a round trip; otherwise the
                // delivery of the last burst brings it.
                if (direction->held.empty() && !direction->timer.isActive())
                    direction->timer.start(_profile.rtt / 2);
                // Both sides gone: the link is over.
                if (alive->client->state() == QAbstractSocket::UnconnectedState &&
                    alive->server->state() == QAbstractSocket::UnconnectedState)
                    QTimer::singleShot(_profile.rtt, this, [this, weak] {
                        // Erasing waits a full round trip, so the half-trip close above can fire
                        // first. `over` keeps the link alive until the erase is done.
                        if (const auto over = weak.lock())
                            std::erase(_links, over);
                    });
            });
        }
        connect(link->server.get(), &QTcpSocket::errorOccurred, this,
                [weak](QAbstractSocket::SocketError error) {
                    // A server that refuses: the client hears it as a close.
                    // (Its ordinary close follows the data, as above.)
                    const auto alive = weak.lock();
                    if (alive && error != QAbstractSocket::RemoteHostClosedError)
                        alive->client->disconnectFromHost();
                });
        _links.push_back(std::move(link));
    }
}

void LatencyRelay::closeAll()
{
    // abort() can run the disconnected handlers at once. They put off their erase by a timer, so
    // _links does not change under this loop, and that timer later finds the link gone.
    for (const auto& link : _links) {
        link->client->abort();
        link->server->abort();
    }
    _links.clear();
}

RelayThread::RelayThread()
{
    _thread.start();
    // A context object living on the thread: whatever is invoked on it runs there.
    _home = new QObject;
    _home->moveToThread(&_thread);
}

RelayThread::~RelayThread()
{
    // Sockets and timers must be destroyed on the thread they live on, so the relays go before its
    // event loop is told to quit.
    QMetaObject::invokeMethod(
        _home,
        [this] {
            for (LatencyRelay* relay : _relays)
                delete relay;
            delete _home;
        },
        Qt::BlockingQueuedConnection);
    _thread.quit();
    _thread.wait();
}

// Creates the relay on the thread, so its server and sockets belong there. Seeds run 1, 2, 3 in
// order of creation, which makes each relay's losses repeatable. The reference holds until this
// RelayThread is destroyed.
LatencyRelay& RelayThread::relay(quint16 targetPort, LinkProfile profile)
{
    LatencyRelay* made = nullptr;
    const auto seed = static_cast<quint32>(_relays.size() + 1);
    QMetaObject::invokeMethod(
        _home, [&] { made = new LatencyRelay(targetPort, profile, seed); },
        Qt::BlockingQueuedConnection);
    _relays.push_back(made);
    return *made;
}

void RelayThread::closeAll()
{
    QMetaObject::invokeMethod(
        _home,
        [this] {
            for (LatencyRelay* relay : _relays)
                relay->closeAll();
        },
        Qt::BlockingQueuedConnection);
}

// Counts both directions of all relays since their creation; closeAll() does not reset them.
int RelayThread::bursts() const
{
    int sum = 0;
    for (const LatencyRelay* relay : _relays)
        sum += relay->bursts();
    return sum;
}

int RelayThread::stalls() const
{
    int sum = 0;
    for (const LatencyRelay* relay : _relays)
        sum += relay->stalls();
    return sum;
}
