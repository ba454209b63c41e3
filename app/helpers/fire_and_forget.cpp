/*
 * Awaits a task inside a wrapper coroutine that logs its exceptions.
 */
#include "fire_and_forget.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcTasks, "lumora.tasks")

namespace {

// `what` is kept as a bare pointer across suspension, so it must outlive the task.
QCoro::Task<> guarded(QCoro::Task<> task, const char* what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        qCWarning(lcTasks).noquote() << what << "failed:" << e.what();
    } catch (...) {
        qCWarning(lcTasks).noquote() << what << "failed";
    }
}

} // namespace

void fireAndForget(QCoro::Task<> task, const char* what)
{
    guarded(std::move(task), what);
}
