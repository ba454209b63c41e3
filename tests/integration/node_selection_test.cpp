/*
 * Checks the way from a list of nodes to a chosen one: encoding and parsing DNS messages,
 * resolving names, measuring latency by connecting, and picking among the nodes that answered. The
 * wire tests work on literal hex without a network, while the probing tests connect to listeners
 * on loopback. Resolver and prober write their results into shared ClashProxy objects, so a test
 * reads resolvedIp and latency from the nodes it passed in, even through a const config. Most
 * probing runs on a made-up clock, which keeps latencies independent of the machine's speed.
 */
#include "backend_server.h"
#include "controllers/node_selector.h"
#include "services/dns_resolver.h"
#include "services/node_prober.h"
#include "trusted_certificate.h"
#include "wait_for.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using Nodes = std::vector<std::shared_ptr<ClashProxy>>;

namespace {

// Fields not set here keep their defaults. A latency of -1 therefore marks a node that was not
// probed as well as one that did not answer.
std::shared_ptr<ClashProxy> nodeAt(const QString& server, quint16 port, const QString& name = {})
{
    auto node = std::make_shared<ClashProxy>();
    node->name = name.isEmpty() ? server : name;
    node->server = server;
    node->port = port;
    return node;
}

// A port that accepts and closes every connection.
class OpenPort : public QTcpServer {
public:
    OpenPort()
    {
        // Deleting the socket closes it. A probe needs no more than an established connection, and
        // the kernel establishes that before this slot runs.
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection())
                socket->deleteLater();
        });
        listen(QHostAddress::LocalHost, 0);
    }
};

// A port whose own thread counts the connections open at the same time: it
// accepts what has arrived, then drops every connection the client has
// already closed, then counts. A client closes one group's connections
// before it opens the next, so the count never includes a finished group.
class CountingPort {
public:
    CountingPort()
    {
        // Non-blocking, so that the accept loop in run() ends with an error once no connection is
        // waiting.
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // The port stays 0, which asks the kernel for a free one; getsockname() below reads back
        // which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // If one of the three calls fails, _port keeps its 0, and the test checks for that before
        // it goes on.
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(_listener, 128) == 0 &&
            ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            _port = ntohs(address.sin_port);
        // Started last, since run() uses _listener as soon as it begins.
        _thread = std::thread([this] { run(); });
    }
    ~CountingPort()
    {
        // The order matters: the flag ends the loop, join() waits for it, and then the listener
        // can be closed, because the thread polls it until the end. With a 2 ms poll the join is
        // short.
        _stop = true;
        _thread.join();
        ::close(_listener);
    }

    quint16 port() const { return _port; }
    int mostOpen() const { return _mostOpen; }
    int accepted() const { return _accepted; }

private:
    void run()
    {
        std::vector<int> open;
        while (!_stop) {
            // The short timeout keeps the loop turning without new arrivals, so closed connections
            // and _stop are still noticed. The result is not needed, as accept4() finds out by
            // itself whether something is waiting.
            pollfd wait{_listener, POLLIN, 0};
            ::poll(&wait, 1, 2);
            while (true) {
                const int client = ::accept4(_listener, nullptr, nullptr, SOCK_NONBLOCK);
                if (client < 0)
                    break;
                open.push_back(client);
                ++_accepted;
            }
            // Runs between accepting and counting. If five closed connections and five new ones
            // are in the list, it holds ten before this step and five after it, so the old group
            // does not inflate the peak. The predicate runs once per element, so each descriptor
            // is closed once.
            std::erase_if(open, [](int client) {
                char byte;
                // MSG_PEEK looks without taking the byte away, so the test can be repeated at
                // every turn.
                const ssize_t got = ::recv(client, &byte, 1, MSG_PEEK);
                // 0 means that the client has closed its end, and EAGAIN that it is open but
                // silent. Another error, such as a reset, counts as closed.
                const bool closed = got == 0 || (got < 0 && errno != EAGAIN);
                if (closed)
                    ::close(client);
                return closed;
            });
            // Load and store are two steps, which is enough because this thread is the only
            // writer.
            _mostOpen = std::max(_mostOpen.load(), static_cast<int>(open.size()));
        }
        // Connections still open when the loop stops are closed here, since the list holds bare
        // descriptors.
        for (const int client : open)
            ::close(client);
    }

