#pragma once

#include "controllers/home_controller.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

// What the home screen holds while it lives: its connection controller,
// registered in the locator (so its start-up work runs) and removed with
// the screen.
class DesktopHomeScreenState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The screen's connection controller.
    Q_PROPERTY(HomeController* home READ home CONSTANT)
public:
    explicit DesktopHomeScreenState(QObject* parent = nullptr);
    ~DesktopHomeScreenState() override;

    HomeController* home() const { return _home; }

private:
    HomeController* _home;
};
