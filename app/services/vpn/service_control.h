#pragma once

#include <QString>

#include <QCoroTask>

#include <optional>

// What service control needs of the platform: the system's `sc` tool for
// "VpnTunService" and an elevated launch. Windows: win32::ScCommand and
// ShellExecuteW "runas"; Linux: not available.
class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    virtual const char* name() const = 0;
    // Runs "sc <verb> VpnTunService" to its end without blocking the event
    // loop; its exit code, or none when the command cannot be run.
    virtual QCoro::Task<std::optional<int>> sc(QString verb) = 0;
    // Starts `path` elevated (the UAC prompt); false when that failed.
    virtual bool runElevated(const QString& path) = 0;
    // Whether the platform has the service at all (install and uninstall
    // only log where it has not).
    virtual bool available() const { return true; }
};
