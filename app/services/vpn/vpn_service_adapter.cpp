#include "vpn_service_adapter.h"

#include "desktop_vpn_service.h"
#include "platform_factory.h"

#include <cstdlib>
#include <utility>

namespace {

// Not a static object: nothing of it may run at static destruction, after
// the application object is gone. Its owner destroys it.
DesktopVpnService* theEngine = nullptr;
VpnService* theStandIn = nullptr;

// A process ended by exit() without the shutdown (Qt ends it so when the
// connection to the display breaks: a logout without a window close, the
// display server gone) still puts the user's proxy settings back, bounded.
// The core ends with its parent (PR_SET_PDEATHSIG, the job object).
void restoreAtExit()
{
    if (theEngine)
        theEngine->disableSystemProxyNow();
}

} // namespace

DesktopVpnService& VpnServiceAdapter::instance()
{
    if (!theEngine) {
        static const bool registered = std::atexit(restoreAtExit) == 0;
        (void)registered;
        DesktopVpnService::Options options;
        options.systemProxy = PlatformFactory::createSystemProxy();
        options.processJob = PlatformFactory::createProcessJob();
        options.serviceControl = PlatformFactory::createServiceControl();
        theEngine = new DesktopVpnService(std::move(options));
    }
    return *theEngine;
}

void VpnServiceAdapter::destroy()
{
    delete std::exchange(theEngine, nullptr);
}

DesktopVpnService* VpnServiceAdapter::existing()
{
    return theEngine;
}

VpnService& VpnServiceAdapter::service()
{
    return theStandIn ? *theStandIn : instance();
}

void VpnServiceAdapter::setStandIn(VpnService* standIn)
{
    theStandIn = standIn;
}
