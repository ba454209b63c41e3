// The main window through the real views against an in-process backend,
// with a stand-in engine: the connection card and banner in each state,
// the footer, the service section, the pages, sign-out and the update
// check.

#include "backend_server.h"
#include "controllers/home_controller.h"
#include "coresim_process.h"
#include "fake_vpn_service.h"
#include "helpers/locator.h"
#include "helpers/pref.h"
#include "helpers/store/box.h"
#include "my_app.h"
#include "screen_reader.h"
#include "services/auth_service.h"
#include "services/thread_network.h"
#include "services/vpn/vpn_service_adapter.h"
#include "shipped_engine.h"
#include "view_backend.h"
#include "wait_for.h"

#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QtQml/qqmlextensionplugin.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(LumoraPlugin)

using namespace std::chrono_literals;

namespace {

// Records the addresses the window asks the system's browser to open.
class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this through the meta-object by the name "open", so it has to stay a
    // slot with that name and one QUrl argument.
    void open(const QUrl& url) { opened.append(url); }
};

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data supplies the rows for the test
// of the same name, and init() and cleanup() run around each row, not just around each test.
class HomeScreenTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void cardAndBannerFollowTheConnection_data();
    void cardAndBannerFollowTheConnection();
    void pressSignedOutOpensSignIn();
    void footer_data();
    void footer();
    void officialWebsite_data();
    void officialWebsite();
    void serviceSection();
    void profile_data();
    void profile();
    void signOutWhileConnected();
    void updateCheck_data();
    void updateCheck();
    void keyboardReachesTheControls();
    void aRealConnectionThroughTheViews();
    void answersAfterTheScreenWentAreDropped();
    void onlyWebAddressesAreOpened();
    void signOutDialogTakesTheKeyboard();

private:
    // The footer test carries these values through its data table as int and casts them back.
    enum class Account { signedOut, gold, free };
    void open(Account account = Account::gold, const QString& language = {});
    QQuickItem* item(const char* name) const;
    QString text(const char* name) const;
    QObject* screen() const;
    void press(const char* name);
    void connectNow();

    // Registered by address in initTestCase(), so it has to outlive each window. Members are
    // destroyed in reverse order, which puts _app before the store, the backend and this engine.
    FakeVpnService _engine;
    std::unique_ptr<test::ViewBackend> _backend;
    std::unique_ptr<QTemporaryDir> _store;
    std::unique_ptr<MyApp> _app;
    BrowserStandIn _browser;
};

