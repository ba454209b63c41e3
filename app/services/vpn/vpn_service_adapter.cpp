#include "vpn_service_adapter.h"

#include "desktop_vpn_service.h"
#include "platform_factory.h"

DesktopVpnService& VpnServiceAdapter::instance()
{
    static DesktopVpnService* engine = [] {
        DesktopVpnService::Options options;
        options.systemProxy = PlatformFactory::createSystemProxy();
        options.processJob = PlatformFactory::createProcessJob();
        options.serviceControl = PlatformFactory::createServiceControl();
        return new DesktopVpnService(std::move(options));
    }();
    return *engine;
}
