#include "vpn_service_adapter.h"

#include "desktop_vpn_service.h"
#include "platform_factory.h"

#include <utility>

namespace {

// Not a static object: nothing of it may run at static destruction, after
// the application object is gone. Its owner destroys it.
DesktopVpnService* theEngine = nullptr;
VpnService* theStandIn = nullptr;

} // namespace

DesktopVpnService& VpnServiceAdapter::instance()
{
    if (!theEngine) {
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
