// Starts `sleep 60` tied to itself with the Linux process job, prints the
// child's pid and waits to be killed. Used to show the child dies with it.

#include "services/vpn/linux_process_job.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QProcess child;
    LinuxProcessJob job;
    job.prepare(child);
    child.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    if (!child.waitForStarted(5000))
        return 1;
    job.tie(child.processId());
    std::printf("%lld\n", static_cast<long long>(child.processId()));
    std::fflush(stdout);
    return app.exec();
}
