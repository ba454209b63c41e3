// The root view through the real module code, offscreen: the window, its
// look and language, notices, navigation and the shared form widgets.

#include "controllers/clash_config_controller.h"
#include "controllers/home_controller.h"
#include "fake_vpn_service.h"
#include "helpers/app_lifecycle.h"
#include "helpers/locator.h"
#include "helpers/my_dialogs.h"
#include "helpers/navigator.h"
#include "helpers/notice_queue.h"
#include "helpers/pref.h"
#include "helpers/store/box.h"
#include "my_app.h"
#include "screen_reader.h"
#include "services/vpn/vpn_service_adapter.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <QtQml/qqmlextensionplugin.h>

#include <memory>

// Drives the app's root window through the loaded QML and the C++ singletons behind it, with a
// fake engine in place of the VPN service. A test calls open() to get a fresh store and a shown
// window, then acts through the singletons, the keyboard, the accessibility layer or a widget
// added by place(), and reads the result back from QML properties. Notices, navigation and
// lifecycle state live in process-wide instances, so they outlast a single MyApp, and cleanup()
// takes the app down before the store under it. The plugin import links the QML module statically,
// which lets the components built in place() import it by name.
Q_IMPORT_QML_PLUGIN(LumoraPlugin)

using namespace std::chrono_literals;

namespace {

// A ButtonWidget that counts its clicks in `taps`.
constexpr auto countingButton = R"(ButtonWidget {
    property int taps: 0
    borderColor: "black"; fillColor: "black"; textColor: "white"
    text: "登录"; width: 300
    onClicked: taps++
})";

// Searches the QObject tree below `root`, not the tree of visual parents, and gives null when
// nothing of that name is an item.
QQuickItem* findItem(QObject* root, const char* name)
{
    return root->findChild<QQuickItem*>(QLatin1String(name));
}

} // namespace

// Qt Test runs the private slots in the order declared, with init() before and cleanup() after
// each test and again for each data row. A slot named like a test plus `_data` fills that test's
// table and is not a test itself. open() and place() are kept out of the slots section, or they
// would be run as tests.
class RootViewTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void theWindow();
    void shownOnlyOnceItsFirstFrameIsDrawn();
    void language_data();
    void language();
    void notices_data();
    void notices();
    void noticesOneAfterAnother();
    void theRetryActionRunsItsHandler();
    void noNoticeWithoutAWindow();
    void navigation();
    void buttonWhileLoading();
    void textFieldValidation_data();
    void textFieldValidation();
    void tabAndEnterReachTheControls();
    void viewsBindToTheConnectionController();
    void lifecycleStates_data();
    void lifecycleStates();
    void theWindowGoingStopsTheEngine();
    void aReleaseStillRetryingEndsWithTheQuit();
    void screenReadersPressTheControls();
    void aCoveredHomeScreenLetsGoOfItsController();
    void noticeButtonsTakeTheKeyboard_data();
    void noticeButtonsTakeTheKeyboard();
    void aHeldKeyPressesOnce_data();
    void aHeldKeyPressesOnce();
    void noticeTextsAreShownAsTheyAre();
    void aLongNoticeKeepsItsButtonsInTheWindow();

private:
    // A new root on a fresh store; `language` set as the stored "lan".
    void open(const QString& language = {});
    // `qml` (a component of the module) in the window's content.
    QQuickItem* place(const QByteArray& qml);

    // One engine serves the whole run, while apps come and go around it. Its call list carries
    // over from test to test, so a test that compares the full list has to clear it first.
    FakeVpnService _engine;
    // Made in init() and removed in cleanup(), so nothing stored by one test, such as the
    // language, reaches the next.
    std::unique_ptr<QTemporaryDir> _store;
    std::unique_ptr<MyApp> _app;
};

void RootViewTest::initTestCase()
{
    // The first allocation of the home screen finds nobody there.
    qputenv("LUMORA_BACKEND_URL", "http://127.0.0.1:9");
    VpnServiceAdapter::setStandIn(&_engine);
}

void RootViewTest::init()
{
    _store = std::make_unique<QTemporaryDir>();
}

