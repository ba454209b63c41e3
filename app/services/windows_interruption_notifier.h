#pragma once

#include "interruption_notifier.h"
#include "win32_notification.h"

// System notifications on Windows through the shell's notification area
// (win32_notification, Qt-free). A notification the shell refuses is logged,
// never raised: the connection's end is already handled.
class WindowsInterruptionNotifier final : public InterruptionNotifier {
public:
    void show(const QString& title, const QString& body) override;

private:
    Win32Notification _notification;
};
