#include "node_prober.h"

#include "helpers/wake_up.h"
#include "node_config_log.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>

#include <QCoroSignal>

#include <algorithm>
#include <optional>

NodeProber::NodeProber(std::chrono::milliseconds backstop, Clock clock, QObject* parent)
    : QObject(parent)
    , _backstop(backstop)
    , _clock(std::move(clock))
{
    if (!_clock) {
        auto since = std::make_shared<QElapsedTimer>();
        since->start();
        _clock = [since] { return since->nsecsElapsed() / 1000; };
    }
}

QCoro::Task<> NodeProber::pingNodes(std::vector<std::shared_ptr<ClashProxy>> nodes)
{
    QPointer<NodeProber> self(this);
    for (std::size_t start = 0; start < nodes.size(); start += probeBatchSize) {
        // A group starts all its probes at once and ends when all have ended.
        std::vector<QCoro::Task<>> group;
        for (std::size_t i = start; i < std::min(nodes.size(), start + probeBatchSize); ++i)
            group.push_back(probe(nodes[i]));
        for (auto& task : group)
            co_await std::move(task);
        if (!self)
            co_return;
    }
}

QCoro::Task<> NodeProber::probe(std::shared_ptr<ClashProxy> node)
{
    QPointer<NodeProber> self(this);
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    // When the connection came up, whatever the socket's state by the time
    // this frame runs again: on Windows a node that closes at once is
    // already unconnected then. The clock is this frame's own: the prober
    // may be gone when the socket speaks.
    const Clock clock = _clock;
    std::optional<qint64> connectedAt;
    WakeUp wake(_backstop);
    connect(&socket, &QTcpSocket::connected, &wake, [&connectedAt, &clock, &wake] {
        connectedAt = clock();
        wake.fire();
    });
    connect(&socket, &QTcpSocket::errorOccurred, &wake, &WakeUp::fire);
    const qint64 started = clock();
    const QString host = node->resolvedIp.value_or(node->server);
    socket.connectToHost(host, static_cast<quint16>(node->port));
    if (socket.state() != QAbstractSocket::ConnectedState &&
        socket.state() != QAbstractSocket::UnconnectedState)
        co_await qCoro(&wake, &WakeUp::fired);
    if (!self)
        co_return;
    if (!connectedAt && socket.state() == QAbstractSocket::ConnectedState)
        connectedAt = clock();
    if (connectedAt) {
        // Any completed connection answers: a node next door takes
        // microseconds, shown as 1 ms.
        const qint64 micros = *connectedAt - started;
        node->latency = static_cast<int>(std::max<qint64>(1, (micros + 500) / 1000));
        socket.abort(); // closed at once, nothing sent
        qCDebug(lcNodeConfig).noquote() << QStringLiteral("[Probe] %1 %2:%3 %4 ms")
                                               .arg(node->name, host)
                                               .arg(node->port)
                                               .arg(node->latency);
    } else {
        node->latency = -1;
        qCDebug(lcNodeConfig).noquote()
            << QStringLiteral("[Probe] %1 %2:%3 unreachable: %4")
                   .arg(node->name, host)
                   .arg(node->port)
                   .arg(wake.firedByBackstop() ? QStringLiteral("no answer")
                                               : socket.errorString());
    }
}
