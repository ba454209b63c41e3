#pragma once

#include "services/vpn/service_control.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <vector>

// Stands in for the TUN service where there is none (Linux): "sc start" runs
// coresim with the configuration the client wrote into the service folder
// and its controller on 127.0.0.1:9090, as the service runs the core on
// Windows; "sc stop" ends it. The elevated installer and uninstaller
// register and unregister it.
class CoresimServiceControl final : public ServiceControl {
public:
    explicit CoresimServiceControl(QString serviceDir);
    ~CoresimServiceControl() override;

    const char* name() const override { return "coresim service"; }
    QCoro::Task<std::optional<int>> sc(QString verb) override;
    bool runElevated(const QString& path) override;

    bool coreRunning() const;
    qint64 corePid() const;
    // The requests the service's core answered, one parsed line each.
    QList<QVariantMap> requests() const;

    bool installed = true;
    // How long "sc stop" takes before the core is ended (a service that is
    // slow to stop).
    std::chrono::milliseconds stopDelay{0};
    // The elevated launch is refused (the user said no to the prompt).
    bool refuseElevation = false;
    // The service core's environment (CORESIM_* knobs).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Whether its core makes its TUN device, as a service running as SYSTEM
    // does.
    bool tunDevice = true;
    QStringList verbs;    // every sc verb, in order
    QStringList elevated; // every elevated launch, in order

private:
    QCoro::Task<> endCore();

    QString _dir;
    std::unique_ptr<QProcess> _core;
    std::vector<std::unique_ptr<QProcess>> _oldCores;
};
