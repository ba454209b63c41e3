// The account screens through the real views against an in-process
// backend: sign-in, sign-up and the password reset, their fields, buttons,
// messages and where they lead.

#include "account_screen_state.h"
#include "backend_server.h"
#include "controllers/home_controller.h"
#include "controllers/language_controller.h"
#include "fake_vpn_service.h"
#include "helpers/locator.h"
#include "helpers/navigator.h"
#include "helpers/notice_queue.h"
#include "helpers/pref.h"
#include "helpers/store/box.h"
#include "my_app.h"
#include "notice_log.h"
#include "screen_reader.h"
#include "services/auth_service.h"
#include "services/backend_call.h"
#include "services/vpn/vpn_service_adapter.h"
#include "subscription_screen_state.h"
#include "view_backend.h"
#include "wait_for.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <QtQml/qqmlextensionplugin.h>

#include <memory>

// The QML module is linked in as a static plugin, and this import makes sure it is registered.
// Without it the linker may drop the plugin and the views would not load.
Q_IMPORT_QML_PLUGIN(LumoraPlugin)

using namespace std::chrono_literals;

class AccountScreensTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void signInSendsWhatWasTypedAndGoesHome();
    void requiredFieldsStopTheRequest_data();
    void requiredFieldsStopTheRequest();
    void signUpTrimsAndGoesHome();
    void signUpForAStoredAccountStartsFilled();
    void signUpLeavesThePasswordsToTheServer();
    void passwordReset();
    void aCodeRequestInFlightAndRefused();
    void theCountdownOutlivesTheScreen();
    void theAccountScreensStartAfreshOnceAllHaveGone();
    void onePressOneRequest_data();
    void onePressOneRequest();
    void aLateSignInAfterMovingOnIsDropped();
    void aSignInWaitingUnderAnotherScreenStillLands();
    void aRefusedSignInKeepsEveryFieldOnTheKeyboard();
    void aPurchaseWithoutAnAnswerSaysSo_data();
    void aPurchaseWithoutAnAnswerSaysSo();
    void expiryDates_data();
    void expiryDates();
    void plansOnSale();
    void priceTexts_data();
    void priceTexts();
    void typeLabels_data();
    void typeLabels();
    void oneTypeOnSale_data();
    void oneTypeOnSale();
    void continueSteps();
    void aRecordedPurchase();
    void aPurchaseNotRecordedClosesTheScreen_data();
    void aPurchaseNotRecordedClosesTheScreen();
    void aPurchaseAnsweredAfterLeaving_data();
    void aPurchaseAnsweredAfterLeaving();
    void aSecondContinueBuysOnce();
    void aNoticeOpenAsTheScreenGoes();
    void plansNotOffered_data();
    void plansNotOffered();
    void aLateResetAnswerLeavesTheNextScreen();
    void theLanguageHoldsForTheRun();

private:
    void open();
    QQuickItem* item(const char* name) const;
    QString text(const char* name) const;
    void type(const char* field, const QString& text);
    // The keyboard focus is in the item of that name (or inside it).
    bool focusIn(const char* name) const;
    void press(const char* name);
    QJsonObject lastBody(const QString& endpoint) const;
    QString stackTop() const;
    // The subscription screen opened and its plans loaded; null if not.
    SubscriptionScreenState* openPlans();
    // Signed in through the backend, on a fresh home screen.
    void signedInAtHome(const QString& phone, const QString& password);
    // On the sign-in screen, its sign-in sent and the answer (with `token`)
    // held by the backend.
    void signInWaitingFor(const QByteArray& token);
    // Signed out, on the reset screen with a code sent and one-fifth seconds.
    void sendACodeWithSlowSeconds();
    qsizetype allocations() const;

    // Held by value in the test object because initTestCase() hands out its address once for the
    // whole run, while the members below are rebuilt for each test.
    FakeVpnService _engine;
    std::unique_ptr<test::ViewBackend> _backend;
    std::unique_ptr<QTemporaryDir> _store;
    std::unique_ptr<MyApp> _app;
    std::unique_ptr<test::NoticeLog> _notices;
};

void AccountScreensTest::initTestCase()
{
    VpnServiceAdapter::setStandIn(&_engine);
    // With a tick of 20 ms, the 60 steps of the resend countdown take about 1.2 s instead of a
    // minute.
    AccountScreenState::setCountdownTick(20ms);
    HomeControllerOptions options; // steady node latencies on a busy machine
    // A clock that moves 3000 forward at each reading (3000, 6000, 9000 and so on), so the
    // difference between two readings does not depend on real time. The count sits behind a
    // shared_ptr so that copies of the function go on from the same value.
    options.config.probeClock = [now = std::make_shared<qint64>(0)] { return *now += 3000; };
    options.config.allocateCooldown = 0ms; // a purchase follows the home screen's request at once
    HomeController::setDefaults(options);
}

void AccountScreensTest::init()
{
    // The backend's constructor seeds the demo accounts, starts the server and sets the address
    // variable, so all of that is in place before open() starts the app.
    _backend = std::make_unique<test::ViewBackend>();
    // A new directory for each test, so no token, account or language choice carries over from the
    // one before.
    _store = std::make_unique<QTemporaryDir>();
}

void AccountScreensTest::cleanup()
{
    // The tick is a static setting and cleanup() runs after a failed test too, so resetting it
    // here keeps the 200 ms of sendACodeWithSlowSeconds() out of the tests that follow.
    AccountScreenState::setCountdownTick(20ms);
    // Taken down in an order that matters: the log and the app go first, while the store is still
    // open and the backend still answers. Then the store is closed, and only after that is its
    // directory deleted.
    _notices.reset();
    _app.reset();
    // open() opens the store, so a test that never called it, such as expiryDates(), has nothing
    // to close here.
    if (Pref::isOpen())
        Pref::closeStore();
    // This also unsets the backend address variable, so the next init() starts from a clear
    // environment.
    _backend.reset();
    _store.reset();
}

void AccountScreensTest::open()
{
    // The store must be open before the app is made: the start reads the chosen language from it,
    // which theLanguageHoldsForTheRun() relies on.
    Pref::initializeStore(_store->path());
    _app = std::make_unique<MyApp>();
    QVERIFY(_app->load());
    QTRY_VERIFY(_app->firstFrameShown());
    // A short display time, so that tests waiting for one notice after another do not sit through
    // the normal one.
    NoticeQueue::instance().setDisplayTime(50ms);
    _notices = std::make_unique<test::NoticeLog>();
    // The sign-in screen is opened on top of what the start showed, not in its place. That is why
    // the back button has somewhere to go in aLateSignInAfterMovingOnIsDropped().
    Navigator::instance().open(QString::fromLatin1(Navigator::signInRoute));
    QTRY_VERIFY(item("signInScreen"));
}

QQuickItem* AccountScreensTest::item(const char* name) const
{
    // The newest screen's item of that name.
    const QList<QQuickItem*> found = _app->window()->findChildren<QQuickItem*>(QLatin1String(name));
    // Screens lower in the stack stay alive and use the same names: with sign-up over sign-in
    // there are two items called phoneField, and the later child belongs to the newer screen. Null
    // when no item has the name, so callers that use the result directly rely on the screen being
    // there.
    return found.isEmpty() ? nullptr : found.last();
}

QString AccountScreensTest::text(const char* name) const
{
    QQuickItem* found = item(name);
    // A missing item gives a text such as "<footerName missing>" rather than an empty string. A
    // comparison with an empty text then still fails, and the failure names the item.
    return found ? found->property("text").toString() : QStringLiteral("<%1 missing>").arg(name);
}

void AccountScreensTest::type(const char* field, const QString& text)
{
    QQuickItem* target = item(field);
    QVERIFY2(target, field);
    // The key events go to the window, which passes them to the item with the focus, so the field
    // has to take it first. Nothing is cleared: the keys add to the text already there, and tests
    // that want to replace it set the text property instead.
    target->forceActiveFocus();
    for (const QChar c : text) // the tests type ASCII
        QTest::keyClick(_app->window(), c.toLatin1());
}

