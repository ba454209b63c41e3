#pragma once

#include <QObject>
#include <QTimer>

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

signals:
    void fired();

private:
    QTimer _backstop;
    bool _fired = false;
    bool _byBackstop = false;
};
