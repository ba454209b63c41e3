/*
 * Emits fired() at most once, from fire() or the single-shot timer, whichever comes first.
 */
#include "wake_up.h"

#include <QCoroSignal>

WakeUp::WakeUp(std::chrono::milliseconds backstop)
{
    _backstop.setSingleShot(true);
    connect(&_backstop, &QTimer::timeout, this, [this] {
        // Set before fire(), so a coroutine resumed directly by the signal already sees it.
        _byBackstop = true;
        fire();
    });
    _backstop.start(backstop);
}

void WakeUp::fire()
{
    if (_fired)
        return;
    _fired = true;
    _backstop.stop();
    emit fired();
}

QCoro::Task<> WakeUp::sleep(const QObject* owner, std::chrono::milliseconds delay)
{
    WakeUp wake(delay);
    connect(owner, &QObject::destroyed, &wake, &WakeUp::fire, Qt::QueuedConnection);
    co_await qCoro(&wake, &WakeUp::fired);
}