bool AccountScreensTest::focusIn(const char* name) const
{
    // Climbs from the focused item through its parents, because the focus sits on an inner item
    // and not on the named field itself. It is therefore true for whichever item inside has the
    // focus; where that matters, a test must also look at the inner item's own name.
    for (QQuickItem* at = _app->window()->activeFocusItem(); at; at = at->parentItem())
        if (at->objectName() == QLatin1String(name))
            return true;
    return false;
}

void AccountScreensTest::press(const char* name)
{
    // Presses through the accessibility helper instead of a mouse click at a position, and fails
    // the test when no press is reported. It does not run the event loop afterwards, so a caller
    // can look at the state straight after the press, and must use a QTRY_ check for what comes
    // later.
    QQuickItem* target = item(name);
    QVERIFY2(target, name);
    QVERIFY2(test::pressLikeAScreenReader(target).pressed, name);
}

QJsonObject AccountScreensTest::lastBody(const QString& endpoint) const
{
    // The endpoint is given without its "/api/" prefix. With no request yet, or a body that is not
    // JSON, the result is an empty object, in which each key reads as an empty string. The
    // purchase request is a multipart form, so its tests look at the raw body instead.
    const auto sent = _backend->requestsTo(QStringLiteral("/api/") + endpoint);
    return sent.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(sent.last().body).object();
}

QString AccountScreensTest::stackTop() const
{
    QObject* stack = _app->window()->findChild<QObject*>(QStringLiteral("stack"));
    auto* top = stack->property("currentItem").value<QQuickItem*>();
    // An empty stack gives an empty name, which matches none of the screens, so a waiting check
    // goes on waiting instead of crashing.
    return top ? top->objectName() : QString();
}

SubscriptionScreenState* AccountScreensTest::openPlans()
{
    Navigator::instance().open(QString::fromLatin1(Navigator::subscriptionRoute));
    // Waits with qWaitFor because the QTRY_ macros leave the function with a plain return, which a
    // function with a result cannot do. Callers check for null themselves.
    if (!QTest::qWaitFor([this] { return stackTop() == QLatin1String("subscriptionScreen"); }))
        return nullptr;
    // An earlier subscription screen may still be alive, so the last one found is taken. The state
    // goes with its screen: after replaceAll() or a step back, the pointer must be fetched again.
    auto* plans = _app->window()->findChildren<SubscriptionScreenState*>().last();
    return QTest::qWaitFor([plans] { return !plans->loading(); }) ? plans : nullptr;
}

void AccountScreensTest::signedInAtHome(const QString& phone, const QString& password)
{
    // Signs in through the service, without the sign-in screen, so the stack is unchanged until
    // the home screen is put in its place below.
    QVERIFY(test::waitFor(AuthService::login(phone, password)));
    // Counted before the new home screen exists. Waiting for one more request than this means that
    // the screen's own request has arrived, so a later rise in the count can be put down to the
    // purchase under test.
    const qsizetype before = allocations();
    Navigator::instance().replaceAll(QString::fromLatin1(Navigator::homeRoute));
    QTRY_COMPARE(stackTop(), QStringLiteral("desktopHomeScreen"));
    QTRY_VERIFY(allocations() > before); // the new home screen asks for a node
}

qsizetype AccountScreensTest::allocations() const
{
    // Counts the requests since the backend started, those of the app's start included. A single
    // value says little, so tests compare it with a count taken earlier.
    return _backend->requestsTo(QStringLiteral("/api/yaml-config/allocate")).size();
}

void AccountScreensTest::signInSendsWhatWasTypedAndGoesHome()
{
    open();
    // An empty store leaves the language at Chinese, which is why the texts in most tests are
    // Chinese ones.
    QCOMPARE(text("screenTitle"), QStringLiteral("欢迎回来"));
    QQuickItem* button = item("signInButton");
    QCOMPARE(button->property("fillColor").value<QColor>(), QColor(Qt::white));

    // Typed with a leading space: sent with it, and refused.
    type("phoneField", QStringLiteral(" 13800000001"));
    // One field filled is not enough: the button stays white until the password has text as well,
    // and then turns black.
    QCOMPARE(button->property("fillColor").value<QColor>(), QColor(Qt::white));
    type("passwordField", QStringLiteral("demo-gold-1"));
    QCOMPARE(button->property("fillColor").value<QColor>(), QColor(Qt::black));
    press("signInButton");
    // The server's words first, then the screen's own.
    QTRY_COMPARE(_notices->entries,
                 (QStringList{QStringLiteral("error: The phone number or password is wrong."),
                              QStringLiteral("error: Login Failed")}));
    // The phone number goes out exactly as typed, space included. Sign-up differs: it trims its
    // fields before sending, as signUpTrimsAndGoesHome() checks.
    QCOMPARE(lastBody(QStringLiteral("login"))[QStringLiteral("phone")].toString(),
             QStringLiteral(" 13800000001"));
    QCOMPARE(stackTop(), QStringLiteral("signInScreen"));
    QVERIFY(!item("signInButton")->property("isLoading").toBool());

    // Only the phone number is replaced. The password typed before the refusal must still be in
    // its field for this second try to succeed.
    item("phoneField")->setProperty("text", QStringLiteral("13800000001"));
    press("signInButton");
    QTRY_COMPARE(stackTop(), QStringLiteral("desktopHomeScreen"));
    // A depth of 1 shows that the home screen replaced the whole stack, so there is no way back to
    // the sign-in screen after signing in.
    QCOMPARE(
        _app->window()->findChild<QObject*>(QStringLiteral("stack"))->property("depth").toInt(), 1);
    QTRY_COMPARE(text("footerName"), QStringLiteral("Gold Demo"));
    // The app's opening is reported once, not once per screen or per sign-in.
    QTRY_COMPARE(_backend->requestsTo(QStringLiteral("/api/stats/open")).size(), 1);
    QCOMPARE(Pref::userModel().nameText(), QStringLiteral("Gold Demo"));
    QVERIFY(Locator::find<LanguageController>()); // the screens registered their text lookup
}

void AccountScreensTest::requiredFieldsStopTheRequest_data()
{
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("phoneError");
    QTest::addColumn<QString>("passwordError");
    QTest::newRow("both empty") << ""
                                << ""
                                << "请输入手机号"
                                << "请输入密码";
    QTest::newRow("no password") << "138"
                                 << ""
                                 << ""
                                 << "请输入密码";
    // Only an empty field is stopped. A single space is text, so both messages stay empty and the
    // request goes out.
    QTest::newRow("spaces count as text") << " "
                                          << " "
                                          << ""
                                          << "";
}

void AccountScreensTest::requiredFieldsStopTheRequest()
{
    QFETCH(QString, phone);
    QFETCH(QString, password);
    QFETCH(QString, phoneError);
    QFETCH(QString, passwordError);
    open();
    item("phoneField")->setProperty("text", phone);
    item("passwordField")->setProperty("text", password);
    press("signInButton");
    // Compared without waiting: the fields are checked during the press itself, before any request
    // is made.
    QCOMPARE(item("phoneField")->property("error").toString(), phoneError);
    QCOMPARE(item("passwordField")->property("error").toString(), passwordError);
    // Held back: the first sign-in the backend hears is the one sent after
    // both fields hold text.
    const bool sent = phoneError.isEmpty() && passwordError.isEmpty();
    if (!sent) {
        item("phoneField")->setProperty("text", QStringLiteral("13800000009"));
        item("passwordField")->setProperty("text", QStringLiteral("filled"));
        press("signInButton");
    }
    // Had the incomplete form been sent too, the backend would have heard it first. In the row "no
    // password" the request would then carry 138 instead of 13800000009, and the comparison below
    // would fail.
    QTRY_COMPARE(_backend->requestsTo(QStringLiteral("/api/login")).size(), 1);
    QCOMPARE(lastBody(QStringLiteral("login"))[QStringLiteral("phone")].toString(),
             sent ? phone : QStringLiteral("13800000009"));
    // The answer must be in before the fields are touched again, so that it cannot interfere with
    // the message checks that follow.
    QTRY_VERIFY(!Locator::find<AuthController>()->isLoading());

    // A message shown goes once the field holds text, and comes back when
    // it is emptied.
    if (!passwordError.isEmpty()) {
        type("passwordField", QStringLiteral("x"));
        QCOMPARE(item("passwordField")->property("error").toString(), QString());
        item("passwordField")->setProperty("text", QString());
        QCOMPARE(item("passwordField")->property("error").toString(), passwordError);
    }
}