// Undoes the setup in reverse: the app first, as its controllers and views work on the store, then
// the store, then the directory holding its files. The isOpen() check covers a test that ended
// before it opened the store, as cleanup() runs after a failure too.
void RootViewTest::cleanup()
{
    _app.reset();
    if (Pref::isOpen())
        Pref::closeStore();
    _store.reset();
}

void RootViewTest::open(const QString& language)
{
    // The value goes into the same box that Pref opens two steps later, so the app finds it as if
    // an earlier run had saved it. An empty `language` writes nothing, which is how the case
    // without a stored "lan" is made.
    if (!language.isEmpty()) // written before the client starts
        Box::open(_store->path(), QString::fromLatin1(Pref::storeName))
            ->put(QStringLiteral("lan"), language);
    Pref::initializeStore(_store->path());
    _app = std::make_unique<MyApp>();
    QVERIFY(_app->load());
    // The queue is shared by the whole process, so this also undoes a longer time set by an
    // earlier test. The waits in the notice tests are chosen around these 200 ms: 100 ms falls
    // within a notice's time, 300 ms after it.
    NoticeQueue::instance().setDisplayTime(200ms);
    // Leaves the window at full opacity with its content drawn, so tests can check visibility and
    // send input straight away.
    QTRY_VERIFY(_app->firstFrameShown());
}

// Compiles the snippet with the app's own engine, so it sees the same module, singletons and
// language as the real views. A snippet that does not compile, or whose root is not an item, gives
// null and a logged error, which callers check with QVERIFY.
QQuickItem* RootViewTest::place(const QByteArray& qml)
{
    QQmlComponent component(&_app->qml());
    component.setData("import QtQuick\nimport Lumora\n" + qml, QUrl());
    auto* item = qobject_cast<QQuickItem*>(component.create());
    if (!item) {
        qWarning() << component.errorString();
        return nullptr;
    }
    // Two parents for two jobs. The visual parent puts the item in the scene, above the existing
    // content as its newest child. The QObject parent makes the window own it, so it goes when the
    // window goes and callers must not delete it.
    item->setParentItem(_app->window()->contentItem());
    item->setParent(_app->window());
    return item;
}

void RootViewTest::theWindow()
{
    open();
    QQuickWindow* window = _app->window();
    QCOMPARE(window->title(), QStringLiteral("Kestrix"));
    QCOMPARE(window->size(), QSize(1280, 720));
    QCOMPARE(window->position(), QPoint(10, 10));
    QCOMPARE(window->color(), QColor(0xF5, 0xF5, 0xF7));
    // Material, light, black as the primary colour.
    QCOMPARE(window->property("lightTheme").toBool(), true);
    QCOMPARE(window->property("primaryColor").value<QColor>(), QColor(Qt::black));
    QVERIFY(findItem(window, "desktopHomeScreen"));
}

// Repeats the steps of open() without its wait for the first frame, because the moment to be
// looked at here lies before that wait ends.
void RootViewTest::shownOnlyOnceItsFirstFrameIsDrawn()
{
    Pref::initializeStore(_store->path());
    _app = std::make_unique<MyApp>();
    QVERIFY(_app->load());
    QQuickWindow* window = _app->window();
    // Mapped, but not to be seen before the content is drawn.
    QVERIFY(!_app->firstFrameShown());
    QCOMPARE(window->opacity(), 0.0);
    bool drawnBeforeShown = false;
    // Once true, the flag stays true: a frame swapped at opacity 0 is remembered even though later
    // frames are swapped at opacity 1. Without the `||`, the last frame alone would decide.
    connect(window, &QQuickWindow::frameSwapped, this,
            [&] { drawnBeforeShown = drawnBeforeShown || window->opacity() == 0.0; });
    QTRY_VERIFY(_app->firstFrameShown());
    QVERIFY(drawnBeforeShown);
    QCOMPARE(window->opacity(), 1.0);
}

void RootViewTest::language_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("no \"lan\"") << QString() << QStringLiteral("zh");
    QTest::newRow("\"lan\" en") << QStringLiteral("en") << QStringLiteral("en");
}

void RootViewTest::language()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    open(stored);
    QCOMPARE(_app->qml().uiLanguage(), shown);
    // The language has to reach C++ code as well as the views, so the default locale is checked
    // too. Its name has the form language_COUNTRY, and the first two letters are the language.
    QCOMPARE(QLocale().name().left(2), shown);
}

