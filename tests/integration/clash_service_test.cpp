#include "backend_server.h"
#include "helpers/pref.h"
#include "scripted_http_server.h"
#include "services/api_client.h"
#include "services/clash_service.h"
#include "services/thread_network.h"
#include "signed_in_backend.h"
#include "wait_for.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using Kind = AllocationOutcome::Kind;
using Reply = BackendServer::Reply;

// Allow replies and optional values to be used as test columns, where "no value" must stay
// distinct from zero.
Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// Two pauses give three attempts in all. getTimeout applies to GET requests; a POST is given its
// own limit in each call.
ApiClientTiming fastRetries()
{
    ApiClientTiming timing;
    timing.retryDelays = {50ms, 100ms};
    timing.getTimeout = 400ms;
    return timing;
}

// For requests that get an answer. A dropped connection is written out as Reply{0, {}, {}, 0,
// true}, and a slow answer puts its delay in milliseconds in the fourth field.
Reply reply(int status, const QByteArray& body)
{
    return {status, body, "application/json"};
}

// Keeps every connection it takes and answers each request (bodiless, as the
// calls below send them) on the connection it came on; or, holding, never.
class KeepAliveServer : public QTcpServer {
public:
    // With `answers` false, requests are still recorded but never answered, so a call stays under
    // way until the client gives up.
    explicit KeepAliveServer(bool answers = true)
    {
        connect(this, &QTcpServer::newConnection, this, [this, answers] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                // Connections are numbered from 1 in the order they are accepted, and the handlers
                // below capture the number by value. requestsOn can therefore tell a reused
                // connection, {1, 1}, from a new one, {1, 2}.
                const int number = ++connections;
                connect(socket, &QTcpSocket::disconnected, this, [this] { ++closed; });
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, number, answers] {
                    // Bytes are collected for each connection, because one readyRead may bring
                    // half a request or more than one.
                    QByteArray& pending = _pending[number];
                    pending += socket->readAll();
                    // A blank line ends a request without a body. Two requests read together go
                    // round twice and are counted twice; a header cut in half finds no blank line
                    // and waits for the rest.
                    for (qsizetype end = pending.indexOf("\r\n\r\n"); end >= 0;
                         end = pending.indexOf("\r\n\r\n")) {
                        pending.remove(0, end + 4);
                        // Noted before the answer and also when there is none, so a test can wait
                        // until a held request has really arrived.
                        requestsOn << number;
                        if (answers)
                            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
                    }
                });
            }
        });
        // Port 0 lets the system choose a free port, which url() reads back, so parallel runs do
        // not collide.
        listen(QHostAddress::LocalHost, 0);
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }

    int connections = 0;
    int closed = 0;
    QList<int> requestsOn; // the connection each request came on, in order

private:
    QHash<int, QByteArray> _pending;
};

} // namespace

class ClashServiceTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void allocation_data();
    void allocation();
    void confirmation_data();
    void confirmation();
    void releaseNeverFails();
    void heartbeatBodyAndStatus();
    void retriesOnlyNetworkFailures();
    void nonNetworkFailuresFailAtOnce();
    void noTokenSendsBearerAndNothingElse();
    void anAnswerOverTheCapFailsAtOnce();
    void loopbackBypassesTheApplicationProxy();
    void clientsShareTheConnectionOpenedAhead();
    void aClosedClientsRequestIsAborted();
    void aRenewedNetworkLetsCallsUnderWayEnd();
    void aCallWhoseNetworkWentIsNotRetried();

private:
    std::unique_ptr<ClashService> service(ClashServiceTimeouts timeouts = {});

    std::unique_ptr<SignedInBackend> _signedIn;
    BackendServer* _backend = nullptr;
};

// Runs before each row, so no scripted answer or recorded request carries over. confirmation()
// relies on this when it takes the first request in the list as its own.
void ClashServiceTest::init()
{
    _signedIn = std::make_unique<SignedInBackend>();
    // A failed check in init() makes QTest skip the test itself, so no test goes on with an
    // unusable server.
    QVERIFY(_signedIn->isListening());
    _backend = &_signedIn->server();
}

void ClashServiceTest::cleanup()
{
    // _backend points into this object, so it may be used only between init() and cleanup().
    _signedIn.reset();
}

std::unique_ptr<ClashService> ClashServiceTest::service(ClashServiceTimeouts timeouts)
{
    return std::make_unique<ClashService>(_backend->baseUrl(), fastRetries(), timeouts);
}

