#include "dns_resolver.h"

#include "helpers/wake_up.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <QCoroSignal>

namespace {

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
{}

QStringList DnsResolver::_extractDnsServers(const nlohmann::ordered_json& dns)
{
    QStringList servers;
    if (!dns.is_object())
        return servers;
    for (const char* key : {"proxy-server-nameserver", "default-nameserver", "nameserver"}) {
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
    }
    return servers;
}

QByteArray DnsResolver::_buildDnsQuery(const QString& host)
{
    QByteArray query = QByteArray::fromHex("0000"
                                           "0100"
                                           "0001"
                                           "0000"
                                           "0000"
                                           "0000");
    for (const QString& label : host.split(QLatin1Char('.'))) {
        const QByteArray bytes = label.toUtf8();
        query.append(static_cast<char>(bytes.size() & 0xFF));
        query.append(bytes);
    }
    query.append(QByteArray::fromHex("00"
                                     "0001"
                                     "0001"));
    return query;
}

QStringList DnsResolver::_parseDnsResponse(const QByteArray& message)
{
    const auto at = [&message](qsizetype i) -> int {
        if (i < 0 || i >= message.size())
            throw Failure("the DNS answer ends early");
        return static_cast<quint8>(message[i]);
    };
    const qsizetype length = message.size();
    if (length < 12)
        return {};
    const int answers = at(6) * 256 + at(7);
    if (answers == 0)
        return {};

    qsizetype pos = 12;
    while (pos < length && at(pos) != 0)
        pos += at(pos) + 1;
    pos += 5;

    QStringList addresses;
    for (int i = 0; i < answers && pos + 10 < length; ++i) {
        qsizetype nameEnd;
        if (at(pos) >= 0xC0) {
            nameEnd = pos + 2;
        } else {
            while (pos < length && at(pos) != 0)
                pos += at(pos) + 1;
            nameEnd = pos + 1;
        }
        const int rdLength = at(nameEnd + 8) * 256 + at(nameEnd + 9);
        const qsizetype end = nameEnd + 10 + rdLength;
        if (end <= length && rdLength == 4)
            addresses.append(QStringLiteral("%1.%2.%3.%4")
                                 .arg(at(nameEnd + 10))
                                 .arg(at(nameEnd + 11))
                                 .arg(at(nameEnd + 12))
                                 .arg(at(nameEnd + 13)));
        pos = end;
    }
    return addresses;
}

QCoro::Task<QStringList> DnsResolver::_resolveViaDoH(QString host, QString url)
{
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Content-Type", "application/dns-message");
    QPointer<DnsResolver> self(this);
    QPointer<QNetworkReply> reply = _network->post(request, _buildDnsQuery(host));
    WakeUp wake(_timing.doh);
    connect(reply, &QNetworkReply::finished, &wake, &WakeUp::fire);
    connect(reply, &QObject::destroyed, &wake, &WakeUp::fire);
    co_await qCoro(&wake, &WakeUp::fired);
    if (!self || !reply)
        throw Failure("the resolver was closed");
    const bool timedOut = wake.firedByBackstop();
    if (timedOut)
        reply->abort();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = timedOut ? QByteArray() : reply->readAll();
    const QString error = reply->errorString();
    reply->deleteLater();
    if (timedOut)
        throw Failure("DoH query timed out");
    if (status == 0)
        throw Failure(error.toStdString());
    if (status != 200 || body.isEmpty())
        co_return QStringList{};
    co_return _parseDnsResponse(body);
}

QCoro::Task<QStringList> DnsResolver::_resolveViaSystemDns(QString host)
{
    // Qt's lookup does not stop by itself: race it against the limit and
    // drop an answer that comes late.
    auto answer = std::make_shared<std::optional<QHostInfo>>();
    WakeUp wake(_timing.system);
    const int id = QHostInfo::lookupHost(host, &wake, [answer, &wake](const QHostInfo& info) {
        *answer = info;
        wake.fire();
    });
    co_await qCoro(&wake, &WakeUp::fired);
    if (!*answer) {
        QHostInfo::abortHostLookup(id);
        throw Failure("the system resolver timed out");
    }
    if ((*answer)->error() != QHostInfo::NoError)
        throw Failure((*answer)->errorString().toStdString());
    QStringList addresses;
    for (const QHostAddress& address : (*answer)->addresses())
        addresses.append(address.toString());
    co_return addresses;
}

QCoro::Task<QStringList> DnsResolver::_resolveWithFallback(QString host, QStringList servers)
{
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
        } catch (const std::exception&) {
            if (!self)
                co_return QStringList{};
        }
    }
    try {
        co_return co_await _resolveViaSystemDns(host);
    } catch (const std::exception&) {
        co_return QStringList{};
    }
}

QCoro::Task<std::map<QString, QStringList>>
DnsResolver::resolveServers(ClashConfig config, std::vector<std::shared_ptr<ClashProxy>> nodes)
{
    QStringList hosts;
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
        const QStringList addresses = co_await std::move(lookups[i]);
        if (addresses.isEmpty())
            continue;
        found.emplace(hosts[static_cast<qsizetype>(i)], addresses);
        for (const auto& node : nodes)
            if (node->server == hosts[static_cast<qsizetype>(i)])
                node->resolvedIp = addresses.first();
    }
    co_return found;
}
