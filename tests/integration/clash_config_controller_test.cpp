/*
 * Drives a ClashConfigController through allocation, confirmation, heartbeat and release against a
 * backend that keeps its own state and can be told to answer a given endpoint differently. A Rig
 * ties a signed-in backend to a controller and records what the callbacks report. Tests script a
 * reply, call the controller, then compare its fields, the recorded callbacks and the requests the
 * backend received. Much of the work goes on after a call returns, so the tests let the event loop
 * run with waitFor(), QTRY macros or timed waits. Preferences, the locator and the notice queue
 * are reached through static calls and outlive a Rig, so cleanup() matters between tests.
 */
#include "backend_server.h"
#include "controllers/clash_config_controller.h"
#include "helpers/config.h"
#include "helpers/locator.h"
#include "helpers/notice_queue.h"
#include "helpers/pref.h"
#include "log_capture.h"
#include "secrets.h"
#include "services/apis.h"
#include "services/backend_call.h"
#include "signed_in_backend.h"
#include "silent_port.h"
#include "wait_for.h"

#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using namespace std::chrono_literals;
using Reply = BackendServer::Reply;

// Lets the data tables hold this enum in a QVariant, for addColumn() and QFETCH. The macro
// specializes a Qt template, so it has to stay outside the unnamed namespace below.
Q_DECLARE_METATYPE(InterruptionKind)

namespace {

// The log category that LogCapture listens to in the tests that count log lines.
const char* const category = "lumora.nodeconfig";

// The controller's texts are plain char arrays, some with Chinese characters, so they are decoded
// as UTF-8 before being compared with a QString.
QString utf8(const char* text)
{
    return QString::fromUtf8(text);
}

// The backend's allocation answer carrying `yaml`, encrypted as it would be.
Reply allocationOf(const QByteArray& yaml, qint64 id = 77)
{
    // The text is encrypted with Config::configKey(), the key the controller must undo it with;
    // plain YAML here would test a decryption failure instead of the parsing.
    return {200, BackendServer::success(
                     {{QStringLiteral("config_id"), id},
                      {QStringLiteral("content"),
                       QString::fromLatin1(Secrets::encryptConfig(yaml, Config::configKey()))}})};
}

// An id equal to the held one confirms it; any other id, such as 999 or 4242 in the tests, tells
// the controller that its connection has moved to another allocation.
Reply confirmedAs(qint64 id)
{
    return {200, BackendServer::success({{QStringLiteral("config_id"), id}})};
}

// Status 0 alone means "leave the backend's own answer" in the tables below. The flag set at the
// end tells this reply apart, so tests that check status and reset still script it.
const Reply noAnswer{0, {}, {}, 0, true};

} // namespace

// A signed-in backend and a controller against it, with shrunk durations
// and a probe clock on which every loopback connection takes 3 ms.
class Rig {
public:
    // The callbacks capture this, so a Rig must stay where it was built. They only record; the
    // tests judge the records afterwards.
    Rig()
        : backend(_signedIn.server())
        , controller(options(backend.baseUrl()))
    {
        controller.onChanged = [this] { ++changed; };
        controller.onError = [this](const QString& text) { errors.append(text); };
        controller.onInterrupted = [this](const QString& text, InterruptionKind kind) {
            interruptions.append({text, kind});
        };
    }

    // Static, so a test can take these values, change one and build a second controller against
    // the same backend.
    static ClashConfigControllerOptions options(const QString& backendUrl)
    {
        ClashConfigControllerOptions o;
        o.backendUrl = backendUrl;
        o.api.retryDelays = {10ms, 10ms};
        o.dns = {2000ms, 2000ms};
        // The counter is shared, so copies of the closure go on counting together. Each reading
        // moves it by 3000 microseconds: readings of 3000 and then 6000 make a probe of 3 ms,
        // whatever the machine's real speed.
        auto now = std::make_shared<qint64>(0);
        o.probeClock = [now] { return *now += 3000; };
        // The waits below are sized by this period: 600 ms spans four beats and 300 ms two. A
        // longer period would let the "no beat" checks pass without proving anything.
        o.heartbeatPeriod = 150ms;
        o.allocateCooldown = 100ms;
        return o;
    }

