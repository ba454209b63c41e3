// The entry of the application module (data/app.so) that the host loads.

#include "app_startup.h"
#include "my_app.h"
#include "services/interruption_notifier.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/platform_factory.h"
#include "services/vpn/vpn_service_adapter.h"

#include <QGuiApplication>

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(LumoraPlugin)

// `argv` holds `argc` UTF-8 arguments, the program's name first; the result
// is the process's exit code.
extern "C" Q_DECL_EXPORT int lumora_app_main(int argc, char** argv)
{
    if (!AppStartup::checkSettings())
        return 1;
    QGuiApplication application(argc, argv);
    // Ties the window to the menu entry and its icon (Wayland, task switchers).
    QGuiApplication::setDesktopFileName(QStringLiteral("lumora"));
    if (!AppStartup::trustExtraCertificates())
        return 1;
    // A second running copy cannot open the store: it says so and stops.
    if (!AppStartup::openPreferences())
        return 1;
    VpnServiceAdapter::instance().init();
    InterruptionNotifierAdapter::replace(PlatformFactory::createInterruptionNotifier());
    MyApp app;
    return app.run();
}
