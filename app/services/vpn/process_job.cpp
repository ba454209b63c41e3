/*
 * Asks a child to stop and schedules a kill, dropped if the child object goes first.
 */
#include "process_job.h"

#include <QPointer>
#include <QProcess>
#include <QTimer>

void ProcessJob::end(QProcess& child, std::chrono::milliseconds grace)
{
    child.terminate();
    QTimer::singleShot(grace, &child, [process = QPointer<QProcess>(&child)] {
        if (process)
            process->kill();
    });
}
