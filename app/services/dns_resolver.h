#pragma once

#include "models/clash_config.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

class QNetworkAccessManager;

struct DnsResolverTiming {
    std::chrono::milliseconds doh{5000};
    std::chrono::milliseconds system{3000};
};

// Resolves node host names the way the proxy core will: through the DNS
// servers of the configuration's `dns` section (DNS-over-HTTPS for https
// entries), falling back to the system resolver. The first address found is
// stored on the nodes as `resolvedIp`. Never fails: a host that yields
// nothing keeps what it had.
class DnsResolver : public QObject {
    Q_OBJECT
public:
    class Failure : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    explicit DnsResolver(DnsResolverTiming timing = {}, QObject* parent = nullptr);

    // Host → addresses found, for the hosts that yielded any.
    QCoro::Task<std::map<QString, QStringList>>
    resolveServers(ClashConfig config, std::vector<std::shared_ptr<ClashProxy>> nodes);

    // "proxy-server-nameserver", "default-nameserver", "nameserver", in
    // that order; non-empty texts only.
    static QStringList _extractDnsServers(const nlohmann::ordered_json& dns);
    QCoro::Task<QStringList> _resolveWithFallback(QString host, QStringList servers);
    // Throws Failure on network errors, time-out or a malformed answer.
    QCoro::Task<QStringList> _resolveViaDoH(QString host, QString url);
    QCoro::Task<QStringList> _resolveViaSystemDns(QString host);

    static QByteArray _buildDnsQuery(const QString& host);
    // IPv4 addresses of the answer records with 4-byte data. Throws Failure
    // where reading would go past the end of the message.
    static QStringList _parseDnsResponse(const QByteArray& message);

private:
    DnsResolverTiming _timing;
    QNetworkAccessManager* _network;
};
