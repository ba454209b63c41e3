#include "navigator.h"

Navigator& Navigator::instance()
{
    static Navigator navigator;
    return navigator;
}

void Navigator::back()
{
    if (_screenAvailable)
        emit backRequested();
}

void Navigator::open(const QString& route)
{
    if (_screenAvailable)
        emit openRequested(route);
}

void Navigator::replaceAll(const QString& route)
{
    if (_screenAvailable)
        emit replaceAllRequested(route);
}