void RootViewTest::notices_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("info") << QStringLiteral("info") << QColor(0x42, 0x42, 0x42);
    QTest::newRow("error") << QStringLiteral("error") << QColor(0xFF, 0x52, 0x52);
    QTest::newRow("success") << QStringLiteral("success") << QColor(0x4C, 0xAF, 0x50);
}

// The kind alone picks the colour of the bar; the text stays white for all three. With no action
// given, the action button stays hidden and the bar goes by itself.
void RootViewTest::notices()
{
    QFETCH(QString, kind);
    QFETCH(QColor, colour);
    open();
    QQuickItem* bar = findItem(_app->window(), "noticeBar");
    QVERIFY(bar);
    QVERIFY(!bar->isVisible());
    NoticeQueue::instance().post({kind, QStringLiteral("消息"), std::nullopt});
    QTRY_VERIFY(bar->isVisible());
    QCOMPARE(bar->property("color").value<QColor>(), colour);
    QCOMPARE(bar->opacity(), 0.9);
    QCOMPARE(findItem(bar, "noticeText")->property("text").toString(), QStringLiteral("消息"));
    QCOMPARE(findItem(bar, "noticeText")->property("color").value<QColor>(), QColor(Qt::white));
    QVERIFY(!findItem(bar, "noticeAction")->isVisible());
    QTRY_VERIFY(!bar->isVisible()); // after its display time
}

// Both notices are posted at once, yet the second gets its own full time. It appears about 200 ms
// in and is still there 100 ms later; if its time ran from the posting, it would be over before it
// was seen.
void RootViewTest::noticesOneAfterAnother()
{
    open();
    QQuickItem* text = findItem(_app->window(), "noticeText");
    MyDialogs::info(QStringLiteral("first"));
    MyDialogs::success(QStringLiteral("second"));
    // Compared without waiting: a notice posted to an idle queue is on the bar by the time the
    // call returns.
    QCOMPARE(text->property("text").toString(), QStringLiteral("first"));
    QTest::qWait(100);
    QCOMPARE(text->property("text").toString(), QStringLiteral("first"));
    QTRY_COMPARE(text->property("text").toString(), QStringLiteral("second"));
    QTest::qWait(100);
    QCOMPARE(text->property("text").toString(), QStringLiteral("second"));
}

void RootViewTest::theRetryActionRunsItsHandler()
{
    open();
    int retries = 0;
    MyDialogs::error(QStringLiteral("VPN 启动失败"),
                     NoticeQueue::Action{QStringLiteral("重试"), [&] { ++retries; }});
    QQuickItem* action = findItem(_app->window(), "noticeAction");
    QTRY_VERIFY(action->isVisible());
    QCOMPARE(action->property("text").toString(), QStringLiteral("重试"));
    QTest::qWait(300); // a notice with an action stays
    QVERIFY(action->isVisible());
    // Emits the button's signal directly, so this covers the handler and the closing of the notice
    // and leaves mouse, keyboard and screen reader to the other tests.
    QVERIFY(QMetaObject::invokeMethod(action, "clicked"));
    QCOMPARE(retries, 1);
    QTRY_VERIFY(!findItem(_app->window(), "noticeBar")->isVisible());
}

// A notice needs a window at the time it is posted. One posted before the window exists is not
// shown later, and one posted after shutDown() is dropped, not queued, so nothing is left pending.
void RootViewTest::noNoticeWithoutAWindow()
{
    MyDialogs::info(QStringLiteral("before the window"));
    open();
    QVERIFY(!findItem(_app->window(), "noticeBar")->isVisible());
    _app->shutDown();
    MyDialogs::info(QStringLiteral("after the window"));
    QCOMPARE(NoticeQueue::instance().pending(), 0);
}

