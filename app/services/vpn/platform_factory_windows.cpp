/*
 * Supplies the Windows implementations behind the same interfaces, with a new object for each
 * create call, owned by the caller.
 */
#include "platform_factory.h"

#include "services/windows_interruption_notifier.h"
#include "windows_process_job.h"
#include "windows_service_control.h"
#include "windows_system_proxy.h"

std::unique_ptr<SystemProxy> PlatformFactory::createSystemProxy()
{
    return std::make_unique<WindowsSystemProxy>();
}

std::unique_ptr<ProcessJob> PlatformFactory::createProcessJob()
{
    return std::make_unique<WindowsProcessJob>();
}

std::unique_ptr<ServiceControl> PlatformFactory::createServiceControl()
{
    return std::make_unique<WindowsServiceControl>();
}

std::unique_ptr<InterruptionNotifier> PlatformFactory::createInterruptionNotifier()
{
    return std::make_unique<WindowsInterruptionNotifier>();
}

const char* PlatformFactory::coreExecutable()
{
    // A string literal: it stays valid for the whole run and must not be freed.
    return "mihomo-windows-amd64.exe";
}
