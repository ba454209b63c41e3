#pragma once

#include <QString>

#include <memory>
#include <optional>

// Why a connection ended without the user asking, in this order.
enum class InterruptionKind {
    tunnelDeath,
    poolFull,
    sessionExpired,
    configDisabled,
    subscriptionExpired
};

enum class InterruptionPath { snackbar, notification };

// How to tell the user: an in-window notice, or a system notification.
struct InterruptionDecision {
    InterruptionPath path = InterruptionPath::snackbar;
    QString title;
    QString body;

    static InterruptionDecision snackbar(const QString& body)
    {
        return {InterruptionPath::snackbar, QString(), body};
    }
    static InterruptionDecision notification(const QString& body, const QString& title)
    {
        return {InterruptionPath::notification, title, body};
    }

    bool operator==(const InterruptionDecision&) const = default;
};

// Nothing when `suppress`; an in-window notice when the window is in the
// foreground ("连接已断开" for a dead tunnel, else `reason`); otherwise the
// kind's fixed notification text (the reason is not used there).
std::optional<InterruptionDecision> resolveInterruptionPath(bool isForeground,
                                                            InterruptionKind kind,
                                                            const QString& reason, bool suppress);

// The running core stopped answering (`answering` false) or answers again:
// an in-window notice in the foreground, else a system notification.
InterruptionDecision resolveCoreAnsweringNotice(bool isForeground, bool answering);

// The system-notification side. Showing never blocks and never fails
// loudly: a notification is a courtesy on top of the window's own state.
class InterruptionNotifier {
public:
    virtual ~InterruptionNotifier() = default;
    virtual void show(const QString& title, const QString& body) = 0;
};

class NoopInterruptionNotifier final : public InterruptionNotifier {
public:
    void show(const QString&, const QString&) override {}
};

// The notifier in use: none (a no-op) until the program puts the
// platform's in place; `release` ends it while the application is still
// there.
class InterruptionNotifierAdapter {
public:
    static InterruptionNotifier& instance();
    static void replace(std::unique_ptr<InterruptionNotifier> notifier);
    static void release() { replace(nullptr); }
};