// Follows the depth of the stack: back() on the last screen changes nothing, opening a route
// pushes a screen even if the same route is on top (1, then 3 after two calls), replaceAll()
// leaves one, and an unknown route is ignored.
void RootViewTest::navigation()
{
    open();
    QObject* stack = findItem(_app->window(), "stack");
    QCOMPARE(stack->property("depth").toInt(), 1);
    Navigator::instance().back(); // the only screen stays
    QCOMPARE(stack->property("depth").toInt(), 1);
    Navigator::instance().open(QString::fromLatin1(Navigator::homeRoute));
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    Navigator::instance().back();
    QTRY_COMPARE(stack->property("depth").toInt(), 1);
    Navigator::instance().open(QString::fromLatin1(Navigator::homeRoute));
    Navigator::instance().open(QString::fromLatin1(Navigator::homeRoute));
    QTRY_COMPARE(stack->property("depth").toInt(), 3);
    Navigator::instance().replaceAll(QString::fromLatin1(Navigator::homeRoute));
    QTRY_COMPARE(stack->property("depth").toInt(), 1);
    Navigator::instance().open(QStringLiteral("nowhere"));
    QCOMPARE(stack->property("depth").toInt(), 1);
}

void RootViewTest::buttonWhileLoading()
{
    open();
    QQuickItem* button = place(R"(ButtonWidget {
        property int taps: 0
        borderColor: "black"; fillColor: "black"; textColor: "white"
        text: "登录"; width: 300; isLoading: true
        onClicked: taps++
    })");
    QVERIFY(button);
    // The height follows the window: 6.5 % of its 720 plus 20, which makes 66.8. A different
    // window height in theWindow() would change this figure too.
    QCOMPARE(button->height(), 720 * 0.065 + 20);
    QVERIFY(!findItem(button, "caption")->isVisible());
    QVERIFY(findItem(button, "spinner")->isVisible());
    QTest::mouseClick(_app->window(), Qt::LeftButton, {},
                      button->mapToScene(QPointF(150, button->height() / 2)).toPoint());
    // Loading changes the look alone: the click still arrives and is counted. A caller that must
    // not act twice has to guard against it itself.
    QCOMPARE(button->property("taps").toInt(), 1);
    button->setProperty("isLoading", false);
    QVERIFY(findItem(button, "caption")->isVisible());
    QVERIFY(!findItem(button, "spinner")->isVisible());
}

// The `validator` is no pattern but the message to show when the field is empty. Three spaces
// count as filled in and pass, and without a message an empty field passes as well.
void RootViewTest::textFieldValidation_data()
{
    QTest::addColumn<QString>("validator");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("only spaces") << QStringLiteral("请输入手机号") << QStringLiteral("   ")
                                 << QString();
    QTest::newRow("empty") << QStringLiteral("请输入手机号") << QString()
                           << QStringLiteral("请输入手机号");
    QTest::newRow("no validator, empty") << QString() << QString() << QString();
}

void RootViewTest::textFieldValidation()
{
    QFETCH(QString, validator);
    QFETCH(QString, text);
    QFETCH(QString, error);
    open();
    QQuickItem* field = place("TextController { hint: \"手机号\"; width: 300 }");
    QVERIFY(field);
    field->setProperty("validator", validator);
    field->setProperty("text", text);
    QVariant passed;
    // Functions written in QML return their result as a QVariant, so the return argument must have
    // that type or the call does not match.
    QVERIFY(QMetaObject::invokeMethod(field, "validate", Q_RETURN_ARG(QVariant, passed)));
    QCOMPARE(passed.toBool(), error.isEmpty());
    QCOMPARE(field->property("error").toString(), error);
}

void RootViewTest::tabAndEnterReachTheControls()
{
    open();
    QQuickItem* form = place(R"(Column {
        width: 300
        property int taps: 0
        TextController { objectName: "phone"; hint: "手机号"; width: 300 }
        TextController { objectName: "password"; hint: "密码"; width: 300; obscureText: true }
        ButtonWidget {
            objectName: "submit"; width: 300
            borderColor: "black"; fillColor: "black"; textColor: "white"; text: "登录"
            onClicked: parent.taps++
        }
    })");
    QVERIFY(form);
    findItem(form, "phone")->forceActiveFocus();
    // Focus moves in the order the controls are declared, and the checks pass if the focus is
    // anywhere inside the named control.
    QTest::keyClick(_app->window(), Qt::Key_Tab);
    QVERIFY(findItem(form, "password")->hasActiveFocus());
    QTest::keyClick(_app->window(), Qt::Key_Tab);
    QVERIFY(findItem(form, "submit")->hasActiveFocus());
    QTest::keyClick(_app->window(), Qt::Key_Return);
    QTest::keyClick(_app->window(), Qt::Key_Space);
    // One tap from Return and one from Space: both keys press the focused button.
    QCOMPARE(form->property("taps").toInt(), 2);
}