// The handlers point at _browser, a member of this object, so they are removed before it is
// destroyed.
void HomeScreenTest::cleanupTestCase()
{
    for (const char* scheme : {"http", "https"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void HomeScreenTest::initTestCase()
{
    VpnServiceAdapter::setStandIn(&_engine);
    // Node latencies from a steady clock: a busy machine must not make the
    // backend's nodes look unreachable.
    HomeControllerOptions options;
    // Each reading is 3000 more than the last (3000, 6000, 9000), so two readings in a row differ
    // by 3000 however slow the machine is. The counter sits behind a shared pointer so that copies
    // of the lambda share one count and a non-mutable lambda can still advance it.
    options.config.probeClock = [now = std::make_shared<qint64>(0)] { return *now += 3000; };
    options.config.allocateCooldown = 100ms;
    HomeController::setDefaults(options);
    // The receiving method is given as a string, so the compiler will not notice if the slot is
    // renamed.
    for (const char* scheme : {"http", "https"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &_browser, "open");
}

// Puts the shared engine back to a stopped state without a service, since an earlier row may have
// left it running, hanging or installed.
void HomeScreenTest::init()
{
    _engine.start = FakeVpnService::Start::Runs;
    _engine.running = false;
    _engine.serviceInstalled = false;
    _engine.calls.clear();
    test::waitFor(_engine.setTunMode(false));
    _browser.opened.clear();
    // A new backend starts with an empty request log; several tests compare exact request counts
    // and depend on that.
    _backend = std::make_unique<test::ViewBackend>();
    _store = std::make_unique<QTemporaryDir>();
}

// Runs after failed rows too, so it must cope with a row that stopped early. The window goes first
// because it uses both the store and the backend, and the store is closed before the temporary
// directory is deleted under it.
void HomeScreenTest::cleanup()
{
    _app.reset();
    // A row that failed before open() may never have opened the store.
    if (Pref::isOpen())
        Pref::closeStore();
    _backend.reset();
    _store.reset();
}

// Brings up the app in a chosen starting state. The login comes before MyApp is built, so the
// window starts with the account already known. With signedOut no login is made but nothing is
// cleared either: whatever the store already holds stays, and footer() builds on that.
void HomeScreenTest::open(Account account, const QString& language)
{
    // Written straight into the box that Pref opens next, under the same path and name, so the
    // language is there before the app first reads it. An empty language leaves the key unset; the
    // tests that do so expect Chinese text.
    if (!language.isEmpty())
        Box::open(_store->path(), QString::fromLatin1(Pref::storeName))
            ->put(QStringLiteral("lan"), language);
    Pref::initializeStore(_store->path());
    if (account != Account::signedOut) {
        const bool gold = account == Account::gold;
        QVERIFY(test::waitFor(AuthService::login(
            gold ? QStringLiteral("13800000001") : QStringLiteral("13800000003"),
            gold ? QStringLiteral("demo-gold-1") : QStringLiteral("demo-free-3"))));
        QVERIFY(Pref::isLoggedIn());
    }
    _app = std::make_unique<MyApp>();
    QVERIFY(_app->load());
    // Waits for a drawn frame, so the lookups and visibility checks that follow see a window that
    // is really up.
    QTRY_VERIFY(_app->firstFrameShown());
}

// Searches the window's whole object tree by objectName and gives null if nothing matches. Some
// tests use the null as their check, for instance that the home screen is gone; a caller that
// dereferences the result needs the item to exist.
QQuickItem* HomeScreenTest::item(const char* name) const
{
    return _app->window()->findChild<QQuickItem*>(QLatin1String(name));
}

// A missing item yields a marker such as "<cardStatus missing>" instead of a null dereference, so
// a failed comparison names the item that was not found.
QString HomeScreenTest::text(const char* name) const
{
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QStringLiteral("<%1 missing>").arg(name);
}

// Looked up as a plain QObject, since it is read for properties such as selectedIndex and home and
// need not be a visual item.
QObject* HomeScreenTest::screen() const
{
    return _app->window()->findChild<QObject*>(QStringLiteral("homeScreenState"));
}

// Fails with the item's name both when the item is missing and when the helper reports that the
// press was not taken.
void HomeScreenTest::press(const char* name)
{
    QQuickItem* target = item(name);
    QVERIFY2(target, name);
    QVERIFY2(test::pressLikeAScreenReader(target).pressed, name);
}

// Needs a window from open(), whose controller the Locator returns. It waits on the controller's
// own state and not on the card's text, so tests can still check the card independently.
void HomeScreenTest::connectNow()
{
    // The first allocation (nodes resolved and probed) comes before the press.
    HomeController* home = Locator::find<HomeController>();
    QTRY_VERIFY_WITH_TIMEOUT(!home->config().isLoading && home->config().configId, 20000);
    press("connectButton");
    QTRY_COMPARE_WITH_TIMEOUT(home->property("vpnState").toString(), QStringLiteral("connected"),
                              20000);
}

// The status column is the card's text and the banner column the banner's. The two differ while
// connecting, because the banner knows only connected and not connected.
void HomeScreenTest::cardAndBannerFollowTheConnection_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("global");
    QTest::addColumn<QColor>("cardStart");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("banner");
    QTest::newRow("disconnected") << "disconnected" << false << QColor(0x6C5CE7) << "未连接"
                                  << "一键连接"
                                  << "未连接";
    QTest::newRow("connecting") << "connecting" << false << QColor(0xFFA726) << "连接中..."
                                << "一键连接"
                                << "未连接";
    QTest::newRow("connected") << "connected" << false << QColor(0x00B894) << "已连接"
                               << "断开连接"
                               << "已连接";
    // Global mode changes no text here: only the card's colour and, in the test body, the banner's
    // icon tell it from the plain connected row.
    QTest::newRow("connected, global") << "connected" << true << QColor(0x00BCD4) << "已连接"
                                       << "断开连接"
                                       << "已连接";
}

void HomeScreenTest::cardAndBannerFollowTheConnection()
{
    QFETCH(QString, state);
    QFETCH(bool, global);
    QFETCH(QColor, cardStart);
    QFETCH(QString, status);
    QFETCH(QString, button);
    QFETCH(QString, banner);
    // The mode is set before open(), so the window finds it already chosen, as after a restart.
    test::waitFor(_engine.setTunMode(global));
    // A start that hangs holds the app in the connecting state long enough for the checks below.
    if (state == QLatin1String("connecting"))
        _engine.start = FakeVpnService::Start::Hangs;
    open();
    if (state == QLatin1String("connecting")) {
        // connectNow() cannot serve here: it waits for "connected", which a hanging start does not
        // reach.
        HomeController* home = Locator::find<HomeController>();
        QTRY_VERIFY_WITH_TIMEOUT(!home->config().isLoading && home->config().configId, 20000);
        press("connectButton");
        QTRY_COMPARE_WITH_TIMEOUT(text("cardStatus"), status, 20000);
    } else if (state == QLatin1String("connected")) {
        connectNow();
    }
    QCOMPARE(text("cardStatus"), status);
    QCOMPARE(text("connectButton"), button);
    QCOMPARE(item("connectionCard")->property("startColor").value<QColor>(), cardStart);
    QCOMPARE(text("bannerTitle"), banner);
    const bool connected = state == QLatin1String("connected");
    QCOMPARE(item("cardTimer")->isVisible(), connected);
    QCOMPARE(item("cardSpeeds")->isVisible(), connected);
    // The banner takes over the card's colour only once connected. While connecting the card is
    // orange but the banner keeps the disconnected purple.
    QCOMPARE(item("banner")->property("startColor").value<QColor>(),
             connected ? cardStart : QColor(0x6C5CE7));
    QCOMPARE(text("bannerIcon"), QString(connected && global ? QChar(0xeb9b) : QChar(0xe9e0)));
    if (!connected)
        return;

    // Live figures: the timer, the speed line with its two spaces, the tiles.
    _engine.traffic = {1280, 2048, 1280, 2048};
    // The figures are divided by 1024: 2048 gives 2.0, and 1280 gives 1.25, shown as 1.3. The
    // download speed comes first in the line.
    QTRY_COMPARE_WITH_TIMEOUT(text("cardSpeeds"), QStringLiteral("↓ 2.0 KB/s  ↑ 1.3 KB/s"), 5000);
    // The timer has fixed-width, zero-padded fields, so comparing strings orders them by time.
    // At-least is used because a poll can miss the exact second.
    QTRY_VERIFY_WITH_TIMEOUT(text("cardTimer") >= QStringLiteral("00:00:01"), 5000);
    QCOMPARE(
        item("ipTile")->property("value").toString(),
        screen()->property("home").value<QObject*>()->property("connectedServerIp").toString());
    // The dash is the tile's empty value; this makes sure the comparison above did not match on a
    // placeholder.
    QVERIFY(item("ipTile")->property("value").toString() != QStringLiteral("—"));
    // The node's address, never its share link with the credential.
    QVERIFY(!item("ipTile")->property("value").toString().contains(QLatin1Char('@')));

    // Pressing again disconnects.
    press("connectButton");
    QTRY_COMPARE(text("cardStatus"), QStringLiteral("未连接"));
    QVERIFY(_engine.calls.contains(QStringLiteral("stop")));
    QCOMPARE(item("ipTile")->property("value").toString(), QStringLiteral("—"));
}

// Without an account the connect button leads to sign-in, and the engine must not be started on
// the way.
void HomeScreenTest::pressSignedOutOpensSignIn()
{
    open(Account::signedOut);
    press("connectButton");
    QTRY_VERIFY(item("signInScreen"));
    QVERIFY(!_engine.calls.contains(QStringLiteral("start")));
    // Something that should not happen cannot be waited for, so a stray start report gets a moment
    // to arrive before the log is checked.
    QTest::qWait(200);
    QVERIFY(_backend->requestsTo(QStringLiteral("/api/stats/open")).isEmpty());
}

// The premium flag decides whether a badge shows and the plan only picks its wording: "gold" gives
// Gold, another plan gives Premium. The letter is the name's first in upper case, "?" when signed
// out and "U" for an account without a name.
void HomeScreenTest::footer_data()
{
    QTest::addColumn<int>("account");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("premium");
    QTest::addColumn<QString>("plan");
    QTest::addColumn<QString>("letter");
    QTest::addColumn<QString>("shownName");
    QTest::addColumn<QString>("badge");
    const int signedOut = int(Account::signedOut);
    const int gold = int(Account::gold);
    QTest::newRow("signed out") << signedOut << "" << false << ""
                                << "?"
                                << "未登录"
                                << "";
    QTest::newRow("gold") << gold << "ada" << true << "gold"
                          << "A"
                          << "ada"
                          << "Gold";
    QTest::newRow("premium plan") << gold << "bo" << true << "premium"
                                  << "B"
                                  << "bo"
                                  << "Premium";
    QTest::newRow("another plan") << gold << "cy" << true << "silver"
                                  << "C"
                                  << "cy"
                                  << "Premium";
    // A gold plan with the flag off shows no badge, which proves that the plan alone is not
    // enough.
    QTest::newRow("not premium") << gold << "di" << false << "gold"
                                 << "D"
                                 << "di"
                                 << "";
    // QString() is null, unlike the "" of the first row; the test body turns a null name into an
    // absent one.
    QTest::newRow("no name") << gold << QString() << true << "gold"
                             << "U"
                             << "未登录"
                             << "Gold";
}

// Writes the account into the store by hand, which allows combinations a login would not give,
// such as a gold plan that is not premium. The store is then closed and opened again by open() in
// its signedOut form, which skips the login and so keeps what was written.
void HomeScreenTest::footer()
{
    QFETCH(int, account);
    QFETCH(QString, name);
    QFETCH(bool, premium);
    QFETCH(QString, plan);
    QFETCH(QString, letter);
    QFETCH(QString, shownName);
    QFETCH(QString, badge);
    Pref::initializeStore(_store->path());
    if (Account(account) != Account::signedOut) {
        UserModel user;
        user.email = QStringLiteral("ada@example.test");
        user.name = name.isNull() ? std::nullopt : std::optional(name);
        user.planType = plan;
        Pref::setUserModel(user);
        // A token the backend knows: the first allocation runs with it.
        BackendState& state = _backend->state();
        Pref::setToken(state.signIn(*state.userByPhone(QStringLiteral("13800000001"))));
    }
    Pref::setIsPremium(premium);
    // open() initializes the store itself, so this one has to be closed first.
    Pref::closeStore();
    open(Account::signedOut); // the store as arranged
    QCOMPARE(text("avatarLetter"), letter);
    QCOMPARE(text("footerName"), shownName);
    QCOMPARE(item("premiumBadge")->isVisible(), !badge.isEmpty());
    if (!badge.isEmpty())
        QCOMPARE(text("badgeText"), badge);

    press("userFooter");
    const bool signedOut = Account(account) == Account::signedOut;
    // The footer opens sign-in only when signed out. For an account the check is that no such
    // screen is there.
    QTRY_COMPARE(bool(item("signInScreen")), signedOut);
    // One start report is expected for an account and none when signed out.
    QTRY_COMPARE(_backend->requestsTo(QStringLiteral("/api/stats/open")).size(), signedOut ? 0 : 1);
    if (!signedOut) {
        const auto sent = _backend->requestsTo(QStringLiteral("/api/stats/open")).first();
        QVERIFY2(sent.body.contains("\"platform\":\"linux\""), sent.body.constData());
    }
}

// An empty address, a missing key and an answer that is not JSON must all hide the entry alike.
void HomeScreenTest::officialWebsite_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<bool>("shown");
    QTest::newRow("an address") << QByteArray(R"({"official_website":"https://kestrix.example"})")
                                << true;
    QTest::newRow("empty") << QByteArray(R"({"official_website":""})") << false;
    QTest::newRow("absent") << QByteArray("{}") << false;
    QTest::newRow("broken answer") << QByteArray("<html>") << false;
}

void HomeScreenTest::officialWebsite()
{
    QFETCH(QByteArray, settings);
    QFETCH(bool, shown);
    // Answered a moment later: the screen's exchange is watched from the start.
    _backend->script(QStringLiteral("setting-data"), {200, settings, "application/json", 300});
    int answered = 0;
    // Connected before open() so the window's own settings request is counted. Only replies
    // without a network error whose path ends in /setting-data add one; the "<html>" row counts
    // too, as its status is 200 and only its content is unusable.
    const QMetaObject::Connection counting =
        connect(&ThreadNetwork::get(ThreadNetwork::Kind::node), &QNetworkAccessManager::finished,
                this, [&answered](QNetworkReply* reply) {
                    answered += reply->error() == QNetworkReply::NoError &&
                                reply->url().path().endsWith(QLatin1String("/setting-data"));
                });
    // The lambda holds a reference to the local counter, so the connection must end before this
    // function does, also when a failed check returns early.
    const auto uncount = qScopeGuard([counting] { disconnect(counting); });
    open();
    QTRY_COMPARE(answered, 1);
    // The answer is handled as it arrives: what the entry shows now stays.
    QCOMPARE(item("websiteEntry")->isVisible(), shown);
    if (!shown)
        return;
    press("websiteEntry");
    // Comparing the whole list also proves that the address was opened exactly once.
    QCOMPARE(_browser.opened, QList<QUrl>{QUrl(QStringLiteral("https://kestrix.example"))});
    QCOMPARE(screen()->property("selectedIndex").toInt(), 0); // no page of its own
}

// Walks one window through install, switching global mode off, uninstall and a doubled install
// press. The engine's call list keeps growing throughout, so each comparison shows the full
// history in order.
void HomeScreenTest::serviceSection()
{
    test::waitFor(_engine.setTunMode(true)); // chosen before, but no service
    open();
    QQuickItem* toggle = item("globalModeSwitch");
    QCOMPARE(text("serviceButton"), QStringLiteral("安装"));
    QVERIFY(item("serviceHint")->isVisible());
    QVERIFY(!toggle->isEnabled());
    QVERIFY(!toggle->property("checked").toBool());

    press("serviceButton");
    QTRY_COMPARE(text("serviceButton"), QStringLiteral("卸载"));
    QVERIFY(!item("serviceHint")->isVisible());
    QVERIFY(toggle->isEnabled());
    QVERIFY(toggle->property("checked").toBool()); // global mode was chosen

    QVERIFY(test::pressLikeAScreenReader(toggle).pressed);
    QTRY_VERIFY(_engine.calls.contains(QStringLiteral("tun off")));
    QVERIFY(!toggle->property("checked").toBool());

    press("serviceButton");
    QTRY_COMPARE(text("serviceButton"), QStringLiteral("安装"));
    // The filter keeps only entries containing "service", so the mode changes logged in between do
    // not disturb the comparison.
    QCOMPARE(_engine.calls.filter(QStringLiteral("service")),
             (QStringList{"install service", "uninstall service"}));
    QVERIFY(!toggle->isEnabled());

    // A second press while the installer runs starts no second one.
    _engine.serviceDelay = 300ms;
    // The two presses follow each other directly, so the second falls inside the 300 ms the
    // installer takes. The list below then gains one install, with no second one and no uninstall.
    press("serviceButton");
    press("serviceButton");
    QTRY_COMPARE(text("serviceButton"), QStringLiteral("卸载"));
    QCOMPARE(_engine.calls.filter(QStringLiteral("service")),
             (QStringList{"install service", "uninstall service", "install service"}));
}

// A "*" means that the row must show what the store holds for the account; other values are
// compared literally. The level is given literally in each row because it is a translated label.
void HomeScreenTest::profile_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QStringList>("values"); // name, email, level, expiry
    QTest::addColumn<QString>("button");
    QTest::newRow("zh, signed out")
        << "zh" << false << QStringList{"点击登录", "-", "免费用户", "-"} << "登录";
    QTest::newRow("en, signed out")
        << "en" << false << QStringList{"Not logged in", "-", "Free", "-"} << "Sign In";
    QTest::newRow("zh, gold") << "zh" << true << QStringList{"*", "*", "黄金会员", "*"}
                              << "退出登录";
    QTest::newRow("en, gold") << "en" << true << QStringList{"*", "*", "Gold", "*"} << "Logout";
}

// Checks the profile page in both languages, then the account button: signed out it leads to
// sign-in, signed in it asks first, and cancelling keeps the account.
void HomeScreenTest::profile()
{
    QFETCH(QString, language);
    QFETCH(bool, signedIn);
    QFETCH(QStringList, values);
    QFETCH(QString, button);
    open(signedIn ? Account::gold : Account::signedOut, language);
    press("pageEntry1");
    QTRY_COMPARE(screen()->property("selectedIndex").toInt(), 1);
    const UserModel user = Pref::userModel();
    const QStringList rows{"profileRow_name", "profileRow_email", "profileRow_level",
                           "profileRow_expiry"};
    // Lines up by index with the row names and the expected values. The empty third entry stands
    // for the level, which has no "*" in the table and so never reads it.
    const QStringList stored{user.nameText(), user.emailText(), {}, user.expireDate};
    for (int i = 0; i < rows.size(); ++i) {
        // The temporary byte array lives until the end of this statement, which keeps the pointer
        // valid during the call.
        QQuickItem* row = item(rows[i].toLatin1().constData());
        QVERIFY2(row, qPrintable(rows[i]));
        // Each profile row has its own child called "value", so the search starts at the row and
        // not at the window.
        const QString shown =
            row->findChild<QQuickItem*>(QStringLiteral("value"))->property("text").toString();
        QCOMPARE(shown, values[i] == QLatin1String("*") ? stored[i] : values[i]);
    }
    QCOMPARE(text("accountButton"), button);
    press("accountButton");
    if (!signedIn) {
        QTRY_VERIFY(item("signInScreen"));
        return;
    }
    // item() finds only QQuickItems, and a Qt Quick Controls dialog is not one, so it is looked up
    // as a QObject.
    QObject* dialog = _app->window()->findChild<QObject*>(QStringLiteral("signOutDialog"));
    QTRY_VERIFY(dialog->property("visible").toBool());
    QCOMPARE(dialog->property("title").toString(), language == QLatin1String("en")
                                                       ? QStringLiteral("Logout")
                                                       : QStringLiteral("退出登录"));
    QCOMPARE(text("signOutQuestion"), language == QLatin1String("en")
                                          ? QStringLiteral("Sure to logout?")
                                          : QStringLiteral("确定要退出登录吗？"));
    press("signOutCancel");
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QVERIFY(Pref::isLoggedIn());
}

// Confirming while connected must stop the engine, forget the account and token, and replace the
// home screen instead of covering it.
void HomeScreenTest::signOutWhileConnected()
{
    open();
    connectNow();
    press("pageEntry1");
    press("accountButton");
    QObject* dialog = _app->window()->findChild<QObject*>(QStringLiteral("signOutDialog"));
    QTRY_VERIFY(dialog->property("visible").toBool());
    press("signOutConfirm");
    QTRY_VERIFY(item("signInScreen"));
    QTRY_VERIFY(!item("desktopHomeScreen"));
    // A depth of 1 means that sign-in is the only entry on the stack, so there is no home screen
    // to go back to.
    QCOMPARE(
        _app->window()->findChild<QObject*>(QStringLiteral("stack"))->property("depth").toInt(), 1);
    QVERIFY(_engine.calls.contains(QStringLiteral("stop")));
    QVERIFY(!Pref::isLoggedIn());
    QVERIFY(Pref::token().isEmpty());
    // The only screen: back does nothing.
    press("backButton");
    // Nothing should change, so there is no state to wait for; the pause lets an unwanted step
    // back show itself.
    QTest::qWait(100);
    QVERIFY(item("signInScreen"));
}

// Only a 200 answer holding a newer version as a string counts as an update. The other rows end in
// the same "up to date" line, failures included, so the user sees no separate error.
void HomeScreenTest::updateCheck_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("line");
    const QString none = QStringLiteral("当前已是最新版本");
    QTest::newRow("newer")
        << 200
        << QByteArray(R"({"desktop_version":"1.10.0","desktop_link":"https://dl.example/x"})")
        << "发现新版本"
        << "最新版本: 1.10.0";
    QTest::newRow("equal") << 200 << QByteArray(R"({"desktop_version":"1.0.0"})") << "检查更新"
                           << none;
    QTest::newRow("lower") << 200 << QByteArray(R"({"desktop_version":"0.9.9"})") << "检查更新"
                           << none;
    QTest::newRow("absent") << 200 << QByteArray("{}") << "检查更新" << none;
    // 9.0.0 would be newer, so it is the status alone that rules this answer out.
    QTest::newRow("status 500") << 500 << QByteArray(R"({"desktop_version":"9.0.0"})") << "检查更新"
                                << none;
    QTest::newRow("a number") << 200 << QByteArray(R"({"desktop_version":2})") << "检查更新"
                              << none;
    QTest::newRow("not JSON") << 200 << QByteArray("<html>") << "检查更新" << none;
}

// Follows one check from idle through checking to its result, then presses again, since the same
// button either downloads or checks once more.
void HomeScreenTest::updateCheck()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(QString, title);
    QFETCH(QString, line);
    open();
    press("pageEntry2");
    QCOMPARE(text("updateTitle"), QStringLiteral("检查更新"));
    _backend->script(QStringLiteral("version"), {status, answer});
    press("updateButton");
    // A plain compare and not a retrying one: the title must already have changed when press()
    // returns.
    QCOMPARE(text("updateTitle"), QStringLiteral("正在检查更新..."));
    QVERIFY(!item("updateButton")->isVisible()); // no second press while checking
    QTRY_COMPARE(text("updateTitle"), title);
    QCOMPARE(text("updateLine"), line);
    const bool found = title == QStringLiteral("发现新版本");
    QCOMPARE(text("updateButton"),
             found ? QStringLiteral("下载新版本") : QStringLiteral("检查更新"));
    press("updateButton");
    if (found) {
        QCOMPARE(_browser.opened, QList<QUrl>{QUrl(QStringLiteral("https://dl.example/x"))});
        // Found stays found for the screen's life.
        QCOMPARE(text("updateTitle"), title);
    } else {
        // With no update found the button stays a check button, so the second press sends a second
        // request.
        QTRY_COMPARE(_backend->requestsTo(QStringLiteral("/api/version")).size(), 2);
    }
}

// Tabs on from the connect button and collects the names that get focus. Eight steps leave room
// for other stops between the five expected controls; their order is not checked.
void HomeScreenTest::keyboardReachesTheControls()
{
    _engine.serviceInstalled = true; // else the switch is disabled, and skipped
    open();
    item("connectButton")->forceActiveFocus();
    QStringList reached;
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(_app->window(), Qt::Key_Tab);
        QQuickItem* focused = _app->window()->activeFocusItem();
        reached << (focused ? focused->objectName() : QString());
    }
    for (const char* name :
         {"serviceButton", "globalModeSwitch", "pageEntry0", "pageEntry1", "pageEntry2"})
        QVERIFY2(reached.contains(QLatin1String(name)), qPrintable(reached.join(',')));
    // Enter on a page entry changes the page.
    item("pageEntry2")->forceActiveFocus();
    QTest::keyClick(_app->window(), Qt::Key_Return);
    QCOMPARE(screen()->property("selectedIndex").toInt(), 2);
}

