#include "desktop_home_screen_state.h"

#include "helpers/locator.h"

DesktopHomeScreenState::DesktopHomeScreenState(QObject* parent)
    : QObject(parent)
    , _home(&Locator::put(std::make_unique<HomeController>()))
{}

DesktopHomeScreenState::~DesktopHomeScreenState()
{
    // A newer home screen may have put its own in place meanwhile.
    if (Locator::find<HomeController>() == _home)
        Locator::remove<HomeController>();
}
