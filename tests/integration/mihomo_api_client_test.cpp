/*
 * Drives MihomoApiClient over loopback sockets: against a CoresimProcess for ordinary exchanges,
 * and against small servers whose answers come late, never or without end. A test starts its
 * server first, gives the port and shortened timings to a client, then runs the client's
 * coroutines through test::waitFor, which turns the event loop and hands back the result. The
 * servers defined here live in the test's own thread, so they react while that loop turns and
 * stand still during blocking calls. What the core received is read afterwards from
 * core.requests(), so the number and order of requests are checked along with results. Where log
 * lines matter, a lambda appends them to a local list declared before the client, so the list
 * outlives it.
 */
#include "coresim_process.h"
#include "http_call.h"
#include "scripted_http_server.h"
#include "services/vpn/mihomo_api_client.h"
#include "wait_for.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <QCoroTask>

#include <optional>

using namespace std::chrono_literals;
using Traffic = MihomoApiClient::Traffic;

// Lets a Traffic travel inside a QVariant, which the "expected" column of trafficLines needs. It
// has to stand at global scope and ahead of the first addColumn<Traffic>.
Q_DECLARE_METATYPE(Traffic)

namespace {

// Shrunk durations: the full 150 attempts stay, the waits between them go.
MihomoApiTiming fastTiming()
{
    // Fields not set below keep their defaults, readyAttempts among them; neverReady counts on
    // that.
    MihomoApiTiming timing;
    timing.readyInterval = 2ms;
    timing.readyConnectLimit = 300ms;
    // aLateVersionAnswerIsReady gets its answer after 2 x 300 ms = 600 ms and expects success, so
    // this limit has to leave room for that.
    timing.answerLimit = 3000ms;
    return timing;
}

// Asks the core directly, past the client under test, so a change the client made is confirmed by
// an independent request. The path goes into the URL as given; the caller percent-encodes it.
QByteArray get(quint16 port, const QString& path)
{
    // The path is filled in last because an encoded one may hold text such as %20, which a later
    // arg() would take for a place marker.
    return httpCall("GET", QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path))).body;
}

// A target for tunnels: answers `replyBytes` bytes once it has read
// `expectBytes`.
class Sink : public QTcpServer {
public:
    // The byte count runs over all connections and the reply goes out once in the object's life.
    // Sink(1, 0) has nothing to reply with and merely gives a tunnel something to stay connected
    // to.
    Sink(qint64 expectBytes, qint64 replyBytes)
    {
        // The parameters are captured by copy, since the lambdas run long after the constructor
        // has returned.
        connect(this, &QTcpServer::newConnection, this, [=, this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [=, this] {
                    received += socket->readAll().size();
                    // One read can carry the count past the target, hence >= and not ==;
                    // `answered` keeps bytes that arrive later from setting off a second reply.
                    if (received >= expectBytes && !answered) {
                        answered = true;
                        socket->write(QByteArray(replyBytes, 'd'));
                    }
                });
            }
        });
        // Port 0 lets the system pick a free port, which the test then reads with serverPort().
        listen(QHostAddress::LocalHost, 0);
    }
    qint64 received = 0;
    bool answered = false;
};

// A CONNECT tunnel through the core's mixed port.
std::unique_ptr<QTcpSocket> openTunnel(quint16 mixedPort, quint16 targetPort)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, mixedPort);
    // These waits block the thread without turning its event loop. The core is a process of its
    // own and can go on, and the kernel completes its connection to a listener in this thread
    // before that listener gets to accept it.
    if (!socket->waitForConnected(5000))
        return nullptr;
    socket->write(QStringLiteral("CONNECT 127.0.0.1:%1 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n")
                      .arg(targetPort)
                      .toLatin1());
    QByteArray reply;
    // Ends at the blank line that closes the reply's head, or when five seconds pass without data
    // or the peer hangs up; the status check below then decides. Nothing of the target's data is
    // lost here, because Sink stays silent until it has received bytes.
    while (!reply.contains("\r\n\r\n") && socket->waitForReadyRead(5000))
        reply += socket->readAll();
    if (!reply.startsWith("HTTP/1.1 200"))
        return nullptr;
    return socket;
}