    int _listener = -1;
    quint16 _port = 0;
    // Atomic, as these three are shared between the test's thread and the counting thread;
    // _listener and _port are set before the thread starts and stay as they are.
    std::atomic<bool> _stop = false;
    std::atomic<int> _mostOpen = 0;
    std::atomic<int> _accepted = 0;
    std::thread _thread;
};

// A port on loopback that nothing listens on.
quint16 closedPort()
{
    // The listener closes when `probe` goes out of scope, after its port has been read, so a later
    // connection to that port is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QByteArray dnsAnswer(const QByteArray& hex)
{
    return QByteArray::fromHex(hex);
}

// Header with one question for "a.b" and `answers` records.
QByteArray header(int answers)
{
    // The count becomes four hex digits, 2 turning into "0002", because the message is put
    // together as hex text and converted at the end. The question's name starts right behind the
    // 12-byte header, at offset 0x0c, which is why the rows below can point back to it with c00c.
    const QByteArray count = QByteArray::number(answers, 16).rightJustified(4, '0');
    return dnsAnswer("000081800001" + count + "00000000" + "0161016200" + "00010001");
}

// A clock that moves 3 ms at every reading: every answering probe takes a
// few "milliseconds", whatever loopback really takes.
NodeProber::Clock steppingClock()
{
    // The counter is shared, so copies of the clock go on from the same value instead of starting
    // over.
    auto now = std::make_shared<qint64>(0);
    // Readings are in microseconds. A probe whose start and end are read back to back takes 3 ms;
    // readings of other probes in between make it longer, so tests compare with >= or > and not
    // with an exact value.
    return [now] { return *now += 3000; };
}

// A selector whose probes take a few "milliseconds", over nodes of which
// the given ones (1-based) answer.
struct SelectionRig {
    // The order of the members matters: the selector is built from the resolver and the prober, so
    // they must be created before it and destroyed after it.
    OpenPort open;
    DnsResolver resolver;
    NodeProber prober{75s, steppingClock()};
    NodeSelector selector{resolver, prober};

    // Node i gets the name "i" and sits at index i - 1. The answering nodes share one port, so the
    // name is what tells them apart. The dotted address needs no name lookup.
    ClashConfig nodes(int count, const QList<int>& answering)
    {
        ClashConfig config;
        for (int i = 1; i <= count; ++i)
            config.proxies.push_back(nodeAt(
                QStringLiteral("127.0.0.1"),
                answering.contains(i) ? open.serverPort() : closedPort(), QString::number(i)));
        return config;
    }
};

} // namespace

// Each slot sets up its own nodes and listeners, so the tests do not depend on their order. Some
// call the resolver's underscore methods directly, to check a single step without the fallback
// around it.
class NodeSelectionTest : public QObject {
    Q_OBJECT

private slots:
    void dnsServers_data();
    void dnsServers();
    void parsesAnswers_data();
    void parsesAnswers();
    void buildsQueries_data();
    void buildsQueries();
    void truncatedAnswersNeverOverRead();
    void dohAgainstTheBackend();
    void resolvesWithFallback();
    void probesWriteLatency();
    void neverMoreThanFiveAttemptsAtOnce();
    void subMillisecondAnswersCount_data();
    void subMillisecondAnswersCount();
    void onlyTheNinthAnswers();
    void secondAndNinthAnswer();
    void choiceIsUniform();
    void noValidNodes();
};

