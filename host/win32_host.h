#pragma once

// The Windows host's own work before and around the module (Qt-free):
// the console, the arguments, the module itself.

#include <string>
#include <vector>

namespace Win32Host {

// Output goes to the console the program was started from; without one,
// and only under a debugger, to a new console.
void attachConsole();

// UTF-16 text as UTF-8; text that is not valid UTF-16 (a lone surrogate)
// becomes empty.
std::string toUtf8(const std::wstring& text);

// The process's arguments (CommandLineToArgvW), the program first, in UTF-8.
std::vector<std::string> arguments();

// Loads data\app.so beside the executable and runs its entry with
// `arguments` inside a single-threaded COM apartment; its result, or 1 with
// a message when the module cannot be loaded or has no entry.
int runModule(const std::vector<std::string>& arguments);

} // namespace Win32Host
