/*
 * Drives sign-in, registration, password reset, account refresh, settings, plans, purchases,
 * sessions and usage reports against a test backend, and checks what they leave behind. A test
 * usually scripts a reply for one endpoint, runs the call to its end with test::waitFor(), then
 * compares three things: the values in Pref, the notices in _notices and the requests that
 * requestsTo() finds in the server's log. Pref is shared by the whole process, so tests set or
 * clear the values they depend on first, and cleanup() lets calls still under way finish before
 * the backend goes. Sign-in starts a refresh nobody waits for, so tests that count or script
 * "users/{id}" let that one arrive first.
 */
#include "backend_server.h"
#include "helpers/navigator.h"
#include "helpers/pref.h"
#include "log_capture.h"
#include "models/settings_model.h"
#include "notice_log.h"
#include "services/apis.h"
#include "services/auth_service.h"
#include "services/backend_call.h"
#include "signed_in_backend.h"
#include "wait_for.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using Reply = BackendServer::Reply;

namespace {

const QString goldPhone = QStringLiteral("13800000001");
const QString goldPassword = QStringLiteral("demo-gold-1");

// The names of a multipart body's fields, in the order sent.
QStringList formFieldNames(const QByteArray& body)
{
    // Captures what stands between the quotes, so name="user_id" gives user_id. An empty name does
    // not match, as at least one character is required.
    static const QRegularExpression name(QStringLiteral("name=\"([^\"]+)\""));
    QStringList names;
    for (auto it = name.globalMatch(QString::fromUtf8(body)); it.hasNext();)
        names.append(it.next().captured(1));
    return names;
}

// The keys of a JSON object body, in the order sent.
QStringList jsonKeys(const QByteArray& body)
{
    QStringList keys;
    // ordered_json keeps the keys as they were sent, while plain nlohmann::json would sort them
    // and make the order checks meaningless. A body that is not JSON throws here.
    const auto object = nlohmann::ordered_json::parse(body.toStdString());
    for (const auto& [key, value] : object.items())
        keys.append(QString::fromStdString(key));
    return keys;
}

// `members` goes in just before the closing brace, after a comma, so it must hold at least one
// member and no trailing comma. For example "status":0 gives {"id":7,...,"phone":"1","status":0}.
QByteArray userJson(const QByteArray& members)
{
    return R"({"id":7,"name":"A","email":"a@example.com","phone":"1",)" + members + "}";
}

} // namespace

class AccountApiTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void signInStoresTheAccount();
    void signInAnswers_data();
    void signInAnswers();
    void signInWithoutAnAnswer();
    void registration_data();
    void registration();
    void passwordReset_data();
    void passwordReset();
    void accountRefresh_data();
    void accountRefresh();
    void refreshNeedsASignedInUser();
    void answersAfterSigningOutKeepNothing();
    void settings();
    void plans_data();
    void plans();
    void purchase_data();
    void purchase();
    void sessionCalls();
    void usageReports();
    void secretsNeverReachTheLog();
    void anAnswerOverTheCapFails();

private:
    BackendServer& backend() { return _signedIn->server(); }
    void signIn() { QVERIFY(test::waitFor(AuthService::login(goldPhone, goldPassword))); }
    // "{id}" in `endpoint` stands for any number.
    QList<BackendServer::LoggedRequest> requestsTo(const QString& endpoint) const
    {
        // escape() turns "{id}" into "\{id\}", which is then replaced by "\d+". So "users/{id}"
        // matches /api/users/7 but not /api/users/7/x, and the anchors keep "login" from matching
        // a longer path.
        const QRegularExpression path(QStringLiteral("^/api/") +
                                      QRegularExpression::escape(endpoint).replace(
                                          QStringLiteral("\\{id\\}"), QStringLiteral("\\d+")) +
                                      QStringLiteral("$"));
        QList<BackendServer::LoggedRequest> matching;
        for (const auto& r : _signedIn->server().requests())
            if (path.match(r.path).hasMatch())
                matching.append(r);
        return matching;
    }

    std::unique_ptr<SignedInBackend> _signedIn;
    std::unique_ptr<test::NoticeLog> _notices;
};