void NodeSelectionTest::dnsServers_data()
{
    QTest::addColumn<QByteArray>("dns");
    QTest::addColumn<QStringList>("servers");
    // The servers the core itself asks for a node's name.
    QTest::newRow("none") << QByteArray("{}") << QStringList{};
    QTest::newRow("the proxies' own servers first")
        << QByteArray(R"({"enable":true,"nameserver":["c"],"default-nameserver":["b"],)"
                      R"("proxy-server-nameserver":["a","a2"]})")
        << QStringList{"a", "a2"};
    QTest::newRow("else the nameservers, not the default ones")
        << QByteArray(R"({"enable":true,"nameserver":["c"],"default-nameserver":["b"]})")
        << QStringList{"c"};
    QTest::newRow("DNS off: the system's")
        << QByteArray(R"({"enable":false,"nameserver":["c"]})") << QStringList{};
    // A missing "enable" counts as off, so the list is ignored although it is well formed.
    QTest::newRow("DNS not switched on") << QByteArray(R"({"nameserver":["c"]})") << QStringList{};
    // A single text is read as a list of one.
    QTest::newRow("single text") << QByteArray(
                                        R"({"enable":true,"nameserver":"https://d/dns-query"})")
                                 << QStringList{"https://d/dns-query"};
    // Entries that cannot be used are passed over one by one and the rest keep their order: out of
    // five, "x" and "y" remain.
    QTest::newRow("numbers and empty texts skipped")
        << QByteArray(R"({"enable":true,"nameserver":[1,"","x",null,"y"]})")
        << QStringList{"x", "y"};
    QTest::newRow("duplicates kept")
        << QByteArray(R"({"enable":true,"nameserver":["x","x"]})") << QStringList{"x", "x"};
    // An empty list counts as an absent one, so the choice moves on to "nameserver".
    QTest::newRow("an empty proxy list falls through")
        << QByteArray(R"({"enable":true,"proxy-server-nameserver":[],"nameserver":["x"]})")
        << QStringList{"x"};
    QTest::newRow("a map is nothing")
        << QByteArray(R"({"enable":true,"nameserver":{"a":"b"}})") << QStringList{};
}

void NodeSelectionTest::dnsServers()
{
    QFETCH(QByteArray, dns);
    QFETCH(QStringList, servers);
    QCOMPARE(DnsResolver::_extractDnsServers(nlohmann::ordered_json::parse(dns.toStdString())),
             servers);
}

void NodeSelectionTest::parsesAnswers_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QStringList>("addresses"); // none when the answer must fail
    // Separate from the addresses because an empty list is a valid outcome: some messages are
    // refused with an exception, others are well formed and hold no address.
    QTest::addColumn<bool>("fails");
    // Everything in a record after its owner name: type, class, a lifetime of 0x3c = 60 seconds,
    // data length 4 and the address. The rows put an owner name in front of it.
    const QByteArray a = "0001"
                         "0001"
                         "0000003c"
                         "0004"
                         "7f000001"; // A IN 127.0.0.1
    const QStringList local{"127.0.0.1"};
    QTest::newRow("one A, full owner") << header(1) + dnsAnswer("0161016200" + a) << local << false;
    QTest::newRow("pointer owner") << header(1) + dnsAnswer("c00c" + a) << local << false;
    // The parser has to step over the five data bytes of the CNAME to find the second record.
    QTest::newRow("CNAME then A") << header(2) + dnsAnswer("c00c"
                                                           "0005"
                                                           "0001"
                                                           "0000003c"
                                                           "0005"
                                                           "0165016100"
                                                           "c00c" +
                                                           a)
                                  << local << false;
    // Four bytes of data look like an address by their length, so the record's type has to decide.
    QTest::newRow("CNAME with 4 bytes of data is no address") << header(2) + dnsAnswer("c00c"
                                                                                       "0005"
                                                                                       "0001"
                                                                                       "0000003c"
                                                                                       "0004"
                                                                                       "016300c0"
                                                                                       "c00c" +
                                                                                       a)
                                                              << local << false;
    QTest::newRow("A of class CH is no address") << header(1) + dnsAnswer("c00c"
                                                                          "0001"
                                                                          "0003"
                                                                          "0000003c"
                                                                          "0004"
                                                                          "0a000001")
                                                 << QStringList{} << false;
    // Both questions have to be skipped before the answers begin, and the second one writes its
    // name as a pointer.
    QTest::newRow("two questions") << dnsAnswer("000081800002000100000000"
                                                "0161016200"
                                                "00010001"
                                                "c00c"
                                                "001c0001"
                                                "c00c" +
                                                a)
                                   << local << false;
    // The message carries a usable A record, but the error code takes precedence and the result is
    // empty.
    QTest::newRow("no such name (RCODE 3)") << dnsAnswer("000081830001000100000000"
                                                         "0161016200"
                                                         "00010001"
                                                         "c00c" +
                                                         a)
                                            << QStringList{} << false;
    QTest::newRow("a query, not an answer (QR clear)") << dnsAnswer("000001000001000100000000"
                                                                    "0161016200"
                                                                    "00010001"
                                                                    "c00c" +
                                                                    a)
                                                       << QStringList{} << true;
    // The top two bits of 0x41 are 01, which is neither a plain label length (00) nor a pointer
    // (11).
    QTest::newRow("reserved label type")
        << header(1) + dnsAnswer("4161" + a) << QStringList{} << true;
    // The record announces 0x10 = 16 bytes of data while four are left.
    QTest::newRow("data past the end") << header(1) + dnsAnswer("c00c"
                                                                "0001"
                                                                "0001"
                                                                "0000003c"
                                                                "0010"
                                                                "7f000001")
                                       << QStringList{} << true;
    // Three records are announced and one is there. The good first record is not returned; the
    // whole message is refused.
    QTest::newRow("fewer records than announced")
        << header(3) + dnsAnswer("c00c" + a) << QStringList{} << true;
    QTest::newRow("ANCOUNT 0") << header(0) << QStringList{} << false;
    // Two bytes cannot hold the 12-byte header. This gives an empty list, unlike a message that
    // breaks off inside a record.
    QTest::newRow("shorter than a header") << dnsAnswer("0000") << QStringList{} << false;
}

