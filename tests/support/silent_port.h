#pragma once

#include <QByteArray>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace test {

// A loopback port where a connection attempt neither opens nor fails for
// seconds: the listener's accept queue is full, so the kernel drops every
// further SYN and the client keeps retrying. A node or a DoH server there
// holds a probe or a lookup in the middle of its wait.
class SilentPort {
public:
    SilentPort()
    {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(_listener, 0) != 0 ||
            ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        _port = ntohs(address.sin_port);
        // Connections nobody accepts fill the queue (one, with a backlog of 0).
        for (int i = 0; i < 3; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            _fillers.push_back(filler);
        }
    }
    ~SilentPort()
    {
        for (const int filler : _fillers)
            ::close(filler);
        ::close(_listener);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    quint16 port() const { return _port; }

    // A node configuration with one node here, and its DoH server here:
    // with `byName`, the node needs a lookup first (which hangs), else its
    // address is given and its probe hangs.
    QByteArray configYaml(bool byName) const
    {
        const QByteArray port = QByteArray::number(_port);
        return "mixed-port: 7890\n"
               "dns:\n  enable: true\n  nameserver:\n    - https://127.0.0.1:" +
               port +
               "/dns-query\n"
               "proxies:\n"
               "  - name: silent\n    type: vless\n    server: " +
               (byName ? QByteArray("silent.lumora.test") : QByteArray("127.0.0.1")) +
               "\n    port: " + port +
               "\n    uuid: 6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a01\n"
               "    network: tcp\n    tls: true\n    udp: true\n    flow: xtls-rprx-vision\n"
               "    servername: www.example.com\n    client-fingerprint: chrome\n"
               "    reality-opts:\n      public-key: fQ3Nw2VxMZr8sTq9bYkLhJ4uPcA7eD1gR6iO0nW5mXs\n"
               "      short-id: 0457\n"
               "proxy-groups:\n  - name: select\n    type: select\n    proxies:\n      - silent\n"
               "rules:\n  - MATCH,select\n";
    }

private:
    int _listener = -1;
    quint16 _port = 0;
    std::vector<int> _fillers;
};

} // namespace test
