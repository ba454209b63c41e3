// A new user's first run through the views alone, against the in-process
// backend and the shipped engine on the core stand-in: register with the
// keyboard, buy a plan, connect, see the traffic, disconnect, sign out.

#include "controllers/home_controller.h"
#include "coresim_process.h"
#include "helpers/locator.h"
#include "helpers/navigator.h"
#include "helpers/notice_queue.h"
#include "helpers/pref.h"
#include "my_app.h"
#include "notice_log.h"
#include "screen_reader.h"
#include "shipped_engine.h"
#include "subscription_screen_state.h"
#include "view_backend.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <QtQml/qqmlextensionplugin.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(LumoraPlugin)

using namespace std::chrono_literals;

namespace {

// Items of that name anywhere in the scene, delegates included, newest last.
void collect(QQuickItem* from, const QString& name, QList<QQuickItem*>& found)
{
    if (from->objectName() == name)
        found.append(from);
    for (QQuickItem* child : from->childItems())
        collect(child, name, found);
}

} // namespace

class NewUserTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void registerBuyConnectAndSignOut();

private:
    QQuickItem* item(const QString& name) const;
    QString text(const char* name) const;
    void press(const QString& name);
    QString stackTop() const;
    // Whether `presses` Tabs bring the focus inside `name`.
    bool tabInto(const char* name, int presses);
    bool focusIsIn(const char* name) const;

    std::unique_ptr<MyApp> _app;
};

void NewUserTest::initTestCase()
{
    HomeControllerOptions options; // steady node latencies on a busy machine
    options.config.probeClock = [now = std::make_shared<qint64>(0)] { return *now += 3000; };
    options.config.allocateCooldown = 100ms;
    HomeController::setDefaults(options);
}

QQuickItem* NewUserTest::item(const QString& name) const
{
    QList<QQuickItem*> found;
    collect(_app->window()->contentItem(), name, found);
    // Popups live in the overlay, outside the content item.
    for (QQuickItem* overlayChild :
         _app->window()->findChildren<QQuickItem*>(name, Qt::FindChildrenRecursively))
        if (!found.contains(overlayChild))
            found.append(overlayChild);
    return found.isEmpty() ? nullptr : found.last();
}

QString NewUserTest::text(const char* name) const
{
    QQuickItem* found = item(QLatin1String(name));
    return found ? found->property("text").toString() : QStringLiteral("<%1 missing>").arg(name);
}

void NewUserTest::press(const QString& name)
{
    QQuickItem* target = item(name);
    QVERIFY2(target, qPrintable(name));
    QVERIFY2(test::pressLikeAScreenReader(target).pressed, qPrintable(name));
}

QString NewUserTest::stackTop() const
{
    QObject* stack = _app->window()->findChild<QObject*>(QStringLiteral("stack"));
    auto* top = stack->property("currentItem").value<QQuickItem*>();
    return top ? top->objectName() : QString();
}

bool NewUserTest::focusIsIn(const char* name) const
{
    for (QQuickItem* at = _app->window()->activeFocusItem(); at; at = at->parentItem())
        if (at->objectName() == QLatin1String(name))
            return true;
    return false;
}

bool NewUserTest::tabInto(const char* name, int presses)
{
    for (int i = 0; i < presses; ++i)
        QTest::keyClick(_app->window(), Qt::Key_Tab);
    return focusIsIn(name);
}

