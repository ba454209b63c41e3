/*
 * Keeps a set of local nodes in one of two modes and writes the client configuration that fits the
 * mode. At first each node has a plain TCP listener that accepts and hangs up; serveWithCore()
 * hands the same ports to an external proxy core and, if that fails, takes them back. Whether
 * _server is set tells the modes apart: configYaml() then pins the certificate and setDead() does
 * nothing. _nodes and _listeners run in parallel by index, and a node keeps its port number while
 * its listener comes and goes.
 */
#include "node_pool.h"

#include "dev_certificate.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpSocket>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

namespace {

const char* const nodeNames[] = {"🇯🇵 东京 01",     "🇸🇬 新加坡 02", "🇺🇸 洛杉矶 03",
                                 "🇩🇪 法兰克福 04", "🇬🇧 伦敦 05",   "🇭🇰 香港 06"};

// Backslashes are doubled before quotes are escaped; the other way round, the backslash put before
// a quote would be doubled too and the quote would end the string. So a"b becomes "a\"b".
QString yamlQuoted(const QString& text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

NodePool::NodePool(int count, QObject* parent)
    : QObject(parent)
{
    // At least one node, at most one per name in the table: a count of 0 gives 1, a count of 9
    // gives 6.
    const int n = std::clamp(count, 1, static_cast<int>(std::size(nodeNames)));
    for (int i = 0; i < n; ++i) {
        _nodes.push_back({QString::fromUtf8(nodeNames[i]),
                          QStringLiteral("node-%1.%2").arg(i + 1).arg(QLatin1String(domain)), 0,
                          false});
        // The empty slot comes first because listen() writes to _listeners by index.
        _listeners.push_back(nullptr);
        listen(static_cast<std::size_t>(i));
    }
}

void NodePool::listen(std::size_t index)
{
    auto server = std::make_unique<QTcpServer>();
    // Reuse the node's port when it had one, so its address stays stable.
    if (!server->listen(QHostAddress::LocalHost, _nodes[index].port))
        server->listen(QHostAddress::LocalHost, 0);
    // The server is also the context object, so the connection goes away with it and the raw
    // pointer is not used after its end. The loop is needed because one signal can stand for
    // several waiting connections.
    connect(server.get(), &QTcpServer::newConnection, server.get(), [raw = server.get()] {
        while (QTcpSocket* socket = raw->nextPendingConnection()) {
            socket->disconnectFromHost();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    // The port is remembered here for the next listen() of this node and for configYaml().
    _nodes[index].port = server->serverPort();
    _listeners[index] = std::move(server);
}

NodePool::~NodePool()
{
    if (_server && _server->state() != QProcess::NotRunning) {
        _server->kill();
        _server->waitForFinished(5000);
    }
}

// The serial fills the last two digits in decimal: 1 gives an id ending in 1a01. The server's user
// list and the client configuration both call this, so a node's ids agree as long as both count
// from 1 in the order of _nodes.
QString NodePool::uuid(int serial) const
{
    return QStringLiteral("6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a%1")
        .arg(serial, 2, 10, QLatin1Char('0'));
}

bool NodePool::serveWithCore(const QString& corePath, const QString& folder, QString& error)
{
    const DevCertificate certificate =
        DevCertificate::generate(qPrintable(QStringLiteral("DNS:") + QLatin1String(serverName)));
    const QDir dir(folder);
    // The core reads only files inside its home folder.
    const auto write = [&dir](const char* name, const QByteArray& bytes) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(bytes) == bytes.size();
    };
    QStringList lines{QStringLiteral("log-level: info"), QStringLiteral("hosts:"),
                      QStringLiteral("  %1: 127.0.0.1").arg(QLatin1String(webHost)),
                      QStringLiteral("listeners:")};
    // The plain listeners give their ports to the core.
    for (std::size_t i = 0; i < _nodes.size(); ++i) {
        // The port has to be free before the core binds it; _nodes still holds its number for the
        // line below and for a return to the plain listener.
        _listeners[i].reset();
        lines << QStringLiteral("  - name: node-%1").arg(i + 1) << QStringLiteral("    type: vless")
              << QStringLiteral("    listen: 127.0.0.1")
              << QStringLiteral("    port: %1").arg(_nodes[i].port) << QStringLiteral("    users:")
              << QStringLiteral("      - {username: node-%1, uuid: %2, flow: xtls-rprx-vision}")
                     .arg(i + 1)
                     .arg(uuid(static_cast<int>(i) + 1))
              << QStringLiteral("    certificate: node.pem")
              << QStringLiteral("    private-key: node.key");
    }
    lines << QStringLiteral("rules:") << QStringLiteral("  - MATCH,DIRECT");
    // Undoes a half-finished start. Resetting _server ends a core that is still running, which
    // frees the ports before listen() asks for them again, and makes servesVless() false. The
    // reason is built before the call, so it can still quote the process and its log.
    const auto fail = [&](const QString& why) {
        error = why;
        _server.reset();
        for (std::size_t i = 0; i < _nodes.size(); ++i)
            listen(i);
        return false;
    };
    if (!write("node.pem", certificate.certificate.toPem()) ||
        !write("node.key", certificate.key.toPem()) ||
        !write("node.yaml", lines.join(QLatin1Char('\n')).toUtf8() + '\n'))
        return fail(QStringLiteral("cannot write the node server's files in ") + folder);

    // Set before the process starts, since the wait below reads the log through this path.
    _serverLogPath = dir.filePath(QStringLiteral("node.log"));
    _server = std::make_unique<QProcess>();
    _server->setProcessChannelMode(QProcess::MergedChannels);
    _server->setStandardOutputFile(_serverLogPath);
#ifdef Q_OS_LINUX
    // The node server ends with the backend, however the backend ends.
    _server->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    _server->start(corePath, {QStringLiteral("-d"), folder, QStringLiteral("-f"),
                              dir.filePath(QStringLiteral("node.yaml"))});
    if (!_server->waitForStarted(10'000))
        return fail(QStringLiteral("the node server did not start: ") + _server->errorString());
    // A started process is not yet a listening one, so the log is polled until it holds one such
    // message per node: with 4 nodes, 4 of them. waitForFinished(50) is both the pause between two
    // looks and the check that the core has not ended.
    const QDeadlineTimer deadline(20'000);
    while (serverLog().count(QStringLiteral("proxy listening at")) <
           static_cast<int>(_nodes.size())) {
        if (_server->waitForFinished(50))
            return fail(QStringLiteral("the node server ended: ") + serverLog());
        if (deadline.hasExpired())
            return fail(QStringLiteral("the node server did not listen: ") + serverLog());
    }
    // Hex of the digest over the certificate the core now serves; configYaml() writes it into each
    // node entry, so a client accepts this certificate and no other.
    _fingerprint =
        QString::fromLatin1(certificate.certificate.digest(QCryptographicHash::Sha256).toHex());
    return true;
}

QString NodePool::serverLog() const
{
    QFile file(_serverLogPath);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void NodePool::setDead(int index, bool dead)
{
    // A repeated call with the same state changes nothing. With the core running there are no
    // listeners to close, as serveWithCore() gave them up.
    if (index < 0 || index >= static_cast<int>(_nodes.size()) || _nodes[index].dead == dead ||
        _server)
        return;
    _nodes[index].dead = dead;
    // Closing keeps the port number in _nodes, so listen() can ask for the same one when the node
    // comes back.
    if (dead)
        _listeners[index]->close();
    else
        listen(static_cast<std::size_t>(index));
}

std::optional<QHostAddress> NodePool::resolve(const QString& host) const
{
    // Dead nodes are found as well: their name still resolves and only the connection fails.
    for (const Node& node : _nodes)
        if (node.host.compare(host, Qt::CaseInsensitive) == 0)
            return QHostAddress(QHostAddress::LocalHost);
    return std::nullopt;
}

QByteArray NodePool::configYaml(const QString& dohUrl, int mixedPort) const
{
    QStringList lines{
        QStringLiteral("mixed-port: %1").arg(mixedPort),
        QStringLiteral("allow-lan: false"),
        QStringLiteral("mode: rule"),
        QStringLiteral("log-level: info"),
        QStringLiteral("dns:"),
        QStringLiteral("  enable: true"),
        QStringLiteral("  default-nameserver:"),
        QStringLiteral("    - 127.0.0.1"),
        QStringLiteral("  nameserver:"),
        QStringLiteral("    - ") + dohUrl,
        QStringLiteral("proxies:"),
    };
    QStringList names;
    int serial = 0;
    // The serial counts nodes and placeholders alike. The nodes must be added first, in the order
    // of _nodes, or their ids would no longer match the users serveWithCore() gave the core. With
    // 4 nodes the placeholders get 5 and 6.
    const auto addNode = [&](const QString& name, const QString& server, quint16 port) {
        ++serial;
        names.append(name);
        lines << QStringLiteral("  - name: ") + yamlQuoted(name)
              << QStringLiteral("    type: vless") << QStringLiteral("    server: ") + server
              << QStringLiteral("    port: %1").arg(port)
              << QStringLiteral("    uuid: ") + uuid(serial) << QStringLiteral("    network: tcp")
              << QStringLiteral("    tls: true") << QStringLiteral("    udp: true")
              << QStringLiteral("    flow: xtls-rprx-vision")
              << QStringLiteral("    servername: ") + QLatin1String(serverName)
              << QStringLiteral("    client-fingerprint: chrome");
        // Real nodes: their own certificate, pinned. Otherwise the nodes
        // only answer probes, and a REALITY key stands for one.
        if (servesVless() && server != QLatin1String(placeholderServer))
            lines << QStringLiteral("    fingerprint: ") + _fingerprint;
        else
            lines << QStringLiteral("    reality-opts:")
                  << QStringLiteral("      public-key: fQ3Nw2VxMZr8sTq9bYkLhJ4uPcA7eD1gR6iO0nW5mXs")
                  << QStringLiteral("      short-id: \"%1\"")
                         .arg(serial * 1111, 4, 16, QLatin1Char('0'));
    };
    for (const Node& node : _nodes)
        addNode(node.name, node.host, node.shownPort ? node.shownPort : node.port);
    addNode(QStringLiteral("剩余流量：100 GB"), QString::fromLatin1(placeholderServer), 443);
    addNode(QStringLiteral("套餐到期：长期有效"), QString::fromLatin1(placeholderServer), 443);

    // The core resolves the node names without DNS: the DoH answers come
    // with the backend's own certificate, which no core trusts.
    if (servesVless()) {
        lines << QStringLiteral("hosts:");
        for (const Node& node : _nodes)
            lines << QStringLiteral("  %1: 127.0.0.1").arg(node.host);
    }
    lines << QStringLiteral("proxy-groups:")
          << QStringLiteral("  - name: ") + yamlQuoted(QString::fromUtf8(groupName))
          << QStringLiteral("    type: select") << QStringLiteral("    proxies:");
    for (const QString& name : names)
        lines << QStringLiteral("      - ") + yamlQuoted(name);
    // The first matching rule decides, so MATCH, which takes everything, has to stay last.
    lines << QStringLiteral("rules:")
          << QStringLiteral("  - DOMAIN-SUFFIX,%1,DIRECT").arg(QLatin1String(domain))
          << QStringLiteral("  - GEOIP,LAN,DIRECT")
          << QStringLiteral("  - MATCH,") + QString::fromUtf8(groupName);
    return lines.join(QLatin1Char('\n')).toUtf8() + '\n';
}