void HomeScreenTest::aRealConnectionThroughTheViews()
{
    // The backend and the engine have to agree on the port, so a free one is chosen once, before
    // the engine is built from it.
    _backend->mixedPort = CoresimProcess::freePort();
    test::ShippedEngine shipped(_backend->mixedPort, &_engine);
    // Declared after the engine, so it runs before the engine is destroyed: the window goes while
    // the engine it uses still exists, even if a check fails halfway. The reset in cleanup() then
    // finds nothing left to do.
    const auto appFirst = qScopeGuard([this] { _app.reset(); });
    const RecordingSystemProxy& systemProxy = shipped.systemProxy();

    open();
    HomeController* home = Locator::find<HomeController>();
    QTRY_VERIFY_WITH_TIMEOUT(!home->config().isLoading && home->config().configId, 20000);
    press("connectButton");
    QTRY_COMPARE(text("cardStatus"), QStringLiteral("连接中..."));
    QTRY_COMPARE_WITH_TIMEOUT(text("cardStatus"), QStringLiteral("已连接"), 20000);
    QTRY_COMPARE(systemProxy.calls.last(), QStringLiteral("enable"));

    // Once the timer runs (the session's baseline is read with its first
    // tick), bytes through the core's mixed port show in the session tile.
    QTRY_VERIFY_WITH_TIMEOUT(text("cardTimer") >= QStringLiteral("00:00:01"), 10000);
    // The condition to reach while sending: the session tile shows a total in KB. A speed, ending
    // in "KB/s", would not match.
    const auto shown = [this] {
        return item("sessionUploadTile")
            ->property("value")
            .toString()
            .endsWith(QStringLiteral(" KB"));
    };
    QVERIFY2(test::sendThroughCore(_backend->mixedPort, shown),
             qPrintable(item("sessionUploadTile")->property("value").toString()));

    press("connectButton");
    QTRY_COMPARE_WITH_TIMEOUT(text("cardStatus"), QStringLiteral("未连接"), 10000);
    // Checked apart from the label, because a card that says disconnected does not prove that the
    // engine has stopped.
    QTRY_VERIFY(!shipped.engine().isRunning());
    QCOMPARE(systemProxy.calls.last(), QStringLiteral("disable"));
}

