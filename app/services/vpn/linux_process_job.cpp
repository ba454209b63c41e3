#include "linux_process_job.h"

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

void LinuxProcessJob::prepare(QProcess& child)
{
    const pid_t parent = ::getpid();
    // Runs in the child after fork: only async-signal-safe calls here.
    child.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the request took effect.
        if (::getppid() != parent)
            ::_exit(1);
    });
}
