#pragma once

#include "process_job.h"

// The child asks the kernel for SIGKILL when its parent dies
// (PR_SET_PDEATHSIG), set between fork and exec; nothing to do afterwards.
class LinuxProcessJob final : public ProcessJob {
public:
    void prepare(QProcess& child) override;
    std::optional<qint64> tie(qint64) override { return std::nullopt; }
    void release() override {}
};