void NodeSelectionTest::parsesAnswers()
{
    QFETCH(QByteArray, message);
    QFETCH(QStringList, addresses);
    QFETCH(bool, fails);
    if (fails)
        QVERIFY_THROWS_EXCEPTION(DnsWire::Failure, DnsWire::addresses(message));
    else
        QCOMPARE(DnsWire::addresses(message), addresses);
}

void NodeSelectionTest::buildsQueries_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArrayList>("labels"); // empty when the host cannot be asked for
    // 63 bytes is the longest label DNS allows; the row with 64 is its counterpart just past the
    // limit.
    const QByteArray longest(63, 'x');
    QTest::newRow("two labels") << "a.bc" << QByteArrayList{"a", "bc"};
    // The final dot marks the name as complete and adds no label, so the query equals that of the
    // row before.
    QTest::newRow("final dot") << "a.bc." << QByteArrayList{"a", "bc"};
    QTest::newRow("63-byte label")
        << QString::fromLatin1(longest + ".a") << QByteArrayList{longest, "a"};
    QTest::newRow("non-ASCII as punycode")
        << QStringLiteral("bücher.example") << QByteArrayList{"xn--bcher-kva", "example"};
    QTest::newRow("64-byte label")
        << QString::fromLatin1(QByteArray(64, 'x') + ".a") << QByteArrayList{};
    QTest::newRow("empty label") << "a..b" << QByteArrayList{};
    QTest::newRow("empty host") << "" << QByteArrayList{};
    // 26 rounds give 260 characters, cut to 254: 25 groups of ten and "abcd". Each label is short
    // enough, so it is the total length that makes the name fail. 253 characters is the most that
    // fits the 255 bytes DNS allows, since the wire form adds two.
    QString long254;
    while (long254.size() < 254)
        long254 += QStringLiteral("abcdefghi.");
    long254.truncate(254);
    QTest::newRow("254-byte name") << long254 << QByteArrayList{};
}

void NodeSelectionTest::buildsQueries()
{
    QFETCH(QString, host);
    QFETCH(QByteArrayList, labels);
    // An empty list marks a host for which building the query must throw.
    if (labels.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(DnsWire::Failure, DnsWire::query(host));
        return;
    }
    QByteArray expected = QByteArray::fromHex("000001000001000000000000");
    // Each label follows its own length, so "a.bc" becomes 01 'a' 02 'b' 'c'.
    for (const QByteArray& label : labels)
        expected += char(label.size()) + label;
    // A zero byte ends the name; type A and class IN follow, two bytes each.
    expected += QByteArray::fromHex("0000010001");
    QCOMPARE(DnsWire::query(host), expected);
}