void ClashServiceTest::allocation_data()
{
    // Without `scripted` the simulated backend answers for itself. A `kind` of -1 stands for an
    // empty optional, meaning the caller learns only that the allocation failed.
    QTest::addColumn<bool>("scripted");
    QTest::addColumn<Reply>("answer");
    QTest::addColumn<int>("kind"); // -1: no result
    QTest::addColumn<QString>("message");

    const QString busy = QString::fromUtf8(ClashService::allBusyText);
    QTest::newRow("allocated") << false << Reply{} << int(Kind::Allocated) << QString();
    QTest::newRow("401") << true << reply(401, "{}") << int(Kind::SignedOut) << QString();
    // A 403 means "no plan" only when its body says no_subscription. Another type, or a body that
    // is not JSON, gives no result, so a refusal for some other reason is not shown as a missing
    // plan.
    QTest::newRow("403 no_subscription")
        << true << reply(403, R"({"type":"no_subscription"})") << int(Kind::NoPlan) << QString();
    QTest::newRow("403 another type")
        << true << reply(403, R"({"type":"error"})") << -1 << QString();
    QTest::newRow("403 not JSON") << true << reply(403, "nope") << -1 << QString();
    QTest::newRow("429") << true << reply(429, "") << int(Kind::TooManyRequests)
                         << QString::fromUtf8(ClashService::tooManyRequestsText);
    QTest::newRow("423") << true << reply(423, "{}") << int(Kind::Banned)
                         << QString::fromUtf8(ClashService::bannedText);
    // The backend's text is used only if it is a non-empty string. The rows that follow try an
    // empty text, a list, a null, a body that is no object and one that is no JSON: each still
    // counts as AllBusy, with the built-in text.
    QTest::newRow("503 with text") << true << reply(503, R"({"text":"线路已满"})")
                                   << int(Kind::AllBusy) << QStringLiteral("线路已满");
    QTest::newRow("503 empty text")
        << true << reply(503, R"({"text":""})") << int(Kind::AllBusy) << busy;
    QTest::newRow("503 text not text")
        << true << reply(503, R"({"text":["a"]})") << int(Kind::AllBusy) << busy;
    QTest::newRow("503 null text")
        << true << reply(503, R"({"text":null})") << int(Kind::AllBusy) << busy;
    QTest::newRow("503 not an object") << true << reply(503, "[1]") << int(Kind::AllBusy) << busy;
    QTest::newRow("503 not JSON") << true << reply(503, "<html>") << int(Kind::AllBusy) << busy;
    // A 200 alone is not enough; the body has to report success as well.
    QTest::newRow("200 without success")
        << true << reply(200, R"({"type":"error","config_id":1,"content":""})") << -1 << QString();
    QTest::newRow("200 config_id 5.0")
        << true << reply(200, R"({"type":"success","config_id":5.0,"content":"bW9kZQ=="})") << -1
        << QString();
    QTest::newRow("200 content missing")
        << true << reply(200, R"({"type":"success","config_id":5})") << -1 << QString();
    // These 48 bytes are valid Base64, so decoding succeeds and only decryption can fail. The next
    // row fails one step earlier, on a character outside the Base64 alphabet. Neither may throw
    // out of allocateFromServer().
    QTest::newRow("200 undecryptable content")
        << true
        << reply(200, R"({"type":"success","config_id":5,"content":")" +
                          QByteArray(48, '\xff').toBase64() + "\"}")
        << -1 << QString();
    QTest::newRow("200 invalid Base64")
        << true << reply(200, R"({"type":"success","config_id":5,"content":"*"})") << -1
        << QString();
    QTest::newRow("200 not JSON") << true << reply(200, "{") << -1 << QString();
    QTest::newRow("500") << true << reply(500, "{}") << -1 << QString();
    QTest::newRow("connection reset") << true << Reply{0, {}, {}, 0, true} << -1 << QString();
}

