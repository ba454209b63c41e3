#pragma once

#include <QtGlobal>

class QProcess;

// Ties a child process's life to the client's, so the proxy core cannot
// outlive it, even when the client is killed. One implementation per
// platform, chosen in platform_factory; tests use a recording fake.
class ProcessJob {
public:
    virtual ~ProcessJob() = default;

    // Before the child starts.
    virtual void prepare(QProcess& child) = 0;
    // Once the child runs. Throws std::runtime_error when it cannot be tied;
    // the child then runs untied.
    virtual void tie(qint64 pid) = 0;
    // Lets go of the tie (on Windows this ends whatever is still in the job).
    virtual void release() = 0;
};
