#pragma once

#include "models/clash_config.h"

#include <QObject>
#include <QRandomGenerator>

#include <QCoroTask>

#include <memory>
#include <vector>

class DnsResolver;
class NodeProber;

struct NodeSelection {
    std::shared_ptr<ClashProxy> best;                // none when no node answered
    std::vector<std::shared_ptr<ClashProxy>> sorted; // answering nodes, fastest first
};

// Picks the node to use: resolves and probes the first seven nodes, widens
// to the rest only when none of them answered, and chooses uniformly at
// random among the answering ones (not simply the fastest, which spreads
// users over the nodes).
class NodeSelector : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t firstBatchSize = 7;

    NodeSelector(DnsResolver& resolver, NodeProber& prober, QObject* parent = nullptr);

    QCoro::Task<NodeSelection> selectBest(ClashConfig config);

private:
    QCoro::Task<std::vector<std::shared_ptr<ClashProxy>>>
    reachableOf(ClashConfig config, std::vector<std::shared_ptr<ClashProxy>> nodes);

    DnsResolver& _resolver;
    NodeProber& _prober;
    QRandomGenerator _random;
};
