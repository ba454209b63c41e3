/*
 * Decides how an event is told to the user and holds the notifier that can show it. The two
 * resolve functions only return a decision and keep no state; acting on it is up to the caller.
 * The adapter owns one notifier for the whole process, reached through current().
 */
#include "interruption_notifier.h"

std::optional<InterruptionDecision> resolveInterruptionPath(bool isForeground,
                                                            InterruptionKind kind,
                                                            const QString& reason, bool suppress)
{
    // Tested first, so it silences the foreground notice as well.
    if (suppress)
        return std::nullopt;
    if (isForeground)
        return InterruptionDecision::snackbar(
            kind == InterruptionKind::tunnelDeath ? QStringLiteral("连接已断开") : reason);
    switch (kind) {
    case InterruptionKind::tunnelDeath:
        // The body comes before the title here, the reverse of the order in
        // InterruptionNotifier::show; swapped texts would still compile.
        return InterruptionDecision::notification(QStringLiteral("连接意外中断"),
                                                  QStringLiteral("VPN 连接已断开"));
    case InterruptionKind::poolFull:
        return InterruptionDecision::notification(QStringLiteral("所有线路繁忙，请稍后重试"),
                                                  QStringLiteral("连接已断开"));
    case InterruptionKind::sessionExpired:
        return InterruptionDecision::notification(QStringLiteral("请重新登录"),
                                                  QStringLiteral("登录已过期"));
    case InterruptionKind::configDisabled:
        return InterruptionDecision::notification(QStringLiteral("线路已停用，请重新连接"),
                                                  QStringLiteral("连接已断开"));
    case InterruptionKind::subscriptionExpired:
        return InterruptionDecision::notification(
            QStringLiteral("订阅已过期，请在移动端续费后重新连接"), QStringLiteral("连接已断开"));
    }
    // Reached only for a value outside the enumeration. With no default label, a compiler can warn
    // when a new kind has no case.
    return std::nullopt;
}

InterruptionDecision resolveCoreAnsweringNotice(bool isForeground, bool answering)
{
    const QString body = answering ? QStringLiteral("代理核心已恢复响应")
                                   : QStringLiteral("代理核心无响应，网络暂时不可用");
    // An in-window notice has no title, so the foreground gets the body text alone.
    if (isForeground)
        return InterruptionDecision::snackbar(body);
    return InterruptionDecision::notification(body, answering ? QStringLiteral("VPN 连接已恢复")
                                                              : QStringLiteral("VPN 连接异常"));
}

namespace {

std::unique_ptr<InterruptionNotifier>& current()
{
    // Made on first use, so it does not depend on the order in which static objects are
    // initialised.
    static std::unique_ptr<InterruptionNotifier> notifier;
    return notifier;
}

} // namespace

InterruptionNotifier& InterruptionNotifierAdapter::instance()
{
    // Runs again after release(), so a late call gets a new no-op instead of a null reference.
    if (!current())
        current() = std::make_unique<NoopInterruptionNotifier>();
    return *current();
}

void InterruptionNotifierAdapter::replace(std::unique_ptr<InterruptionNotifier> notifier)
{
    // Destroys the previous notifier at once, so a reference from instance() must not be kept
    // across a replace. There is no lock around the swap.
    current() = std::move(notifier);
}
