#pragma once

#include "process_job.h"

#include <cstdint>

// A kill-on-close job object (win32_job_object) holding the child; closing
// the handle, or the client's exit, ends it.
class WindowsProcessJob final : public ProcessJob {
public:
    ~WindowsProcessJob() override;

    void prepare(QProcess&) override {}
    std::optional<qint64> tie(qint64 pid) override;
    void release() override;
    void end(QProcess& child, std::chrono::milliseconds) override;

private:
    std::intptr_t _jobHandle = 0;
};
