#include "desktop_home_screen_state.h"

#include "helpers/app_lifecycle.h"
#include "helpers/fire_and_forget.h"
#include "helpers/locator.h"
#include "services/vpn/vpn_service.h"
#include "services/vpn/vpn_service_adapter.h"

DesktopHomeScreenState::DesktopHomeScreenState(QObject* parent)
    : QObject(parent)
    , _home(&Locator::put(std::make_unique<HomeController>()))
{
    connect(&AppLifecycle::instance(), &AppLifecycle::stateChanged, this,
            [](AppLifecycle::State state) {
                if (state != AppLifecycle::State::detached)
                    return;
                // The window is going: nothing may stay pointed at the core.
                VpnService& engine = VpnServiceAdapter::service();
                engine.disableSystemProxy();
                fireAndForget(engine.stopVpn(), "stopping the engine as the window goes");
            });
}

DesktopHomeScreenState::~DesktopHomeScreenState()
{
    // A newer home screen may have put its own in place meanwhile.
    if (Locator::find<HomeController>() == _home)
        Locator::remove<HomeController>();
}