    // Takes the endpoint without "/api/", as script() does. For a path with an id, the real number
    // is given here, while script() is given the "{id}" pattern.
    qsizetype requestsTo(const QString& endpoint) const
    {
        return backend.requestsTo(QStringLiteral("/api/") + endpoint).size();
    }
    // Bodies in the order the backend lists its requests; tests read first() as the earliest beat
    // and last() as the newest.
    QList<QByteArray> beats() const
    {
        QList<QByteArray> bodies;
        for (const auto& r : backend.requestsTo(QStringLiteral("/api/yaml-config/heartbeat")))
            bodies.append(r.body);
        return bodies;
    }
    // Allocated and connected, as the connection controller leaves it.
    bool connect()
    {
        // False when no allocation was obtained. On true the confirmation has merely been set off:
        // its answer and the first beat come later, so callers wait for them with QTRY macros.
        test::waitFor(controller.init());
        if (!controller.configId)
            return false;
        controller.onVpnConnected();
        return true;
    }
    // 120 ms is just over the 100 ms allocateCooldown set in options(). Change the two together,
    // or a second init() is skipped and the test sees no new allocation.
    void pastCooldown() { QTest::qWait(120); }
    // From now on every beat built carries this marker in its counters: a
    // beat already on its way may still land, a new one shows.
    void markBeatsFromNowOn()
    {
        // The counters are read as a beat is built, so replacing the source marks later beats and
        // leaves earlier ones alone. The values are download, duration and upload: these give
        // "upload":777 and a data_use of 1554.
        controller.sessionStats = [] { return SessionStats{777, 7, 777}; };
    }
    // Has a meaning only after markBeatsFromNowOn(). It searches all the bodies received so far,
    // not just the last one.
    bool aBeatBuiltSinceTheMark() const
    {
        const QList<QByteArray> sent = beats();
        return std::any_of(sent.cbegin(), sent.cend(),
                           [](const QByteArray& beat) { return beat.contains("\"upload\":777"); });
    }

private:
    // Declared before backend and controller because members are built in this order: backend
    // refers into it, and the controller's options need the backend's address. Destruction runs
    // the other way, so the controller goes while its backend still exists.
    SignedInBackend _signedIn;

public:
    BackendServer& backend;
    ClashConfigController controller;
    // Counts onChanged calls; an init() that runs to its end is expected to add exactly one,
    // whether it succeeded or failed.
    int changed = 0;
    QStringList errors;
    // Text and kind of each reported end of a connection, in order. The size matters as much as
    // the content: one ending must be reported once.
    QList<QPair<QString, InterruptionKind>> interruptions;
};

// Most tests build a Rig of their own as a local, so controller and backend are gone by the time
// cleanup() runs. Tests with a _data() function run once per row, each with a fresh Rig.
class ClashConfigControllerTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup();
    void initTakesAnAllocation();
    void secondInitWithinTheCooldown();
    void allocationRefusals_data();
    void allocationRefusals();
    void configurationsWithoutAChoice_data();
    void configurationsWithoutAChoice();
    void noAnsweringNode();
    void failuresBecomeNoticesWithoutACallback();
    void ensureValidConfig_data();
    void ensureValidConfig();
    void confirmationAfterConnecting_data();
    void confirmationAfterConnecting();
    void heartbeatCarriesTheSession();
    void heartbeatAnswersThatEndTheConnection_data();
    void heartbeatAnswersThatEndTheConnection();
    void overlappingAnswersEndTheConnectionOnce();
    void unknownAllocationIsConfirmedAgain();
    void disconnectReleasesAndStopsBeating();
    void lateConfirmationAfterDisconnecting();
    void backendRuleGoesFirst();
    void destroyedWhileChoosingANode_data();
    void destroyedWhileChoosingANode();
    void releaseOutlivesTheController();
};

void ClashConfigControllerTest::cleanup()
{
    // Waiting comes first: removing the shared APIs while a call of theirs is still pending would
    // pull the object away from under it. The window flag is put back here and not in the test
    // that sets it, so a test that fails early leaves nothing behind.
    QTRY_COMPARE(BackendCall::pending(), 0); // the shared APIs' settings fetch
    Locator::remove<APIs>();
    NoticeQueue::instance().setWindowAvailable(false);
}

