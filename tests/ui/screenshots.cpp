// Renders every view state there is to <folder>/<name>.png, offscreen, with
// a stand-in engine and a fresh store: `make screenshots`.

#include "controllers/home_controller.h"
#include "fake_vpn_service.h"
#include "helpers/locator.h"
#include "helpers/my_dialogs.h"
#include "helpers/navigator.h"
#include "helpers/notice_queue.h"
#include "helpers/pref.h"
#include "helpers/store/box.h"
#include "my_app.h"
#include "screen_reader.h"
#include "services/auth_service.h"
#include "services/vpn/vpn_service_adapter.h"
#include "subscription_screen_state.h"
#include "view_backend.h"
#include "wait_for.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <functional>
#include <memory>

// In a static build a QML module's plugin is linked in only when something refers to it. This line
// does so, so that `import Lumora` below can resolve.
Q_IMPORT_QML_PLUGIN(LumoraPlugin)

namespace {

// Source of the form_widgets pictures, compiled near the end of main. It fills its parent, so it
// follows the window when that is resized for the small picture. The mail field validates itself
// on completion, because nothing presses a button in this page.
constexpr auto gallery = R"(
import QtQuick
import QtQuick.Controls
import Lumora

Rectangle {
    anchors.fill: parent
    color: Theme.scaffoldBackground
    Column {
        anchors.centerIn: parent
        width: 420
        spacing: 16
        ButtonWidget {
            width: parent.width; text: "登录"
            borderColor: "black"; fillColor: "black"; textColor: "white"
        }
        ButtonWidget {
            width: parent.width; text: "登录"; isLoading: true
            borderColor: "black"; fillColor: "black"; textColor: "white"
        }
        ButtonWidget {
            width: parent.width; text: "注册"
            borderColor: "#E0E0E0"; fillColor: "white"; textColor: "black"
        }
        TextController { width: parent.width; hint: "请输入手机号"; kind: TextController.Phone }
        TextController { width: parent.width; hint: "密码"; text: "secret"; obscureText: true }
        TextController {
            width: parent.width; hint: "邮箱"; validator: "请输入邮箱"
            Component.onCompleted: validate()
        }
        HorizontalOrLine { width: parent.width; label: "或使用以下方式登录" }
    }
}
)";

} // namespace

// Presses `name` the way a screen reader would.
void press(QQuickWindow* window, const char* name)
{
    // The newest screen's control of that name.
    const QList<QQuickItem*> found = window->findChildren<QQuickItem*>(QLatin1String(name));
    // Screens stacked under the current one can hold a control of the same name, so the last match
    // is taken. A missing control is reported on stderr and does not count as a failure in main.
    if (!found.isEmpty())
        test::pressLikeAScreenReader(found.last());
    else
        std::fprintf(stderr, "no %s to press\n", name);
}

// Types into the newest field named `name`.
void fill(QQuickWindow* window, const char* name, const QString& text)
{
    // The text goes in as a property write, without key events, so what a field does on key
    // presses alone is not exercised here.
    const QList<QQuickItem*> found = window->findChildren<QQuickItem*>(QLatin1String(name));
    if (!found.isEmpty())
        found.last()->setProperty("text", text);
    else
        std::fprintf(stderr, "no %s to fill\n", name);
}

