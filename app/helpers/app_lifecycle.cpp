#include "app_lifecycle.h"

AppLifecycle& AppLifecycle::instance()
{
    static AppLifecycle lifecycle;
    return lifecycle;
}

void AppLifecycle::setState(Qt::ApplicationState state)
{
    _state = state;
    emit stateChanged(state);
}
