#include "abrupt_end.h"

#include "services/detached_clients.h"
#include "services/thread_network.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/vpn_service_adapter.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>

Q_LOGGING_CATEGORY(lcAbruptEnd, "lumora.app")

namespace {

// A call that has lost its client or its network ends within a few turns
// (each resumes a coroutine that then sees what went).
constexpr int endingTurns = 8;

std::mutex sourceLock;
const QObject* sourceOwner = nullptr;
std::function<PendingCalls()> lastCallsSource;

QCoro::Task<> counted(PendingCall call, std::shared_ptr<std::size_t> left,
                      QPointer<QEventLoop> loop)
{
    // An exception is caught so that a failed call still counts as ended; otherwise the loop would
    // wait for the whole limit.
    try {
        co_await call.run();
    } catch (const std::exception& e) {
        qCWarning(lcAbruptEnd).noquote() << call.what << "failed:" << e.what();
    }
    if (--*left == 0 && loop)
        loop->quit();
}

} // namespace

namespace AbruptEnd {

void setLastCalls(const QObject* owner, std::function<PendingCalls()> source)
{
    const std::lock_guard lock(sourceLock);
    sourceOwner = owner;
    lastCallsSource = std::move(source);
}

void clearLastCalls(const QObject* owner)
{
    const std::lock_guard lock(sourceLock);
    if (sourceOwner != owner)
        return;
    sourceOwner = nullptr;
    lastCallsSource = nullptr;
}

void run(std::chrono::milliseconds limit)
{
    static std::atomic_flag ran;
    if (ran.test_and_set())
        return;
    if (DesktopVpnService* engine = VpnServiceAdapter::existing())
        engine->disableSystemProxyNow();
    runOnOwnThread(takeLastCalls(), limit);
}

PendingCalls takeLastCalls()
{
    const std::lock_guard lock(sourceLock);
    // The source runs with the lock held, so clearLastCalls() on another thread waits for it. The
    // source must not set or clear itself: this mutex cannot be locked twice by one thread.
    return lastCallsSource ? lastCallsSource() : PendingCalls{};
}

void runOnOwnThread(PendingCalls calls, std::chrono::milliseconds limit)
{
    if (calls.empty())
        return;
    std::unique_ptr<QThread> thread(QThread::create([calls = std::move(calls), limit]() mutable {
        QEventLoop loop;
        const auto left = std::make_shared<std::size_t>(calls.size());
        for (PendingCall& call : calls)
            counted(std::move(call), left, &loop);
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        if (*left > 0)
            loop.exec();
        // A call still out ends here, while the caller waits, not in the
        // thread's teardown beside the process's own: its client or its
        // network goes, and it resumes from the calls that leaves queued.
        DetachedClients::abandon();
        ThreadNetwork::release();
        for (int turn = 0; turn < endingTurns && (*left != 0); ++turn)
            QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }));
    thread->start();
    // The thread's own timer ends its loop; this bound is a backstop.
    if (!thread->wait(QDeadlineTimer(limit + std::chrono::milliseconds(500))))
        (void)thread.release(); // still inside a call: left to the process's end
}

} // namespace AbruptEnd