// Answers every request with `response` after `delay`.
class LateServer : public QTcpServer {
public:
    LateServer(QByteArray response, std::chrono::milliseconds delay)
    {
        connect(this, &QTcpServer::newConnection, this, [this, response, delay] {
            while (QTcpSocket* socket = nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [socket, response, delay] {
                    // The connection itself is taken at once and just the answer is held back, so
                    // a connect limit and an answer limit can be told apart. The socket is the
                    // timer's context, so the write is dropped if the socket is destroyed first.
                    if (socket->readAll().contains("\r\n\r\n"))
                        QTimer::singleShot(delay, socket,
                                           [socket, response] { socket->write(response); });
                });
        });
        listen(QHostAddress::LocalHost, 0);
    }
};

// Streams one line that never ends, as fast as it is taken, until the client
// hangs up or `limit` bytes have gone out.
class EndlessLine : public QTcpServer {
public:
    explicit EndlessLine(qint64 limit)
    {
        // Written for one client: a single connection is taken per signal, and `written` and
        // `hungUp` describe that one.
        connect(this, &QTcpServer::newConnection, this, [this, limit] {
            QTcpSocket* socket = nextPendingConnection();
            const auto more = [this, socket, limit] {
                // The next chunk waits until the socket's buffer has drained. `written` therefore
                // follows what the client's side takes, and the stream does not pile up in this
                // process.
                if (written < limit && socket->bytesToWrite() == 0) {
                    const QByteArray chunk(64 * 1024, 'x');
                    // The chunk size goes out in hex, 65536 as "10000". The line breaks here
                    // belong to the chunked framing, which the HTTP layer strips, so the client
                    // sees an unbroken run of x.
                    socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
                    // Counts payload without framing, so a limit of 64 MiB is reached after 1024
                    // chunks.
                    written += chunk.size();
                }
            };
            connect(socket, &QTcpSocket::readyRead, socket, [socket, more] {
                if (socket->readAll().contains("\r\n\r\n")) {
                    socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                    more();
                }
            });
            // This closes the loop: a drained buffer calls `more`, whose write leads to the next
            // bytesWritten. A client that stops reading stalls the loop, and the count with it.
            connect(socket, &QTcpSocket::bytesWritten, socket, more);
            connect(socket, &QTcpSocket::disconnected, this, [this] { hungUp = true; });
        });
        listen(QHostAddress::LocalHost, 0);
    }
    qint64 written = 0;
    bool hungUp = false;
};

// A core whose controller starts listening `delayMs` after it starts.
bool startListeningAfter(CoresimProcess& core, int delayMs)
{
    CoresimProcess::Options options;
    // start() has to return while the controller is still down; otherwise the client's wait would
    // begin too late to be tested.
    options.waitForController = false;
    options.environment.insert(QStringLiteral("CORESIM_READY_DELAY_MS"), QString::number(delayMs));
    return core.start(options);
}

// No second readiness ask within any test's time.
MihomoApiTiming anHourBetweenAsks()
{
    // The connect and answer limits stay short. Both waits are raised, since either one left short
    // would let a second ask come by itself.
    MihomoApiTiming timing = fastTiming();
    timing.readyFirstWait = 1h;
    timing.readyInterval = 1h;
    return timing;
}

// The readiness wait, its answer in `seen` once it ends.
QCoro::Task<> readiness(MihomoApiClient& client, std::optional<bool>& seen)
{
    // While `seen` is empty the wait is still running; false means it gave up. Both references are
    // used after the suspension, so the client and the optional must outlive the coroutine.
    seen = co_await client.waitUntilReady();
}

} // namespace

// QTest runs the private slots one by one, and a slot ending in _data supplies the rows for its
// namesake. Each test builds its own server and client, so nothing carries over from one to the
// next.
class MihomoApiClientTest : public QObject {
    Q_OBJECT

private slots:
    void readyAgainstAHealthyCore();
    void neverReady_data();
    void neverReady();
    void readyOnceTheControllerComesUp();
    void aCoreAlreadyUpIsSeenAtOnce();
    void theCoresWordEndsTheWait();
    void secretIsSentAsBearerToken_data();
    void secretIsSentAsBearerToken();
    void setModeSendsPatchConfigs();
    void selectProxyDropsConnectionsThenSelects();
    void downCoreLogsOneLinePerRequest();
    void refusalsAreReportedWithTheCoresWords();
    void trafficOfTheLastSecond();
    void trafficLines_data();
    void trafficLines();
    void anEndlessLineIsCutOff();
    void aLateVersionAnswerIsReady();
    void aStalledControllerDoesNotHang();
    void destroyingTheClientEndsItsCalls();
};

