/*
 * Offers the synchronous WinINET calls as coroutines that finish without suspending; an exception
 * from the binding reaches whoever awaits the task.
 */
#include "windows_system_proxy.h"

QCoro::Task<ProxySettings> WindowsSystemProxy::read()
{
    co_return _binding.read();
}

bool WindowsSystemProxy::pointsAtUs(const ProxySettings& settings) const
{
    return Win32SystemProxy::pointsAtUs(settings);
}

QCoro::Task<> WindowsSystemProxy::enable()
{
    _binding.enable();
    co_return;
}

QCoro::Task<> WindowsSystemProxy::disable(std::optional<ProxySettings> previous)
{
    _binding.disable(previous);
    co_return;
}

void WindowsSystemProxy::disableNow(std::optional<ProxySettings> previous,
                                    std::chrono::milliseconds)
{
    // The call runs to its end here, so the time limit is left unused.
    _binding.disable(previous);
}
