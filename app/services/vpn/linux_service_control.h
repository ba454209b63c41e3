#pragma once

#include "service_control.h"

// Linux has no TUN service: nothing is installed, `sc` cannot run.
class LinuxServiceControl final : public ServiceControl {
public:
    const char* name() const override { return "unavailable"; }
    QCoro::Task<std::optional<int>> sc(QString) override { co_return std::nullopt; }
    bool runElevated(const QString&) override { return false; }
    bool available() const override { return false; }
};