void ClashConfigControllerTest::initTakesAnAllocation()
{
    Rig rig;
    // Depends on cleanup() having removed what an earlier test registered; otherwise the
    // registration checked further down would prove nothing.
    QVERIFY(!Locator::isRegistered<APIs>());
    auto task = rig.controller.init();
    // The task runs up to its first suspension inside the call, so the flag is already set before
    // the event loop has turned once.
    QVERIFY(rig.controller.isLoading);
    test::waitFor(std::move(task));
    ClashConfigController& c = rig.controller;
    QVERIFY(!c.isLoading);
    QCOMPARE(rig.changed, 1);
    QVERIFY(rig.errors.isEmpty());
    QVERIFY(!c.errorMessage && !c.allNodesUnreachable && !c.noSubscription);
    QVERIFY(c.configId);
    QVERIFY(rig.backend.state().allocation(*c.configId));
    QVERIFY(c.yamlContent && c.yamlContent->contains(QLatin1String("proxies:")));
    QCOMPARE(c.groupName, utf8(NodePool::groupName));
    // A real node, resolved through the backend's DoH, stored as the current one.
    QVERIFY(c.selectedNode);
    QCOMPARE(c.selectedNode->resolvedIp, std::optional<QString>(QStringLiteral("127.0.0.1")));
    // The expected value goes to JSON and back, so that both sides are compared in the form a Vpn
    // has once it has been read from JSON.
    QCOMPARE(Pref::vpn(), Vpn::fromJson(c.selectedNode->toVpn().toJson()));
    // The shared APIs controller was registered and told about the nodes.
    APIs* apis = Locator::find<APIs>();
    QVERIFY(apis);

    rig.pastCooldown();
    // The spy can be attached only now, since the first init() created the object. The single
    // signal it counts therefore belongs to the second init().
    QSignalSpy listed(apis, &APIs::vpnListChanged);
    test::waitFor(c.init());
    QCOMPARE(Locator::find<APIs>(), apis); // the same one, not a second
    QCOMPARE(listed.size(), 1);
    const auto nodes = listed.first().first().value<std::vector<std::shared_ptr<ClashProxy>>>();
    QCOMPARE(nodes.size(), rig.backend.nodes().nodes().size()); // placeholders left out
}

void ClashConfigControllerTest::secondInitWithinTheCooldown()
{
    // This Rig lends its backend and the signed-in state; its own controller never allocates, so
    // the request count below belongs to the local one.
    Rig rig;
    ClashConfigControllerOptions options = Rig::options(rig.backend.baseUrl());
    // Longer than the product's second: however slow this machine is, the
    // second call comes within it.
    options.allocateCooldown = 60s;
    ClashConfigController controller(options);
    int changed = 0;
    controller.onChanged = [&changed] { ++changed; };
    test::LogCapture log(category);
    test::waitFor(controller.init());
    auto second = controller.init();
    // A skipped call does not raise the loading flag even for a moment, so no spinner flickers.
    // The logged text says 1s even with the 60 s set here.
    QVERIFY(!controller.isLoading);
    test::waitFor(std::move(second));
    QCOMPARE(log.count(QStringLiteral("[Config] allocate skipped: within 1s cooldown")), 1);
    QCOMPARE(changed, 1);
    QCOMPARE(rig.requestsTo(QStringLiteral("yaml-config/allocate")), 1);
}

// shown tells whether onError is called, signedOut whether the stored token is erased. A missing
// plan is the one refusal that sets errorMessage without calling onError; it is told through
// noSubscription instead.
void ClashConfigControllerTest::allocationRefusals_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("signedOut");
    const auto refusal = [](const char* text, const char* type = "error") {
        return BackendServer::error(QString::fromUtf8(text), QString::fromLatin1(type));
    };
    QTest::newRow("no plan") << Reply{403, refusal("没有有效的订阅", "no_subscription")}
                             << utf8(ClashConfigController::noPlanText) << false << false;
    // For 503 the backend's own text wins, and the built-in one is used when the body has none.
    // For 429 it is the reverse: the backend's "Too many requests." is dropped for the client's
    // text.
    QTest::newRow("all busy, backend's text")
        << Reply{503, refusal("当前线路已满，请稍后再试")}
        << QStringLiteral("当前线路已满，请稍后再试") << true << false;
    QTest::newRow("all busy, no text")
        << Reply{503, "{}"} << utf8(ClashConfigController::allBusyText) << true << false;
    QTest::newRow("too many") << Reply{429, refusal("Too many requests.")}
                              << utf8(ClashService::tooManyRequestsText) << true << false;
    QTest::newRow("banned") << Reply{423, refusal("banned")}
                            << utf8(ClashConfigController::bannedText) << true << true;
    QTest::newRow("signed out") << Reply{401, refusal("Unauthenticated.")}
                                << utf8(ClashConfigController::expiredText) << true << true;
    QTest::newRow("no answer") << noAnswer << utf8(ClashConfigController::networkText) << true
                               << false;
}