void AccountScreensTest::signUpTrimsAndGoesHome()
{
    open();
    press("signUpLink");
    QTRY_COMPARE(stackTop(), QStringLiteral("signUpScreen"));
    QCOMPARE(text("nameField"), QString());
    QCOMPARE(item("registerButton")->property("fillColor").value<QColor>(), QColor(Qt::white));
    // Spaces are put at different ends on purpose. The passwords " secret-1" and "secret-1 "
    // differ as typed and are equal only once trimmed, so the registration can succeed only if
    // both are.
    type("nameField", QStringLiteral(" Ada "));
    type("phoneField", QStringLiteral(" 13900000009"));
    type("emailField", QStringLiteral("ada@example.test "));
    type("passwordField", QStringLiteral(" secret-1"));
    type("confirmationField", QStringLiteral("secret-1 "));
    QCOMPARE(item("registerButton")->property("fillColor").value<QColor>(), QColor(Qt::black));
    press("registerButton");
    QTRY_COMPARE(stackTop(), QStringLiteral("desktopHomeScreen"));
    const QJsonObject body = lastBody(QStringLiteral("register"));
    QCOMPARE(body[QStringLiteral("name")].toString(), QStringLiteral("Ada"));
    QCOMPARE(body[QStringLiteral("phone")].toString(), QStringLiteral("13900000009"));
    QCOMPARE(body[QStringLiteral("email")].toString(), QStringLiteral("ada@example.test"));
    QCOMPARE(body[QStringLiteral("password")].toString(), QStringLiteral("secret-1"));
    // The key is spelled as the client sends it, and it carries no code here.
    QCOMPARE(body[QStringLiteral("reffer_code")].toString(), QString());
    QTRY_COMPARE(text("footerName"), QStringLiteral("Ada"));
}

void AccountScreensTest::signUpForAStoredAccountStartsFilled()
{
    open();
    UserModel stored;
    stored.name = QStringLiteral("Bo");
    stored.phone = QStringLiteral("13700000000");
    // Stored after the start and before the screen opens, since it is the opening with signup set
    // to false that fills the fields.
    Pref::setUserModel(stored);
    Navigator::instance().openWith(QString::fromLatin1(Navigator::signUpRoute),
                                   {{QStringLiteral("signup"), false}});
    QTRY_COMPARE(stackTop(), QStringLiteral("signUpScreen"));
    QCOMPARE(text("nameField"), QStringLiteral("Bo"));
    QCOMPARE(text("phoneField"), QStringLiteral("13700000000"));
    // The stored account has a name and a phone number but no e-mail, so that field stays empty.
    QCOMPARE(text("emailField"), QString());
    // "Login" goes back to where it came from.
    press("signInLink");
    QTRY_COMPARE(stackTop(), QStringLiteral("signInScreen"));
}

void AccountScreensTest::signUpLeavesThePasswordsToTheServer()
{
    // Opened on the way to a plan: "Login" opens the sign-in screen on top.
    open();
    Navigator::instance().openWith(QString::fromLatin1(Navigator::signUpRoute),
                                   {{QStringLiteral("subscription"), true}});
    QTRY_COMPARE(stackTop(), QStringLiteral("signUpScreen"));
    item("nameField")->setProperty("text", QStringLiteral("Cy"));
    item("phoneField")->setProperty("text", QStringLiteral("13900000010"));
    item("emailField")->setProperty("text", QStringLiteral("cy@example.test"));
    item("passwordField")->setProperty("text", QStringLiteral("secret-1"));
    // The two passwords differ, yet the form is sent with both and the server does the refusing.
    // The reset screen behaves the other way and compares them itself before sending.
    item("confirmationField")->setProperty("text", QStringLiteral("secret-2"));
    press("registerButton");
    QTRY_VERIFY2(_notices->entries.contains(
                     QStringLiteral("error: The password confirmation does not match.")),
                 qPrintable(_notices->entries.join(QLatin1Char('|'))));
    const QJsonObject body = lastBody(QStringLiteral("register"));
    QCOMPARE(body[QStringLiteral("password")].toString(), QStringLiteral("secret-1"));
    QCOMPARE(body[QStringLiteral("password_confirmation")].toString(), QStringLiteral("secret-2"));
    QCOMPARE(stackTop(), QStringLiteral("signUpScreen"));
    QVERIFY(!item("registerButton")->property("isLoading").toBool());

    QObject* stack = _app->window()->findChild<QObject*>(QStringLiteral("stack"));
    const int depth = stack->property("depth").toInt();
    press("signInLink");
    QTRY_COMPARE(stackTop(), QStringLiteral("signInScreen"));
    // One deeper than before: the link pushed a new sign-in screen. In
    // signUpForAStoredAccountStartsFilled() the same link goes back instead.
    QCOMPARE(stack->property("depth").toInt(), depth + 1);
}

void AccountScreensTest::passwordReset()
{
    open();
    press("forgotLink");
    QTRY_COMPARE(stackTop(), QStringLiteral("forgotPasswordScreen"));
    const QString email = QStringLiteral("gold@demo.lumora.test");

    press("sendCodeButton");
    QTRY_VERIFY(_notices->entries.contains(QStringLiteral("error: Please enter your email")));
    // With the e-mail empty the message comes from the screen alone, and no code is asked for.
    QVERIFY(_backend->requestsTo(QStringLiteral("/api/forget-password-get-otp")).isEmpty());

    type("emailField", QStringLiteral(" ") + email);
    QStringList shown; // what the countdown read at each tick
    // The controller may signal several times within one tick, so a text is kept only when it
    // differs from the last one. On the empty list value(-1) gives an empty string, so the first
    // text is always kept. The handler is in place before the button is pressed, so that 00:60 is
    // not missed.
    const QMetaObject::Connection watching =
        connect(Locator::find<AuthController>(), &AuthController::changed, this, [&] {
            QQuickItem* countdown = item("countdown");
            if (countdown && countdown->isVisible() &&
                shown.value(shown.size() - 1) != text("countdown"))
                shown << text("countdown");
        });
    // The handler refers to locals of this function, while the controller lives on until cleanup()
    // or longer than this function at least. The guard disconnects it on each way out, including
    // the early return of a failed check.
    const auto unwatch = qScopeGuard([&watching] { disconnect(watching); });
    press("sendCodeButton");
    QTRY_VERIFY(_notices->entries.contains(QStringLiteral("success: OTP sent successfully")));
    QCOMPARE(
        lastBody(QStringLiteral("forget-password-get-otp"))[QStringLiteral("email")].toString(),
        email);
    QTRY_VERIFY(item("countdown")->isVisible());
    QVERIFY(!item("sendCodeButton")->isVisible());
    // The countdown needs about 60 × 20 ms = 1.2 s; 5 s leaves room for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(item("sendCodeButton")->isVisible(), 5000);
    // 00:60 down to 00:0 without padding, then the button again.
    QCOMPARE(shown.size(), 61);
    QCOMPARE(shown.first(), QStringLiteral("00:60"));
    // Entry i shows 60 - i seconds, so entry 51 is the 9, the first value with a single digit and
    // the one that would show a leading zero if there were one.
    QCOMPARE(shown[51], QStringLiteral("00:9"));
    QCOMPARE(shown.last(), QStringLiteral("00:0"));

    // The button's look ignores the code; differing passwords stop the request.
    type("newPasswordField", QStringLiteral("new-secret-1"));
    type("confirmationField", QStringLiteral("new-secret-2"));
    QCOMPARE(item("changeButton")->property("fillColor").value<QColor>(), QColor(Qt::black));
    // The real code is read from the backend's state. It exists because of the request sent above,
    // so this line must come after it.
    type("codeField", *_backend->state().resetCode(email));
    press("changeButton");
    QTRY_VERIFY(_notices->entries.contains(QStringLiteral("error: Password does not match")));
    // The mismatch is found on the client, so the backend hears nothing, although the code was
    // right.
    QVERIFY(_backend->requestsTo(QStringLiteral("/api/forget-password-update")).isEmpty());

    // Equal once trimmed: sent, and back to signing in.
    item("confirmationField")->setProperty("text", QStringLiteral("new-secret-1 "));
    press("changeButton");
    QTRY_VERIFY(_notices->entries.contains(QStringLiteral("success: Password reset successfully")));
    QTRY_COMPARE(stackTop(), QStringLiteral("signInScreen"));
    QCOMPARE(
        lastBody(QStringLiteral("forget-password-update"))[QStringLiteral("password")].toString(),
        QStringLiteral("new-secret-1"));

    // The new password signs in.
    item("phoneField")->setProperty("text", QStringLiteral("13800000001"));
    item("passwordField")->setProperty("text", QStringLiteral("new-secret-1"));
    press("signInButton");
    QTRY_COMPARE(stackTop(), QStringLiteral("desktopHomeScreen"));
}

