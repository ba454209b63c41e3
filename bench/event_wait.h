#pragma once

// The benches' clock and waits: they run the event loop while they wait, so
// the client, the backend and the engine in the same process go on.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace bench {

inline double millisecondsOf(const QElapsedTimer& clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// Until `done`, or false after `limitMs`.
inline bool waitUntil(const std::function<bool()>& done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    return true;
}

inline void pause(int ms)
{
    waitUntil([] { return false; }, ms);
}

} // namespace bench