void ClashConfigControllerTest::allocationRefusals()
{
    QFETCH(Reply, reply);
    QFETCH(QString, message);
    QFETCH(bool, shown);
    QFETCH(bool, signedOut);
    Rig rig;
    ClashConfigController& c = rig.controller;
    // Set by hand so that a refusal can be seen to leave them alone: what was allocated earlier
    // stays usable after a failed attempt to replace it.
    c.configId = 12; // held from before
    c.yamlContent = QStringLiteral("kept");
    rig.backend.script(QStringLiteral("yaml-config/allocate"), reply, 5);
    test::waitFor(c.init());
    QCOMPARE(c.errorMessage, std::optional<QString>(message));
    QCOMPARE(rig.errors, shown ? QStringList{message} : QStringList{});
    // Derived from the expected message instead of a column of its own: true for the "no plan" row
    // and false for the others.
    QCOMPARE(c.noSubscription, message == utf8(ClashConfigController::noPlanText));
    QCOMPARE(c.configId, std::optional<qint64>(12));
    QCOMPARE(c.yamlContent, std::optional<QString>(QStringLiteral("kept")));
    QCOMPARE(Pref::token().isEmpty(), signedOut);
    QVERIFY(!c.isLoading);
    QCOMPARE(rig.changed, 1);
}

void ClashConfigControllerTest::configurationsWithoutAChoice_data()
{
    QTest::addColumn<QByteArray>("yaml");
    QTest::addColumn<QString>("message"); // empty: none
    QTest::addColumn<QString>("logged");
    // This one entry counts as a placeholder, not a node, so there is nothing to choose from. That
    // is neither an error nor "unreachable": no message and no log line.
    QTest::newRow("placeholders only")
        << QByteArray("proxies:\n  - {name: a, type: vless, server: 8.8.8.8, port: 443}\n")
        << QString() << QString();
    // The first text does not parse, as its list is never closed; the second parses, but holds a
    // number where a list belongs. Both must end in the same message and log line and not escape
    // init() as an exception.
    QTest::newRow("broken YAML") << QByteArray("proxies: [\n")
                                 << utf8(ClashConfigController::networkText)
                                 << QStringLiteral("ClashConfig init error: ");
    QTest::newRow("wrong shape") << QByteArray("proxies: 5\n")
                                 << utf8(ClashConfigController::networkText)
                                 << QStringLiteral("ClashConfig init error: ");
}

void ClashConfigControllerTest::configurationsWithoutAChoice()
{
    QFETCH(QByteArray, yaml);
    QFETCH(QString, message);
    QFETCH(QString, logged);
    Rig rig;
    ClashConfigController& c = rig.controller;
    // Kept as a shared pointer so the check below compares identity: the earlier choice must be
    // the very same object afterwards.
    auto earlier = std::make_shared<ClashProxy>();
    earlier->name = QStringLiteral("earlier");
    c.selectedNode = earlier;
    // A stale error, to show that an allocation without usable nodes still clears it: the
    // placeholder row expects no message at all.
    c.errorMessage = QStringLiteral("old failure");
    rig.backend.script(QStringLiteral("yaml-config/allocate"), allocationOf(yaml, 77));
    test::LogCapture log(category);
    test::waitFor(c.init());
    // Taken in any case: the id and text are held even when they are of no use.
    QCOMPARE(c.configId, std::optional<qint64>(77));
    QCOMPARE(c.yamlContent, std::optional<QString>(QString::fromUtf8(yaml)));
    QCOMPARE(c.selectedNode, earlier);
    QCOMPARE(c.errorMessage, message.isEmpty() ? std::nullopt : std::optional<QString>(message));
    QCOMPARE(rig.errors, message.isEmpty() ? QStringList{} : QStringList{message});
    // An empty prefix matches any line, so for the placeholder row this demands that the category
    // logged nothing; for the other rows one matching line is enough.
    QCOMPARE(std::count_if(log.lines().cbegin(), log.lines().cend(),
                           [&](const QString& l) { return l.startsWith(logged); }) > 0,
             !logged.isEmpty());
    QVERIFY(!Locator::isRegistered<APIs>()); // nothing to list
    QCOMPARE(rig.changed, 1);
}

void ClashConfigControllerTest::noAnsweringNode()
{
    Rig rig;
    for (int i = 0; i < static_cast<int>(rig.backend.nodes().nodes().size()); ++i)
        rig.backend.nodes().setDead(i, true);
    ClashConfigController& c = rig.controller;
    // An earlier choice that has to disappear. Unlike a list of placeholders, which keeps the old
    // node, a list whose nodes all fail to answer clears it.
    c.selectedNode = std::make_shared<ClashProxy>();
    test::waitFor(c.init());
    QVERIFY(c.configId);
    QVERIFY(c.allNodesUnreachable);
    QVERIFY(!c.selectedNode);
    QCOMPARE(rig.errors, QStringList{utf8(ClashConfigController::unreachableText)});
    QVERIFY(Locator::isRegistered<APIs>()); // listed even without a choice

    // The next allocation that finds a node clears the failure.
    rig.backend.nodes().setDead(0, false);
    // Without this the second init() would fall within the cooldown and return without asking,
    // leaving the failure in place.
    rig.pastCooldown();
    test::waitFor(c.init());
    QVERIFY(!c.allNodesUnreachable && !c.errorMessage && c.selectedNode);
}