void ClashServiceTest::allocation()
{
    QFETCH(bool, scripted);
    QFETCH(Reply, answer);
    QFETCH(int, kind);
    QFETCH(QString, message);
    // A reset is retried, and ten copies are more than the three attempts can use up, so no
    // attempt falls through to the backend's own success.
    if (scripted)
        _backend->script(QStringLiteral("yaml-config/allocate"), answer, 10);
    // The temporary service lives until the end of this full expression, so it is still there
    // while waitFor() runs the call to its end.
    const auto outcome = test::waitFor(service()->allocateFromServer());
    if (kind < 0) {
        QVERIFY(!outcome);
        return;
    }
    QVERIFY(outcome);
    QCOMPARE(int(outcome->kind), kind);
    QCOMPARE(outcome->message, message);
    if (outcome->kind == Kind::Allocated) {
        QVERIFY(outcome->configId > 0);
        // The text arrives encrypted, so this readable first line shows that decryption took place
        // on the way.
        QVERIFY(outcome->yaml.startsWith(QStringLiteral("mixed-port: 7890\n")));
        const auto request =
            _backend->requestsTo(QStringLiteral("/api/yaml-config/allocate")).first();
        // The request has an empty JSON object as body, not an empty body.
        QCOMPARE(request.body, QByteArray("{}"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    }
}

void ClashServiceTest::confirmation_data()
{
    QTest::addColumn<bool>("scripted");
    QTest::addColumn<Reply>("answer");
    // The codes are 1 for confirmed, 0 for all busy, -1 for signed out and -2 for banned. No code
    // at all means the answer settled nothing, as with a 404 or a lost connection.
    QTest::addColumn<std::optional<int>>("code");
    QTest::addColumn<std::optional<qint64>>("configId"); // 0: the id sent

    using OI = std::optional<int>;
    using OL = std::optional<qint64>;
    QTest::newRow("confirmed") << false << Reply{} << OI(1) << OL(0);
    // Success is judged by the status alone. A body that is empty, is a list or has its id as text
    // still confirms, and the id that was sent is kept.
    QTest::newRow("empty body") << true << reply(200, "") << OI(1) << OL(0);
    QTest::newRow("moved") << true << reply(200, R"({"config_id":77})") << OI(1) << OL(77);
    // A numeric id may come with a fraction, which is cut off and not rounded: 42.9 gives 42.
    QTest::newRow("42.0") << true << reply(200, R"({"config_id":42.0})") << OI(1) << OL(42);
    QTest::newRow("42.9 cut") << true << reply(200, R"({"config_id":42.9})") << OI(1) << OL(42);
    QTest::newRow("text id") << true << reply(200, R"({"config_id":"42"})") << OI(1) << OL(0);
    QTest::newRow("a list") << true << reply(200, "[42]") << OI(1) << OL(0);
    QTest::newRow("401") << true << reply(401, "{}") << OI(-1) << OL();
    QTest::newRow("423") << true << reply(423, "{}") << OI(-2) << OL();
    QTest::newRow("503") << true << reply(503, "{}") << OI(0) << OL();
    QTest::newRow("404") << true << reply(404, "{}") << OI() << OL();
    QTest::newRow("reset") << true << Reply{0, {}, {}, 0, true} << OI() << OL();
}

void ClashServiceTest::confirmation()
{
    QFETCH(bool, scripted);
    QFETCH(Reply, answer);
    QFETCH(std::optional<int>, code);
    QFETCH(std::optional<qint64>, configId);
    SimUser& gold = *_backend->state().userByPhone(QStringLiteral("13800000001"));
    // Allocated directly in the backend's state and not over HTTP, so the only request on record
    // is the confirmation checked below.
    const qint64 id = _backend->state().allocate(gold).id;
    if (scripted)
        _backend->script(QStringLiteral("yaml-config/{id}/connect"), answer, 10);
    const ConnectResult result = test::waitFor(service()->connectToServer(id));
    QCOMPARE(result.code ? std::optional(static_cast<int>(*result.code)) : std::nullopt, code);
    // A row cannot know the id in advance, so 0 stands for "the one sent". An empty optional does
    // not equal 0, so rows that expect no id are compared as they are.
    QCOMPARE(result.configId, configId == qint64(0) ? std::optional(id) : configId);
    QCOMPARE(_backend->requests().first().path,
             QStringLiteral("/api/yaml-config/%1/connect").arg(id));
}

void ClashServiceTest::releaseNeverFails()
{
    // waitFor() rethrows what a task throws, so for the failing releases below it is enough that
    // the call returns.
    auto clash = service();
    SimUser& gold = *_backend->state().userByPhone(QStringLiteral("13800000001"));
    const qint64 id = _backend->state().allocate(gold).id;
    test::waitFor(clash->releaseFromServer(id));
    QCOMPARE(int(_backend->state().allocation(id)->state), int(SimAllocation::State::Released));
    _backend->script(QStringLiteral("yaml-config/{id}/release"), {0, {}, {}, 0, true}, 10);
    test::waitFor(clash->releaseFromServer(id)); // swallowed
    _backend->script(QStringLiteral("yaml-config/{id}/release"), reply(500, "x"));
    test::waitFor(clash->releaseFromServer(id));
}

void ClashServiceTest::heartbeatBodyAndStatus()
{
    auto clash = service();
    SimUser& gold = *_backend->state().userByPhone(QStringLiteral("13800000001"));
    const qint64 id = _backend->state().allocate(gold).id;
    // The fields are id, upload, download, duration and session id. Here 10 and 20 add up to
    // data_use 30, and the missing session id leaves its key out of the body instead of sending a
    // null.
    QCOMPARE(test::waitFor(clash->sendHeartbeat({id, 10, 20, 60, std::nullopt})), 200);
    QCOMPARE(test::waitFor(clash->sendHeartbeat({id, 1, 2, 3, 99})), 200);
    const auto sent = _backend->requestsTo(QStringLiteral("/api/yaml-config/heartbeat"));
    QCOMPARE(sent[0].body,
             QStringLiteral(
                 R"({"config_id":%1,"data_use":30,"time_duration":60,"upload":10,"download":20})")
                 .arg(id)
                 .toUtf8());
    // With a session id the key appears between the duration and the upload. The bodies are
    // compared as bytes, so a change in key order fails here too.
    QCOMPARE(
        sent[1].body,
        QStringLiteral(
            R"({"config_id":%1,"data_use":3,"time_duration":3,"session_id":99,"upload":1,"download":2})")
            .arg(id)
            .toUtf8());

    // The status is handed back as it came, because the caller decides which ones end the
    // connection. A beat that gets no answer gives -1, which cannot be confused with an HTTP
    // status.
    _backend->script(QStringLiteral("yaml-config/heartbeat"), reply(410, "{}"));
    QCOMPARE(test::waitFor(clash->sendHeartbeat({id, 0, 0, 0, std::nullopt})), 410);
    _backend->script(QStringLiteral("yaml-config/heartbeat"), {0, {}, {}, 0, true}, 10);
    QCOMPARE(test::waitFor(clash->sendHeartbeat({id, 0, 0, 0, std::nullopt})), -1);
}

void ClashServiceTest::retriesOnlyNetworkFailures()
{
    ApiClient api(_backend->baseUrl(), fastRetries());
    // Two attempts run out of time, the third is answered.
    _backend->script(QStringLiteral("setting-data"), {200, "{}", "application/json", 1500}, 2);
    // The waits add up to 400 + 400 for the two time-outs and 50 + 100 for the pauses, 950 ms in
    // all. A tenth is allowed off, so at least 855 ms must pass.
    QElapsedTimer clock;
    clock.start();
    const ApiClient::Response answer = test::waitFor(api.get(QStringLiteral("setting-data")));
    QCOMPARE(answer.status, 200);
    QCOMPARE(_backend->requestsTo(QStringLiteral("/api/setting-data")).size(), 3);
    // Two time-outs and two pauses, allowing for coarse timers firing a little early.
    QVERIFY2(clock.elapsed() >= (2 * 400 + 50 + 100) * 9 / 10,
             qPrintable(QString::number(clock.elapsed())));

    // Statuses are answers: no retry.
    _backend->clearRequests();
    // Each status is scripted once. If it were retried, the second attempt would get the backend's
    // own answer and a third request would show in the count below.
    for (int status : {503, 401}) {
        _backend->script(QStringLiteral("yaml-config/allocate"), reply(status, "{}"));
        QCOMPARE(
            test::waitFor(api.post(QStringLiteral("yaml-config/allocate"), 1s, QByteArray("{}")))
                .status,
            status);
    }
    QCOMPARE(_backend->requestsTo(QStringLiteral("/api/yaml-config/allocate")).size(), 2);

    // Three failures are the caller's.
    _backend->script(QStringLiteral("setting-data"), {200, "{}", "application/json", 1500}, 3);
    // Exactly as many slow answers as there are attempts. When the last one times out too, the
    // failure reaches the caller as a NetworkError.
    QVERIFY_THROWS_EXCEPTION(ApiClient::NetworkError,
                             test::waitFor(api.get(QStringLiteral("setting-data"))));
}

void ClashServiceTest::nonNetworkFailuresFailAtOnce()
{
    // With long pauses between attempts, a retried call would take a minute.
    ApiClientTiming slow;
    // The limit of 10 s checked below lies well under a single one of these pauses, so even one
    // retry would be noticed.
    slow.retryDelays = {30s, 30s};
    // One address cannot be parsed, the other has a scheme that takes no POST. Neither can improve
    // on a second try, so both give a RequestError, the kind that is not retried.
    for (const QString& base :
         {QStringLiteral("http://[not-an-address"), QStringLiteral("ftp://127.0.0.1:1")}) {
        ApiClient api(base, slow);
        QElapsedTimer clock;
        clock.start();
        QVERIFY_THROWS_EXCEPTION(ApiClient::RequestError,
                                 test::waitFor(api.post(QStringLiteral("login"), 1s)));
        QVERIFY(clock.elapsed() < 10'000);
    }
    // The service reduces it to its results.
    ClashService clash(QStringLiteral("http://[bad"), fastRetries());
    // ClashService lets no exception through: the failed allocation is an empty result, and the
    // failed heartbeat is -1, just as when no answer comes.
    QVERIFY(!test::waitFor(clash.allocateFromServer()));
    QCOMPARE(test::waitFor(clash.sendHeartbeat({1, 0, 0, 0, std::nullopt})), -1);
}

void ClashServiceTest::noTokenSendsBearerAndNothingElse()
{
    Pref::setToken(QString());
    // Keeps the request exactly as it came over the wire, which is what the header checks below
    // need.
    ScriptedHttpServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    ApiClient api(QStringLiteral("http://127.0.0.1:%1").arg(raw.serverPort()), fastRetries());
    QCOMPARE(test::waitFor(api.post(QStringLiteral("yaml-config/5/release"), 1s)).status, 200);
    QVERIFY2(raw.received().startsWith("POST /api/yaml-config/5/release HTTP/1.1\r\n"),
             raw.received());
    // The header is sent even without a token, with the space after "Bearer" kept. Leaving it out,
    // or trimming it, would change what the backend receives.
    QVERIFY2(raw.received().contains("\r\nAuthorization: Bearer \r\n"), raw.received());
    QVERIFY(raw.received().contains("\r\nContent-Type: application/json\r\n"));
}

void ClashServiceTest::anAnswerOverTheCapFailsAtOnce()
{
    ApiClient api(_backend->baseUrl(), fastRetries());
    // The quotes make the body valid JSON, so its size is the only thing wrong with it. The result
    // is a RequestError and a single request: fetching the same large answer again would not help.
    _backend->script(QStringLiteral("setting-data"),
                     reply(200, '"' + QByteArray(9 * 1024 * 1024, 'x') + '"'));
    QVERIFY_THROWS_EXCEPTION(ApiClient::RequestError,
                             test::waitFor(api.get(QStringLiteral("setting-data"))));
    QCOMPARE(_backend->requestsTo(QStringLiteral("/api/setting-data")).size(), 1);
}

void ClashServiceTest::loopbackBypassesTheApplicationProxy()
{
    // A proxy that refuses everything: only a direct request reaches the backend.
    QTcpServer closed;
    // Listening and closing again yields a port that was free a moment ago and has no listener
    // now, so connecting to it is refused at once.
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 deadPort = closed.serverPort();
    closed.close();
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), deadPort));
    // The application proxy is global, and a failing QCOMPARE returns from the function early. The
    // guard resets it in that case too, so later tests do not inherit the dead proxy.
    const auto restore =
        qScopeGuard([] { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); });
    ApiClient api(_backend->baseUrl(), fastRetries());
    QCOMPARE(test::waitFor(api.get(QStringLiteral("setting-data"))).status, 200);
}

