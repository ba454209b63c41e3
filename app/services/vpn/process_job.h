#pragma once

#include <QtGlobal>

#include <chrono>
#include <optional>

class QProcess;

// Ties a child process's life to the client's, so the proxy core cannot
// outlive it, even when the client is killed. One implementation per
// platform, chosen in platform_factory; tests use a recording fake.
class ProcessJob {
public:
    virtual ~ProcessJob() = default;

    // Before the child starts.
    virtual void prepare(QProcess& child) = 0;
    // Once the child runs: the job handle where the platform has one (for
    // the log). Throws std::runtime_error when the child cannot be tied; it
    // then runs untied.
    virtual std::optional<qint64> tie(qint64 pid) = 0;
    // Lets go of the tie (on Windows this ends whatever is still in the job).
    virtual void release() = 0;
    // Ends a running child the platform's way: asked to stop first, killed
    // after `grace` if it has not. (Windows console programs ignore the
    // request, so the Windows job kills at once.)
    virtual void end(QProcess& child, std::chrono::milliseconds grace);
};
