#pragma once

#include "service_control.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

struct WindowsServiceTiming {
    int installPolls = 60;
    std::chrono::milliseconds installPollInterval{100};
};

// Queries, starts and stops the TUN service and launches its installer and
// uninstaller elevated, over a platform ServiceControl. Destroying it ends
// its flows at their next step.
class WindowsServiceManager {
public:
    using Log = std::function<void(const QString&)>;

    WindowsServiceManager(ServiceControl& control, Log log, WindowsServiceTiming timing = {});

    // True exactly when "sc query" exits with 0.
    QCoro::Task<bool> isInstalled();
    // Exit codes are ignored; a command that cannot run throws
    // std::runtime_error.
    QCoro::Task<> stop();
    QCoro::Task<> start();
    // Launch elevated (a refusal is ignored), then wait for the service to
    // appear or go, at most installPolls times.
    QCoro::Task<> install(QString path);
    QCoro::Task<> uninstall(QString path);

private:
    QCoro::Task<> run(QString verb);
    QCoro::Task<> _waitForInstalled(bool expected);
    QCoro::Task<> launch(QString path, bool expected, const char* what);

    ServiceControl& _control;
    Log _log;
    WindowsServiceTiming _timing;
    // Flows hold it weakly: a manager destroyed while they wait ends them.
    std::shared_ptr<int> _alive = std::make_shared<int>();
};