void AccountScreensTest::aCodeRequestInFlightAndRefused()
{
    // The refusal comes with status 200 and is told only by the type in the body. The answer is
    // held back so that there is time to look at the screen while the request is out.
    _backend->script(QStringLiteral("forget-password-get-otp"),
                     {200,
                      R"({"type":"error","text":"We can't find a user with that email address."})",
                      "application/json", 300});
    open();
    press("forgotLink");
    QTRY_COMPARE(stackTop(), QStringLiteral("forgotPasswordScreen"));

    // E-mail, code and new password without the confirmation: still white.
    item("emailField")->setProperty("text", QStringLiteral("nobody@example.test"));
    item("codeField")->setProperty("text", QStringLiteral("123456"));
    item("newPasswordField")->setProperty("text", QStringLiteral("new-secret-1"));
    QCOMPARE(item("changeButton")->property("fillColor").value<QColor>(), QColor(Qt::white));

    // The code request spins the main button, then fails and leaves the send
    // button in place.
    press("sendCodeButton");
    // Checked right after the press, with no event loop in between, so the answer cannot have
    // arrived yet.
    QVERIFY(item("changeButton")->property("isLoading").toBool());
    press("sendCodeButton"); // a second press while the first is under way
    QTRY_VERIFY(_notices->entries.contains(QStringLiteral("error: Failed to send OTP")));
    QVERIFY(!item("changeButton")->property("isLoading").toBool());
    QVERIFY(item("sendCodeButton")->isVisible());
    QVERIFY(!item("countdown")->isVisible());
    QVERIFY(!Locator::find<AuthController>()->codeSent());
    // One request for two presses. The second press is ignored, not queued until the first is
    // answered.
    QCOMPARE(_backend->requestsTo(QStringLiteral("/api/forget-password-get-otp")).size(), 1);
}

void AccountScreensTest::sendACodeWithSlowSeconds()
{
    // A slower second (back to 20 ms at cleanup): the countdown must outlast
    // trips between the screens.
    AccountScreenState::setCountdownTick(200ms);
    open();
    press("forgotLink");
    QTRY_COMPARE(stackTop(), QStringLiteral("forgotPasswordScreen"));
    type("emailField", QStringLiteral("gold@demo.lumora.test"));
    press("sendCodeButton");
    QTRY_VERIFY(Locator::find<AuthController>()->codeSent());
}

void AccountScreensTest::theCountdownOutlivesTheScreen()
{
    sendACodeWithSlowSeconds();
    // A failed check inside a helper leaves only the helper, not the test that called it. Without
    // this return the test would go on against a screen that is not there.
    if (QTest::currentTestFailed())
        return;
    press("backButton");
    QTRY_COMPARE(stackTop(), QStringLiteral("signInScreen"));
    // Read while the sign-in screen is on top and the reset screen has gone. A lower value
    // afterwards shows that the count runs on without the screen that started it.
    const int left = Locator::find<AuthController>()->countdown();
    QTRY_VERIFY(Locator::find<AuthController>()->countdown() < left);
    press("forgotLink");
    QTRY_COMPARE(stackTop(), QStringLiteral("forgotPasswordScreen"));
    QVERIFY(item("countdown")->isVisible()); // the same controller, still counting
}

void AccountScreensTest::theAccountScreensStartAfreshOnceAllHaveGone()
{
    // A shown password, a running countdown and a code request still out
    // when the last account screen goes: the next sign-in's reset screen
    // starts with the eyes closed, the send button and no late code.
    sendACodeWithSlowSeconds();
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY(item("countdown")->isVisible());
    press("newPasswordEye");
    press("confirmationEye");
    QVERIFY(!Locator::find<AuthController>()->newPasswordHidden());
    BackendServer::Reply late{200, R"({"type":"success"})"};
    late.held = true;
    _backend->script(QStringLiteral("forget-password-get-otp"), late);
    const auto codes = [this] {
        return _backend->requestsTo(QStringLiteral("/api/forget-password-get-otp")).size();
    };
    Locator::find<AuthController>()->sendOtp(QStringLiteral("gold@demo.lumora.test"));
    QTRY_COMPARE(codes(), 2);

    Navigator::instance().replaceAll(QString::fromLatin1(Navigator::homeRoute));
    QTRY_COMPARE(stackTop(), QStringLiteral("desktopHomeScreen"));
    // The account screens gone, as a person sees the home screen settle;
    // then the second code's answer comes in.
    QTRY_VERIFY(_app->window()->findChildren<AccountScreenState*>().isEmpty());
    QCOMPARE(_backend->releaseHeld(), 1);
    QTRY_COMPARE(BackendCall::pending(), 0);
    Navigator::instance().open(QString::fromLatin1(Navigator::signInRoute));
    QTRY_COMPARE(stackTop(), QStringLiteral("signInScreen"));
    press("forgotLink");
    QTRY_COMPARE(stackTop(), QStringLiteral("forgotPasswordScreen"));

    const AuthController* controller = Locator::find<AuthController>();
    QVERIFY(controller->newPasswordHidden());
    QVERIFY(controller->confirmationHidden());
    QVERIFY(!controller->codeSent());
    QVERIFY(!controller->isLoading());
    QCOMPARE(controller->countdown(), 60);
    QCOMPARE(controller->user().id, QStringLiteral("0"));
    QVERIFY(item("sendCodeButton")->isVisible());
    QVERIFY(!item("countdown")->isVisible());
    QVERIFY(item("newPasswordField")->property("obscureText").toBool());
    QCOMPARE(codes(), 2);
}

void AccountScreensTest::onePressOneRequest_data()
{
    QTest::addColumn<QString>("form"); // sign-in, sign-up or reset
    QTest::addColumn<QString>("endpoint");
    QTest::newRow("sign-in") << "sign-in"
                             << "login";
    QTest::newRow("sign-up") << "sign-up"
                             << "register";
    QTest::newRow("reset") << "reset"
                           << "forget-password-update";
}

