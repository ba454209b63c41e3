#pragma once

#include "process_job.h"
#include "service_control.h"
#include "services/interruption_notifier.h"
#include "system_proxy.h"

#include <memory>

// The one place that picks each platform facility's implementation; the
// build compiles the Linux or the Windows variant of this file.
class PlatformFactory {
public:
    static std::unique_ptr<SystemProxy> createSystemProxy();
    static std::unique_ptr<ProcessJob> createProcessJob();
    static std::unique_ptr<ServiceControl> createServiceControl();
    static std::unique_ptr<InterruptionNotifier> createInterruptionNotifier();
    // The proxy core's executable as installed beside the client.
    static const char* coreExecutable();
};
