// The host on Windows: the console, then the application module with the
// process's arguments in UTF-8.

#include "win32_host.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    Win32Host::attachConsole();
    return Win32Host::runModule(Win32Host::arguments());
}