void AccountApiTest::init()
{
    // Qt Test calls this before each test function and again before each data row, so the request
    // log and the notices start empty and exact counts such as "one refresh" hold.
    _signedIn = std::make_unique<SignedInBackend>();
    QVERIFY(_signedIn->isListening());
    _notices = std::make_unique<test::NoticeLog>();
}

void AccountApiTest::cleanup()
{
    // An account refresh started without waiting must not land in the next
    // test's preferences.
    QTRY_COMPARE(BackendCall::pending(), 0);
    _notices.reset();
    _signedIn.reset();
    // Replies a test dropped are deleted now, not left to an exit that
    // never returns to the event loop.
    QTest::qWait(50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void AccountApiTest::signInStoresTheAccount()
{
    // Dropping the token first means that the login state and token checked below come from this
    // sign-in and not from the setup.
    Pref::setToken({});
    const auto user = test::waitFor(AuthService::login(goldPhone, goldPassword));
    QVERIFY(user && user->email);
    QVERIFY(Pref::isLoggedIn());
    QCOMPARE(Pref::userModel(), *user);
    QVERIFY(!Pref::token().isEmpty());
    QVERIFY(Pref::isPremium());
    QCOMPARE(Pref::totalDataUsage(), qint64(1001));
    const auto login = requestsTo(QStringLiteral("login")).first();
    // Compared as a list, so a renamed, added or reordered key fails. The sign-in request itself
    // must carry no Authorization header.
    QCOMPARE(jsonKeys(login.body), (QStringList{"phone", "password", "device_id", "device_name"}));
    QVERIFY(login.header("Authorization").isEmpty());
    const auto body = nlohmann::ordered_json::parse(login.body.toStdString());
    QCOMPARE(QString::fromStdString(body["device_id"].get<std::string>()), APIs::getDeviceId());
    QCOMPARE(QString::fromStdString(body["device_name"].get<std::string>()), APIs::getDeviceName());
    // An account refresh follows without being waited for.
    QTRY_COMPARE(requestsTo(QStringLiteral("users/{id}")).size(), 1);
    QVERIFY(_notices->entries.isEmpty());
}

void AccountApiTest::signInAnswers_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("token"); // stored afterwards
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("premium");
    // In this row and the next the token of a 200 answer is stored although nobody gets signed in:
    // t1 and t2 are kept while isLoggedIn() stays false. Having a token is therefore not the same
    // as being logged in.
    QTest::newRow("blocked user, no text")
        << Reply{200, R"({"token":"t1","user":{"id":7,"email":"a@b.c","status":0}})"}
        << QStringLiteral("t1") << QStringLiteral("error: 该账号已被封禁") << false << false;
    QTest::newRow("no user, a text")
        << Reply{200, R"({"token":"t2","text":"no"})"} << QStringLiteral("t2")
        << QStringLiteral("error: no") << false << false;
    // A list of texts becomes one notice with a line for each entry, so ["a","b"] is shown as
    // "a\nb". A refused answer leaves the token empty.
    QTest::newRow("refused, list text")
        << Reply{422, R"({"type":"error","text":["a","b"]})"} << QString()
        << QStringLiteral("error: a\nb") << false << false;
    QTest::newRow("refused, no text")
        << Reply{401, "{}"} << QString() << QStringLiteral("error: Something went wrong!") << false
        << false;
    // Premium follows isSubscribed alone: a plan_type of gold without that member signs the user
    // in as not premium.
    QTest::newRow("no isSubscribed")
        << Reply{200, R"({"token":"t3","user":)" + userJson(R"("plan_type":"gold")") + "}"}
        << QStringLiteral("t3") << QString() << true << false;
    QTest::newRow("subscribed") << Reply{200, R"({"token":"t4","user":)" +
                                                  userJson(R"("isSubscribed":true)") + "}"}
                                << QStringLiteral("t4") << QString() << true << true;
}

void AccountApiTest::signInAnswers()
{
    QFETCH(Reply, reply);
    QFETCH(QString, token);
    QFETCH(QString, notice);
    QFETCH(bool, signedIn);
    QFETCH(bool, premium);
    Pref::setToken({});
    // The scripted reply stands in for the backend's own check of the password, which is why any
    // password will do in the call below.
    backend().script(QStringLiteral("login"), reply);
    const auto user = test::waitFor(AuthService::login(goldPhone, QStringLiteral("whatever")));
    QCOMPARE(user.has_value(), signedIn);
    QCOMPARE(Pref::isLoggedIn(), signedIn);
    QCOMPARE(Pref::token(), token);
    QCOMPARE(Pref::isPremium(), premium);
    // The log is polled because a notice may arrive after the awaited call has ended.
    QTRY_COMPARE(_notices->entries, notice.isEmpty() ? QStringList() : QStringList{notice});
}

void AccountApiTest::signInWithoutAnAnswer()
{
    // A 200 whose body is not JSON makes login() throw, unlike a refusal, which returns no user.
    // The caller has to handle both outcomes, and one notice is expected here as well.
    backend().script(QStringLiteral("login"), {200, "<html>"});
    try {
        test::waitFor(AuthService::login(goldPhone, goldPassword));
        QFAIL("a sign-in without a readable answer must fail");
    } catch (const std::runtime_error& e) {
        QVERIFY(QString::fromUtf8(e.what()).startsWith(QLatin1String("Login Failed: ")));
    }
    QTRY_COMPARE(_notices->entries.size(), 1);
    QVERIFY(!Pref::isLoggedIn());
}

void AccountApiTest::registration_data()
{
    QTest::addColumn<Reply>("reply"); // status 0: the backend's own answer
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("registered");
    // The backend makes up this token itself, so "*" stands for any token that is not empty.
    QTest::newRow("new account") << Reply{0, {}} << QStringLiteral("*") << QString() << true;
    QTest::newRow("201 with a user")
        << Reply{201, R"({"token":"r1","user":)" + userJson(R"("data_use":5)") + "}"}
        << QStringLiteral("r1") << QString() << true;
    // As with sign-in, a 200 that lacks a user still stores its token, but nobody is registered
    // and the texts become the notice.
    QTest::newRow("200 without user")
        << Reply{200, R"({"token":"r2","text":["x","y"]})"} << QStringLiteral("r2")
        << QStringLiteral("error: x\ny") << false;
    QTest::newRow("refused: the server's words")
        << Reply{422, R"({"type":"error","text":"taken"})"} << QString()
        << QStringLiteral("error: taken") << false;
    QTest::newRow("refused without words")
        << Reply{500, "{}"} << QString() << QStringLiteral("error: Something went wrong!") << false;
}

void AccountApiTest::registration()
{
    QFETCH(Reply, reply);
    QFETCH(QString, token);
    QFETCH(QString, notice);
    QFETCH(bool, registered);
    Pref::setToken({});
    // No HTTP answer has status 0, so it can mark the rows that leave the endpoint unscripted.
    if (reply.status != 0)
        backend().script(QStringLiteral("register"), reply);
    const auto user = test::waitFor(AuthService::registerUser(
        QStringLiteral("secret-pw-1"), QStringLiteral("new@example.com"), QStringLiteral("New"),
        QStringLiteral("secret-pw-1"), QStringLiteral("13900000009"), QString()));
    QCOMPARE(user.has_value(), registered);
    QCOMPARE(Pref::isLoggedIn(), registered);
    if (token == QLatin1String("*"))
        QVERIFY(!Pref::token().isEmpty());
    else
        QCOMPARE(Pref::token(), token);
    QTRY_COMPARE(_notices->entries, notice.isEmpty() ? QStringList() : QStringList{notice});
    // The body is the same whatever the answer, so this is checked for refused rows too.
    // reffer_code is expected even though the last argument above is empty, and its spelling has
    // to match exactly.
    QCOMPARE(jsonKeys(requestsTo(QStringLiteral("register")).first().body),
             (QStringList{"phone", "email", "password", "password_confirmation", "name",
                          "device_id", "device_name", "reffer_code"}));
    QVERIFY(requestsTo(QStringLiteral("users/{id}")).isEmpty()); // no refresh
}

void AccountApiTest::passwordReset_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<int>("result"); // -1 none, 0 empty map, 1 the reply
    QTest::addColumn<QString>("notice");
    QTest::newRow("accepted") << Reply{200, R"({"type":"success","text":"sent"})"} << 1
                              << QString();
    QTest::newRow("refused with a text") << Reply{200, R"({"type":"error","text":"unknown"})"} << 0
                                         << QStringLiteral("error: unknown");
    // An error with status 200 gives an empty map, and a general notice takes the place of the
    // missing text. The 500 below gives no value at all and no notice, so callers can tell a
    // refusal from a failed request.
    QTest::newRow("refused, no text")
        << Reply{200, R"({"type":"error"})"} << 0 << QStringLiteral("error: Something went wrong!");
    QTest::newRow("other status") << Reply{500, "{}"} << -1 << QString();
}