void MihomoApiClientTest::readyAgainstAHealthyCore()
{
    CoresimProcess core;
    QVERIFY(core.start({}));
    MihomoApiClient client(core.controllerPort(), {}, {}, fastTiming());
    QCOMPARE(client.baseUrl(), QStringLiteral("http://127.0.0.1:%1").arg(core.controllerPort()));
    QVERIFY(test::waitFor(client.waitUntilReady()));
    const auto requests = core.requests();
    // One good answer is enough: the exact count shows that the wait stops there and asks for
    // nothing else.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0]["method"].toString(), QStringLiteral("GET"));
    QCOMPARE(requests[0]["path"].toString(), QStringLiteral("/version"));
}

void MihomoApiClientTest::neverReady_data()
{
    QTest::addColumn<bool>("coreRunning");
    QTest::newRow("version answers 401") << true;
    QTest::newRow("nothing listens") << false;
}

void MihomoApiClientTest::neverReady()
{
    QFETCH(bool, coreRunning);
    CoresimProcess core;
    // Used as it is when no core runs, so that connections are refused; otherwise the core's own
    // port replaces it.
    quint16 port = CoresimProcess::freePort();
    if (coreRunning) {
        CoresimProcess::Options options;
        options.environment.insert(QStringLiteral("CORESIM_VERSION_STATUS"), QStringLiteral("401"));
        QVERIFY(core.start(options));
        port = core.controllerPort();
    }
    MihomoApiClient client(port, {}, {}, fastTiming());
    QVERIFY(!test::waitFor(client.waitUntilReady()));
    // A 401 does not end the wait early: each of the 150 default attempts reaches the core and is
    // recorded. At 2 ms between them the intervals add about 0.3 s.
    if (coreRunning)
        QCOMPARE(core.requests().size(), 150);
}

void MihomoApiClientTest::readyOnceTheControllerComesUp()
{
    CoresimProcess core;
    QVERIFY(startListeningAfter(core, 400));
    MihomoApiTiming timing = fastTiming();
    // The asking has to outlast the 400 ms delay. 150 attempts at 20 ms span about 3 s, while at 2
    // ms they could be used up after 300 ms, before the controller listens.
    timing.readyInterval = 20ms;
    MihomoApiClient client(core.controllerPort(), {}, {}, timing);
    QVERIFY(test::waitFor(client.waitUntilReady()));
}

void MihomoApiClientTest::theCoresWordEndsTheWait()
{
    // Not up at the first ask, and an hour to the next: only the hint can
    // bring the second ask in time.
    CoresimProcess core;
    QVERIFY(startListeningAfter(core, 300));
    MihomoApiClient client(core.controllerPort(), {}, {}, anHourBetweenAsks());
    std::optional<bool> ready;
    // A QCoro task starts running when it is called, so the first ask is under way before the
    // probing below begins.
    QCoro::Task<> waiting = readiness(client, ready);
    // The macro evaluates this again and again, turning the event loop in between, which also lets
    // the client's first ask fail. The probe connects without sending a request, so it leaves no
    // trace in core.requests().
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, core.controllerPort());
            return probe.waitForConnected(100);
        }(),
        5000);
    // The port is open by now and the client still has no answer, so it did not find the core by
    // itself.
    QVERIFY(!ready.has_value());
    client.coreSaysReady();
    QTRY_VERIFY(ready.has_value());
    QVERIFY(*ready);
    // The first ask met a closed port and was not recorded.
    QCOMPARE(core.requests().size(), 1); // the ask after the hint
}