void AccountScreensTest::onePressOneRequest()
{
    // A second press while the first request is out sends nothing.
    QFETCH(QString, form);
    QFETCH(QString, endpoint);
    // The answer is an error, so the form stays where it is whichever of the three it belongs to,
    // and it is held back long enough for the second press to fall within the first request.
    _backend->script(endpoint, {200, R"({"type":"error","text":"slow"})", "application/json", 400});
    open();
    const char* button = "signInButton";
    if (form == QLatin1String("sign-in")) {
        item("phoneField")->setProperty("text", QStringLiteral("13800000001"));
        item("passwordField")->setProperty("text", QStringLiteral("wrong"));
    } else if (form == QLatin1String("sign-up")) {
        press("signUpLink");
        QTRY_COMPARE(stackTop(), QStringLiteral("signUpScreen"));
        // One value serves all four fields: it makes the password and its confirmation equal and
        // leaves no field empty.
        for (const char* field : {"nameField", "phoneField", "passwordField", "confirmationField"})
            item(field)->setProperty("text", QStringLiteral("13900000077"));
        item("emailField")->setProperty("text", QStringLiteral("new@example.test"));
        button = "registerButton";
    } else {
        press("forgotLink");
        QTRY_COMPARE(stackTop(), QStringLiteral("forgotPasswordScreen"));
        item("emailField")->setProperty("text", QStringLiteral("gold@demo.lumora.test"));
        item("codeField")->setProperty("text", QStringLiteral("123456"));
        item("newPasswordField")->setProperty("text", QStringLiteral("new-secret"));
        // The two passwords must match here, or the reset screen would stop the request itself and
        // the count would be 0 instead of 1.
        item("confirmationField")->setProperty("text", QStringLiteral("new-secret"));
        button = "changeButton";
    }
    // Both presses happen without the event loop running in between, so the second meets a request
    // that cannot have been answered.
    press(button);
    press(button);
    QTRY_VERIFY(!Locator::find<AuthController>()->isLoading());
    QCOMPARE(_backend->requestsTo(QStringLiteral("/api/") + endpoint).size(), 1);
}

void AccountScreensTest::signInWaitingFor(const QByteArray& token)
{
    BackendServer::Reply held{200,
                              R"({"token":")" + token +
                                  R"(","user":{"id":1,"name":"Gold Demo","phone":"13800000001"}})"};
    held.held = true;
    _backend->script(QStringLiteral("login"), held);
    open();
    item("phoneField")->setProperty("text", QStringLiteral("13800000001"));
    item("passwordField")->setProperty("text", QStringLiteral("demo-gold-1"));
    press("signInButton");
    QTRY_COMPARE(_backend->requestsTo(QStringLiteral("/api/login")).size(), 1);
}

void AccountScreensTest::aLateSignInAfterMovingOnIsDropped()
{
    // Given up on a slow sign-in, the user goes back; its answer lands
    // afterwards (the screen may still be sliding out) and changes nothing:
    // no token, no account, no notice.
    signInWaitingFor("late");
    if (QTest::currentTestFailed())
        return;
    press("backButton");
    QTRY_VERIFY(stackTop() != QLatin1String("signInScreen"));
    QCOMPARE(_backend->releaseHeld(), 1);
    QTRY_COMPARE(BackendCall::pending(), 0); // the answer is in
    QCOMPARE(Pref::token(), QString());
    QVERIFY(!Pref::isLoggedIn());
    QVERIFY(!_notices->entries.join(QLatin1Char('|')).contains(QStringLiteral("Login Failed")));
}

void AccountScreensTest::aSignInWaitingUnderAnotherScreenStillLands()
{
    // The user looks at the sign-up screen while the sign-in waits, and
    // comes back: the answer is still theirs.
    // A token the backend knows: the home screen goes on to use it.
    const QString token = _backend->state().signIn(*_backend->state().user(1));
    signInWaitingFor(token.toUtf8());
    if (QTest::currentTestFailed())
        return;
    press("signUpLink");
    QTRY_COMPARE(stackTop(), QStringLiteral("signUpScreen"));
    press("backButton");
    QTRY_COMPARE(stackTop(), QStringLiteral("signInScreen"));
    QCOMPARE(_backend->releaseHeld(), 1);
    QTRY_COMPARE(stackTop(), QStringLiteral("desktopHomeScreen"));
    QCOMPARE(Pref::token(), token);
}

void AccountScreensTest::aRefusedSignInKeepsEveryFieldOnTheKeyboard()
{
    // Keyboard alone: a wrong password sent with Return on the button, the
    // refusal shown, then Shift+Tab back into the password field, which
    // takes the typed keys.
    open();
    QQuickWindow* window = _app->window();
    type("phoneField", QStringLiteral("13800000001"));
    QTest::keyClick(window, Qt::Key_Tab);
    QVERIFY(focusIn("passwordField"));
    for (const char c : QByteArray("wrong"))
        QTest::keyClick(window, c);
    // The number of stops between the field and the button is left open: Tab is pressed until the
    // button has the focus, six times at most, so a broken focus chain fails the check below
    // instead of looping for ever.
    for (int i = 0; i < 6 && !focusIn("signInButton"); ++i)
        QTest::keyClick(window, Qt::Key_Tab);
    QVERIFY(focusIn("signInButton"));
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_VERIFY(_notices->entries.contains(QStringLiteral("error: Login Failed")) ||
                _backend->requestsTo(QStringLiteral("/api/login")).size() == 1);
    QTRY_VERIFY(!Locator::find<AuthController>()->isLoading());
    // Round to the phone field, then on into the password field (the eye
    // was passed on the way out: the field, not the eye, takes the Tab).
    const auto inField = [this, window](const char* name) {
        return focusIn(name) && window->activeFocusItem()->objectName() == "field";
    };
    // Tab goes past the last item and round to the first, so up to ten presses are allowed for the
    // way from the button to the phone field.
    for (int i = 0; i < 10 && !inField("phoneField"); ++i)
        QTest::keyClick(window, Qt::Key_Tab);
    QVERIFY(inField("phoneField"));
    QTest::keyClick(window, Qt::Key_Tab);
    QVERIFY(inField("passwordField"));
    // And back from the button with Shift+Tab, past the link and the eye.
    for (int i = 0; i < 6 && !focusIn("signInButton"); ++i)
        QTest::keyClick(window, Qt::Key_Tab);
    for (int i = 0; i < 6 && !inField("passwordField"); ++i)
        QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
    QVERIFY(inField("passwordField"));
    // Five backspaces for the five letters of "wrong". The exact comparison at the end shows that
    // both the deleting and the typing reached the field after the refusal.
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(window, Qt::Key_Backspace);
    for (const char c : QByteArray("demo-gold-1"))
        QTest::keyClick(window, c);
    QCOMPARE(text("passwordField"), QStringLiteral("demo-gold-1"));
}

void AccountScreensTest::aPurchaseWithoutAnAnswerSaysSo_data()
{
    QTest::addColumn<bool>("dropped"); // the connection, else a garbage answer
    QTest::newRow("the connection dropped") << true;
    QTest::newRow("garbage") << false;
}

void AccountScreensTest::aPurchaseWithoutAnAnswerSaysSo()
{
    // The user is told, and stays on the plans to try again.
    QFETCH(bool, dropped);
    BackendServer::Reply reply{200, "<html>", "text/html"};
    // With reset set, the connection is dropped and the status and body above are not used.
    // Otherwise the reply is a 200 with a body that cannot be read as an answer.
    reply.reset = dropped;
    open();
    signedInAtHome(QStringLiteral("13800000003"), QStringLiteral("demo-free-3"));
    SubscriptionScreenState* plans = openPlans();
    QVERIFY(plans);
    // (A dropped connection is tried once more by Qt's network stack.)
    _backend->script(QStringLiteral("user-subscription"), reply, 2);
    // The plans are the backend's demo ones here, so the id is taken from the first tile and not
    // written out.
    plans->choosePlan(plans->shownPlans().value(0).toMap()[QStringLiteral("id")].toLongLong());
    press("continueButton");
    QTRY_VERIFY(!plans->busy());
    // Only the beginning is compared, because the rest of the message differs between a dropped
    // connection and an unreadable body.
    QTRY_VERIFY2(std::any_of(_notices->entries.cbegin(), _notices->entries.cend(),
                             [](const QString& entry) {
                                 return entry.startsWith(
                                     QStringLiteral("error: Subscription error: "));
                             }),
                 qPrintable(_notices->entries.join(QLatin1Char('|'))));
    // The outcome of the purchase is unknown, so the screen stays open. A clear refusal or a
    // server error closes it, as aPurchaseNotRecordedClosesTheScreen() shows.
    QCOMPARE(stackTop(), QStringLiteral("subscriptionScreen"));
}

