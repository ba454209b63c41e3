/*
 * Holds one process-wide lifecycle state and signals listeners only when it changes.
 */
#include "app_lifecycle.h"

AppLifecycle& AppLifecycle::instance()
{
    static AppLifecycle lifecycle;
    return lifecycle;
}

AppLifecycle::State AppLifecycle::fromQt(Qt::ApplicationState state)
{
    // Never yields detached; that state can only arrive through setState.
    return state == Qt::ApplicationActive ? State::resumed : State::inactive;
}

QString AppLifecycle::name(State state)
{
    switch (state) {
    case State::resumed:
        return QStringLiteral("resumed");
    case State::inactive:
        return QStringLiteral("inactive");
    case State::detached:
        return QStringLiteral("detached");
    }
    return {};
}

void AppLifecycle::setState(State state)
{
    if (_state == state)
        return;
    // Stored first, so slots reading state() see the new value.
    _state = state;
    emit stateChanged(state);
}