void MihomoApiClientTest::aCoreAlreadyUpIsSeenAtOnce()
{
    // An hour before any second ask: only an ask before the first wait can
    // have found it.
    CoresimProcess core;
    QVERIFY(core.start({}));
    MihomoApiClient client(core.controllerPort(), {}, {}, anHourBetweenAsks());
    std::optional<bool> ready;
    QCoro::Task<> waiting = readiness(client, ready);
    // QTRY_VERIFY gives up after five seconds by default, far short of the hour before a second
    // ask.
    QTRY_VERIFY(ready.has_value());
    QVERIFY(*ready);
}

void MihomoApiClientTest::secretIsSentAsBearerToken_data()
{
    QTest::addColumn<QString>("clientSecret");
    // Serves twice: as the expected result of the wait and as the `authorized` flag expected on
    // the recorded requests.
    QTest::addColumn<bool>("ready");
    QTest::newRow("no secret") << QString() << false;
    QTest::newRow("wrong secret") << QStringLiteral("guess") << false;
    // Fails if the secret were compared over the length of the shorter text.
    QTest::newRow("a prefix of it") << QStringLiteral("per-start") << false;
    QTest::newRow("right secret") << QStringLiteral("per-start-secret") << true;
}

void MihomoApiClientTest::secretIsSentAsBearerToken()
{
    QFETCH(QString, clientSecret);
    QFETCH(bool, ready);
    CoresimProcess core;
    CoresimProcess::Options options;
    options.secret = QStringLiteral("per-start-secret");
    QVERIFY(core.start(options));

    MihomoApiTiming timing = fastTiming();
    // Three of the four rows are refused to the end, so the attempts are cut from 150 to 3.
    timing.readyAttempts = 3;
    MihomoApiClient client(core.controllerPort(), clientSecret, {}, timing);
    QCOMPARE(test::waitFor(client.waitUntilReady()), ready);
    // Adds a PATCH to the GETs of the wait, to show that both kinds of request carry the token.
    // Its result is of no interest, since it is refused in the rows with a bad secret.
    test::waitFor(client.setMode(QStringLiteral("rule")));
    for (const QVariantMap& request : core.requests())
        QCOMPARE(request["authorized"].toBool(), ready);
}

void MihomoApiClientTest::setModeSendsPatchConfigs()
{
    CoresimProcess core;
    QVERIFY(core.start({}));
    QStringList log;
    MihomoApiClient client(
        core.controllerPort(), {}, [&log](const QString& line) { log << line; }, fastTiming());
    test::waitFor(client.setMode(QStringLiteral("global")));

    // Taken before get() below, which sends a request of its own to the same core.
    const auto requests = core.requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0]["method"].toString(), QStringLiteral("PATCH"));
    QCOMPARE(requests[0]["path"].toString(), QStringLiteral("/configs"));
    QCOMPARE(requests[0]["body"].toMap(), (QVariantMap{{"mode", "global"}}));
    QVERIFY(log.isEmpty());
    // A PUT would re-read the file and keep its mode; a PATCH changes it.
    QVERIFY(get(core.controllerPort(), QStringLiteral("/configs")).contains("\"mode\":\"global\""));
}

void MihomoApiClientTest::selectProxyDropsConnectionsThenSelects()
{
    CoresimProcess core;
    QVERIFY(core.start({}));
    // The tunnel needs a live far end. No payload is sent through it; it is there to be dropped.
    Sink sink(1, 0);
    auto tunnel = openTunnel(core.mixedPort(), sink.serverPort());
    QVERIFY(tunnel);
    // Set up before the call, because the disconnect may arrive while selectProxy is still being
    // waited for.
    QSignalSpy dropped(tunnel.get(), &QTcpSocket::disconnected);

    QStringList log;
    MihomoApiClient client(
        core.controllerPort(), {}, [&log](const QString& line) { log << line; }, fastTiming());
    const QString group = QString::fromUtf8(CoresimProcess::groupName);
    const QString node = QString::fromUtf8(CoresimProcess::secondNode);
    test::waitFor(client.selectProxy(group, node));

    // The count is looked at first: if the signal has already come, wait() would sit out its five
    // seconds waiting for another.
    QVERIFY(dropped.count() == 1 || dropped.wait(5000));
    QVERIFY(log.isEmpty());
    const auto requests = core.requests();
    // The order is part of the check: old connections are closed first, then the new node is
    // chosen.
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[0]["method"].toString() + ' ' + requests[0]["path"].toString(),
             QStringLiteral("DELETE /connections"));
    QCOMPARE(requests[1]["method"].toString() + ' ' + requests[1]["path"].toString(),
             QStringLiteral("PUT /proxies/") + group);
    QCOMPARE(requests[1]["body"].toMap(), (QVariantMap{{"name", node}}));

    // The recorded PUT shows what was sent; this shows that the core took it. The group name is
    // percent-encoded here, while the recorded path above is compared with the plain name.
    const QByteArray state =
        get(core.controllerPort(),
            QStringLiteral("/proxies/") + QString::fromLatin1(QUrl::toPercentEncoding(group)));
    QVERIFY2(state.contains(QStringLiteral("\"now\":\"%1\"").arg(node).toUtf8()), state);
}