void AccountApiTest::passwordReset()
{
    QFETCH(Reply, reply);
    QFETCH(int, result);
    QFETCH(QString, notice);
    // Both steps of the reset must treat the same reply alike, so each row runs twice. The notices
    // are cleared because one log serves both rounds.
    for (const bool codeStep : {true, false}) {
        _notices->entries.clear();
        backend().script(codeStep ? QStringLiteral("forget-password-get-otp")
                                  : QStringLiteral("forget-password-update"),
                         reply);
        const auto answer = codeStep
                                ? test::waitFor(AuthService::forgotSendOTP(QStringLiteral("a@b.c")))
                                : test::waitFor(AuthService::forgotAccount(
                                      QStringLiteral("pw-2"), QStringLiteral("a@b.c"),
                                      QStringLiteral("123456"), QStringLiteral("pw-2")));
        // Unpacks the result column: -1 expects no value, 0 a value that is empty, 1 a value with
        // content.
        QCOMPARE(answer.has_value(), result >= 0);
        if (answer)
            QCOMPARE(answer->empty(), result == 0);
        QTRY_COMPARE(_notices->entries, notice.isEmpty() ? QStringList() : QStringList{notice});
    }
    QCOMPARE(jsonKeys(requestsTo(QStringLiteral("forget-password-update")).first().body),
             (QStringList{"email", "otp", "password", "password_confirmation"}));
}

