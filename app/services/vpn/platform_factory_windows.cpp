#include "platform_factory.h"

#include "win32_system_proxy.h"
#include "windows_process_job.h"

std::unique_ptr<SystemProxy> PlatformFactory::createSystemProxy()
{
    return std::make_unique<Win32SystemProxy>();
}

std::unique_ptr<ProcessJob> PlatformFactory::createProcessJob()
{
    return std::make_unique<WindowsProcessJob>();
}