void MihomoApiClientTest::downCoreLogsOneLinePerRequest()
{
    QStringList log;
    MihomoApiClient client(
        CoresimProcess::freePort(), {}, [&log](const QString& line) { log << line; }, fastTiming());
    // A name with a space and non-ASCII letters shows that the log keeps it readable instead of
    // percent-encoded.
    test::waitFor(client.selectProxy(QStringLiteral("节点 选择"), QStringLiteral("x")));
    // Two lines for one call: the failed DELETE does not stop the PUT from being tried.
    QCOMPARE(log.size(), 2);
    // Just the start is compared, as the rest is the network layer's error text.
    QVERIFY2(log[0].startsWith(QStringLiteral("mihomo DELETE /connections error: ")),
             qPrintable(log[0]));
    QVERIFY2(log[1].startsWith(QStringLiteral("mihomo PUT /proxies/节点 选择 error: ")),
             qPrintable(log[1]));

    log.clear();
    test::waitFor(client.setMode(QStringLiteral("rule")));
    test::waitFor(client.closeAllConnections());
    QCOMPARE(log.size(), 2);
    QVERIFY(log[0].startsWith(QStringLiteral("mihomo PATCH /configs error: ")));
    QVERIFY(log[1].startsWith(QStringLiteral("mihomo DELETE /connections error: ")));

    // Without a log, failures pass silently.
    MihomoApiClient quiet(CoresimProcess::freePort(), {}, {}, fastTiming());
    test::waitFor(quiet.selectProxy(QStringLiteral("g"), QStringLiteral("x")));
}

void MihomoApiClientTest::refusalsAreReportedWithTheCoresWords()
{
    CoresimProcess core;
    QVERIFY(core.start({}));
    QStringList log;
    MihomoApiClient client(
        core.controllerPort(), {}, [&log](const QString& line) { log << line; }, fastTiming());
    // selectProxy returns the reason as text, status first and then the core's message; an empty
    // string means success, as the third call shows.
    QCOMPARE(
        test::waitFor(client.selectProxy(QStringLiteral("no such group"), QStringLiteral("x"))),
        QStringLiteral("HTTP 404: Resource not found"));
    const QString group = QString::fromUtf8(CoresimProcess::groupName);
    QCOMPARE(test::waitFor(client.selectProxy(group, QStringLiteral("nobody"))),
             QStringLiteral("HTTP 400: Selector update error: proxy not exist"));
    QCOMPARE(test::waitFor(client.selectProxy(group, QStringLiteral("node b"))), QString());
    // Three calls leave two lines: the successful choice and the DELETE before each PUT log
    // nothing. An answer with an error status reads "refused:", while a request without an answer
    // reads "error:".
    QCOMPARE(log,
             (QStringList{QStringLiteral("mihomo PUT /proxies/no such group refused: HTTP 404: "
                                         "Resource not found"),
                          QStringLiteral("mihomo PUT /proxies/") + group +
                              QStringLiteral(" refused: HTTP 400: Selector update error: proxy not "
                                             "exist")}));
}