void AccountApiTest::accountRefresh_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<bool>("premium");
    QTest::addColumn<qint64>("usage");
    QTest::addColumn<bool>("userChanged");
    // The rows start from the gold account's state after sign-in: premium, with a usage of 1001. A
    // 401 takes premium away but leaves the user and the usage as they were.
    QTest::newRow("refused") << Reply{401, "{}"} << false << qint64(1001) << false;
    // An answer with status 0 is ignored as a whole: its data_use of 9 is not stored and premium
    // stays on.
    QTest::newRow("blocked") << Reply{200, userJson(R"("status":0,"data_use":9)")} << true
                             << qint64(1001) << false;
    QTest::newRow("no data_use") << Reply{200, userJson(R"("isSubscribed":false)")} << false
                                 << qint64(1001) << true;
    QTest::newRow("data_use") << Reply{200, userJson(R"("isSubscribed":true,"data_use":4096)")}
                              << true << qint64(4096) << true;
    // A data_use of the wrong type is treated like a missing one, so 1001 stays, while the rest of
    // the answer is still stored and the user changes.
    QTest::newRow("data_use not an integer")
        << Reply{200, userJson(R"("isSubscribed":true,"data_use":"lots")")} << true << qint64(1001)
        << true;
}

void AccountApiTest::accountRefresh()
{
    QFETCH(Reply, reply);
    QFETCH(bool, premium);
    QFETCH(qint64, usage);
    QFETCH(bool, userChanged);
    signIn();
    // Without this wait the sign-in's refresh could take the scripted reply, or change the stored
    // user after `before` was read.
    QTRY_COMPARE(requestsTo(QStringLiteral("users/{id}")).size(), 1); // the sign-in's own
    const UserModel before = Pref::userModel();
    backend().script(QStringLiteral("users/{id}"), reply);
    APIs apis;
    QSignalSpy changed(&apis, &APIs::changed);
    // The task is kept in a variable so that loading() can be checked while the request is still
    // open; the call sets it before it first waits.
    auto refresh = apis.checkSubscription();
    QVERIFY(apis.loading());
    test::waitFor(std::move(refresh));
    QVERIFY(!apis.loading());
    QCOMPARE(Pref::isPremium(), premium);
    QCOMPARE(Pref::totalDataUsage(), usage);
    QCOMPARE(Pref::userModel() != before, userChanged);
    // Even the 401 row ends logged in: a refused refresh lowers premium but does not sign the user
    // out.
    QVERIFY(Pref::isLoggedIn());
    QVERIFY(changed.size() >= 2);
}