void RootViewTest::viewsBindToTheConnectionController()
{
    open();
    QObject* state = _app->window()->findChild<QObject*>(QStringLiteral("homeScreenState"));
    QVERIFY(state);
    // Evaluates in the context of the home screen's state object, so `home` resolves as it does in
    // a binding written in that view. That shows what views can reach, which C++ access to the
    // controller would not.
    const auto evaluate = [&](const char* expression) {
        QQmlExpression binding(qmlContext(state), state, QString::fromLatin1(expression));
        return binding.evaluate();
    };
    QCOMPARE(evaluate("home.vpnState").toString(), QStringLiteral("disconnected"));
    // While there is no node, the address is the text "null", not an empty string, and the ping is
    // -1.
    QCOMPARE(evaluate("home.selectedVpn.serverIp").toString(), QStringLiteral("null"));
    QCOMPARE(evaluate("home.selectedVpn.ping").toLongLong(), -1);
    // The node's credentials stay out of the views.
    QCOMPARE(evaluate("home.selectedVpn.password === undefined").toBool(), true);
    QCOMPARE(evaluate("home.selectedVpn.secretKey === undefined").toBool(), true);
    QCOMPARE(evaluate("home.selectedVpn.serverAddress === undefined").toBool(), true);
    // Read-only: a view cannot set the state.
    evaluate("home.vpnState = 'connected'");
    QCOMPARE(evaluate("home.vpnState").toString(), QStringLiteral("disconnected"));

    // The main button from a view, signed out.
    evaluate("home.connectToVpn()");
    QQuickItem* text = findItem(_app->window(), "noticeText");
    QTRY_COMPARE(text->property("text").toString(), QStringLiteral("请先登录"));
    // The refusal comes before the engine is touched: signed out, the button yields a notice and
    // no start.
    QVERIFY(!_engine.calls.contains(QStringLiteral("start")));
}

void RootViewTest::lifecycleStates_data()
{
    QTest::addColumn<Qt::ApplicationState>("qtState");
    QTest::addColumn<QString>("state");
    QTest::newRow("active") << Qt::ApplicationActive << QStringLiteral("resumed");
    QTest::newRow("inactive") << Qt::ApplicationInactive << QStringLiteral("inactive");
    QTest::newRow("hidden") << Qt::ApplicationHidden << QStringLiteral("inactive");
    QTest::newRow("suspended") << Qt::ApplicationSuspended << QStringLiteral("inactive");
}

void RootViewTest::lifecycleStates()
{
    QFETCH(Qt::ApplicationState, qtState);
    QFETCH(QString, state);
    open();
    // Sends a different state first, so that the one under test arrives as a real change. For the
    // active row that is hidden, then active, ending in "resumed"; for the others it is active,
    // then the row's state, ending in "inactive".
    emit qGuiApp->applicationStateChanged(qtState == Qt::ApplicationActive ? Qt::ApplicationHidden
                                                                           : Qt::ApplicationActive);
    emit qGuiApp->applicationStateChanged(qtState);
    QCOMPARE(AppLifecycle::name(AppLifecycle::instance().state()), state);
}

void RootViewTest::theWindowGoingStopsTheEngine()
{
    open();
    // Cleared after open(), so that the list compared below holds the calls of the closing alone.
    _engine.calls.clear();
    QStringList states;
    const auto watching = connect(&AppLifecycle::instance(), &AppLifecycle::stateChanged, this,
                                  [&](AppLifecycle::State s) { states << AppLifecycle::name(s); });
    _app->window()->close();
    _app->shutDown();
    // The lambda writes to the local `states`, while its context object lives on after this test.
    // Cut here, it cannot run once the list is gone.
    disconnect(watching);
    // Closing the window and shutting down both lead to the detached state, but it is reported
    // once.
    QCOMPARE(states, QStringList{QStringLiteral("detached")});
    // The home screen's proxy-off and stop, then the root's own bounded stop.
    QCOMPARE(_engine.calls, (QStringList{"disable proxy", "stop", "stop"}));
    // Nothing reported after the window went brings it back.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    QCOMPARE(AppLifecycle::instance().state(), AppLifecycle::State::detached);
}

