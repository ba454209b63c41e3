/*
 * Turns navigation calls into signals while a screen is available. Nothing is stored, so a request
 * made without one is not replayed when a screen appears.
 */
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
    openWith(route, {});
}

void Navigator::openWith(const QString& route, const QVariantMap& arguments)
{
    if (_screenAvailable)
        emit openRequested(route, arguments);
}

void Navigator::replaceAll(const QString& route)
{
    if (_screenAvailable)
        emit replaceAllRequested(route);
}
