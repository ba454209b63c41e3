/*
 * Narrows a configuration's valid nodes to those that answer a probe and draws one of them.
 * selectBest hands batches to reachableOf, which resolves host names, pings, then filters on the
 * latency held in the shared node objects. Both are coroutines that may resume after the selector
 * is gone, so a guard pointer is checked after each wait before a member is touched.
 */
#include "node_selector.h"

#include "services/dns_resolver.h"
#include "services/node_config_log.h"
#include "services/node_prober.h"

#include <QPointer>

#include <algorithm>

NodeSelector::NodeSelector(DnsResolver& resolver, NodeProber& prober, QObject* parent)
    : QObject(parent)
    , _resolver(resolver)
    , _prober(prober)
    , _random(QRandomGenerator::securelySeeded())
{}

QCoro::Task<std::vector<std::shared_ptr<ClashProxy>>>
NodeSelector::reachableOf(ClashConfig config, std::vector<std::shared_ptr<ClashProxy>> nodes)
{
    QPointer<NodeSelector> self(this);
    std::vector<std::shared_ptr<ClashProxy>> reachable;
    // The resolver and the prober go with their owner, as this does.
    const auto resolved = co_await _resolver.resolveServers(config, nodes);
    if (!self)
        co_return reachable;
    qCDebug(lcNodeConfig).noquote()
        << QStringLiteral("[Select] %1 host names resolved, probing %2 nodes")
               .arg(resolved.size())
               .arg(nodes.size());
    co_await _prober.pingNodes(nodes);
    if (!self)
        co_return reachable;
    // A latency of zero or below counts as no answer.
    std::copy_if(nodes.begin(), nodes.end(), std::back_inserter(reachable),
                 [](const auto& node) { return node->latency > 0; });
    co_return reachable;
}

QCoro::Task<NodeSelection> NodeSelector::selectBest(ClashConfig config)
{
    QPointer<NodeSelector> self(this);
    const auto valid = config.validNodes();
    // With 10 valid nodes the split falls after the 7th; with 3 it equals end(), so there is no
    // second batch.
    const auto split =
        valid.begin() + static_cast<std::ptrdiff_t>(std::min(firstBatchSize, valid.size()));
    const std::vector<std::shared_ptr<ClashProxy>> first(valid.begin(), split);
    NodeSelection selection;
    if (first.empty())
        co_return selection;

    auto reachable = co_await reachableOf(config, first);
    if (!self)
        co_return selection;
    if (reachable.empty() && split != valid.end()) {
        reachable = co_await reachableOf(config, {split, valid.end()});
        if (!self)
            co_return selection;
    }
    selection.sorted = reachable;
    std::sort(selection.sorted.begin(), selection.sorted.end(),
              [](const auto& a, const auto& b) { return a->latency < b->latency; });
    // bounded(n) gives 0 to n - 1, which always fits the list, but an empty list has nothing to
    // draw.
    if (!reachable.empty())
        selection.best = reachable[_random.bounded(static_cast<quint32>(reachable.size()))];
    co_return selection;
}
