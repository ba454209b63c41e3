#pragma once

#include "dns_wire.h"
#include "models/clash_config.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

class QNetworkAccessManager;

struct DnsResolverTiming {
    std::chrono::milliseconds doh{5000};
    std::chrono::milliseconds system{3000};
    // A DNS message over HTTPS is at most 64 KiB.
    qint64 maxAnswerBytes = 65535;
};

// Resolves node host names the way the proxy core will: through the DNS
// servers of the configuration's `dns` section (DNS-over-HTTPS for https
// entries), falling back to the system resolver. The first address found is
// stored on the nodes as `resolvedIp`. Never fails: a host that yields
// nothing keeps what it had.
class DnsResolver : public QObject {
    Q_OBJECT
public:
    using Failure = DnsWire::Failure;

    explicit DnsResolver(DnsResolverTiming timing = {}, QObject* parent = nullptr);

    // Host → addresses found, for the hosts that yielded any.
    QCoro::Task<std::map<QString, QStringList>>
    resolveServers(ClashConfig config, std::vector<std::shared_ptr<ClashProxy>> nodes);

    // "proxy-server-nameserver", "default-nameserver", "nameserver", in
    // that order; non-empty texts only.
    static QStringList _extractDnsServers(const nlohmann::ordered_json& dns);
    QCoro::Task<QStringList> _resolveWithFallback(QString host, QStringList servers);
    // The messages are DnsWire's. Throws Failure on network errors,
    // time-out, an answer over the size cap or a malformed answer, and for
    // a host DNS cannot carry.
    QCoro::Task<QStringList> _resolveViaDoH(QString host, QString url);
    QCoro::Task<QStringList> _resolveViaSystemDns(QString host);

private:
    DnsResolverTiming _timing;
    QNetworkAccessManager* _network;
};
