/*
 * Starts sc and checks for its exit code between timer sleeps, until there is one to return.
 */
#include "windows_service_control.h"

#include "win32_service_control.h"

#include <QCoroTimer>

#include <memory>

QCoro::Task<std::optional<int>> WindowsServiceControl::sc(QString verb)
{
    // Lives in the coroutine's frame, so the process handle stays open across the sleeps.
    const auto command = std::make_unique<win32::ScCommand>(verb.toStdWString());
    if (!command->started())
        co_return std::nullopt;
    while (true) {
        if (const auto code = command->exitCode())
            co_return static_cast<int>(*code);
        co_await QCoro::sleepFor(pollInterval);
    }
}

bool WindowsServiceControl::runElevated(const QString& path)
{
    return win32::runElevated(path.toStdWString());
}