void AccountScreensTest::expiryDates_data()
{
    QTest::addColumn<QString>("expiry");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("shown");
    QTest::newRow("zh") << "March 5, 2026" << true << "2026年3月5日";
    QTest::newRow("zh, with a time") << "March 5, 2026 10:30" << true << "2026年3月5日";
    QTest::newRow("en") << "March 5, 2026" << false << "March 5, 2026";
    // A date without spaces cannot be taken apart into month, day and year, so it is shown as it
    // came, even in Chinese.
    QTest::newRow("no space") << "2026-03-05" << true << "2026-03-05";
    QTest::newRow("empty") << "" << true << "";
    // A missing year leaves its place empty before 年 and is no error. In the next row a month name
    // that is not known is kept as it is and gets no 月.
    QTest::newRow("no year") << "May 1" << true << "年5月1日";
    QTest::newRow("not a month") << "Frimaire 5, 2026" << true << "2026年Frimaire5日";
}

void AccountScreensTest::expiryDates()
{
    QFETCH(QString, expiry);
    QFETCH(bool, chinese);
    QFETCH(QString, shown);
    QCOMPARE(SubscriptionScreenState::formatExpiryDate(expiry, chinese), shown);
}

namespace {

// Two gold plans and a premium one on sale, one taken off sale by its status and one without a
// type. Plan 2 also has no list price and 7 bonus days, and continueSteps() counts on its 2 × 30 +
// 7 = 67 days. Several tests name plans 1, 2 and 3 by id, so a change here reaches them as well.
QByteArray planList()
{
    return R"([
        {"id":1,"type":"gold","duration":1,"price":"29.90","discount_price":"19.90","price_type":30,"bonus_days":0,"device":1,"status":1},
        {"id":2,"type":"gold","duration":2,"price":"0.00","discount_price":"39.90","price_type":30,"bonus_days":7,"device":1,"status":1},
        {"id":3,"type":"premium","duration":1,"price":"49.90","discount_price":"49.90","price_type":30,"bonus_days":0,"device":2,"status":1},
        {"id":4,"type":"gold","duration":1,"price":"9.90","discount_price":"9.90","price_type":30,"status":0},
        {"id":5,"duration":1,"price":"9.90","discount_price":"9.90","price_type":30,"status":1}
    ])";
}

} // namespace

void AccountScreensTest::plansOnSale()
{
    // Scripted before open(), so that the answer is ready whenever the plans are asked for.
    _backend->script(QStringLiteral("plan/all"), {200, planList()});
    open();
    SubscriptionScreenState* plans = openPlans();
    QVERIFY(plans);
    QCOMPARE(plans->types(), (QStringList{"gold", "premium"}));
    // The first type in the list is chosen without a tap.
    QCOMPARE(plans->chosenType(), QStringLiteral("gold"));
    const QVariantList tiles = plans->shownPlans();
    QCOMPARE(tiles.size(), 2); // status 0 and no type are never shown
    QCOMPARE(tiles[0].toMap()[QStringLiteral("price")].toString(), QStringLiteral("¥19.90"));
    QCOMPARE(tiles[0].toMap()[QStringLiteral("struckPrice")].toString(), QStringLiteral("¥29.90"));
    // Plan 2 has a list price of 0.00, which stands for no list price, so nothing is struck
    // through.
    QCOMPARE(tiles[1].toMap()[QStringLiteral("struckPrice")].toString(), QString());
    plans->chooseType(QStringLiteral("premium"));
    QCOMPARE(plans->shownPlans().size(), 1);
}

void AccountScreensTest::priceTexts_data()
{
    // The prices as the backend sends them, compared as texts.
    QTest::addColumn<QByteArray>("prices");
    QTest::addColumn<QString>("price");
    QTest::addColumn<QString>("struck");
    QTest::newRow("discounted") << QByteArray(R"("price":"29.90","discount_price":"19.90")")
                                << "¥19.90"
                                << "¥29.90";
    QTest::newRow("no list price")
        << QByteArray(R"("price":"0.00","discount_price":"39.90")") << "¥39.90"
        << "";
    QTest::newRow("same text") << QByteArray(R"("price":"19.90","discount_price":"19.90")")
                               << "¥19.90"
                               << "";
    // 19.9 and 19.90 are the same amount but different texts, so the list price is still shown
    // struck through.
    QTest::newRow("same amount, other form")
        << QByteArray(R"("price":"19.9","discount_price":"19.90")") << "¥19.90"
        << "¥19.9";
    // A price sent as a JSON number and not as a string drops the whole plan. There is no tile, so
    // both texts read as empty.
    QTest::newRow("a number: no plan")
        << QByteArray(R"("price":29.9,"discount_price":"29.90")") << ""
        << "";
    // Only the text 0.00 counts as no list price; a plain 0 is shown struck through like any other
    // price.
    QTest::newRow("zero in another form")
        << QByteArray(R"("price":"0","discount_price":"9.90")") << "¥9.90"
        << "¥0";
}

void AccountScreensTest::priceTexts()
{
    QFETCH(QByteArray, prices);
    QFETCH(QString, price);
    QFETCH(QString, struck);
    _backend->script(QStringLiteral("plan/all"),
                     {200, R"([{"id":1,"type":"gold","duration":1,"price_type":30,"status":1,)" +
                               prices + "}]"});
    open();
    SubscriptionScreenState* plans = openPlans();
    QVERIFY(plans);
    // With no tile, value(0) gives an empty map and not an error, and its texts read as empty. The
    // row with a number as price depends on this.
    const QVariantMap tile = plans->shownPlans().value(0).toMap();
    QCOMPARE(tile[QStringLiteral("price")].toString(), price);
    QCOMPARE(tile[QStringLiteral("struckPrice")].toString(), struck);
}

void AccountScreensTest::typeLabels_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("label");
    QTest::newRow("zh gold") << "zh"
                             << "gold"
                             << "黄金会员";
    QTest::newRow("zh premium") << "zh"
                                << "premium"
                                << "高级会员";
    // A type the client does not know gets the premium label, in both languages.
    QTest::newRow("zh other") << "zh"
                              << "diamond"
                              << "高级会员";
    QTest::newRow("en gold") << "en"
                             << "gold"
                             << "Gold";
    QTest::newRow("en other") << "en"
                              << "diamond"
                              << "Premium";
}

void AccountScreensTest::typeLabels()
{
    QFETCH(QString, language);
    QFETCH(QString, type);
    QFETCH(QString, label);
    const QLocale before;
    QLocale::setDefault(QLocale(language));
    const QString shown = SubscriptionScreenState::typeLabel(type);
    // Put back before the comparison: a failed QCOMPARE leaves the function at once, and the
    // changed default locale would then spill over into the tests after it.
    QLocale::setDefault(before);
    QCOMPARE(shown, label);
}

void AccountScreensTest::oneTypeOnSale_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("only gold") << "gold";
    QTest::newRow("only premium") << "premium";
}

void AccountScreensTest::oneTypeOnSale()
{
    // No tabs, and the type on sale is the one chosen.
    QFETCH(QString, type);
    // These plans carry nothing but an id, a type and a status. The missing price and duration do
    // not keep them from being offered.
    _backend->script(QStringLiteral("plan/all"),
                     {200, QStringLiteral(R"([{"id":3,"type":"%1","status":1},
                                              {"id":4,"type":"%1","status":1}])")
                               .arg(type)
                               .toUtf8()});
    open();
    SubscriptionScreenState* plans = openPlans();
    QVERIFY(plans);
    QCOMPARE(plans->chosenType(), type);
    // With one type there is nothing to choose between, so the list behind the tabs is empty,
    // while chosenType() still names the type on sale.
    QVERIFY(plans->types().isEmpty());
    QVERIFY(!item("typeTabs")->isVisible());
    QCOMPARE(plans->shownPlans().size(), 2);
}