void AccountApiTest::refreshNeedsASignedInUser()
{
    // A record with an id but no e-mail is nobody.
    UserModel idOnly;
    idOnly.id = QStringLiteral("7");
    Pref::setUserModel(idOnly);
    APIs apis;
    // None of the three calls may send anything without a signed-in user. They have to end
    // quietly, since an exception would fail the test.
    test::waitFor(apis.checkSubscription());
    test::waitFor(apis.storeDataUsage());
    test::waitFor(apis.updateUserStatus(true));
    QVERIFY(backend().requests().isEmpty());
}

void AccountApiTest::answersAfterSigningOutKeepNothing()
{
    // A refresh and a purchase under way when the user signs out: their
    // answers would bring the account back without a token.
    signIn();
    QTRY_COMPARE(requestsTo(QStringLiteral("users/{id}")).size(), 1);
    const Reply slowUser{200, userJson(R"("isSubscribed":true)"), "application/json", 300};
    backend().script(QStringLiteral("users/{id}"), slowUser);
    backend().script(QStringLiteral("user-subscription"),
                     {200, R"({"type":"success"})", "application/json", 300});
    APIs refreshing;
    APIs buying;
    // Both calls are started before clearAuthData() and awaited after it, so their answers arrive
    // with nobody signed in. Awaiting them earlier would test nothing.
    auto refresh = refreshing.checkSubscription();
    auto purchase = buying.subscriptionSuccess(
        QStringLiteral("1"), QStringLiteral("30"), QStringLiteral("1"), QStringLiteral("gold"),
        QStringLiteral("gold"), QStringLiteral("gold"), QStringLiteral("9.90"),
        QStringLiteral("30"), Pref::userModel().id);
    Pref::clearAuthData();
    test::waitFor(std::move(refresh));
    test::waitFor(std::move(purchase));
    QVERIFY(!Pref::isLoggedIn());
    QVERIFY(!Pref::userModel().isSignedIn());
    QVERIFY(!Pref::isPremium());
    // The two are the sign-in's own refresh and the one started here. A purchase that went on as
    // usual after the sign-out would add a third.
    QCOMPARE(requestsTo(QStringLiteral("users/{id}")).size(), 2); // no refresh after the purchase
}

void AccountApiTest::settings()
{
    APIs apis;
    test::waitFor(apis.loadData());
    QVERIFY(!apis.loading());
    const SettingsModel stored = Pref::settingsModel();
    // Had the first load stored only defaults, the later check that the settings are unchanged
    // would prove nothing.
    QVERIFY(stored != SettingsModel{});

    // An empty object with status 200 counts as no data: it gives a notice and leaves the stored
    // settings alone.
    backend().script(QStringLiteral("setting-data"), {200, "{}"});
    test::waitFor(apis.loadData());
    QTRY_COMPARE(_notices->entries,
                 QStringList{QStringLiteral("error: No data found in response.")});
    QCOMPARE(Pref::settingsModel(), stored);
    QVERIFY(!apis.loading());
}

void AccountApiTest::plans_data()
{
    QTest::addColumn<Reply>("reply"); // status 0: the backend's own list
    QTest::addColumn<bool>("some");
    QTest::newRow("the backend's list") << Reply{0, {}} << true;
    QTest::newRow("500") << Reply{500, "[]"} << false;
    // The price has to be a JSON string; a single numeric one leaves the whole list empty.
    QTest::newRow("numeric price")
        << Reply{200, R"([{"id":1,"type":"gold","price":9.99}])"} << false;
    QTest::newRow("not a list") << Reply{200, R"({"id":1})"} << false;
    QTest::newRow("not JSON") << Reply{200, "<html>"} << false;
}

void AccountApiTest::plans()
{
    QFETCH(Reply, reply);
    QFETCH(bool, some);
    if (reply.status != 0)
        backend().script(QStringLiteral("plan/all"), reply);
    APIs apis;
    // fetchPlans() turns each bad answer into an empty list instead of throwing, so its caller
    // cannot tell a failure from having no plans.
    const QList<PlanModel> plans = test::waitFor(apis.fetchPlans());
    QCOMPARE(!plans.isEmpty(), some);
    // The plan list is asked for without the token, so it does not depend on a sign-in.
    QVERIFY(requestsTo(QStringLiteral("plan/all")).first().header("Authorization").isEmpty());
}

