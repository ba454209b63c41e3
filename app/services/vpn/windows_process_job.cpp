/*
 * Holds one job handle at a time for the child process.
 */
#include "windows_process_job.h"

#include "win32_job_object.h"

#include <QProcess>

#include <utility>

WindowsProcessJob::~WindowsProcessJob()
{
    release();
}

std::optional<qint64> WindowsProcessJob::tie(qint64 pid)
{
    // An earlier job is closed first, which ends a process still in it; if making the new one
    // fails, the handle stays 0.
    release();
    _jobHandle = createAndAssignJob(static_cast<std::uint32_t>(pid));
    return static_cast<qint64>(_jobHandle);
}

void WindowsProcessJob::release()
{
    closeJobHandle(std::exchange(_jobHandle, 0));
}

void WindowsProcessJob::end(QProcess& child, std::chrono::milliseconds)
{
    child.kill(); // console programs ignore a close request
}