void AccountScreensTest::continueSteps()
{
    // Scripted for three answers because this test opens the subscription screen three times.
    // After those, the backend would answer with its own demo plans, whose ids need not match.
    _backend->script(QStringLiteral("plan/all"), {200, planList()}, 3);
    open();
    const auto sent = [this] {
        return _backend->requestsTo(QStringLiteral("/api/user-subscription")).size();
    };

    // No plan chosen; then signed out with one.
    SubscriptionScreenState* plans = openPlans();
    QVERIFY(plans);
    press("continueButton");
    QTRY_VERIFY(_notices->entries.contains(QStringLiteral("error: Please select a plan")));
    // A plan chosen while signed out leads to the sign-in screen instead of a purchase.
    plans->choosePlan(2);
    press("continueButton");
    QTRY_COMPARE(stackTop(), QStringLiteral("signInScreen"));

    // A premium holder choosing gold: the notice, and nothing bought.
    QVERIFY(test::waitFor(
        AuthService::login(QStringLiteral("13800000002"), QStringLiteral("demo-premium-2"))));
    Navigator::instance().replaceAll(QString::fromLatin1(Navigator::homeRoute));
    // The screen before was removed with the rest of the stack, so its state must not be used any
    // more.
    plans = openPlans();
    QVERIFY(plans);
    plans->choosePlan(2);
    press("continueButton");
    // The notice is found by name, and the last one belongs to the newest subscription screen.
    QObject* notice = _app->window()->findChildren<QObject*>(QStringLiteral("planNotice")).last();
    QTRY_VERIFY(notice->property("visible").toBool());
    press("planNoticeOk");
    QTRY_VERIFY(!notice->property("visible").toBool());
    // Gives a purchase wrongly sent after the notice closed the time to reach the backend; without
    // the wait a count of 0 would prove little.
    QTest::qWait(200);
    QCOMPARE(sent(), 0);

    // A gold holder choosing premium: dismissed, nothing; confirmed, bought.
    QVERIFY(test::waitFor(
        AuthService::login(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"))));
    Navigator::instance().replaceAll(QString::fromLatin1(Navigator::homeRoute));
    plans = openPlans();
    QVERIFY(plans);
    plans->chooseType(QStringLiteral("premium"));
    plans->choosePlan(3);
    press("continueButton");
    notice = _app->window()->findChildren<QObject*>(QStringLiteral("planNotice")).last();
    QTRY_VERIFY(notice->property("visible").toBool());
    // Closes the notice without its button, as a dismissal does. For a move up from gold only the
    // button confirms, so nothing may be sent.
    QMetaObject::invokeMethod(notice, "close");
    QTRY_VERIFY(!notice->property("visible").toBool());
    QTest::qWait(200);
    QCOMPARE(sent(), 0);

    // Gold chosen, then the premium tab: the gold plan is bought, 2 × 30 + 7 days.
    plans->chooseType(QStringLiteral("gold"));
    plans->choosePlan(2);
    // Changing the tab changes what is shown and not what is chosen: plan 2 stays chosen while the
    // premium plans are on view. It is gold for a gold holder, so no notice comes in between.
    plans->chooseType(QStringLiteral("premium"));
    press("continueButton");
    QTRY_COMPARE(sent(), 1);
    const QByteArray form =
        _backend->requestsTo(QStringLiteral("/api/user-subscription")).last().body;
    // In a multipart form the value follows the part's header after an empty line. The bytes
    // around 67 are matched too, so that 167 or 670 would not pass.
    QVERIFY2(form.contains("name=\"duration\"\r\n\r\n67\r\n"), form.constData());
    QVERIFY2(form.contains("name=\"plan_type\"\r\n\r\ngold\r\n"), form.constData());
    QTRY_VERIFY(_notices->entries.contains(QStringLiteral("success: 订阅成功")));
    // A press while a purchase is under way does nothing, so the next step has to wait for this
    // one to end.
    QTRY_VERIFY(!plans->busy());

    // Still a gold holder, premium confirmed from the keyboard: Return on
    // the notice's button buys.
    plans->choosePlan(3);
    press("continueButton");
    // Waits for opened and not for visible, which is already true while the popup is still
    // appearing, when Return might not reach the button yet.
    QTRY_VERIFY(notice->property("opened").toBool()); // shown, its button focused
    QTest::keyClick(_app->window(), Qt::Key_Return);
    QTRY_COMPARE(sent(), 2);
    QVERIFY(_backend->requestsTo(QStringLiteral("/api/user-subscription"))
                .last()
                .body.contains("name=\"plan_type\"\r\n\r\npremium\r\n"));
}

void AccountScreensTest::aRecordedPurchase()
{
    open();
    signedInAtHome(QStringLiteral("13800000003"), QStringLiteral("demo-free-3"));
    SubscriptionScreenState* plans = openPlans();
    QVERIFY(plans);
    // This demo account has no plan, so the panel appearing further down must come from the
    // purchase.
    QVERIFY(!item("activePlan")->isVisible());
    const qsizetype before = allocations();
    plans->choosePlan(plans->shownPlans().value(0).toMap()[QStringLiteral("id")].toLongLong());
    press("continueButton");
    QTRY_VERIFY(_notices->entries.contains(QStringLiteral("success: 订阅成功")));
    // No waiting needed: the premium state is already stored by the time the success notice shows.
    QVERIFY(Pref::isPremium());
    QCOMPARE(stackTop(), QStringLiteral("subscriptionScreen"));
    // The panel, and once the account refresh has stored them, the plan and
    // its expiry; a node configuration is asked for again.
    QTRY_VERIFY(item("activePlan")->isVisible());
    QTRY_COMPARE(text("currentPlanLine"), QStringLiteral("当前订阅: 黄金会员"));
    // Only the year sign is looked for, since the date depends on the day of the run. It does show
    // that the expiry went through the Chinese format.
    QTRY_VERIFY2(text("expiryLine").contains(QStringLiteral("年")), qPrintable(text("expiryLine")));
    QTRY_VERIFY(allocations() > before);
}

void AccountScreensTest::aPurchaseNotRecordedClosesTheScreen_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("shown");
    // No text of its own is expected for a refusal, so the test checks only that no success is
    // claimed. A server error has to show its message.
    QTest::newRow("refused") << 200 << QByteArray(R"({"type":"error","text":"Payment missing"})")
                             << "";
    QTest::newRow("server error") << 500 << QByteArray("{}") << "error: 订阅失败";
}

void AccountScreensTest::aPurchaseNotRecordedClosesTheScreen()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, shown);
    _backend->script(QStringLiteral("user-subscription"), {status, body});
    open();
    signedInAtHome(QStringLiteral("13800000003"), QStringLiteral("demo-free-3"));
    SubscriptionScreenState* plans = openPlans();
    QVERIFY(plans);
    const qsizetype before = allocations();
    plans->choosePlan(plans->shownPlans().value(0).toMap()[QStringLiteral("id")].toLongLong());
    press("continueButton");
    // In both rows the screen closes by itself and the home screen below it returns.
    QTRY_COMPARE(stackTop(), QStringLiteral("desktopHomeScreen"));
    // A node is asked for again even though the purchase failed.
    QTRY_VERIFY(allocations() > before);
    if (!shown.isEmpty())
        QVERIFY(_notices->entries.contains(shown));
    QVERIFY(!_notices->entries.contains(QStringLiteral("success: 订阅成功")));
    QVERIFY(!Pref::isPremium());
}

void AccountScreensTest::aPurchaseAnsweredAfterLeaving_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("recorded");
    QTest::newRow("refused") << QByteArray(R"({"type":"error","text":"no"})") << false;
    QTest::newRow("recorded") << QByteArray(R"({"type":"success"})") << true;
}

