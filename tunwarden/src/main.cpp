// tunwarden: runs the proxy core with a TUN device as the Windows service
// "VpnTunService", and installs or removes that service. Built three times:
// tunwarden.exe (mode from its first argument), tunwarden_install.exe and
// tunwarden_uninstall.exe (the client launches these elevated, without
// arguments; the installer registers tunwarden.exe beside it).

#include "service.h"

#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv)
{
#if defined(TUNWARDEN_INSTALLER)
    (void)argc;
    (void)argv;
    return tunwarden::install(tunwarden::programFolder() + L"\\tunwarden.exe") ? 0 : 1;
#elif defined(TUNWARDEN_UNINSTALLER)
    (void)argc;
    (void)argv;
    return tunwarden::uninstall() ? 0 : 1;
#else
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"install") {
        wchar_t self[MAX_PATH * 4] = {};
        const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
        return tunwarden::install(length > 0 && length < MAX_PATH * 4 ? self : L"") ? 0 : 1;
    }
    if (mode == L"uninstall")
        return tunwarden::uninstall() ? 0 : 1;
    return tunwarden::runDispatcher() ? 0 : 1;
#endif
}