void ClashServiceTest::clientsShareTheConnectionOpenedAhead()
{
    // The connection a sign-in opens ahead, then the home screens' clients
    // one after the other, as a sign-in and a new home screen make them.
    KeepAliveServer server;
    QSignalSpy accepted(&server, &QTcpServer::newConnection);
    ApiClient::openAhead(server.url());
    // Waits until the early connection has been accepted. Otherwise the first request might open
    // one of its own and the count would depend on timing.
    QVERIFY(accepted.wait());
    {
        // This client is destroyed at the end of the block, before the next is made, so the
        // connection can only be reused if it belongs to something that outlives both.
        ApiClient allocation(server.url(), fastRetries());
        QCOMPARE(test::waitFor(allocation.post(QStringLiteral("yaml-config/allocate"), 2s)).body,
                 QByteArray("{}"));
    }
    ApiClient settings(server.url(), fastRetries());
    QCOMPARE(test::waitFor(settings.get(QStringLiteral("setting-data"))).status, 200);
    QCOMPARE(server.connections, 1);
    // Both requests came over connection 1, the one opened ahead.
    QCOMPARE(server.requestsOn, QList<int>({1, 1}));
    // Nothing stays behind, the reply of the connection opened ahead neither.
    QTRY_VERIFY(ThreadNetwork::get(ThreadNetwork::Kind::node)
                    .findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly)
                    .isEmpty());
}

