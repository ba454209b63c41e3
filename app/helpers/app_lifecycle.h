#pragma once

#include <QObject>
#include <QString>

// The application's lifecycle as the controllers see it, without the GUI
// module: "resumed" while the window is the active one, "inactive" while it
// is in the background, hidden or minimised, "detached" once it is going
// away for good.
class AppLifecycle : public QObject {
    Q_OBJECT
public:
    enum class State { resumed, inactive, detached };
    Q_ENUM(State)

    static AppLifecycle& instance();

    // The lifecycle state of a Qt application state.
    static State fromQt(Qt::ApplicationState state);
    static QString name(State state);

    State state() const { return _state; }
    // Reports `state`; a repeat of the current one is no change.
    void setState(State state);

signals:
    void stateChanged(AppLifecycle::State state);

private:
    State _state = State::resumed;
};