void RootViewTest::aReleaseStillRetryingEndsWithTheQuit()
{
    // Signed out while the backend is unreachable: the release of the
    // allocation waits an hour before its next try, longer than a quit
    // waits. The quit ends it, and its frames with it, before the process.
    open();
    ClashConfigControllerOptions options;
    options.backendUrl = QStringLiteral("http://127.0.0.1:9");
    options.api.retryDelays = {1h, 1h};
    auto controller = std::make_unique<ClashConfigController>(options);
    // A configId gives the disconnect an allocation to release.
    controller->configId = 7;
    controller->onVpnDisconnected();
    // The controller is freed with its release still under way. The count stays at 1 because the
    // release does not belong to the controller; ending it is left to shutDown(), which brings the
    // count to 0.
    controller.reset();
    QCOMPARE(ClashConfigController::releasesUnderWay(), 1);
    _app->shutDown();
    QCOMPARE(ClashConfigController::releasesUnderWay(), 0);
}

void RootViewTest::screenReadersPressTheControls()
{
    open();
    QQuickItem* button = place(countingButton);
    QVERIFY(button);
    const test::ScreenReaderView seenButton = test::pressLikeAScreenReader(button);
    QCOMPARE(seenButton.role, QAccessible::Button);
    QCOMPARE(seenButton.name, QStringLiteral("登录"));
    QVERIFY(seenButton.pressed);
    QCOMPARE(button->property("taps").toInt(), 1); // once, not twice

    QQuickItem* field = place(R"(TextController { hint: "手机号"; width: 300 })");
    QVERIFY(field);
    // The editable role and the name sit on the inner "field" item, not on the TextController
    // around it. The name is taken from the hint.
    const test::ScreenReaderView seenField = test::pressLikeAScreenReader(findItem(field, "field"));
    QCOMPARE(seenField.role, QAccessible::EditableText);
    QCOMPARE(seenField.name, QStringLiteral("手机号"));

    // A notice's action and its dismiss button.
    int retries = 0;
    MyDialogs::error(QStringLiteral("VPN 启动失败"),
                     NoticeQueue::Action{QStringLiteral("重试"), [&] { ++retries; }});
    QQuickItem* action = findItem(_app->window(), "noticeAction");
    QTRY_VERIFY(action->isVisible());
    const test::ScreenReaderView seenAction = test::pressLikeAScreenReader(action);
    QCOMPARE(seenAction.role, QAccessible::Button);
    QCOMPARE(seenAction.name, QStringLiteral("重试"));
    QCOMPARE(retries, 1);
    MyDialogs::info(QStringLiteral("消息"));
    QQuickItem* dismiss = findItem(_app->window(), "noticeDismiss");
    QTRY_VERIFY(dismiss->isVisible());
    QVERIFY(!test::pressLikeAScreenReader(dismiss).name.isEmpty());
    // Checked at once instead of waited for, so it is the press that hides the bar and not the end
    // of its display time.
    QVERIFY(!findItem(_app->window(), "noticeBar")->isVisible());
}

void RootViewTest::aCoveredHomeScreenLetsGoOfItsController()
{
    // A second home screen registers its own controller, which replaces the
    // first: the covered screen must not keep a pointer to the freed one.
    open();
    QObject* stack = findItem(_app->window(), "stack");
    // Looked up before the second screen opens, as both screens then hold an object of this name
    // and a later search might return either.
    QObject* first = _app->window()->findChild<QObject*>(QStringLiteral("homeScreenState"));
    Navigator::instance().open(QString::fromLatin1(Navigator::homeRoute));
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    QCOMPARE(first->property("home").value<HomeController*>(), nullptr);
    QVERIFY(Locator::find<HomeController>());
    Navigator::instance().back();
    QTRY_COMPARE(stack->property("depth").toInt(), 1);
    // Uncovering the first screen does not give it a controller again: its `home` stays null, and
    // code in that view has to cope with that.
    QCOMPARE(first->property("home").value<HomeController*>(), nullptr);
}

