#pragma once

#include "models/clash_proxy.h"

#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

// Measures whether a TCP connection to each node's port opens and how long
// that takes, at most `batchSize` attempts at a time. Writes each node's
// `latency`: whole milliseconds, -1 on any failure.
class NodeProber : public QObject {
    Q_OBJECT
public:
    static constexpr int probeBatchSize = 5;

    // The system's own connection time-out ends an unanswered attempt; this
    // only bounds an attempt that nothing ends.
    // Microseconds on a monotonic clock; tests may give their own.
    using Clock = std::function<qint64()>;

    explicit NodeProber(std::chrono::milliseconds backstop = std::chrono::seconds(75),
                        Clock clock = {}, QObject* parent = nullptr);

    QCoro::Task<> pingNodes(std::vector<std::shared_ptr<ClashProxy>> nodes);

private:
    QCoro::Task<> probe(std::shared_ptr<ClashProxy> node);

    std::chrono::milliseconds _backstop;
    Clock _clock;
};
