#pragma once

#include <QHostAddress>
#include <QObject>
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

private:
    void listen(std::size_t index);

    std::vector<Node> _nodes;
    std::vector<std::unique_ptr<QTcpServer>> _listeners;
};
