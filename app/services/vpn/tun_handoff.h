#pragma once

#include "mihomo_api_client.h"
#include "vpn_service.h"
#include "windows_service_manager.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>

struct TunHandoffTiming {
    // The service's core is no child of the client: its controller is asked
    // this often whether it still answers, and the connection counts as lost
    // after this many silent checks in a row.
    std::chrono::milliseconds watchPeriod{2000};
    int watchMisses = 2;
};

// Moves a running connection from the sidecar to the privileged TUN service,
// whose core reads its configuration from the service folder and answers on
// servicePort; watches that core while it carries the connection; stops the
// service. Each start, stop or TUN switch of the engine cancels the handoff
// under way, which then only tidies up.
class TunHandoff final : public QObject {
    Q_OBJECT
public:
    // What a handoff asks of the engine it works for.
    class Engine {
    public:
        virtual void log(const QString& line) = 0;
        // Switches the system proxy back and ends the sidecar's core: the
        // service's core takes over its ports.
        virtual void leaveSidecar() = 0;
        // A controller client for the core at `port`, in place of the
        // engine's last one.
        virtual MihomoApiClient& useController(quint16 port, const QString& secret) = 0;
        // The service's core answers: it carries the connection from now on.
        virtual void serviceCoreReady() = 0;
        // The service's core stopped answering: the connection is lost.
        virtual void serviceCoreLost() = 0;
        // The handoff failed: the sidecar carries the connection again, or
        // the connection ends.
        virtual QCoro::Task<> backToSidecar() = 0;
        // Whether a connection in global mode relies on the service now.
        virtual bool usesService() const = 0;
        // Global mode did not come up: the user is told, and the sidecar
        // takes the connection back.
        virtual void globalModeFailed(VpnService::GlobalModeFailure why) = 0;

    protected:
        ~Engine() = default;
    };

    // What the service runs; it is a Windows program.
    static constexpr auto coreExecutable = "mihomo-windows-amd64.exe";
    // The controller port of the service's core.
    static constexpr quint16 servicePort = 9090;
    // `programDir` holds the files the service's core needs; `serviceDir` is
    // where the service reads them.
    TunHandoff(Engine& engine, WindowsServiceManager& services, QString programDir,
               QString serviceDir, TunHandoffTiming timing = {});

    // Hands the connection running on `config` over to the service, or back
    // to the sidecar when the service cannot take it.
    QCoro::Task<> run(QString config);
    // Overtakes the handoff under way and stops watching the service's core.
    void cancel();
    // Errors are logged; false when the stop could not be run.
    QCoro::Task<bool> stopService();

private:
    QCoro::Task<> abandon();
    QCoro::Task<> fallBack(quint64 epoch);
    QCoro::Task<> checkCore();

    Engine& _engine;
    WindowsServiceManager& _services;
    QString _programDir;
    QString _serviceDir;
    TunHandoffTiming _timing;
    quint64 _epoch = 0;
    QTimer _watch;
    int _misses = 0;
    bool _checking = false;
    QPointer<MihomoApiClient> _core;
};
