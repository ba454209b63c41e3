#pragma once

#include "interruption_notifier.h"

#include <QDBusConnection>

#include <memory>
#include <optional>

// Desktop notifications on Linux: the freedesktop notification service on
// the session bus (org.freedesktop.Notifications). The call is asynchronous;
// a desktop without the service gets one warning in the log and nothing else.
// A new notification takes the place of the last one the service has
// confirmed, so a run of interruptions does not pile up. The body is plain
// text, escaped for a service that reads markup.
class FreedesktopNotifier final : public InterruptionNotifier {
public:
    // On the session bus.
    FreedesktopNotifier();
    // On the named connection (QDBusConnection::connectToBus).
    explicit FreedesktopNotifier(const QString& connectionName);
    ~FreedesktopNotifier() override;

    void show(const QString& title, const QString& body) override;

    static constexpr auto service = "org.freedesktop.Notifications";
    static constexpr auto path = "/org/freedesktop/Notifications";

private:
    struct Shown;
    static void notify(const QDBusConnection& bus, const std::shared_ptr<Shown>& shown,
                       const QString& title, const QString& body);

    std::optional<QString> _connectionName;
    // Shared with the replies in flight, which may outlive the notifier.
    std::shared_ptr<Shown> _shown;
};