void NewUserTest::registerBuyConnectAndSignOut()
{
    test::ViewBackend backend;
    backend.mixedPort = CoresimProcess::freePort();
    test::ShippedEngine shipped(backend.mixedPort, nullptr);
    QTemporaryDir store;
    Pref::initializeStore(store.path());
    const auto closing = qScopeGuard([this] {
        _app.reset();
        Pref::closeStore();
    });
    _app = std::make_unique<MyApp>();
    QVERIFY(_app->load());
    QTRY_VERIFY(_app->firstFrameShown());
    NoticeQueue::instance().setDisplayTime(50ms);
    test::NoticeLog notices;
    QQuickWindow* window = _app->window();

    // Signed out: the profile page's account button leads to signing in,
    // and from there to a new account.
    QTRY_COMPARE(stackTop(), QStringLiteral("desktopHomeScreen"));
    press(QStringLiteral("pageEntry1"));
    press(QStringLiteral("accountButton"));
    QTRY_COMPARE(stackTop(), QStringLiteral("signInScreen"));
    press(QStringLiteral("signUpLink"));
    QTRY_COMPARE(stackTop(), QStringLiteral("signUpScreen"));

    // The form with the keyboard alone, top to bottom, sent with Enter.
    // A password field's eye button takes the Tab after it.
    item(QStringLiteral("nameField"))->forceActiveFocus();
    struct Step {
        const char* field;
        int tabs;
        QString typed;
    };
    const QList<Step> form{
        {"nameField", 0, QStringLiteral("Dee")},
        {"phoneField", 1, QStringLiteral("13900000042")},
        {"emailField", 1, QStringLiteral("dee@example.test")},
        {"passwordField", 1, QStringLiteral("secret-42")},
        {"confirmationField", 2, QStringLiteral("secret-43")},
        {"referCodeField", 2, QStringLiteral("FRIEND")},
        {"registerButton", 1, QString()},
    };
    for (const Step& step : form) {
        QVERIFY2(tabInto(step.field, step.tabs), step.field);
        for (const QChar c : step.typed) // ASCII only
            QTest::keyClick(window, c.toLatin1());
    }
    // The confirmation differs: the server says so, and the field is fixed.
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_VERIFY(notices.entries.contains(
        QStringLiteral("error: The password confirmation does not match.")));
    // Back to the confirmation with Shift+Tab, past the refer code and the eye.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
    QVERIFY(focusIsIn("confirmationField"));
    QTest::keyClick(window, Qt::Key_Backspace);
    QTest::keyClick(window, '2');
    QVERIFY(tabInto("registerButton", 3));
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(stackTop(), QStringLiteral("desktopHomeScreen"), 10000);
    QTRY_COMPARE(text("footerName"), QStringLiteral("Dee"));
    const QJsonObject sent =
        QJsonDocument::fromJson(backend.requestsTo(QStringLiteral("/api/register")).value(1).body)
            .object();
    QCOMPARE(sent[QStringLiteral("email")].toString(), QStringLiteral("dee@example.test"));
    QCOMPARE(sent[QStringLiteral("password_confirmation")].toString(), QStringLiteral("secret-42"));
    QCOMPARE(sent[QStringLiteral("reffer_code")].toString(), QStringLiteral("FRIEND"));

    // No plan yet: connecting opens the plans; the first is bought.
    HomeController* home = Locator::find<HomeController>();
    QTRY_VERIFY_WITH_TIMEOUT(!home->config().isLoading, 20000); // the new screen's first ask
    press(QStringLiteral("pageEntry0"));
    press(QStringLiteral("connectButton"));
    QTRY_VERIFY2_WITH_TIMEOUT(stackTop() == QLatin1String("subscriptionScreen"),
                              qPrintable(notices.entries.join(QLatin1Char('|'))), 20000);
    auto* plans = window->findChildren<SubscriptionScreenState*>().last();
    QTRY_VERIFY(!plans->loading());
    const QString firstPlan =
        QStringLiteral("planTile_%1")
            .arg(plans->shownPlans().value(0).toMap()[QStringLiteral("id")].toLongLong());
    press(firstPlan);
    press(QStringLiteral("continueButton"));
    QTRY_VERIFY_WITH_TIMEOUT(notices.entries.contains(QStringLiteral("success: 订阅成功")), 10000);
    QTRY_VERIFY(item(QStringLiteral("activePlan"))->isVisible());
    press(QStringLiteral("backButton"));
    QTRY_COMPARE(stackTop(), QStringLiteral("desktopHomeScreen"));

    // Now the connection goes up and carries traffic.
    QTRY_VERIFY_WITH_TIMEOUT(!home->config().isLoading && home->config().configId, 20000);
    press(QStringLiteral("connectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(text("cardStatus"), QStringLiteral("已连接"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(text("cardTimer") >= QStringLiteral("00:00:01"), 10000);
    const auto shown = [this] {
        return item(QStringLiteral("sessionUploadTile"))
            ->property("value")
            .toString()
            .endsWith(QStringLiteral(" KB"));
    };
    QVERIFY(test::sendThroughCore(backend.mixedPort, shown));
    press(QStringLiteral("connectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(text("cardStatus"), QStringLiteral("未连接"), 10000);
    QCOMPARE(shipped.systemProxy().calls.last(), QStringLiteral("disable"));

    // Signing out leaves the sign-in screen alone on the stack: its back
    // arrow goes nowhere.
    press(QStringLiteral("pageEntry1"));
    press(QStringLiteral("accountButton"));
    press(QStringLiteral("signOutConfirm"));
    QTRY_COMPARE(stackTop(), QStringLiteral("signInScreen"));
    QVERIFY(!Pref::isLoggedIn());
    press(QStringLiteral("backButton"));
    QTest::qWait(300);
    QCOMPARE(stackTop(), QStringLiteral("signInScreen"));
}

QTEST_MAIN(NewUserTest)
#include "new_user_test.moc"
