/*
 * Polls the running flag with a timer owned by the subscription, so the listener gets the current
 * value even when nothing has changed.
 */
#include "vpn_service.h"

#include <QTimer>

VpnStatusSubscription::VpnStatusSubscription(std::function<bool()> running,
                                             std::function<void(bool)> listener,
                                             std::chrono::milliseconds period)
    : _running(std::move(running))
    , _listener(std::move(listener))
{
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { _listener(_running()); });
    timer->start(period);
    // Runs inside the constructor, before the caller holds the new object.
    _listener(_running());
}
