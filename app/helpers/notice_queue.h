#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

// The window-wide host of floating notices: it shows queued notices one
// after another, each for its full time (a persistent one until its action
// is pressed or it is dismissed). Notices posted while no window exists are
// dropped. The root view binds to the current notice and renders it.
class NoticeQueue : public QObject {
    Q_OBJECT
    // "info", "error", "success"; empty when nothing is shown.
    Q_PROPERTY(QString kind READ kind NOTIFY currentChanged)
    Q_PROPERTY(QString text READ text NOTIFY currentChanged)
    // The action's label, empty without one.
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY currentChanged)
public:
    struct Action {
        QString label;
        std::function<void()> handler;
    };

    struct Notice {
        QString kind;
        QString text;
        std::optional<Action> action; // makes the notice persistent
    };

    static constexpr std::chrono::milliseconds defaultDisplayTime{4000};

    explicit NoticeQueue(std::chrono::milliseconds displayTime = defaultDisplayTime,
                         QObject* parent = nullptr);

    // The one queue of the application.
    static NoticeQueue& instance();

    // How long a notice without an action stays (tests shorten it).
    void setDisplayTime(std::chrono::milliseconds displayTime) { _timer.setInterval(displayTime); }

    // The main window exists (true) or is gone (false: pending notices go).
    void setWindowAvailable(bool available);
    bool windowAvailable() const { return _windowAvailable; }

    void post(Notice notice);

    QString kind() const { return _queue.empty() ? QString() : _queue.front().kind; }
    QString text() const { return _queue.empty() ? QString() : _queue.front().text; }
    QString actionLabel() const;
    qsizetype pending() const { return static_cast<qsizetype>(_queue.size()); }

    Q_INVOKABLE void triggerAction();
    Q_INVOKABLE void dismiss();

signals:
    void currentChanged();

private:
    void showFront();
    void advance();

    std::deque<Notice> _queue;
    QTimer _timer;
    bool _windowAvailable = false;
};
