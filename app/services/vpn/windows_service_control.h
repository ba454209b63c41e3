#pragma once

#include "service_control.h"

#include <chrono>

// `sc` and the elevated launch through the Qt-free Win32 half; the command's
// end is polled so the event loop never blocks.
class WindowsServiceControl final : public ServiceControl {
public:
    static constexpr std::chrono::milliseconds pollInterval{50};

    const char* name() const override { return "sc"; }
    QCoro::Task<std::optional<int>> sc(QString verb) override;
    bool runElevated(const QString& path) override;
};