void HomeScreenTest::answersAfterTheScreenWentAreDropped()
{
    // The settings call, the start report and an update check are under way
    // when the window goes: their answers find no screen (under ASan, any
    // use of it would show).
    _backend->script(QStringLiteral("version"),
                     {200, R"({"version":"9.9.9"})", "application/json", 300});
    open();
    press("pageEntry2");
    press("updateButton");
    QCOMPARE(text("updateTitle"), QStringLiteral("正在检查更新..."));
    // Waits until the backend has the request, so the window is destroyed with a call really under
    // way and not merely queued.
    QTRY_COMPARE(_backend->requestsTo(QStringLiteral("/api/version")).size(), 1);
    _app.reset();
    // The delayed answer lands on nothing.
    QTest::qWait(600);
    QCOMPARE(_backend->requestsTo(QStringLiteral("/api/version")).size(), 1);
}

// Feeds a file address through both ways an address can arrive, the website setting and the
// download link, and expects neither recorder to see it.
void HomeScreenTest::onlyWebAddressesAreOpened()
{
    // The backend's addresses go to the system: a file or another scheme
    // is never handed over.
    BrowserStandIn shell;
    // Catches file addresses in a local recorder, so one that did get through would be logged here
    // and not opened by the system.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &shell, "open");
    // Declared after the recorder, so the handler is removed before the recorder goes out of
    // scope, also on a failed check.
    const auto unset =
        qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });
    _backend->script(QStringLiteral("setting-data"),
                     {200, R"({"official_website":"file:///tmp/evil.exe"})"});
    open();
    QTRY_COMPARE(_backend->requestsTo(QStringLiteral("/api/setting-data")).size(), 1);
    // The request being logged does not mean its answer was handled. A hidden entry would also
    // pass before the answer came, so this gives it time to arrive.
    QTest::qWait(100);
    QVERIFY(!item("websiteEntry")->isVisible());
    press("pageEntry2");
    _backend->script(QStringLiteral("version"),
                     {200, R"({"desktop_version":"9.0.0","desktop_link":"file:///tmp/evil.exe"})"});
    press("updateButton");
    // The update is still announced, as the version is valid; only its link is refused, so the
    // next press opens nothing.
    QTRY_COMPARE(text("updateTitle"), QStringLiteral("发现新版本"));
    press("updateButton");
    QCOMPARE(shell.opened, QList<QUrl>{});
    QCOMPARE(_browser.opened, QList<QUrl>{});
}

void HomeScreenTest::signOutDialogTakesTheKeyboard()
{
    // Opened, the dialog has the keyboard: Escape closes it (still signed
    // in); opened again, Enter confirms.
    open();
    press("pageEntry1");
    QObject* dialog = _app->window()->findChild<QObject*>(QStringLiteral("signOutDialog"));
    press("accountButton");
    // Waits for "opened" and not just "visible": a Controls dialog is visible while it is still
    // animating in, and the key should be sent only once it is fully open.
    QTRY_VERIFY(dialog->property("opened").toBool());
    QTest::keyClick(_app->window(), Qt::Key_Escape);
    // The dialog stays visible during its closing animation, so this makes sure it is completely
    // gone before it is opened again.
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QVERIFY(Pref::isLoggedIn());
    press("accountButton");
    QTRY_VERIFY(dialog->property("opened").toBool());
    QTest::keyClick(_app->window(), Qt::Key_Return);
    QTRY_VERIFY(item("signInScreen"));
    QVERIFY(!Pref::isLoggedIn());
}

// Supplies main() with an application object and runs the slots above. The moc include after it is
// needed because classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(HomeScreenTest)
#include "home_screen_test.moc"