void NodeSelectionTest::truncatedAnswersNeverOverRead()
{
    // The first record names its owner by pointer and the second spells it out, so the cuts fall
    // inside both forms.
    const QByteArray full = header(2) + dnsAnswer("c00c"
                                                  "0005"
                                                  "0001"
                                                  "0000003c"
                                                  "0005"
                                                  "0165016100"
                                                  "0161016200"
                                                  "0001"
                                                  "0001"
                                                  "0000003c"
                                                  "0004"
                                                  "7f000001");
    // The message is 57 bytes long and the last round passes all of it, so 58 lengths are tried,
    // from empty to complete.
    for (qsizetype cut = 0; cut <= full.size(); ++cut) {
        // Copied into a buffer of exactly this size, so ASan sees any over-read.
        const QByteArray part(full.constData(), cut);
        // A cut message may be refused with Failure or give no address. Another kind of exception
        // would leave this block and fail the test.
        try {
            const QStringList found = DnsWire::addresses(part);
            // Rules out an address put together from a record that was only partly there.
            QVERIFY(found.isEmpty() || found == QStringList{"127.0.0.1"});
        } catch (const DnsWire::Failure&) {
        }
    }
}

void NodeSelectionTest::dohAgainstTheBackend()
{
    BackendServer backend;
    QVERIFY(backend.start() != 0);
    DnsResolver resolver;
    const QString url = backend.dohUrl();
    const QString host = backend.nodes().nodes().front().host;
    // A server whose certificate nobody vouches for is not asked.
    QVERIFY_THROWS_EXCEPTION(DnsResolver::Failure,
                             test::waitFor(DnsResolver()._resolveViaDoH(host, url)));
    // The connection is given up before a request is sent, so the host name has not reached the
    // server.
    QVERIFY(backend.requestsTo(QStringLiteral("/dns-query")).isEmpty());

    // Comes after the refusal above, which would not happen with the certificate trusted. The
    // object lives to the end of the test, so the later lookups rely on it as well.
    const test::TrustedCertificate trust(backend.certificate());
    QCOMPARE(test::waitFor(resolver._resolveViaDoH(host, url)), QStringList{"127.0.0.1"});
    // The same question with both style switches turned on must give the same answer.
    backend.dnsStyle = {true, true};
    QCOMPARE(test::waitFor(resolver._resolveViaDoH(host, url)), QStringList{"127.0.0.1"});
    QCOMPARE(test::waitFor(resolver._resolveViaDoH(QStringLiteral("unknown.example"), url)),
             QStringList{});
    // A server that answers at the wrong path gives an empty list, while a port where nothing
    // listens, as in the next check, throws Failure.
    QCOMPARE(test::waitFor(resolver._resolveViaDoH(host, backend.baseUrl() + "/nothing")),
             QStringList{});
    QVERIFY_THROWS_EXCEPTION(
        DnsResolver::Failure,
        test::waitFor(resolver._resolveViaDoH(
            host, QStringLiteral("http://127.0.0.1:%1/dns-query").arg(closedPort()))));
    QCOMPARE(backend.requestsTo(QStringLiteral("/dns-query")).first().header("Content-Type"),
             QByteArray("application/dns-message"));

    // The backend's own node configuration resolves its hosts through it.
    const ClashConfig config =
        ClashConfig::fromYamlText(QString::fromUtf8(backend.nodes().configYaml(url)));
    const Nodes valid = config.validNodes();
    // Without this check, an empty list would let the loop below pass without comparing anything.
    QVERIFY(!valid.empty());
    test::waitFor(resolver.resolveServers(config, valid));
    for (const auto& node : valid)
        QCOMPARE(node->resolvedIp, std::optional<QString>(QStringLiteral("127.0.0.1")));
}