void AccountApiTest::purchase_data()
{
    QTest::addColumn<Reply>("reply"); // status 0: the backend's own answer
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("premium");
    QTest::addColumn<bool>("closes");
    QTest::newRow("saved") << Reply{0, {}} << QStringLiteral("success: 订阅成功") << true << false;
    // An error inside a 200 closes the screen without a notice, while a 500 closes it with one.
    // Only a saved purchase turns premium on and keeps the screen open.
    QTest::newRow("answered error")
        << Reply{200, R"({"type":"error","text":"no"})"} << QString() << false << true;
    QTest::newRow("500") << Reply{500, "{}"} << QStringLiteral("error: 订阅失败") << false << true;
}

void AccountApiTest::purchase()
{
    QFETCH(Reply, reply);
    QFETCH(QString, notice);
    QFETCH(bool, premium);
    QFETCH(bool, closes);
    SimUser& free = *backend().state().userByPhone(QStringLiteral("13800000003"));
    Pref::setToken(backend().state().signIn(free));
    // Starting from false shows that premium, where a row expects it, comes from the purchase.
    Pref::setIsPremium(false);
    if (reply.status != 0)
        backend().script(QStringLiteral("user-subscription"), reply);
    // The navigator is a single shared object, so the flag is set back after the call. The spy has
    // to exist before the purchase starts, or it would miss the signal.
    Navigator::instance().setScreenAvailable(true);
    QSignalSpy back(&Navigator::instance(), &Navigator::backRequested);
    APIs apis;
    test::waitFor(apis.subscriptionSuccess(
        QStringLiteral("1"), QStringLiteral("30"), QStringLiteral("order-1"),
        QStringLiteral("30天会员"), QStringLiteral("gold"), QStringLiteral("gold"),
        QStringLiteral("9.99"), QStringLiteral("30"), QString::number(free.id)));
    Navigator::instance().setScreenAvailable(false);
    QVERIFY(!apis.loading());
    QCOMPARE(Pref::isPremium(), premium);
    QCOMPARE(back.size(), closes ? 1 : 0);
    QTRY_COMPARE(_notices->entries, notice.isEmpty() ? QStringList() : QStringList{notice});
    const auto sent = requestsTo(QStringLiteral("user-subscription")).first();
    // The boundary is chosen by the sender, so only the text before it is compared.
    QVERIFY(sent.header("Content-Type").startsWith("multipart/form-data; boundary="));
    // Nine arguments become thirteen fields; the call fills in the others itself.
    QCOMPARE(formFieldNames(sent.body),
             (QStringList{"user_id", "order_id", "payment_id", "plan_type", "title", "duration",
                          "price", "discount_price", "payment_method", "active", "price_type",
                          "payment_status", "device"}));
}

void AccountApiTest::sessionCalls()
{
    SimUser& gold = _signedIn->gold();
    const qint64 configId = backend().state().allocate(gold).id;
    APIs apis;
    // No signIn() is needed here, because the setup already leaves a token the backend accepts.
    const std::optional<qint64> session = test::waitFor(apis.startVpnSession(configId));
    QVERIFY(session);
    QVERIFY(backend().state().session(*session));
    QVERIFY(test::waitFor(apis.endVpnSession(*session, 61, 100, 200)));
    const auto end = requestsTo(QStringLiteral("vpn-session/end")).first();
    // Compared byte for byte, so key order and the lack of spaces count. It also shows the
    // argument order after the id: duration 61, upload 100, download 200.
    QCOMPARE(end.body,
             QStringLiteral(R"({"session_id":%1,"duration":61,"upload":100,"download":200})")
                 .arg(*session)
                 .toUtf8());
    QCOMPARE(end.header("Content-Type"), QByteArray("application/json"));

    backend().script(QStringLiteral("vpn-session/end"), {500, "{}"});
    QVERIFY(!test::waitFor(apis.endVpnSession(*session, 1, 1, 1)));
    // A null session_id counts as no session even with status 200, and so does the unknown token
    // further down. Both give an empty value and no exception.
    backend().script(QStringLiteral("vpn-session/start"), {200, R"({"session_id":null})"});
    QVERIFY(!test::waitFor(apis.startVpnSession(configId)));
    Pref::setToken(QStringLiteral("not-a-token"));
    QVERIFY(!test::waitFor(apis.startVpnSession(configId)));
}

