#include "dns_resolver.h"

#include "awaited_reply.h"
#include "helpers/wake_up.h"
#include "node_config_log.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <QCoroSignal>

namespace {

// Tests the shape only, four groups of digits, to decide which servers need no lookup.
bool isDottedIpv4(const QString& server)
{
    static const QRegularExpression dotted(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"));
    return dotted.match(server).hasMatch();
}

} // namespace

DnsResolver::DnsResolver(DnsResolverTiming timing, QObject* parent)
    : QObject(parent)
    , _timing(timing)
    , _network(new QNetworkAccessManager(this))
{
    AwaitedReply::directForLoopback(*_network);
}

QStringList DnsResolver::_extractDnsServers(const nlohmann::ordered_json& dns)
{
    // As the core resolves a node's name: with its DNS off, through the
    // system; else through proxy-server-nameserver when it lists any, else
    // through its nameservers (default-nameserver only resolves the names
    // of those). A node probed at another address than the core dials
    // would be chosen for nothing.
    QStringList servers;
    if (!dns.is_object())
        return servers;
    const auto enable = dns.find("enable");
    if (enable == dns.end() || !enable->is_boolean() || !enable->get<bool>())
        return servers;
    for (const char* key : {"proxy-server-nameserver", "nameserver"}) {
        const auto it = dns.find(key);
        if (it == dns.end())
            continue;
        const auto collect = [&servers](const nlohmann::ordered_json& value) {
            if (value.is_string() && !value.get<std::string>().empty())
                servers.append(QString::fromStdString(value.get<std::string>()));
        };
        if (it->is_array())
            for (const auto& element : *it)
                collect(element);
        else
            collect(*it);
        if (!servers.isEmpty())
            break;
    }
    return servers;
}

QCoro::Task<QStringList> DnsResolver::_resolveViaDoH(QString host, QString url)
{
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Content-Type", "application/dns-message");
    AwaitedReply::Limits limits;
    limits.answer = _timing.doh;
    limits.maxBytes = _timing.maxAnswerBytes;
    // The query is built before the post is made, so a host that DnsWire rejects throws with
    // nothing sent.
    const AwaitedReply::Result reply =
        co_await AwaitedReply::await(_network->post(request, DnsWire::query(host)), limits, this);
    if (!reply.answered())
        throw Failure(reply.error.toStdString());
    // An empty list, unlike a throw, is logged as "no address"; both send the caller on to the
    // next server.
    if (reply.status != 200 || reply.body.isEmpty())
        co_return QStringList{};
    co_return DnsWire::addresses(reply.body);
}

QCoro::Task<QStringList> DnsResolver::_resolveViaSystemDns(QString host)
{
    // Qt's lookup does not stop by itself: race it against the limit and
    // drop an answer that comes late. It is not aborted: Qt 6.4 then never
    // frees the callback; with its context gone, a late answer frees it.
    auto answer = std::make_shared<std::optional<QHostInfo>>();
    WakeUp wake(_timing.system);
    QHostInfo::lookupHost(host, &wake, [answer, &wake](const QHostInfo& info) {
        *answer = info;
        wake.fire();
    });
    co_await qCoro(&wake, &WakeUp::fired);
    if (!*answer)
        throw Failure("the system resolver timed out");
    if ((*answer)->error() != QHostInfo::NoError)
        throw Failure((*answer)->errorString().toStdString());
    QStringList addresses;
    for (const QHostAddress& address : (*answer)->addresses())
        addresses.append(address.toString());
    co_return addresses;
}

QCoro::Task<QStringList> DnsResolver::_resolveWithFallback(QString host, QStringList servers)
{
    // The resolver may be deleted while a lookup is suspended. Each co_await in the loop is
    // followed by a check of this pointer, on the normal and the exception path, before another
    // member function is called.
    QPointer<DnsResolver> self(this);
    for (const QString& server : servers) {
        try {
            // Not one conditional expression: GCC 12 frees the result of a
            // co_await inside ?: too early.
            QStringList found;
            if (server.startsWith(QLatin1String("https://")))
                found = co_await _resolveViaDoH(host, server);
            else
                found = co_await _resolveViaSystemDns(host);
            if (!self)
                co_return QStringList{};
            if (!found.isEmpty())
                co_return found;
            qCDebug(lcNodeConfig).noquote()
                << QStringLiteral("[DNS] %1 via %2: no address").arg(host, server);
        } catch (const std::exception& e) {
            if (!self)
                co_return QStringList{};
            qCDebug(lcNodeConfig).noquote() << QStringLiteral("[DNS] %1 via %2: %3")
                                                   .arg(host, server, QString::fromUtf8(e.what()));
        }
    }
    // Reached when no server is configured or none gave an address.
    try {
        co_return co_await _resolveViaSystemDns(host);
    } catch (const std::exception& e) {
        qCDebug(lcNodeConfig).noquote()
            << QStringLiteral("[DNS] %1 via the system: %2").arg(host, QString::fromUtf8(e.what()));
        co_return QStringList{};
    }
}

QCoro::Task<std::map<QString, QStringList>>
DnsResolver::resolveServers(ClashConfig config, std::vector<std::shared_ptr<ClashProxy>> nodes)
{
    QStringList hosts;
    // Each name is looked up once, however many nodes share it.
    for (const auto& node : nodes)
        if (!isDottedIpv4(node->server) && !hosts.contains(node->server))
            hosts.append(node->server);
    const QStringList servers = _extractDnsServers(config.dns);

    // Every host at once; the tasks start running as they are made.
    std::vector<QCoro::Task<QStringList>> lookups;
    for (const QString& host : hosts)
        lookups.push_back(_resolveWithFallback(host, servers));

    std::map<QString, QStringList> found;
    for (std::size_t i = 0; i < lookups.size(); ++i) {
        // Awaited in host order, though all are already running, so the total wait is about that
        // of the slowest host and not the sum. From here on no member of the resolver is used,
        // only the coroutine's own copies.
        const QStringList addresses = co_await std::move(lookups[i]);
        if (addresses.isEmpty())
            continue;
        found.emplace(hosts[static_cast<qsizetype>(i)], addresses);
        // Every node with this host gets the address, as the list of hosts holds no duplicates.
        for (const auto& node : nodes)
            if (node->server == hosts[static_cast<qsizetype>(i)])
                node->resolvedIp = addresses.first();
    }
    co_return found;
}
