// The entry of the application module (data/app.so) that the host loads.

#include "app_startup.h"
#include "helpers/pref.h"
#include "helpers/single_instance.h"
#include "my_app.h"
#include "services/abrupt_end.h"
#include "services/interruption_notifier.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/platform_factory.h"
#include "services/vpn/vpn_service_adapter.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QThread>

#include <QtQml/qqmlextensionplugin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

Q_IMPORT_QML_PLUGIN(LumoraPlugin)

namespace {

QtMessageHandler qtMessageHandler = nullptr;

// Whatever goes wrong at the very end stays here: these run inside Qt's
// message handler and the host's window procedure.
void endAbruptly()
{
    try {
        AbruptEnd::run();
    } catch (...) {
    }
}

// Qt says one of these on the application's thread when the connection to
// the display breaks (a logout without a window close, the display server
// or compositor gone), then ends the process: the last moment to end in
// order.
bool displayLost(QtMsgType type, const QString& message)
{
    return (type == QtWarningMsg && message.startsWith(u"The X11 connection broke")) ||
           (type == QtFatalMsg && message.startsWith(u"The Wayland connection"));
}

#ifdef Q_OS_WIN
// Qt writes to stderr only with a console window; a standard error
// redirected to a file or pipe by whoever started the program would get
// nothing (Qt sends it to the debugger instead).
bool stderrWithoutConsole()
{
    static const bool redirected = [] {
        const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
        return handle != nullptr && handle != INVALID_HANDLE_VALUE && !GetConsoleWindow();
    }();
    return redirected;
}
#endif

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
#ifdef Q_OS_WIN
    if (stderrWithoutConsole()) {
        std::fprintf(stderr, "%s\n",
                     qFormatLogMessage(type, context, message).toUtf8().constData());
        std::fflush(stderr);
    } else {
        qtMessageHandler(type, context, message);
    }
#else
    qtMessageHandler(type, context, message);
#endif
    if (!displayLost(type, message) ||
        QThread::currentThread() != QCoreApplication::instance()->thread())
        return;
    endAbruptly();
    // Qt's exit(1) would run the static destructors under the live window
    // and QML engine, whose bindings then read destroyed statics.
    std::fflush(nullptr);
    std::_Exit(1);
}

// A copy that is closing holds the store a moment longer, and one that is
// starting answers once its window is up: both are waited for this long.
constexpr std::chrono::seconds storeWaitLimit{5};

enum class Start { handedOver, opened, refused };

// Hands the start over to a copy already running on this store (it shows
// its window), or opens the store; says why not when neither happens in time.
Start handOverOrOpen(const QString& instanceName)
{
    const QDeadlineTimer deadline(storeWaitLimit);
    while (true) {
        if (SingleInstance::askToShow(instanceName, QCoreApplication::arguments().mid(1)))
            return Start::handedOver;
        const bool last = deadline.hasExpired();
        if (AppStartup::openPreferences({}, last))
            return Start::opened;
        if (last)
            return Start::refused;
        QThread::msleep(250);
    }
}

} // namespace

// `argv` holds `argc` UTF-8 arguments, the program's name first; the result
// is the process's exit code.
extern "C" Q_DECL_EXPORT int lumora_app_main(int argc, char** argv)
{
    if (!AppStartup::checkSettings())
        return 1;
    qtMessageHandler = qInstallMessageHandler(handleMessage);
    QGuiApplication application(argc, argv);
    // Ties the window to the menu entry and its icon (Wayland, task switchers).
    QGuiApplication::setDesktopFileName(QStringLiteral("lumora"));
    if (!AppStartup::trustExtraCertificates())
        return 1;
    const QString instanceName = SingleInstance::nameFor(Pref::defaultFolder());
    switch (handOverOrOpen(instanceName)) {
    case Start::handedOver:
        return 0;
    case Start::refused:
        return 1;
    case Start::opened:
        break;
    }
    SingleInstance instance(instanceName);
    // A closing copy tells no new start that it showed its window.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &instance,
                     &SingleInstance::close);
    VpnServiceAdapter::instance().init();
    InterruptionNotifierAdapter::replace(PlatformFactory::createInterruptionNotifier());
    MyApp app;
    QObject::connect(&instance, &SingleInstance::showRequested, &app, &MyApp::bringToFront);
    return app.run();
}

// The desktop session is ending (Windows, from the host's window): the
// system may end the process as soon as this returns.
extern "C" Q_DECL_EXPORT void lumora_app_end_session()
{
    endAbruptly();
}
