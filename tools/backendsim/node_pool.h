#pragma once

#include <QHostAddress>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTcpServer>

#include <memory>
#include <optional>
#include <vector>

// The nodes handed out in allocations: each has a host name that the DoH
// endpoint answers with 127.0.0.1 and a local TCP port that accepts (and
// closes) connections, so the client's probes get an answer. A dead node
// keeps its name but nobody listens on its port.
class NodePool : public QObject {
    Q_OBJECT
public:
    struct Node {
        QString name;
        QString host;
        quint16 port = 0;
        bool dead = false;
        quint16 shownPort = 0; // the port configurations give; 0: its own
    };

    static constexpr auto domain = "nodes.lumora.test";
    static constexpr auto groupName = "节点选择";
    static constexpr auto placeholderServer = "8.8.8.8";

    explicit NodePool(int count = 4, QObject* parent = nullptr);

    const std::vector<Node>& nodes() const { return _nodes; }
    void setDead(int index, bool dead);
    // Configurations then send clients to `port` (a relay in front of it).
    void setShownPort(int index, quint16 port) { _nodes.at(index).shownPort = port; }

    // The address the DoH endpoint gives for `host`; none for other names.
    std::optional<QHostAddress> resolve(const QString& host) const;

    // A node configuration for the core: mixed port, DNS through `dohUrl`,
    // the nodes, two placeholders, one select group and rules ending in MATCH.
    QByteArray configYaml(const QString& dohUrl, int mixedPort = 7890) const;

    // Serves the nodes as real VLESS servers on their ports (TLS for
    // serverName with a certificate of its own, which configurations pin,
    // and xtls-rprx-vision), run by the proxy core at `corePath` in
    // `folder`. False, with the plain listeners kept, when that core does
    // not come up; `error` says why. Dead nodes are then not available.
    bool serveWithCore(const QString& corePath, const QString& folder, QString& error);
    bool servesVless() const { return _server != nullptr; }
    // What the node server's core logs: each connection a node carried.
    QString serverLog() const;

    static constexpr auto serverName = "www.example.com";
    // A name only the nodes resolve (to this machine): a page on it can be
    // fetched through a node, never around it.
    static constexpr auto webHost = "web.lumora.test";

    ~NodePool() override;

private:
    void listen(std::size_t index);
    QString uuid(int serial) const;

    std::vector<Node> _nodes;
    std::vector<std::unique_ptr<QTcpServer>> _listeners;
    std::unique_ptr<QProcess> _server;
    QString _serverLogPath;
    QString _fingerprint; // SHA-256 of the nodes' certificate, hex
};
