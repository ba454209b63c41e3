#pragma once

// The Windows host's own work before and around the module (Qt-free):
// the console, the arguments, the module itself.

#include <string>
#include <vector>

namespace Win32Host {

// Output goes to the console the program was started from (unless it was
// redirected); without one, and only under a debugger, to a new console.
void attachConsole();

// The class of the hidden window that hears the end of the desktop session.
inline constexpr const wchar_t* endOfSessionClass = L"LumoraEndOfSession";

// Creates that window on the calling thread: it lets the session end and,
// when it does end, calls `hook` (if any) before the system may end the
// process. False when the window cannot be made.
bool watchEndOfSession(void (*hook)());

// UTF-16 text as UTF-8; text that is not valid UTF-16 (a lone surrogate)
// becomes empty.
std::string toUtf8(const std::wstring& text);

// The process's arguments (CommandLineToArgvW), the program first, in UTF-8.
std::vector<std::string> arguments();

// Loads data\app.so beside the executable (by its absolute path only) and
// runs its entry with `arguments` inside a single-threaded COM apartment,
// the end-of-session window watching for the module's hook; its result, or
// 1 with a message when the module cannot be loaded or has no entry.
int runModule(const std::vector<std::string>& arguments);

} // namespace Win32Host
