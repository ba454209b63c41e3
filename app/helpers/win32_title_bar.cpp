/*
 * Reads the user's app theme from the registry and hands it to the desktop window manager as the
 * frame's dark mode attribute.
 */
#include "win32_title_bar.h"

#include <windows.h>

#include <dwmapi.h>

namespace {

// Older SDKs (mingw-w64's among them) lack the name.
constexpr DWORD useImmersiveDarkMode = 20;

} // namespace

namespace Win32TitleBar {

std::optional<bool> darkFrameWanted()
{
    DWORD value = 0;
    DWORD size = sizeof value;
    // The type flag makes a value that is not a DWORD fail, so it counts as unreadable.
    if (RegGetValueW(
            HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
            L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value == 0;
}

void follow(void* hwnd)
{
    const std::optional<bool> dark = darkFrameWanted();
    if (!dark)
        return;
    // The attribute is read as a four-byte BOOL, so a C++ bool cannot be passed.
    const BOOL on = *dark ? TRUE : FALSE;
    DwmSetWindowAttribute(static_cast<HWND>(hwnd), useImmersiveDarkMode, &on, sizeof on);
}

} // namespace Win32TitleBar
