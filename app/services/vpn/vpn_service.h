#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>

// What one call of getTraffic reports: the core's last second, the running
// totals of the connection, and the totals it started from (the account's
// stored usage), so that its own bytes are the difference.
struct TrafficSample {
    qint64 upload = 0;
    qint64 download = 0;
    qint64 totalUpload = 0;
    qint64 totalDownload = 0;
    qint64 baseUpload = 0;
    qint64 baseDownload = 0;

    bool operator==(const TrafficSample&) const = default;
};

// Thrown by startVpn when a stop or a newer start overtook it: no failure
// to report, the engine belongs to whoever overtook the start.
class VpnStartCancelled : public std::runtime_error {
public:
    VpnStartCancelled()
        : std::runtime_error("the start was overtaken by a stop")
    {}
};

// A listener of the engine's running flag: called at once and then every
// status period for as long as this object lives. Destroy it to stop.
class VpnStatusSubscription : public QObject {
    Q_OBJECT
public:
    VpnStatusSubscription(std::function<bool()> running, std::function<void(bool)> listener,
                          std::chrono::milliseconds period);

private:
    std::function<bool()> _running;
    std::function<void(bool)> _listener;
};

// The engine behind the connect button: runs the proxy core for a node
// configuration, reports whether it runs, reads its traffic and selects
// nodes. One per process (VpnServiceAdapter::instance).
class VpnService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Why global mode did not start.
    enum class GlobalModeFailure {
        NoTunDevice,   // the service's core answered without its TUN device
        ServiceSilent, // the service's core never became ready
        ServiceFailed, // the service could not be started
    };
    Q_ENUM(GlobalModeFailure)

    virtual void init() = 0;
    // Returns once the core answers; throws std::runtime_error when it cannot
    // be started, VpnStartCancelled when a stop or a newer start came first.
    virtual QCoro::Task<> startVpn(QString config) = 0;
    // Never throws. Cancels a start under way.
    virtual QCoro::Task<> stopVpn() = 0;
    virtual std::unique_ptr<VpnStatusSubscription>
    statusStream(std::function<void(bool)> listener) = 0;
    // Answers at once from what the core has reported so far; throws when
    // no core runs.
    virtual QCoro::Task<TrafficSample> getTraffic() = 0;
    // Returns once the core has reported the second under way (or a limit
    // of a few seconds has passed), so that bytes moved just before a stop
    // are in the totals. At once when no core runs.
    virtual QCoro::Task<> flushTraffic() = 0;
    virtual QCoro::Task<> selectProxy(QString group, QString name) = 0;
    virtual bool requestPermission() = 0;

    // The system proxy at the core, and back to the user's own settings;
    // both return at once and never throw.
    virtual void enableSystemProxy() = 0;
    virtual void disableSystemProxy() = 0;

    // Global (TUN) mode through the privileged service; while connected,
    // switching hands the connection over or ends it there.
    virtual QCoro::Task<> setTunMode(bool on) = 0;
    virtual bool tunMode() const = 0;
    virtual QCoro::Task<bool> isServiceInstalled() = 0;
    virtual QCoro::Task<> installService() = 0;
    virtual QCoro::Task<> uninstallService() = 0;

signals:
    // The running core stopped answering its controller (false), or
    // answers again (true). The connection is not over for that.
    void coreAnsweringChanged(bool answering);
    // Global mode could not start: the connection goes on through the
    // system proxy.
    void globalModeFellBack(VpnService::GlobalModeFailure why);
};
