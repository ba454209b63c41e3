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

#include <QGuiApplication>
#include <QThread>

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(LumoraPlugin)

namespace {

QtMessageHandler qtMessageHandler = nullptr;

// Qt says this on the application's thread when the connection to the X
// server breaks (a logout without a window close, the display server gone),
// then ends the process by exit(1): the last moment to end in order.
void watchForLostDisplay(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    qtMessageHandler(type, context, message);
    if (type == QtWarningMsg && message.startsWith(u"The X11 connection broke") &&
        QThread::currentThread() == QCoreApplication::instance()->thread())
        AbruptEnd::run();
}

} // namespace

// `argv` holds `argc` UTF-8 arguments, the program's name first; the result
// is the process's exit code.
extern "C" Q_DECL_EXPORT int lumora_app_main(int argc, char** argv)
{
    if (!AppStartup::checkSettings())
        return 1;
    qtMessageHandler = qInstallMessageHandler(watchForLostDisplay);
    QGuiApplication application(argc, argv);
    // Ties the window to the menu entry and its icon (Wayland, task switchers).
    QGuiApplication::setDesktopFileName(QStringLiteral("lumora"));
    if (!AppStartup::trustExtraCertificates())
        return 1;
    // A copy already running on this store shows its window instead: this
    // one hands it the arguments and ends.
    const QString instanceName = SingleInstance::nameFor(Pref::defaultFolder());
    if (SingleInstance::askToShow(instanceName, QCoreApplication::arguments().mid(1)))
        return 0;
    // Held by something that does not answer: the store says so and stops.
    if (!AppStartup::openPreferences())
        return 1;
    VpnServiceAdapter::instance().init();
    InterruptionNotifierAdapter::replace(PlatformFactory::createInterruptionNotifier());
    MyApp app;
    // Owned by the root: it goes with the rest of the program's objects.
    auto* instance = new SingleInstance(instanceName, &app);
    QObject::connect(instance, &SingleInstance::showRequested, &app, &MyApp::bringToFront);
    return app.run();
}

// The desktop session is ending (Windows, from the host's window): the
// system may end the process as soon as this returns.
extern "C" Q_DECL_EXPORT void lumora_app_end_session()
{
    AbruptEnd::run();
}