void ClashServiceTest::aRenewedNetworkLetsCallsUnderWayEnd()
{
    // As the tunnel comes or goes: the call under way ends where it began,
    // the next opens a connection of its own, and the old manager goes.
    KeepAliveServer server;
    ApiClient api(server.url(), fastRetries());
    QCOMPARE(test::waitFor(api.get(QStringLiteral("setting-data"))).status, 200);
    // The QPointer becomes null when the manager is deleted, which is how its end is seen below
    // without keeping it alive.
    QPointer<QNetworkAccessManager> old = &ThreadNetwork::get(ThreadNetwork::Kind::node);
    QEventLoop loop;
    test::detail::Outcome<ApiClient::Response> underWay;
    // Starts the call without waiting for it, so that renew() below falls in the middle of it. The
    // outcome and the loop are passed by address and must stay until the call is done.
    test::detail::settle(api.post(QStringLiteral("yaml-config/5/release"), 2s), &underWay, &loop);
    ThreadNetwork::renew();
    QTRY_VERIFY(underWay.done);
    QVERIFY(!underWay.error);
    QCOMPARE(underWay.value->status, 200);
    // The old manager goes only after its last call has ended; deleting it in renew() would have
    // aborted that call.
    QTRY_VERIFY(!old);
    QCOMPARE(test::waitFor(api.get(QStringLiteral("setting-data"))).status, 200);
    QCOMPARE(server.connections, 2);
    // The first call and the one under way share connection 1. Only the call made after renew()
    // opens connection 2, because a new manager has no connections to reuse.
    QCOMPARE(server.requestsOn, QList<int>({1, 1, 2}));
}