void ClashConfigControllerTest::failuresBecomeNoticesWithoutACallback()
{
    Rig rig;
    // Takes away the callback the Rig installed. The notice queue is the fallback, and its window
    // flag is set before the failure so that the notice can be read back.
    rig.controller.onError = nullptr;
    NoticeQueue::instance().setWindowAvailable(true);
    rig.backend.script(QStringLiteral("yaml-config/allocate"), {429, "{}"});
    test::waitFor(rig.controller.init());
    QCOMPARE(NoticeQueue::instance().kind(), QStringLiteral("error"));
    QCOMPARE(NoticeQueue::instance().text(), utf8(ClashService::tooManyRequestsText));
}

// The two ways of failing are reported differently: no answer gives a reason in the result and no
// interruption, while a lost sign-in gives an interruption and no reason.
void ClashConfigControllerTest::ensureValidConfig_data()
{
    QTest::addColumn<bool>("held");
    QTest::addColumn<Reply>("confirmation"); // status 0: the backend's own answer
    QTest::addColumn<bool>("allocatesAgain");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("networkError");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("interruption");
    const QString none;
    QTest::newRow("confirmed, same id")
        << true << Reply{0, {}} << false << true << false << none << none;
    // Being moved to 999 leaves the held YAML belonging to another allocation, so a new one is
    // fetched. All busy leads there as well, and both still end with ok.
    QTest::newRow("confirmed, moved")
        << true << confirmedAs(999) << true << true << false << none << none;
    QTest::newRow("all busy") << true << Reply{503, "{}"} << true << true << false << none << none;
    QTest::newRow("signed out") << true << Reply{401, "{}"} << false << false << false << none
                                << utf8(ClashConfigController::expiredText);
    QTest::newRow("banned") << true << Reply{423, "{}"} << false << false << false << none
                            << utf8(ClashConfigController::bannedText);
    QTest::newRow("no answer") << true << noAnswer << false << false << true
                               << utf8(ClashConfigController::networkText) << none;
    QTest::newRow("nothing held") << false << Reply{0, {}} << true << true << false << none << none;
}

void ClashConfigControllerTest::ensureValidConfig()
{
    QFETCH(bool, held);
    QFETCH(Reply, confirmation);
    QFETCH(bool, allocatesAgain);
    QFETCH(bool, ok);
    QFETCH(bool, networkError);
    QFETCH(QString, reason);
    QFETCH(QString, interruption);
    Rig rig;
    ClashConfigController& c = rig.controller;
    if (held) {
        test::waitFor(c.init());
        QVERIFY(c.configId);
        // The init() above has just allocated; a row that expects another allocation must not meet
        // its cooldown.
        rig.pastCooldown();
    }
    // Baselines taken after the setup, so the checks below see only what ensureValidConfig() did.
    // With nothing held, before is empty and any id counts as new.
    const std::optional<qint64> before = c.configId;
    const qsizetype allocations = rig.requestsTo(QStringLiteral("yaml-config/allocate"));
    // Leaves the backend to answer for itself when the row holds a bare status 0. The reset flag
    // has to be checked too, since noAnswer also has status 0.
    if (confirmation.status != 0 || confirmation.reset)
        rig.backend.script(QStringLiteral("yaml-config/{id}/connect"), confirmation, 5);

    const ConfigReadiness readiness = test::waitFor(c.ensureValidConfig());
    QCOMPARE(readiness.ok, ok);
    QCOMPARE(readiness.networkError, networkError);
    QCOMPARE(readiness.reason, reason.isEmpty() ? std::nullopt : std::optional<QString>(reason));
    QCOMPARE(rig.requestsTo(QStringLiteral("yaml-config/allocate")) - allocations,
             allocatesAgain ? 1 : 0);
    if (allocatesAgain)
        QVERIFY(c.configId && c.configId != before);
    if (interruption.isEmpty()) {
        QVERIFY(rig.interruptions.isEmpty());
    } else {
        QCOMPARE(rig.interruptions.size(), 1);
        QCOMPARE(rig.interruptions.first().first, interruption);
        QCOMPARE(rig.interruptions.first().second, InterruptionKind::sessionExpired);
        // An expired session takes the token and the chosen node with it, so nothing can reconnect
        // on the old account.
        QVERIFY(Pref::token().isEmpty());
        QVERIFY(!c.selectedNode);
    }
}