void MihomoApiClientTest::trafficOfTheLastSecond()
{
    CoresimProcess core;
    QVERIFY(core.start({}));
    // The two amounts differ, so mixing up the directions would show.
    const qint64 up = 12'345;
    const qint64 down = 54'321;
    Sink sink(up, down);
    auto tunnel = openTunnel(core.mixedPort(), sink.serverPort());
    QVERIFY(tunnel);

    qint64 received = 0;
    // Empties the tunnel as data arrives, so that the reply keeps flowing and its size can be
    // checked at the end.
    connect(tunnel.get(), &QTcpSocket::readyRead, this,
            [&received, &tunnel] { received += tunnel->readAll().size(); });
    MihomoApiClient client(core.controllerPort(), {}, {}, fastTiming());

    // Each read ends as the core closes a one-second window and reports that
    // window, so reads one after another see every window once: wherever
    // the window boundaries cut the burst, the reads add up to it. The first
    // read is under way before the burst starts.
    auto first = client.getTraffic();
    // Turns the event loop until the core has recorded the request; calling getTraffic() alone
    // does not prove that it got there.
    QTRY_COMPARE(core.requests().size(), 1);
    tunnel->write(QByteArray(up, 'u'));
    // The seconds' counts only; each line's totals are the core's own.
    const Traffic firstRead = test::waitFor(std::move(first));
    std::pair seen{firstRead.up, firstRead.down};
    // If a boundary splits the upload into 10,000 and 2,345 bytes, two reads add up to 12,345.
    // Five more reads allow for windows without traffic, and the loop stops as soon as both sums
    // fit.
    for (int read = 0; read < 5 && seen != std::pair{up, down}; ++read) {
        const Traffic traffic = test::waitFor(client.getTraffic());
        seen.first += traffic.up;
        seen.second += traffic.down;
    }
    // An exact match also fails when a window is counted twice.
    QCOMPARE(seen, (std::pair{up, down}));
    QCOMPARE(received, down);
}

void MihomoApiClientTest::trafficLines_data()
{
    QTest::addColumn<QByteArray>("response"); // null: nothing listens
    QTest::addColumn<Traffic>("expected");
    const auto stream = &ScriptedHttpServer::streamStartingWith;
    const qint64 most = TrafficLine::maxCount;
    QTest::newRow("down core") << QByteArray() << Traffic{};
    QTest::newRow("not JSON") << stream("hello") << Traffic{};
    QTest::newRow("no down") << stream(R"({"up":5})") << Traffic{};
    // One value of the wrong type voids the whole line, so the valid 6 is not reported either.
    QTest::newRow("text numbers") << stream(R"({"up":"5","down":6})") << Traffic{};
    QTest::newRow("a list") << stream("[1,2]") << Traffic{};
    QTest::newRow("fractions are cut") << stream(R"({"up":1.5,"down":2})") << Traffic{1, 2};
    // The totals count as a pair; with downTotal absent, the 9 is dropped and the per-second
    // counts stay.
    QTest::newRow("one total is no totals")
        << stream(R"({"up":7,"down":8,"upTotal":9})") << Traffic{7, 8};
    QTest::newRow("the core's totals")
        << stream(R"({"up":7,"down":8,"upTotal":90,"downTotal":100})") << Traffic{7, 8, 90, 100};
    QTest::newRow("CRLF line") << stream("{\"up\":7,\"down\":8}\r") << Traffic{7, 8};
    // Counts are held between 0 and maxCount: the large one is cut down and the negative one
    // raised to 0.
    QTest::newRow("INT64_MAX and a negative")
        << stream(R"({"up":9223372036854775807,"down":-5})") << Traffic{most, 0};
    // 18446744073709551615 does not fit a signed 64-bit number and 1e300 fits no integer type;
    // both end at maxCount instead of wrapping around.
    QTest::newRow("beyond 64 bits and huge fractions")
        << stream(R"({"up":18446744073709551615,"down":1e300})") << Traffic{most, most};
    QTest::newRow("negative fraction") << stream(R"({"up":-0.5,"down":3.9})") << Traffic{0, 3};
    // The 17 bytes of the body hold no line break, so the end of the body has to complete the
    // line.
    QTest::newRow("the only line ends with the stream")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"up\":3,\"down\":4}")
        << Traffic{3, 4};
    QTest::newRow("a line just under the cap")
        << stream(R"({"up":1,"down":2,"pad":")" + QByteArray(4000, 'p') + "\"}") << Traffic{1, 2};
    QTest::newRow("a line over the cap")
        << stream(R"({"up":1,"down":2,"pad":")" + QByteArray(4100, 'p') + "\"}") << Traffic{};
}