void AccountApiTest::usageReports()
{
    signIn();
    // The totals are set after signing in, because signing in stores the account's own usage.
    Pref::setTotalDataUsage(5000);
    Pref::setTotalConnectionTime(120);
    APIs apis;
    test::waitFor(apis.storeDataUsage());
    test::waitFor(apis.updateUserStatus(true));
    test::waitFor(apis.updateUserStatus(false));
    const auto saved = requestsTo(QStringLiteral("save-data")).first();
    QCOMPARE(formFieldNames(saved.body), (QStringList{"user_id", "data_use", "time_duration"}));
    QVERIFY(saved.body.contains("5000") && saved.body.contains("120"));
    QVERIFY(saved.header("Authorization").startsWith("Bearer "));
    const auto active = requestsTo(QStringLiteral("user-active"));
    QCOMPARE(active.size(), 2);
    QCOMPARE(formFieldNames(active[0].body), (QStringList{"user_id", "active"}));
    // In a multipart body a value stands between a blank line and the next line break, so this
    // matches a field that is exactly 1, not 10 or a 1 inside the boundary.
    QVERIFY(active[0].body.contains("\r\n\r\n1\r\n"));
    QVERIFY(active[1].body.contains("\r\n\r\n0\r\n"));
    // The backend keeps the last report, so the false sent second is what remains.
    QCOMPARE(_signedIn->gold().active, false);
    QVERIFY(!apis.loading());
}

void AccountApiTest::secretsNeverReachTheLog()
{
    // Created before the first call so that the failed sign-in is captured too, as an error path
    // may log more than a success does.
    test::LogCapture log; // every category
    const QString password = QStringLiteral("s3cret-Pass-42");
    const QString code = QStringLiteral("918273");
    backend().script(QStringLiteral("login"), {500, R"({"text":"down"})"});
    test::waitFor(AuthService::login(goldPhone, password));
    // The scripted 500 served the first attempt only; this sign-in must succeed, or there would be
    // no token to look for.
    signIn();
    const QString token = Pref::token();
    test::waitFor(AuthService::registerUser(password, QStringLiteral("n@example.com"),
                                            QStringLiteral("N"), password,
                                            QStringLiteral("13900000011"), QString()));
    test::waitFor(AuthService::forgotSendOTP(QStringLiteral("n@example.com")));
    test::waitFor(
        AuthService::forgotAccount(password, QStringLiteral("n@example.com"), code, password));
    APIs apis;
    test::waitFor(apis.checkSubscription());
    test::waitFor(apis.storeDataUsage());
    // The sign-in's refresh and the explicit one make two, as registration sends none. Waiting for
    // both brings their log lines into the check.
    QTRY_COMPARE(requestsTo(QStringLiteral("users/{id}")).size(), 2);
    // With an empty log the loop below would pass without checking anything.
    QVERIFY(!log.lines().isEmpty());
    for (const QString& line : log.lines()) {
        QVERIFY2(!line.contains(password), qPrintable(line));
        QVERIFY2(!line.contains(code), qPrintable(line));
        QVERIFY2(!line.contains(token), qPrintable(line));
    }
}

void AccountApiTest::anAnswerOverTheCapFails()
{
    // The filler alone is as long as the cap, and the brackets and quotes add four bytes, so the
    // reply is just over it. It is still valid JSON, so the failure comes from the size and not
    // from parsing.
    backend().script(QStringLiteral("plan/all"),
                     {200, "[\"" + QByteArray(BackendCall::maxReplyBytes, 'x') + "\"]"});
    // BackendCall::get() is called directly because fetchPlans() hides failures behind an empty
    // list.
    QVERIFY_THROWS_EXCEPTION(
        BackendCall::Failure,
        test::waitFor(BackendCall::get(QStringLiteral("plan/all"), BackendCall::Auth::none)));
}

QTEST_GUILESS_MAIN(AccountApiTest)
#include "account_api_test.moc"