// In the rows that go on beating, tunnelDeath merely fills the column: the test does not read kind
// when no interruption is expected.
void ClashConfigControllerTest::confirmationAfterConnecting_data()
{
    QTest::addColumn<Reply>("confirmation"); // status 0: the backend's own answer
    QTest::addColumn<bool>("beating");
    QTest::addColumn<QString>("interruption");
    QTest::addColumn<InterruptionKind>("kind");
    const QString none;
    QTest::newRow("confirmed") << Reply{0, {}} << true << none << InterruptionKind::tunnelDeath;
    QTest::newRow("no answer: beats anyway")
        << noAnswer << true << none << InterruptionKind::tunnelDeath;
    QTest::newRow("all busy") << Reply{503, "{}"} << false
                              << utf8(ClashConfigController::allBusyText)
                              << InterruptionKind::poolFull;
    QTest::newRow("signed out") << Reply{401, "{}"} << false
                                << utf8(ClashConfigController::expiredText)
                                << InterruptionKind::sessionExpired;
    QTest::newRow("banned") << Reply{423, "{}"} << false << utf8(ClashConfigController::bannedText)
                            << InterruptionKind::sessionExpired;
}

void ClashConfigControllerTest::confirmationAfterConnecting()
{
    QFETCH(Reply, confirmation);
    QFETCH(bool, beating);
    QFETCH(QString, interruption);
    QFETCH(InterruptionKind, kind);
    Rig rig;
    // Scripted before connect(), because onVpnConnected() sends the confirmation and a later
    // script could miss it.
    if (confirmation.status != 0 || confirmation.reset)
        rig.backend.script(QStringLiteral("yaml-config/{id}/connect"), confirmation, 5);
    QVERIFY(rig.connect());
    const qint64 id = *rig.controller.configId;
    if (beating) {
        QTRY_VERIFY(!rig.beats().isEmpty());
        QVERIFY(rig.beats().first().contains(QStringLiteral("\"config_id\":%1").arg(id).toUtf8()));
        QVERIFY(rig.interruptions.isEmpty());
    } else {
        QTRY_COMPARE(rig.interruptions.size(), 1);
        QCOMPARE(rig.interruptions.first(), qMakePair(interruption, kind));
        QVERIFY(!rig.controller.isHeartbeatRunning());
        QCOMPARE(Pref::token().isEmpty(), kind == InterruptionKind::sessionExpired);
        // Two heartbeat periods, long enough for a timer left running to show itself.
        QTest::qWait(300);
        QVERIFY(rig.beats().isEmpty());
    }
}

void ClashConfigControllerTest::heartbeatCarriesTheSession()
{
    Rig rig;
    // A confirmation that moves the connection: the new id is kept and beaten.
    rig.backend.script(QStringLiteral("yaml-config/{id}/connect"), confirmedAs(4242));
    // Set before connecting, so that the very first beat has the counters: 2000 down and 1000 up
    // give data_use 3000, and 9 is the duration. The body is compared whole, so the order of its
    // keys counts as well.
    rig.controller.sessionStats = [] { return SessionStats{2000, 9, 1000}; };
    Pref::setSessionId(31);
    QVERIFY(rig.connect());
    QTRY_VERIFY(!rig.beats().isEmpty());
    QCOMPARE(rig.controller.configId, std::optional<qint64>(4242));
    QCOMPARE(Pref::activeConfigId(), std::optional<qint64>(4242));
    QCOMPARE(rig.beats().first(),
             QByteArray(R"({"config_id":4242,"data_use":3000,"time_duration":9,"session_id":31,)"
                        R"("upload":1000,"download":2000})"));
}

// The bodies sent are empty objects, so these messages are the client's own. 401 and 423 end the
// sign-in as well; 403 and 410 end just the connection and keep the token.
void ClashConfigControllerTest::heartbeatAnswersThatEndTheConnection_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<InterruptionKind>("kind");
    QTest::addColumn<bool>("signedOut");
    QTest::newRow("401") << 401 << QStringLiteral("账号已在其他设备登录，当前连接已断开")
                         << InterruptionKind::sessionExpired << true;
    QTest::newRow("423") << 423 << utf8(ClashConfigController::bannedText)
                         << InterruptionKind::sessionExpired << true;
    QTest::newRow("403") << 403 << QStringLiteral("订阅已过期，请在移动端续费后重新连接")
                         << InterruptionKind::subscriptionExpired << false;
    QTest::newRow("410") << 410 << QStringLiteral("线路已停用，请重新连接")
                         << InterruptionKind::configDisabled << false;
}

