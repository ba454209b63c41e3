/*
 * Supplies the Linux implementations: each create call makes a new object and hands its ownership
 * to the caller.
 */
#include "platform_factory.h"

#include "linux_process_job.h"
#include "linux_service_control.h"
#include "linux_system_proxy.h"
#include "services/freedesktop_notifier.h"

std::unique_ptr<SystemProxy> PlatformFactory::createSystemProxy()
{
    // Default arguments apply: the tool is plain "gsettings", with 3000 ms for each run.
    return std::make_unique<LinuxSystemProxy>();
}

std::unique_ptr<ProcessJob> PlatformFactory::createProcessJob()
{
    return std::make_unique<LinuxProcessJob>();
}

std::unique_ptr<ServiceControl> PlatformFactory::createServiceControl()
{
    return std::make_unique<LinuxServiceControl>();
}

std::unique_ptr<InterruptionNotifier> PlatformFactory::createInterruptionNotifier()
{
    return std::make_unique<FreedesktopNotifier>();
}

const char* PlatformFactory::coreExecutable()
{
    return "mihomo-linux-amd64";
}