int main(int argc, char** argv)
{
    // Must be set before the application object exists, since its constructor loads the platform
    // plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const QString folder =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");
    // Saving an image does not create missing folders, so the target folder has to be there before
    // the first picture.
    QDir().mkpath(folder);
    // One store folder for the whole run: each start() opens what the previous app left in it. The
    // folder is removed when main returns.
    QTemporaryDir store;
    // The development backend in-process, with its demo accounts.
    test::ViewBackend backend;
    backend.state().settings.insert(QStringLiteral("official_website"),
                                    QStringLiteral("https://kestrix.example"));
    HomeControllerOptions options; // steady node latencies on a busy machine
    // Each call gives a value 3000 higher: 3000, 6000, 9000. Two successive readings therefore
    // differ by 3000 however slow the machine is. The counter sits behind a shared pointer so that
    // copies of this function advance the same one.
    options.config.probeClock = [now = std::make_shared<qint64>(0)] { return *now += 3000; };
    HomeController::setDefaults(options);
    FakeVpnService engine;
    engine.traffic = {1280 * 1024, 5 * 1024 * 1024, 42 * 1024 * 1024, 318 * 1024 * 1024};
    // The adapter is given the address of a local, so the engine has to outlive the app that uses
    // it.
    VpnServiceAdapter::setStandIn(&engine);

    // Declared after the store, the backend and the engine. Locals are destroyed in reverse order,
    // so the app goes first, also on the early return near the end.
    std::unique_ptr<MyApp> app;
    QQuickWindow* window = nullptr;
    // Restarts the app in the given language. Pointers taken from the previous window or its
    // screens are invalid afterwards.
    const auto start = [&](const QString& language) {
        app.reset(); // closes the store
        // The box is a temporary that closes at the end of this statement. Its lock admits one
        // opener at a time, so the old app must be gone before it and the box closed before Pref
        // opens the same store.
        Box::open(store.path(), QString::fromLatin1(Pref::storeName))
            ->put(QStringLiteral("lan"), language);
        Pref::initializeStore(store.path());
        app = std::make_unique<MyApp>();
        // The wait runs the event loop, without which no frame would be drawn. Giving up ends the
        // whole run, as the later pictures all need a window.
        if (!app->load() || !QTest::qWaitFor([&] { return app->firstFrameShown(); }, 10'000)) {
            std::fprintf(stderr, "the window never drew its first frame\n");
            std::exit(1);
        }
        // The lambdas hold this variable by reference, so presses and pictures after a restart
        // reach the new window.
        window = app->window();
        // Long enough that a notice cannot expire before its picture is taken; shoot() takes it
        // down instead.
        NoticeQueue::instance().setDisplayTime(std::chrono::hours(1));
    };
    int failures = 0;
    // A state that is not reached within 20 seconds is counted and the run goes on, so the
    // remaining pictures are still made and the exit code tells of the failure.
    const auto waitUntil = [&](const std::function<bool()>& reached, const char* what) {
        if (!QTest::qWaitFor(reached, 20'000)) {
            std::fprintf(stderr, "never %s\n", what);
            ++failures;
        }
    };
    const auto allocated = [&] {
        // Looked up at each call and not kept, because start() replaces the app. Both conditions
        // are needed: "not loading" alone would also accept a config without an id.
        HomeController* home = Locator::find<HomeController>();
        waitUntil([home] { return !home->config().isLoading && home->config().configId; },
                  "allocated");
    };
    // The state name doubles as the message, so a timeout in reach("connected") prints "never
    // connected".
    const auto reach = [&](const char* state) {
        waitUntil(
            [state] { return Locator::find<HomeController>()->vpnState() == QLatin1String(state); },
            state);
    };

    // Brings the app into a state, waits, and saves the picture. A shot starts from whatever the
    // one before it left on screen, so the order of the calls below matters.
    const auto shoot = [&](const QString& name, const std::function<void()>& arrange,
                           int settleMs = 400) {
        // Runs before `window` is read, so an arrangement may itself call start() and the new
        // window is the one grabbed.
        arrange();
        QTest::qWait(settleMs); // animations settle
        const QString path = QDir(folder).filePath(name + ".png");
        if (window->grabWindow().save(path)) {
            std::printf("%s\n", qPrintable(path));
        } else {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            ++failures;
        }
        // Keeps this shot's notice out of the next picture.
        NoticeQueue::instance().dismiss();
    };

    start(QStringLiteral("zh"));
    shoot("home", [] {});
    shoot("notice_info", [] { MyDialogs::info(QStringLiteral("正在加载节点配置，请稍候...")); });
    shoot("notice_error_retry", [] {
        MyDialogs::error(QStringLiteral("VPN 启动失败: mihomo did not become ready"),
                         NoticeQueue::Action{QStringLiteral("重试"), [] {}});
    });
    shoot("notice_success", [] { MyDialogs::success(QStringLiteral("登录成功")); });
    Navigator::instance().replaceAll(QString::fromLatin1(Navigator::homeRoute));
    shoot("profile_signed_out", [&] { press(window, "pageEntry1"); });
    shoot("profile_signed_out_en", [&] {
        start(QStringLiteral("en"));
        press(window, "pageEntry1");
    });
    shoot("update_idle", [&] {
        start(QStringLiteral("zh"));
        press(window, "pageEntry2");
    });
    // Scripted before the button is pressed, so that the update check meets this answer.
    backend.script(QStringLiteral("version"),
                   {200, R"({"desktop_version":"1.2.0","desktop_link":"https://dl.example"})"});
    // With no settling time the picture is taken while the check is still under way. The next shot
    // arranges nothing, and its 400 ms let the answer arrive.
    shoot(
        "update_checking", [&] { press(window, "updateButton"); }, 0);
    shoot("update_found", [] {});

    // The account screens, signed out, in both languages; a slow backend
    // shows the buttons' spinners.
    const auto accountScreens = [&](const QString& language) {
        // Chinese pictures carry the plain name and the others a suffix: sign_in.png and
        // sign_in_en.png.
        const QString suffix = language == QLatin1String("zh") ? QString() : "_" + language;
        start(language);
        const auto answered = [] { // the slow answer's notices go unseen
            // Outlasts the 2500 ms the scripted answer is held back, so it cannot land in a later
            // picture.
            QTest::qWait(2600);
            for (int i = 0; i < 4; ++i) {
                NoticeQueue::instance().dismiss();
                QTest::qWait(50);
            }
        };
        const auto slow = [&](const char* endpoint) {
            backend.script(QString::fromLatin1(endpoint),
                           {200, R"({"type":"error","text":"slow"})", "application/json", 2500});
        };
        shoot("sign_in" + suffix,
              [] { Navigator::instance().open(QString::fromLatin1(Navigator::signInRoute)); });
        // Nothing has been filled in yet, which is what brings up the form's errors.
        shoot("sign_in_errors" + suffix, [&] { press(window, "signInButton"); });
        shoot("sign_in_loading" + suffix, [&] {
            fill(window, "phoneField", QStringLiteral("13800000001"));
            fill(window, "passwordField", QStringLiteral("demo-gold-1"));
            // The slow answer has to be scripted before the press that sends the request.
            slow("login");
            press(window, "signInButton");
        });
        answered();
        shoot("sign_up" + suffix, [&] { press(window, "signUpLink"); });
        shoot("sign_up_errors" + suffix, [&] { press(window, "registerButton"); });
        // The sign-in screen still lies beneath this one and has its own phoneField and
        // passwordField; fill() takes the last of each name.
        shoot("sign_up_filled" + suffix, [&] {
            fill(window, "nameField", QStringLiteral("Ada"));
            fill(window, "phoneField", QStringLiteral("13900000009"));
            fill(window, "emailField", QStringLiteral("ada@example.test"));
            fill(window, "passwordField", QStringLiteral("secret-1"));
            fill(window, "confirmationField", QStringLiteral("secret-1"));
        });
        shoot("forgot_password" + suffix, [&] {
            Navigator::instance().back();
            // Lets the way back to the sign-in screen finish before its link is pressed.
            QTest::qWait(400);
            press(window, "forgotLink");
        });
        shoot("forgot_password_errors" + suffix, [&] { press(window, "changeButton"); });
        shoot("forgot_password_loading" + suffix, [&] {
            fill(window, "emailField", QStringLiteral("gold@demo.lumora.test"));
            slow("forget-password-get-otp");
            press(window, "sendCodeButton");
        });
        answered();
        shoot("forgot_password_countdown" + suffix, [&] {
            fill(window, "codeField", QStringLiteral("482913"));
            fill(window, "newPasswordField", QStringLiteral("new-secret-1"));
            fill(window, "confirmationField", QStringLiteral("new-secret-1"));
            press(window, "sendCodeButton");
            // Gives the request time to be answered and the countdown time to run.
            QTest::qWait(1500);
        });
        // Drops the stacked account screens, so the plans open on top of home.
        Navigator::instance().replaceAll(QString::fromLatin1(Navigator::homeRoute));

        // The plans while signed out: loading, and nothing on sale.
        backend.script(QStringLiteral("plan/all"), {200, "[]", "application/json", 2500});
        // Taken about 200 ms after opening, well inside the 2500 ms delay. The next shot waits
        // 2500 ms and settles for 400 more, about 3100 ms in all, by which time the empty list has
        // arrived.
        shoot(
            "subscription_loading" + suffix,
            [] { Navigator::instance().open(QString::fromLatin1(Navigator::subscriptionRoute)); },
            200);
        shoot("subscription_empty" + suffix, [] { QTest::qWait(2500); });
    };
    accountScreens(QStringLiteral("zh"));
    accountScreens(QStringLiteral("en"));

    // Signed in with the gold demo account.
    test::waitFor(AuthService::login(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1")));
    start(QStringLiteral("zh"));
    allocated();
    shoot("home_signed_in", [] {});
    // Holds the start halfway, so that "connecting" lasts until the next shot releases the engine.
    engine.start = FakeVpnService::Start::Hangs;
    shoot("home_connecting", [&] {
        press(window, "connectButton");
        reach("connecting");
    });
    shoot("home_connected", [&] {
        engine.release();
        reach("connected");
        QTest::qWait(2500); // the timer and the speeds run
    });
    shoot("home_connected_global", [&] {
        press(window, "connectButton");
        reach("disconnected");
        // From here a start completes by itself, with no release() needed.
        engine.start = FakeVpnService::Start::Runs;
        engine.serviceInstalled = true;
        test::waitFor(engine.setTunMode(true));
        // The engine outlives the restart, so the new app comes up with TUN mode already set.
        start(QStringLiteral("zh"));
        allocated();
        press(window, "connectButton");
        reach("connected");
        QTest::qWait(2500);
    });
    // The plans of a gold holder (the green panel), in both languages.
    const auto plans = [&](const QString& suffix) {
        shoot("subscription" + suffix, [&] {
            Navigator::instance().open(QString::fromLatin1(Navigator::subscriptionRoute));
            QTest::qWait(1500);
        });
        // Calling last() needs a non-empty list, so the plans must be open by now. The pointer is
        // good until back() leaves the screen.
        auto* state = window->findChildren<SubscriptionScreenState*>().last();
        // Reads the shown plans anew at each call, so after the switch to premium it picks from
        // that list. An empty list leaves the choice as it was.
        const auto chooseFirst = [state] {
            const QVariantList shown = state->shownPlans();
            if (!shown.isEmpty())
                state->choosePlan(shown.first().toMap()[QStringLiteral("id")].toLongLong());
        };
        shoot("subscription_gold_chosen" + suffix, chooseFirst);
        shoot("subscription_premium_chosen" + suffix, [&] {
            state->chooseType(QStringLiteral("premium"));
            chooseFirst();
        });
        shoot("subscription_notice" + suffix, [&] { press(window, "continueButton"); });
        // Dismissed: "OK" would buy the plan.
        QMetaObject::invokeMethod(
            window->findChildren<QObject*>(QStringLiteral("planNotice")).last(), "close");
        QTest::qWait(300);
        Navigator::instance().back();
    };
    plans(QString());
    shoot("profile_signed_in", [&] { press(window, "pageEntry1"); });
    shoot("sign_out_dialog", [&] { press(window, "accountButton"); });
    start(QStringLiteral("en"));
    plans(QStringLiteral("_en"));
    shoot("profile_signed_in_en", [&] { press(window, "pageEntry1"); });
    shoot("sign_out_dialog_en", [&] { press(window, "accountButton"); });
    // The earlier dialog went away with the restart; this one must be closed because the same
    // window is used for the pictures below.
    press(window, "signOutCancel");

    // Uses the running app's QML engine, so the widgets get the same module and theme as the real
    // screens.
    QQmlComponent component(&app->qml());
    component.setData(gallery, QUrl());
    auto* page = qobject_cast<QQuickItem*>(component.create());
    // Null when the source did not compile or could not be created; the component then holds the
    // reason.
    if (!page) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    // The visual parent makes the page appear and gives its anchors something to fill, but does
    // not own it. Ownership comes from the object parent set next.
    page->setParentItem(window->contentItem());
    page->setParent(window);
    shoot("form_widgets", [] {});

    // A small window: the same content must still fit.
    shoot("form_widgets_small", [&] { window->resize(800, 520); });
    // Uncovers the app again for the remaining pictures, which keep the small window size.
    delete page;
    shoot("notice_error_retry_small", [] {
        MyDialogs::error(QStringLiteral("VPN 启动失败: mihomo did not become ready"),
                         NoticeQueue::Action{QStringLiteral("重试"), [] {}});
    });
    shoot("home_small", [&] { press(window, "pageEntry0"); });

    app.reset();
    // Counts the missed states and the pictures that could not be written.
    return failures == 0 ? 0 : 1;
}
