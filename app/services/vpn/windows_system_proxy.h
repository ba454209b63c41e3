#pragma once

#include "system_proxy.h"
#include "win32_system_proxy.h"

// The WinINET binding (win32_system_proxy, Qt-free) behind the engine's
// interface. Its calls are quick, so the operations finish before they return.
class WindowsSystemProxy final : public SystemProxy {
public:
    const char* name() const override { return _binding.name(); }
    QCoro::Task<ProxySettings> read() override;
    bool pointsAtUs(const ProxySettings& settings) const override;
    QCoro::Task<> enable() override;
    QCoro::Task<> disable(std::optional<ProxySettings> previous) override;
    void disableNow(std::optional<ProxySettings> previous,
                    std::chrono::milliseconds limit) override;

private:
    Win32SystemProxy _binding;
};