void ClashServiceTest::aClosedClientsRequestIsAborted()
{
    // Clients share one network manager, which outlives them: a client that
    // goes takes its request with it.
    KeepAliveServer holding(false);
    auto api = std::make_unique<ApiClient>(holding.url(), fastRetries());
    QEventLoop loop;
    test::detail::Outcome<ApiClient::Response> outcome;
    // The 10 s limit is longer than the 5 s that the QTRY macros wait by default, so a time-out
    // cannot be what ends this request.
    test::detail::settle(api->post(QStringLiteral("yaml-config/allocate"), 10s), &outcome, &loop);
    // The request must have reached the server before the client goes, or there would be nothing
    // to abort.
    QTRY_COMPARE(holding.requestsOn.size(), 1);
    api.reset();
    QTRY_COMPARE(holding.closed, 1);
    QTRY_VERIFY(outcome.done);
    // The waiting caller is not left hanging: the task ends with an error. It is a NetworkError,
    // which is otherwise retried, but with the client gone no further attempt is made.
    QVERIFY(outcome.error);
    QVERIFY_THROWS_EXCEPTION(ApiClient::NetworkError, std::rethrow_exception(outcome.error));
    QCOMPARE(holding.requestsOn.size(), 1); // not sent again
}

void ClashServiceTest::aCallWhoseNetworkWentIsNotRetried()
{
    // The thread's network manager goes (its thread or the program ends)
    // under a call: the call ends there, with no pause for a retry that
    // nothing would carry out.
    KeepAliveServer holding(false);
    ApiClientTiming timing = fastRetries();
    timing.retryDelays = {1h, 1h};
    ApiClient api(holding.url(), timing);
    QEventLoop loop;
    test::detail::Outcome<ApiClient::Response> outcome;
    test::detail::settle(api.post(QStringLiteral("yaml-config/5/release"), 10s), &outcome, &loop);
    QTRY_COMPARE(holding.requestsOn.size(), 1);
    delete &ThreadNetwork::get(ThreadNetwork::Kind::node);
    QTRY_VERIFY(outcome.done);
    QVERIFY_THROWS_EXCEPTION(ApiClient::NetworkError, std::rethrow_exception(outcome.error));
    QCOMPARE(holding.requestsOn.size(), 1);
}

QTEST_GUILESS_MAIN(ClashServiceTest)
#include "clash_service_test.moc"