void ClashConfigControllerTest::heartbeatAnswersThatEndTheConnection()
{
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(InterruptionKind, kind);
    QFETCH(bool, signedOut);
    Rig rig;
    rig.backend.script(QStringLiteral("yaml-config/heartbeat"), {status, "{}"}, 5);
    QVERIFY(rig.connect());
    QTRY_COMPARE(rig.interruptions.size(), 1);
    QCOMPARE(rig.interruptions.first(), qMakePair(message, kind));
    QCOMPARE(Pref::token().isEmpty(), signedOut);
    // The chosen node goes along with the token; after a 403 or 410 it stays for the next
    // connection.
    QCOMPARE(!rig.controller.selectedNode, signedOut);
    // No beat after the end; on a slow machine a second one may have left
    // before the first answer came, and reach the backend after the end.
    QVERIFY(!rig.controller.isHeartbeatRunning());
    rig.markBeatsFromNowOn();
    QTest::qWait(600); // four periods
    QVERIFY(!rig.aBeatBuiltSinceTheMark());
}

void ClashConfigControllerTest::overlappingAnswersEndTheConnectionOnce()
{
    // Answers slower than the period: a second heartbeat is on its way when
    // the first answer ends the connection, and its answer is about a
    // connection that is gone.
    Rig rig;
    Reply expired{403, "{}"};
    // With a 150 ms period, beats leave at about 0, 150 and 300 ms, before the first answer at
    // 400. The last of those answers is due near 700, so the 600 ms wait further down, begun after
    // the first ending, still covers it.
    expired.delayMs = 400;
    rig.backend.script(QStringLiteral("yaml-config/heartbeat"), expired, 5);
    QVERIFY(rig.connect());
    QTRY_VERIFY(rig.beats().size() >= 2);
    QTRY_COMPARE(rig.interruptions.size(), 1);
    QTest::qWait(600);
    QCOMPARE(rig.interruptions.size(), 1);
}

void ClashConfigControllerTest::unknownAllocationIsConfirmedAgain()
{
    Rig rig;
    QVERIFY(rig.connect());
    QTRY_VERIFY(!rig.beats().isEmpty());
    // Counted under the old id, before the scripted answer replaces it; it shows that the
    // connection had been confirmed once in the ordinary way.
    const qsizetype confirmations =
        rig.requestsTo(QStringLiteral("yaml-config/%1/connect").arg(*rig.controller.configId));
    // A 404 for a beat means the backend does not know the allocation. The controller answers by
    // confirming again and adopts the id it gets, 5151, without telling the user of an
    // interruption.
    rig.backend.script(QStringLiteral("yaml-config/heartbeat"), {404, "{}"});
    rig.backend.script(QStringLiteral("yaml-config/{id}/connect"), confirmedAs(5151));
    QTRY_COMPARE(rig.controller.configId, std::optional<qint64>(5151));
    QCOMPARE(Pref::activeConfigId(), std::optional<qint64>(5151));
    QVERIFY(confirmations >= 1);
    // A beat sent just before the switch may still reach the backend after
    // it; the beats from then on carry the new allocation.
    QTRY_VERIFY(rig.beats().last().contains("\"config_id\":5151"));
    QVERIFY(rig.interruptions.isEmpty());
}

void ClashConfigControllerTest::disconnectReleasesAndStopsBeating()
{
    Rig rig;
    QVERIFY(rig.connect());
    QTRY_VERIFY(rig.controller.isHeartbeatRunning());
    // Copied because configId is cleared two lines on. The release uses the id held when
    // onVpnDisconnected() is called, so that call has to come before the reset.
    const qint64 id = *rig.controller.configId;
    rig.controller.onVpnDisconnected();
    rig.controller.configId.reset();
    QVERIFY(!rig.controller.isHeartbeatRunning());
    rig.markBeatsFromNowOn();
    QTRY_COMPARE(rig.requestsTo(QStringLiteral("yaml-config/%1/release").arg(id)), 1);
    QCOMPARE(rig.backend.state().allocation(id)->state, SimAllocation::State::Released);
    QTest::qWait(600); // four periods
    QVERIFY(!rig.aBeatBuiltSinceTheMark());
}

void ClashConfigControllerTest::lateConfirmationAfterDisconnecting()
{
    Rig rig;
    // The id 0 is a filler: the real one is known after init(), and the body is then rebuilt with
    // it so that the late answer looks like a valid confirmation.
    Reply slow = confirmedAs(0);
    slow.delayMs = 200;
    test::waitFor(rig.controller.init());
    const qint64 id = *rig.controller.configId;
    slow.body = BackendServer::success({{QStringLiteral("config_id"), id}});
    rig.backend.script(QStringLiteral("yaml-config/{id}/connect"), slow);
    // Both calls come without a turn of the event loop between them, so the confirmation is still
    // open when the connection ends. The 600 ms wait below outlasts its 200 ms delay by more than
    // two heartbeat periods.
    rig.controller.onVpnConnected();
    rig.controller.onVpnDisconnected();
    rig.controller.configId.reset();
    QTRY_COMPARE(rig.requestsTo(QStringLiteral("yaml-config/%1/connect").arg(id)), 1);
    QTest::qWait(600);
    QVERIFY(!rig.controller.isHeartbeatRunning());
    QVERIFY(rig.beats().isEmpty());
}

