#pragma once

// A TCP relay on 127.0.0.1 in front of one server that holds each
// direction's data for half a round trip, as a far network would, and now
// and then (the loss rate, per burst of data) for a retransmission timeout
// more. Order is kept: a held burst holds the ones behind it. Relays run on
// a thread of their own, so the client's work never delays their clock.
// The handshake's round trip is the connect-delay preload's.

#include <QHostAddress>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

class QTcpServer;
class QTcpSocket;

struct LinkProfile {
    std::chrono::milliseconds rtt{0};
    double loss = 0; // share of bursts that wait for a retransmission
};

class LatencyRelay : public QObject {
    Q_OBJECT
public:
    LatencyRelay(quint16 targetPort, LinkProfile profile, quint32 seed);
    ~LatencyRelay() override;

    quint16 port() const { return _port; }
    int connectionsOpened() const { return _opened; }
    int bursts() const { return _bursts; }
    int stalls() const { return _stalls; }
    // Ends every connection, as a server's idle time-out would.
    void closeAll();

    // Linux's minimum retransmission time-out, waited after a lost burst
    // on top of the round trip.
    static constexpr std::chrono::milliseconds minRto{200};

private:
    struct Link;
    void accept();
    std::chrono::milliseconds delayOfABurst();

    quint16 _targetPort;
    LinkProfile _profile;
    std::mt19937 _random;
    QTcpServer* _server = nullptr;
    quint16 _port = 0;
    std::vector<std::shared_ptr<Link>> _links;
    std::atomic<int> _opened{0};
    std::atomic<int> _bursts{0};
    std::atomic<int> _stalls{0};
    // LUMORA_RELAY_TRACE=1: every burst and connection on standard error.
    const bool _trace = qEnvironmentVariableIntValue("LUMORA_RELAY_TRACE") == 1;
};

// The thread the relays live on; relays made through it are its own.
class RelayThread {
public:
    RelayThread();
    ~RelayThread();

    LatencyRelay& relay(quint16 targetPort, LinkProfile profile);
    void closeAll();
    // Over every relay: bursts relayed, and those held for a retransmission.
    int bursts() const;
    int stalls() const;

private:
    QThread _thread;
    QObject* _home = nullptr;
    std::vector<LatencyRelay*> _relays;
};
