#pragma once

#include <QObject>
#include <QTimer>

#include <QCoroTask>

#include <chrono>

// Something a coroutine can await that is sure to resume it: fire() (from a
// reply's `finished`, a process's `started`, or the `destroyed` of either)
// or, failing all of them, the backstop. It lives in the awaiting frame, so
// it cannot vanish while awaited, as the watched object can:
//
//     WakeUp wake(limit);
//     connect(reply, &QNetworkReply::finished, &wake, &WakeUp::fire);
//     co_await qCoro(&wake, &WakeUp::fired);
class WakeUp : public QObject {
    Q_OBJECT
public:
    explicit WakeUp(std::chrono::milliseconds backstop);

    void fire();
    bool firedByBackstop() const { return _byBackstop; }

    // Waits `delay`, or less once `owner` is destroyed: a wait that would
    // outlive its owner ends at the next turn of the event loop (never inside
    // the owner's destructor), so the caller's guard sees the owner gone and
    // its frame is freed instead of waiting past the program's end.
    static QCoro::Task<> sleep(const QObject* owner, std::chrono::milliseconds delay);

signals:
    void fired();

private:
    QTimer _backstop;
    bool _fired = false;
    bool _byBackstop = false;
};