void ClashConfigControllerTest::backendRuleGoesFirst()
{
    Rig rig;
    const QString yaml = QStringLiteral("rules:\n  - MATCH,x\n");
    // Clash takes the first rule that matches, and MATCH takes everything, so the direct rule has
    // to stand above it. An address becomes an IP-CIDR rule of /32 without the port, and
    // no-resolve keeps that rule from causing DNS lookups; a host name becomes a DOMAIN rule.
    QCOMPARE(rig.controller.apiDirectRuleLines(),
             QStringList{QStringLiteral("IP-CIDR,127.0.0.1/32,DIRECT,no-resolve")});
    QCOMPARE(rig.controller.injectApiDirectRules(yaml),
             QStringLiteral("rules:\n  - IP-CIDR,127.0.0.1/32,DIRECT,no-resolve\n  - MATCH,x\n"));
    ClashConfigControllerOptions named;
    named.backendUrl = QStringLiteral("https://api.example.com");
    QCOMPARE(ClashConfigController(named).injectApiDirectRules(yaml),
             QStringLiteral("rules:\n  - DOMAIN,api.example.com,DIRECT\n  - MATCH,x\n"));
}

void ClashConfigControllerTest::destroyedWhileChoosingANode_data()
{
    QTest::addColumn<bool>("byName");
    QTest::newRow("resolving the node's name") << true;
    QTest::newRow("probing the node") << false;
}

void ClashConfigControllerTest::destroyedWhileChoosingANode()
{
    // The owner goes (a sign-out replaces the home screen) while the first
    // allocation's node is being looked up or probed: the flow ends
    // without touching what went with it (AddressSanitizer watches).
    QFETCH(bool, byName);
    test::SilentPort silent;
    QVERIFY(silent.port());
    // Supplies the backend; the controller under test is a separate one on the heap, so that it
    // can be destroyed halfway through.
    Rig rig;
    ClashConfigControllerOptions options = Rig::options(rig.backend.baseUrl());
    // The two lookup waits add up to 600 ms and the probe's limit is 300 ms. The 800 ms wait at
    // the end is longer than either, so the suspended flow resumes within this test, after its
    // owner has gone.
    options.dns = {300ms, 300ms};
    options.probeBackstop = 300ms;
    auto controller = std::make_unique<ClashConfigController>(options);
    rig.backend.script(QStringLiteral("yaml-config/allocate"),
                       allocationOf(silent.configYaml(byName)));
    auto task = controller->init();
    QTRY_COMPARE(rig.requestsTo(QStringLiteral("yaml-config/allocate")), 1);
    // Time for the allocation's answer to arrive and the lookup or probe to begin; isLoading then
    // confirms that the flow is still under way when the controller is destroyed.
    QTest::qWait(100);
    QVERIFY(controller->isLoading);
    controller.reset();
    QTest::qWait(800); // the lookup's and the probe's waits run out
}

void ClashConfigControllerTest::releaseOutlivesTheController()
{
    // A sign-out disconnects and replaces the controller in one turn: the
    // release still reaches the backend, or the account's pool fills up.
    Rig rig;
    auto controller = std::make_unique<ClashConfigController>(Rig::options(rig.backend.baseUrl()));
    test::waitFor(controller->init());
    QVERIFY(controller->configId);
    const qint64 id = *controller->configId;
    // The tunnel never came up here: holding an id is enough for a release. The controller is
    // destroyed before the event loop turns, so the call cannot rely on any of its members.
    controller->onVpnDisconnected();
    controller.reset();
    // Its answer is in before the backend goes, as a quit waits for it.
    QTRY_COMPARE(ClashConfigController::releasesUnderWay(), 0);
    QCOMPARE(rig.requestsTo(QStringLiteral("yaml-config/%1/release").arg(id)), 1);
    QCOMPARE(rig.backend.state().allocation(id)->state, SimAllocation::State::Released);
}

// Runs without a GUI application. The class with Q_OBJECT is defined in this source file, so its
// moc output has to be included after it.
QTEST_GUILESS_MAIN(ClashConfigControllerTest)
#include "clash_config_controller_test.moc"
