#include "wake_up.h"

WakeUp::WakeUp(std::chrono::milliseconds backstop)
{
    _backstop.setSingleShot(true);
    connect(&_backstop, &QTimer::timeout, this, [this] {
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
