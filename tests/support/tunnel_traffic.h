#pragma once

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace test {

namespace tunnel_detail {

inline int loopbackSocket(quint16 port, bool listening)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    const bool ok = listening ? ::bind(fd, raw, sizeof address) == 0 && ::listen(fd, 1) == 0
                              : ::connect(fd, raw, sizeof address) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t sent =
            ::send(fd, data, static_cast<size_t>(std::min<qint64>(size, 65536)), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}

// Reads until `size` bytes came or the peer closed; how many came.
inline qint64 receive(int fd, qint64 size)
{
    std::vector<char> buffer(65536);
    qint64 got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

} // namespace tunnel_detail

// Sends `up` bytes through an HTTP CONNECT tunnel of the proxy on
// 127.0.0.1:`proxyPort` to a sink of its own on this machine, named `host`
// in the tunnel's request, which answers with `down` bytes. The proxy counts exactly these payload
// bytes, no header among them. Blocking (the proxy is another process); true when every byte went
// both ways.
inline bool sendThroughTunnel(quint16 proxyPort, qint64 up, qint64 down,
                              const std::string& host = "127.0.0.1")
{
    using namespace tunnel_detail;
    const int sink = loopbackSocket(0, true);
    if (sink < 0)
        return false;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&bound), &length);
    const quint16 sinkPort = ntohs(bound.sin_port);

    qint64 sinkGot = -1;
    std::thread server([&] {
        const int peer = ::accept(sink, nullptr, nullptr);
        if (peer < 0)
            return;
        sinkGot = receive(peer, up);
        const std::vector<char> answer(static_cast<size_t>(down), 'y');
        sendAll(peer, answer.data(), down);
        ::close(peer);
    });

    bool ok = false;
    qint64 clientGot = -1;
    if (const int client = loopbackSocket(proxyPort, false); client >= 0) {
        const std::string target = host + ":" + std::to_string(sinkPort);
        const std::string connect =
            "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
        std::string reply;
        if (sendAll(client, connect.data(), static_cast<qint64>(connect.size()))) {
            char c;
            while (reply.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1)
                reply += c;
        }
        if (reply.find(" 200 ") != std::string::npos) {
            const std::vector<char> payload(static_cast<size_t>(up), 'x');
            if (sendAll(client, payload.data(), up)) {
                clientGot = receive(client, down);
                ok = true;
            }
        }
        ::close(client);
    }
    if (!ok)
        ::shutdown(sink, SHUT_RDWR); // the sink may wait for a tunnel that never came
    server.join();
    ::close(sink);
    return ok && sinkGot == up && clientGot == down;
}

} // namespace test