void AccountScreensTest::aPurchaseAnsweredAfterLeaving()
{
    // The user leaves while the purchase is under way and opens the plans
    // again: the answer closes nothing, and a recorded purchase still
    // refreshes the account.
    QFETCH(QByteArray, answer);
    QFETCH(bool, recorded);
    BackendServer::Reply late{200, answer};
    late.held = true;
    _backend->script(QStringLiteral("user-subscription"), late);
    open();
    signedInAtHome(QStringLiteral("13800000003"), QStringLiteral("demo-free-3"));
    SubscriptionScreenState* plans = openPlans();
    QVERIFY(plans);
    plans->choosePlan(plans->shownPlans().value(0).toMap()[QStringLiteral("id")].toLongLong());
    press("continueButton");
    press("backButton");
    QTRY_COMPARE(stackTop(), QStringLiteral("desktopHomeScreen"));
    QVERIFY(openPlans());
    const qsizetype refreshes = _backend->requestsTo(QStringLiteral("/api/users/3")).size();
    const qsizetype before = allocations();
    QCOMPARE(_backend->releaseHeld(), 1);
    QTRY_COMPARE(BackendCall::pending(), 0); // the purchase has been answered
    QTRY_VERIFY(allocations() > before);
    QCOMPARE(stackTop(), QStringLiteral("subscriptionScreen"));
    if (recorded)
        QTRY_VERIFY(_backend->requestsTo(QStringLiteral("/api/users/3")).size() > refreshes);
    else
        QCOMPARE(_backend->requestsTo(QStringLiteral("/api/users/3")).size(), refreshes);
}

void AccountScreensTest::aSecondContinueBuysOnce()
{
    _backend->script(QStringLiteral("plan/all"), {200, planList()});
    _backend->script(QStringLiteral("user-subscription"),
                     {200,
                      BackendServer::success({{QStringLiteral("type"), QStringLiteral("success")}}),
                      "application/json", 300});
    open();
    QVERIFY(test::waitFor(
        AuthService::login(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"))));
    Navigator::instance().replaceAll(QString::fromLatin1(Navigator::homeRoute));
    SubscriptionScreenState* plans = openPlans();
    QVERIFY(plans);
    plans->choosePlan(1); // gold for a gold holder: no notice
    press("continueButton");
    // The busy state is set during the press itself, and that is what stops the second press.
    QVERIFY(plans->busy());
    press("continueButton"); // a double click
    QTRY_VERIFY(!plans->busy());
    // Leaves time for a second purchase, started only after the first had ended, to show up in the
    // count.
    QTest::qWait(200);
    QCOMPARE(_backend->requestsTo(QStringLiteral("/api/user-subscription")).size(), 1);
}

void AccountScreensTest::aNoticeOpenAsTheScreenGoes()
{
    // The purchase waiting for the notice ends with the screen (under ASan,
    // a frame left waiting would be reported as a leak).
    _backend->script(QStringLiteral("plan/all"), {200, planList()});
    open();
    QVERIFY(test::waitFor(
        AuthService::login(QStringLiteral("13800000002"), QStringLiteral("demo-premium-2"))));
    Navigator::instance().replaceAll(QString::fromLatin1(Navigator::homeRoute));
    SubscriptionScreenState* plans = openPlans();
    QVERIFY(plans);
    // A QPointer turns null when its object is destroyed, which is how the test learns that the
    // screen has really gone. The plain pointer would be left dangling.
    QPointer<SubscriptionScreenState> state(plans);
    plans->choosePlan(2); // gold for a premium holder: the notice
    press("continueButton");
    QObject* notice = _app->window()->findChildren<QObject*>(QStringLiteral("planNotice")).last();
    QTRY_VERIFY(notice->property("visible").toBool());
    Navigator::instance().back();
    QTRY_VERIFY(!state);
    QTest::qWait(100);
    // Leaving the screen with the notice open counts as no confirmation: nothing is bought.
    QVERIFY(_backend->requestsTo(QStringLiteral("/api/user-subscription")).isEmpty());
}

void AccountScreensTest::plansNotOffered_data()
{
    QTest::addColumn<QByteArray>("plans");
    QTest::addColumn<QList<qint64>>("offered");
    // The duration is 2 to the power of 62. Times 30 it no longer fits in 64 bits, so the plan is
    // left out instead of being offered with a wrapped number of days.
    QTest::newRow("more days than fit")
        << QByteArray(R"([{"id":9,"type":"gold","duration":4611686018427387904,
                          "discount_price":"1.00","price_type":30,"status":1}])")
        << QList<qint64>{};
    // Two ways to no days: a negative duration, and a price_type of 0. A plan that leaves these
    // keys out is still offered, as the rows with the repeated id show.
    QTest::newRow("no days") << QByteArray(R"([{"id":9,"type":"gold","duration":-1,"status":1},
                                              {"id":8,"type":"gold","price_type":0,"status":1}])")
                             << QList<qint64>{};
    // One tap must choose one plan: a repeated id keeps its first plan.
    QTest::newRow("repeated id") << QByteArray(R"([{"id":7,"type":"gold","status":1},
                                                  {"id":7,"type":"premium","duration":12,"status":1},
                                                  {"id":6,"type":"premium","status":1}])")
                                 << QList<qint64>{7, 6};
}

void AccountScreensTest::plansNotOffered()
{
    QFETCH(QByteArray, plans);
    QFETCH(QList<qint64>, offered);
    _backend->script(QStringLiteral("plan/all"), {200, plans});
    open();
    SubscriptionScreenState* state = openPlans();
    QVERIFY(state);
    QList<qint64> shown;
    // Gold is read before premium, so the expected ids stand in that order: 7 from gold, then 6
    // from premium. A second plan with id 7 getting through would add another 7 under premium.
    for (const QString& type : {QStringLiteral("gold"), QStringLiteral("premium")}) {
        state->chooseType(type);
        for (const QVariant& tile : state->shownPlans())
            shown << tile.toMap()[QStringLiteral("id")].toLongLong();
    }
    QCOMPARE(shown, offered);
    // The note that there are no plans is visible exactly when none is offered. The premium type
    // is the one chosen by now.
    QCOMPARE(item("noPlans")->isVisible(), offered.isEmpty());
}

void AccountScreensTest::aLateResetAnswerLeavesTheNextScreen()
{
    _backend->script(QStringLiteral("forget-password-update"),
                     {200,
                      BackendServer::success({{QStringLiteral("type"), QStringLiteral("success")}}),
                      "application/json", 300});
    open();
    press("forgotLink");
    QTRY_COMPARE(stackTop(), QStringLiteral("forgotPasswordScreen"));
    item("emailField")->setProperty("text", QStringLiteral("gold@demo.lumora.test"));
    item("codeField")->setProperty("text", QStringLiteral("123456"));
    item("newPasswordField")->setProperty("text", QStringLiteral("new-secret-1"));
    // Equal to the new password, so that the request really goes out.
    item("confirmationField")->setProperty("text", QStringLiteral("new-secret-1"));
    press("changeButton");
    press("backButton"); // the user leaves before the answer
    QTRY_COMPARE(stackTop(), QStringLiteral("signInScreen"));
    // The success is still told after the screen has gone. Only the step back to signing in must
    // be left out, because the user has already taken it.
    QTRY_VERIFY(_notices->entries.contains(QStringLiteral("success: Password reset successfully")));
    // Time for a second step back to happen; it would take the sign-in screen off the stack and
    // fail the next check.
    QTest::qWait(300);
    QCOMPARE(stackTop(), QStringLiteral("signInScreen"));
}

void AccountScreensTest::theLanguageHoldsForTheRun()
{
    // English chosen before the start; the signed-out start's refused
    // allocation clears the store, "lan" with it.
    Box::open(_store->path(), QString::fromLatin1(Pref::storeName))
        ->put(QStringLiteral("lan"), QStringLiteral("en"));
    open();
    QCOMPARE(text("screenTitle"), QStringLiteral("Welcome Back"));
    // The store is cleared by the answer to this request, so it must have been sent before the
    // stored language is looked at.
    QTRY_VERIFY(allocations() > 0);
    QTRY_COMPARE(Pref::lan(), QStringLiteral("zh")); // what is left has no choice
    press("signUpLink");
    QTRY_COMPARE(stackTop(), QStringLiteral("signUpScreen"));
    // The stored choice now reads zh, yet a screen opened after that is still in English: the
    // language is fixed at the start and not read again for each screen.
    QCOMPARE(text("screenTitle"), QStringLiteral("Register"));
    QCOMPARE(SubscriptionScreenState::typeLabel(QStringLiteral("gold")), QStringLiteral("Gold"));
}

QTEST_MAIN(AccountScreensTest)
#include "account_screens_test.moc"