// Builds six rows, two buttons by three keys, with names such as "noticeDismiss, Space". Return
// and Enter are separate because Qt reports the main key and the keypad key with different codes.
void RootViewTest::noticeButtonsTakeTheKeyboard_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<int>("key");
    for (const char* button : {"noticeDismiss", "noticeAction"})
        for (const auto& [name, key] :
             {std::pair{"Space", Qt::Key_Space}, std::pair{"Return", Qt::Key_Return},
              std::pair{"Enter", Qt::Key_Enter}})
            QTest::addRow("%s, %s", button, name) << QByteArray(button) << int(key);
}

void RootViewTest::noticeButtonsTakeTheKeyboard()
{
    QFETCH(QByteArray, button);
    QFETCH(int, key);
    open();
    // Long enough that time cannot move the queue on during the test; at 200 ms the second notice
    // could expire before it is read.
    NoticeQueue::instance().setDisplayTime(10s);
    int retries = 0;
    MyDialogs::error(QStringLiteral("first"),
                     NoticeQueue::Action{QStringLiteral("重试"), [&] { ++retries; }});
    MyDialogs::info(QStringLiteral("second"));
    // The third notice makes a double step visible: if one key press were handled twice, the text
    // would read "third" instead of "second".
    MyDialogs::info(QStringLiteral("third"));
    QQuickItem* item = findItem(_app->window(), button.constData());
    QTRY_VERIFY(item->isVisible());
    item->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(_app->window(), Qt::Key(key));
    QCOMPARE(NoticeQueue::instance().text(), QStringLiteral("second")); // one step, not two
    // Both buttons close the notice, but only the action button runs the handler.
    QCOMPARE(retries, button == "noticeAction" ? 1 : 0);
}

void RootViewTest::aHeldKeyPressesOnce_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Space") << int(Qt::Key_Space);
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
}

void RootViewTest::aHeldKeyPressesOnce()
{
    QFETCH(int, key);
    open();
    QQuickItem* button = place(countingButton);
    QVERIFY(button);
    button->forceActiveFocus(Qt::TabFocusReason);
    // Built by hand because a simulated key click is a full press and release without auto-repeat.
    // A held key sends one real press, then repeats, here three, and a single release at the end;
    // the button may count that as one tap.
    for (bool repeated : {false, true, true, true}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), repeated);
        QCoreApplication::sendEvent(_app->window(), &press);
    }
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QCoreApplication::sendEvent(_app->window(), &release);
    QCOMPARE(button->property("taps").toInt(), 1);
}

void RootViewTest::noticeTextsAreShownAsTheyAre()
{
    // A backend's text in a notice is text: no markup, nothing fetched.
    open();
    QTcpServer server;
    // No port is given, so the system picks a free one. Listening has to come before the text is
    // built, as serverPort() is 0 until then.
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QString text = QStringLiteral("<img src=\"http://127.0.0.1:%1/x.png\">服务器繁忙")
                             .arg(server.serverPort());
    MyDialogs::error(text);
    QQuickItem* shown = findItem(_app->window(), "noticeText");
    QTRY_VERIFY(shown->isVisible());
    QCOMPARE(shown->property("text").toString(), text);
    // A label that read the text as markup would ask this server for the image. A full second
    // without a connection shows that the tag stayed plain text.
    QVERIFY(!server.waitForNewConnection(1000));
}

void RootViewTest::aLongNoticeKeepsItsButtonsInTheWindow()
{
    open();
    // Six characters repeated 2000 times make 12,000, far more than the window can show. The
    // action keeps the notice from expiring while it is measured.
    MyDialogs::error(QStringLiteral("服务器繁忙 ").repeated(2000),
                     NoticeQueue::Action{QStringLiteral("重试"), [] {}});
    QQuickItem* bar = findItem(_app->window(), "noticeBar");
    QTRY_VERIFY(bar->isVisible());
    QTest::qWait(100); // the bar's layout settles
    // The window as a rectangle in scene coordinates, from 0,0 to 1280,720. The items are mapped
    // into the same coordinates before comparing, since their own positions are relative to their
    // parents.
    const QRectF window(QPointF(), _app->window()->size());
    for (const char* name : {"noticeBar", "noticeAction", "noticeDismiss"}) {
        QQuickItem* item = findItem(_app->window(), name);
        QVERIFY2(window.contains(item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))),
                 name);
    }
}

// Supplies main() with the application object the tests need. The moc output is included below it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(RootViewTest)
#include "root_view_test.moc"
