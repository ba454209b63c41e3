#include "vpn_service_adapter.h"

#include "desktop_vpn_service.h"
#include "platform_factory.h"

#include <utility>

namespace {

// Not a static object: nothing of it may run at static destruction, after
// the application object is gone. Its owner destroys it.
DesktopVpnService* theEngine = nullptr;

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