void NodeSelectionTest::resolvesWithFallback()
{
    DnsResolver resolver;
    // A DoH server that is down, then the system: localhost resolves.
    const ClashConfig config = ClashConfig::fromYamlText(
        QStringLiteral("dns: {enable: true, nameserver: [\"https://127.0.0.1:%1/dns-query\"]}")
            .arg(closedPort()));
    // The ports merely fill the field, as resolving does not connect to the nodes. Two nodes share
    // a host name and the third has a dotted address.
    const Nodes nodes{nodeAt(QStringLiteral("localhost"), 1),
                      nodeAt(QStringLiteral("localhost"), 2),
                      nodeAt(QStringLiteral("10.1.2.3"), 3)};
    const auto found = test::waitFor(resolver.resolveServers(config, nodes));
    // One entry for three nodes: the shared name appears once and the dotted address not at all.
    QCOMPARE(found.size(), size_t(1));
    QVERIFY(nodes[0]->resolvedIp && nodes[1]->resolvedIp);
    QCOMPARE(nodes[0]->resolvedIp, nodes[1]->resolvedIp);
    QVERIFY(!nodes[2]->resolvedIp); // dotted addresses are used as they are

    // A name nobody knows keeps what it had.
    auto unknown = nodeAt(QStringLiteral("no-such-host.invalid"), 1);
    // Set beforehand, so that a failed lookup which cleared or replaced the address would show.
    // Names under .invalid are reserved and do not resolve.
    unknown->resolvedIp = QStringLiteral("192.0.2.1");
    // An empty config names no DNS servers, so the lookup goes to the system.
    test::waitFor(resolver.resolveServers(ClashConfig{}, {unknown}));
    QCOMPARE(unknown->resolvedIp, std::optional<QString>(QStringLiteral("192.0.2.1")));
}

void NodeSelectionTest::probesWriteLatency()
{
    OpenPort open;
    NodeProber prober(75s, steppingClock());
    const Nodes nodes{nodeAt(QStringLiteral("127.0.0.1"), open.serverPort()),
                      nodeAt(QStringLiteral("127.0.0.1"), closedPort())};
    test::waitFor(prober.pingNodes(nodes));
    // Start and end are separate readings of the stepping clock, so at least 3 ms lie between
    // them.
    QVERIFY(nodes[0]->latency >= 3);
    QCOMPARE(nodes[1]->latency, -1);
}

void NodeSelectionTest::neverMoreThanFiveAttemptsAtOnce()
{
    CountingPort counting;
    QVERIFY(counting.port() != 0);
    NodeProber prober(75s, steppingClock());
    Nodes nodes;
    // 23 nodes make four full groups of five and a last one of three, so an incomplete group is
    // covered too.
    for (int i = 0; i < 23; ++i)
        nodes.push_back(nodeAt(QStringLiteral("127.0.0.1"), counting.port()));
    test::waitFor(prober.pingNodes(nodes));
    for (const auto& node : nodes)
        QVERIFY(node->latency > 0);
    // The counting thread may lag behind the prober, hence the repeated check. 23 accepted
    // connections for 23 nodes also mean that each was tried once.
    QTRY_COMPARE(counting.accepted(), 23);
    // An upper bound and not an equality, because connections that open and close between two
    // turns of the loop are not seen together.
    QVERIFY2(counting.mostOpen() <= NodeProber::probeBatchSize,
             qPrintable(QString::number(counting.mostOpen())));
}

void NodeSelectionTest::subMillisecondAnswersCount_data()
{
    QTest::addColumn<bool>("realClock");
    QTest::newRow("no time passes at all") << false;
    QTest::newRow("a listener on this machine, real time") << true;
}

