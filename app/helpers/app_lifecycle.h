#pragma once

#include <QObject>

// The application's lifecycle state as the host reports it (the window's
// Qt::ApplicationState), for controllers that do not link the GUI module.
class AppLifecycle : public QObject {
    Q_OBJECT
public:
    static AppLifecycle& instance();

    Qt::ApplicationState state() const { return _state; }
    void setState(Qt::ApplicationState state);

signals:
    void stateChanged(Qt::ApplicationState state);

private:
    Qt::ApplicationState _state = Qt::ApplicationActive;
};
