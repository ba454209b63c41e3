#pragma once

#include <string>

namespace tunwarden {

std::string toUtf8(const std::wstring& text);

// "<text> (os error <code>)" for a Win32 error code, in UTF-8 like the rest
// of the log whatever the system's ANSI code page (GBK on Chinese Windows).
// `language` 0 is the user's; others are for tests.
std::string systemError(unsigned long code, unsigned long language = 0);

} // namespace tunwarden