void MihomoApiClientTest::trafficLines()
{
    QFETCH(QByteArray, response);
    QFETCH(Traffic, expected);
    std::unique_ptr<ScriptedHttpServer> server;
    quint16 port = CoresimProcess::freePort();
    // A null array means that no server is started, which is different from a server with an empty
    // script.
    if (!response.isNull()) {
        server = std::make_unique<ScriptedHttpServer>(response);
        port = server->serverPort();
    }
    MihomoApiClient client(port, {}, {}, fastTiming());
    QCOMPARE(test::waitFor(client.getTraffic()), expected);
}

void MihomoApiClientTest::anEndlessLineIsCutOff()
{
    // Far more than the line cap and what the sockets between can hold.
    const qint64 limit = 64 * 1024 * 1024;
    EndlessLine server(limit);
    MihomoApiTiming timing = fastTiming();
    timing.answerLimit = 60s; // not what ends the read
    MihomoApiClient client(server.serverPort(), {}, {}, timing);
    QCOMPARE(test::waitFor(client.getTraffic()), Traffic{});
    // The server learns of the hang-up through its own signal, which may come after getTraffic()
    // has returned.
    QTRY_VERIFY(server.hungUp);
    // Staying below the limit shows that the client ended the stream, not the server running out.
    QVERIFY2(server.written < limit, qPrintable(QString::number(server.written)));
}

void MihomoApiClientTest::aLateVersionAnswerIsReady()
{
    // Connecting is quick; the answer comes after more than the connect limit.
    LateServer late("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
                    fastTiming().readyConnectLimit * 2);
    MihomoApiClient client(late.serverPort(), {}, {}, fastTiming());
    // The answer comes after 600 ms against a connect limit of 300 ms, so a client that applied
    // that limit to the whole exchange would report false.
    QVERIFY(test::waitFor(client.isAnswering()));
}

void MihomoApiClientTest::aStalledControllerDoesNotHang()
{
    // Accepts and reads, never answers.
    ScriptedHttpServer silent{QByteArray()};
    MihomoApiTiming timing = fastTiming();
    timing.answerLimit = 200ms;
    // Each ask may last the full answer limit, so two attempts keep the wait to a fraction of a
    // second.
    timing.readyAttempts = 2;
    QStringList log;
    MihomoApiClient client(
        silent.serverPort(), {}, [&log](const QString& line) { log << line; }, timing);
    QCOMPARE(test::waitFor(client.getTraffic()), Traffic{});
    QVERIFY(!test::waitFor(client.waitUntilReady()));
    test::waitFor(client.setMode(QStringLiteral("rule")));
    // Three calls ran into the limit and one line came out: traffic reads and readiness asks fail
    // without logging, setMode does not.
    QCOMPARE(log,
             QStringList{QStringLiteral("mihomo PATCH /configs error: no answer within 200 ms")});
}

void MihomoApiClientTest::destroyingTheClientEndsItsCalls()
{
    ScriptedHttpServer silent{QByteArray()};
    MihomoApiTiming timing = fastTiming();
    timing.answerLimit = 300ms;
    // A raw pointer, because the client is deleted in the middle of its calls by the timer below;
    // it must not be used once the waits begin.
    auto* client = new MihomoApiClient(silent.serverPort(), {}, {}, timing);
    auto traffic = client->getTraffic();
    auto ready = client->waitUntilReady();
    auto select = client->selectProxy(QStringLiteral("g"), QStringLiteral("n"));
    // 50 ms lies well below the 300 ms answer limit, so the calls are still open when the client
    // goes.
    QTimer::singleShot(50, client, &QObject::deleteLater);
    // The coroutines outlive the client and must still finish, with the values that also stand for
    // failure: zero traffic and not ready. selectProxy is caught with its first request unanswered
    // and has to end as well.
    QCOMPARE(test::waitFor(std::move(traffic)), Traffic{});
    QVERIFY(!test::waitFor(std::move(ready)));
    test::waitFor(std::move(select));
}

// Sets up a QCoreApplication without a GUI, whose event loop the sockets, timers and coroutines
// depend on.
QTEST_GUILESS_MAIN(MihomoApiClientTest)
#include "mihomo_api_client_test.moc"
