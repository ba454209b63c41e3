/*
 * Runs sc commands and elevated launches as coroutines over the given ServiceControl. Restarting
 * and waiting for a change take several steps, and the manager may be destroyed between them, so
 * those flows keep a weak pointer in their own frame and test it before they touch a member again.
 */
#include "windows_service_manager.h"

#include <QCoroTimer>

#include <stdexcept>

WindowsServiceManager::WindowsServiceManager(ServiceControl& control, Log log,
                                             WindowsServiceTiming timing)
    : _control(control)
    , _log(std::move(log))
    , _timing(timing)
{}

QCoro::Task<bool> WindowsServiceManager::isInstalled()
{
    const std::optional<int> code = co_await _control.sc(QStringLiteral("query"));
    // No exit code compares unequal to 0, so a query that could not run counts as not installed.
    co_return code == 0;
}

QCoro::Task<> WindowsServiceManager::run(QString verb)
{
    // Awaited on its own line: GCC 12 leaks the awaited task's frame when a
    // co_await in a condition is followed by a throw.
    const std::optional<int> code = co_await _control.sc(verb);
    if (!code)
        throw std::runtime_error("sc " + verb.toStdString() + " cannot be run");
}

QCoro::Task<> WindowsServiceManager::stop()
{
    co_await run(QStringLiteral("stop"));
}

QCoro::Task<> WindowsServiceManager::start()
{
    const std::weak_ptr<int> alive = _alive;
    // A stop that sc reports as failed still leads to the start; one that cannot run throws and
    // skips it.
    co_await stop();
    if (!alive.expired())
        co_await run(QStringLiteral("start"));
}

QCoro::Task<> WindowsServiceManager::install(QString path)
{
    co_await launch(path, true, "install");
}

QCoro::Task<> WindowsServiceManager::uninstall(QString path)
{
    co_await launch(path, false, "uninstall");
}

QCoro::Task<> WindowsServiceManager::launch(QString path, bool expected, const char* what)
{
    if (!_control.available()) {
        _log(QStringLiteral("%1: the TUN service is not available on this platform")
                 .arg(QLatin1String(what)));
        co_return;
    }
    _control.runElevated(path); // a refused prompt shows in the wait below
    co_await _waitForInstalled(expected);
}

QCoro::Task<> WindowsServiceManager::_waitForInstalled(bool expected)
{
    const std::weak_ptr<int> alive = _alive;
    // With the defaults, 60 sleeps of 100 ms: 6 seconds plus the time the queries take. Running
    // out ends the wait without an error.
    for (int i = 0; i < _timing.installPolls; ++i) {
        co_await QCoro::sleepFor(_timing.installPollInterval);
        if (alive.expired())
            co_return;
        const bool installed = co_await isInstalled();
        if (alive.expired() || installed == expected)
            co_return;
    }
}