void NodeSelectionTest::subMillisecondAnswersCount()
{
    // A node next door answers in microseconds: it is reachable, shown as
    // 1 ms, and chosen.
    QFETCH(bool, realClock);
    OpenPort open;
    DnsResolver resolver;
    // The fixed clock returns 42 at both readings, so the measured time is 0. An empty Clock
    // stands for real time.
    NodeProber prober(
        75s, realClock ? NodeProber::Clock() : [] { return qint64(42); });
    NodeSelector selector(resolver, prober);
    ClashConfig config;
    config.proxies = {nodeAt(QStringLiteral("127.0.0.1"), open.serverPort()),
                      nodeAt(QStringLiteral("127.0.0.1"), closedPort())};
    const NodeSelection selection = test::waitFor(selector.selectBest(config));
    QVERIFY(config.proxies[0]->latency >= 1);
    // An elapsed time of 0 has to become 1, so that the node still counts as reachable; on the
    // real clock the value may be higher.
    if (!realClock)
        QCOMPARE(config.proxies[0]->latency, 1);
    QCOMPARE(config.proxies[1]->latency, -1);
    QCOMPARE(selection.best, config.proxies[0]);
    // `sorted` holds the nodes that answered, so the closed port is missing from it.
    QCOMPARE(selection.sorted.size(), size_t(1));
}

void NodeSelectionTest::onlyTheNinthAnswers()
{
    SelectionRig rig;
    // Nodes 1 to 5 form the first group and stay silent, so the selection has to go on to the
    // second, where node 9 answers.
    const ClashConfig config = rig.nodes(10, {9});
    const NodeSelection selection = test::waitFor(rig.selector.selectBest(config));
    QVERIFY(selection.best);
    QCOMPARE(selection.best->name, QStringLiteral("9"));
    QCOMPARE(selection.sorted.size(), size_t(1));
    // Index 8 is node "9". The others were probed as well and show -1 because nothing listens on
    // their ports.
    for (int i = 0; i < 10; ++i) // every node probed
        QVERIFY(i == 8 ? config.proxies[i]->latency > 0 : config.proxies[i]->latency == -1);
}

void NodeSelectionTest::secondAndNinthAnswer()
{
    SelectionRig rig;
    // Node 2 answers in the first group, so nodes 6 to 10 are left alone, although node 9 would
    // have answered.
    const ClashConfig config = rig.nodes(10, {2, 9});
    const NodeSelection selection = test::waitFor(rig.selector.selectBest(config));
    QVERIFY(selection.best);
    QCOMPARE(selection.best->name, QStringLiteral("2"));
    QCOMPARE(config.proxies[8]->latency, -1); // never probed
    QCOMPARE(config.proxies[9]->latency, -1);
}

void NodeSelectionTest::choiceIsUniform()
{
    SelectionRig rig;
    // Three nodes fit into one group and all of them answer, so each round has the same three to
    // choose from.
    const ClashConfig config = rig.nodes(3, {1, 2, 3});
    QMap<QString, int> chosen;
    const int rounds = 300;
    // The config is used again for every round; selectBest() writes new latencies into the same
    // nodes.
    for (int i = 0; i < rounds; ++i) {
        const NodeSelection selection = test::waitFor(rig.selector.selectBest(config));
        QVERIFY(selection.best);
        chosen[selection.best->name] += 1;
    }
    // A node that was not chosen has no entry in the map, so the loop below would miss it; the
    // size check does not.
    QCOMPARE(chosen.size(), 3);
    // Each about a third: far outside these bounds is not chance (p < 1e-6).
    for (const int count : chosen)
        QVERIFY2(count > 55 && count < 145, qPrintable(QString::number(count)));
}

void NodeSelectionTest::noValidNodes()
{
    DnsResolver resolver;
    NodeProber prober;
    NodeSelector selector(resolver, prober);
    // An entry with nothing but a server and a port is no valid node. It stays in `proxies` but is
    // not handed on for probing.
    const ClashConfig config =
        ClashConfig::fromYamlText(QStringLiteral("proxies: [{server: 8.8.8.8, port: 53}]"));
    const NodeSelection selection = test::waitFor(selector.selectBest(config));
    // Having nothing to choose from is an ordinary result, with no best node and an empty list,
    // and not an exception.
    QVERIFY(!selection.best && selection.sorted.empty());
    QCOMPARE(config.proxies[0]->latency, -1); // not probed
}

QTEST_GUILESS_MAIN(NodeSelectionTest)
#include "node_selection_test.moc"
