#include "my_app.h"

#include "controllers/clash_config_controller.h"
#include "services/backend_call.h"
#include "services/detached_clients.h"
#include "services/interruption_notifier.h"

#include "helpers/app_lifecycle.h"
#include "helpers/app_translations.h"
#include "helpers/app_translator.h"
#include "helpers/locator.h"
#include "helpers/navigator.h"
#include "helpers/notice_queue.h"
#include "helpers/pref.h"
#include "helpers/termination_signals.h"
#include "helpers/window_frame.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/vpn_service_adapter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJSEngine>
#include <QLocale>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

#include <algorithm>
#include <cstdio>
#include <functional>

Q_LOGGING_CATEGORY(lcApp, "lumora.app", QtWarningMsg)

namespace {

// Poppins for the views' texts; for the Chinese ones, which it lacks, the
// system's CJK font.
void useFonts()
{
    for (const char* weight : {"Regular", "Medium", "SemiBold", "Bold"})
        QFontDatabase::addApplicationFont(
            QStringLiteral(":/qt/qml/Lumora/Poppins-%1.ttf").arg(QLatin1String(weight)));
    for (const char* style : {"MaterialIcons", "MaterialIconsOutlined"})
        QFontDatabase::addApplicationFont(
            QStringLiteral(":/qt/qml/Lumora/%1.ttf").arg(QLatin1String(style)));
    QFont::insertSubstitutions(QStringLiteral("Poppins"), {QStringLiteral("Noto Sans CJK SC"),
                                                           QStringLiteral("Microsoft YaHei")});
    // The timer and the latency in a fixed-width face on every system.
    QFont::insertSubstitutions(QStringLiteral("monospace"),
                               {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Consolas")});
}

// One object of the process as a singleton of every QML engine.
template <typename T>
void registerShared(const char* name, T& object)
{
    qmlRegisterSingletonType<T>("Lumora.Core", 1, 0, name, [&object](QQmlEngine*, QJSEngine*) {
        QJSEngine::setObjectOwnership(&object, QJSEngine::CppOwnership);
        return &object;
    });
}

// What the views need set once per process, before any QML loads: the
// style (Material 2 is what Qt 6.4's Material draws), the fonts, and the
// commands and state every view may reach.
void prepareViews()
{
    static const bool prepared = [] {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        useFonts();
        registerShared("Notices", NoticeQueue::instance());
        registerShared("Navigator", Navigator::instance());
        return true;
    }();
    (void)prepared;
}

// Runs `task` until it ends or `limit` passes, whichever is first.
void runBounded(QCoro::Task<> task, std::chrono::milliseconds limit)
{
    QEventLoop loop;
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<> running, std::shared_ptr<bool> ended,
       QPointer<QEventLoop> waiting) -> QCoro::Task<> {
        try {
            co_await std::move(running);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Lumora: stopping the engine: %s\n", e.what());
        }
        *ended = true;
        if (waiting)
            waiting->quit();
    }(std::move(task), done, &loop);
    if (*done)
        return;
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` says so or `limit` has passed.
void runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer spent;
    spent.start();
    while (!done() && spent.elapsed() < limit.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The calls and waits of the objects just destroyed end within a few turns
// of the event loop (each sees its owner gone); let them, so nothing is left
// half done when the process ends.
void settle()
{
    QElapsedTimer spent;
    spent.start();
    while (spent.elapsed() < 100) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

} // namespace

MyApp::MyApp(Options options)
    : _options(options)
{}

MyApp::MyApp()
    : MyApp(Options{})
{}

MyApp::~MyApp()
{
    shutDown();
}

QString MyApp::languageCode()
{
    const QString code = Pref::lan();
    return code.isEmpty() ? QStringLiteral("zh") : code;
}

bool MyApp::load()
{
    prepareViews();
    const QString language = languageCode();
    // Settled for the whole run: a store cleared on sign-out takes "lan"
    // with it, and the texts must not change language under the user.
    QLocale::setDefault(QLocale(language));
    AppTranslations::setLocale(language);
    QCoreApplication::installTranslator(new AppTranslator(this));

    _qml = std::make_unique<QQmlApplicationEngine>();
    // Where the module "Lumora" keeps its files (Qt 6.4 does not look there
    // by itself).
    _qml->addImportPath(QStringLiteral("qrc:/qt/qml"));
    _qml->setUiLanguage(language);
    // For as long as this root lives: a later one connects its own.
    AppLifecycle::instance().setState(AppLifecycle::State::resumed);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [](Qt::ApplicationState state) {
                AppLifecycle& lifecycle = AppLifecycle::instance();
                if (lifecycle.state() != AppLifecycle::State::detached)
                    lifecycle.setState(AppLifecycle::fromQt(state));
            });
    _qml->load(QUrl(QStringLiteral("qrc:/qt/qml/Lumora/Main.qml")));
    const QList<QObject*> roots = _qml->rootObjects();
    auto* window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    if (!window) {
        std::fprintf(stderr, "Lumora cannot start: the main window did not load.\n");
        return false;
    }
    _window = window;
    NoticeQueue::instance().setWindowAvailable(true);
    Navigator::instance().setScreenAvailable(true);
    connect(window, &QObject::destroyed, this, [] {
        NoticeQueue::instance().setWindowAvailable(false);
        Navigator::instance().setScreenAvailable(false);
    });
    TerminationSignals::handle(this, [window = QPointer<QQuickWindow>(window)] {
        if (window)
            window->close();
        else
            QCoreApplication::quit();
    });
    // Creates the native window, whose frame margins the placing needs.
    WindowFrame::followSystemTheme(*window);
    WindowFrame::makeGeometryTheWholeWindows(*window);
    showAfterFirstFrame(window);
    return true;
}

void MyApp::showAfterFirstFrame(QQuickWindow* window)
{
    // Qt draws only a window that is mapped, so the window is mapped fully
    // transparent and made opaque once its first frame is on screen: the
    // user never sees it empty.
    window->setOpacity(0);
    connect(
        window, &QQuickWindow::frameSwapped, this,
        [this, window] {
            if (_firstFrameShown)
                return;
            window->setOpacity(1);
            _firstFrameShown = true;
            qCInfo(lcApp) << "first frame shown";
            emit firstFrameShownChanged();
        },
        Qt::QueuedConnection);
    window->show();
}

void MyApp::bringToFront()
{
    if (!_window || _shutDown)
        return;
    // Back as it was before it was minimised (maximised stays maximised).
    _window->setWindowStates(_window->windowStates() & ~Qt::WindowMinimized);
    _window->show();
    _window->raise();
    _window->requestActivate();
    qCInfo(lcApp) << "brought to the front for another copy";
}

int MyApp::run()
{
    if (!_window && !load())
        return 1;
    const int code = QCoreApplication::exec();
    shutDown();
    return code;
}

void MyApp::shutDown()
{
    if (_shutDown)
        return;
    _shutDown = true;
    NoticeQueue::instance().setWindowAvailable(false);
    Navigator::instance().setScreenAvailable(false);
    // The window goes: the home screen starts its own proxy-off and stop.
    AppLifecycle::instance().setState(AppLifecycle::State::detached);

    // A closed client never leaves the machine pointed at a dead proxy
    // port: the user's proxy settings are back and the core is stopped
    // before the process ends, each within its bound.
    if (DesktopVpnService* engine = VpnServiceAdapter::existing())
        engine->disableSystemProxyNow();
    QElapsedTimer ending;
    ending.start();
    runBounded(VpnServiceAdapter::service().stopVpn(), _options.shutdownLimit);
    // What the home screen told the backend as the window went (the
    // session's end, the usage, the allocation's release) gets there
    // within the same bound.
    runUntil(
        [] {
            return BackendCall::pending() == 0 && ClashConfigController::releasesUnderWay() == 0;
        },
        std::max(_options.shutdownLimit - std::chrono::milliseconds(ending.elapsed()),
                 std::chrono::milliseconds(0)));

    // Releases the bound did not see answered are taken away, and end.
    DetachedClients::abandon();
    runUntil([] { return ClashConfigController::releasesUnderWay() == 0; }, _options.shutdownLimit);

    // The screens' controllers (their calls under way are abandoned with
    // them), then the views, the preferences and the engine itself.
    Locator::clear();
    _qml.reset();
    settle();
    Pref::closeStore();
    VpnServiceAdapter::destroy();
    // Its notification-area icon (Windows) goes with the window, not at exit.
    InterruptionNotifierAdapter::release();
}
