#pragma once

// Qt-free: the Windows implementation cross-compiles with mingw-w64.

#include <optional>

// The window frame follows the system's app theme; the content keeps its own
// light theme.
namespace Win32TitleBar {

// "AppsUseLightTheme" under the user's Personalize key: a dark frame for 0,
// a light one for any other value; nothing when it cannot be read.
std::optional<bool> darkFrameWanted();

// Applies darkFrameWanted() to the top-level window `hwnd`; leaves the frame
// as it is when the setting cannot be read.
void follow(void* hwnd);

} // namespace Win32TitleBar
