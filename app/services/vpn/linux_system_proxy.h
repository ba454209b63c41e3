#pragma once

#include "system_proxy.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

class QDeadlineTimer;

struct LinuxSystemProxyTiming {
    // One gsettings run; a desktop's settings daemon answers in milliseconds.
    std::chrono::milliseconds commandLimit{3000};
};

// GNOME's proxy settings (schema org.gnome.system.proxy) through the
// gsettings tool, run with argument lists, never a shell. Where gsettings or
// the schema is missing, every operation does nothing and says so once in
// the log.
//
// Every gsettings run is awaited, never waited for: the event loop goes on
// meanwhile, and a run that overruns its limit is killed and fails the
// operation. Settings, as read and put back: "mode", "autoconfig-url",
// "ignore-hosts" and "<protocol>.host", "<protocol>.port" for http, https
// and socks, each as gsettings prints it. Only settings that differ are
// written, the mode last.
class LinuxSystemProxy final : public QObject, public SystemProxy {
    Q_OBJECT
public:
    static constexpr auto schema = "org.gnome.system.proxy";

    using Timing = LinuxSystemProxyTiming;

    explicit LinuxSystemProxy(QString gsettings = QStringLiteral("gsettings"), Timing timing = {});
    ~LinuxSystemProxy() override;

    const char* name() const override { return "GNOME"; }

    QCoro::Task<ProxySettings> read() override;
    // Mode "manual" with HTTP, HTTPS and SOCKS at 127.0.0.1:7890 and the
    // bypass list as ignore-hosts.
    bool pointsAtUs(const ProxySettings& settings) const override;
    QCoro::Task<> enable() override;
    // Without `previous`: mode "none", the hosts stay as they are.
    QCoro::Task<> disable(std::optional<ProxySettings> previous) override;
    void disableNow(std::optional<ProxySettings> previous,
                    std::chrono::milliseconds limit) override;

    // The bypass list in GNOME's terms: "<local>" → "localhost",
    // "127.*" → "127.0.0.0/8", "192.168.*" → "192.168.0.0/16", others as
    // they are; duplicates dropped.
    static QStringList ignoreHosts(const QString& bypassList);

    // The settings of `gsettings list-recursively` output that this client
    // manages.
    static ProxySettings parseListing(const QString& listing);
    // The gsettings writes ("setting", "value") that turn `current` into
    // `target`, the mode last.
    static std::vector<std::pair<std::string, std::string>> changes(const ProxySettings& current,
                                                                    const ProxySettings& target);

private:
    struct Outcome {
        bool ok = false;
        bool timedOut = false;
        QString output;
        QString failure;
    };

    // The current settings; none where GNOME's are unavailable.
    QCoro::Task<std::optional<ProxySettings>> list();
    QCoro::Task<> write(std::vector<std::pair<std::string, std::string>> writes);
    QCoro::Task<Outcome> run(QStringList arguments);
    Outcome runNow(const QStringList& arguments, const QDeadlineTimer& deadline);
    static Outcome outcomeOf(QProcess& process);
    std::optional<ProxySettings> listNow(const QDeadlineTimer& deadline);
    bool toolFound();
    void markUnavailable(const QString& failure);
    // Kills the gsettings run under way; the operation that awaits it fails.
    void abandonRunning();

    QString _gsettings;
    Timing _timing;
    // Known once a run has shown it; a run that timed out proves nothing.
    std::optional<bool> _available;
    QPointer<QProcess> _running;
    // Moves when an operation is abandoned, which its awaits then see.
    quint64 _generation = 0;
};
