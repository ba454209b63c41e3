#pragma once

// Qt-free: the Windows implementation cross-compiles with mingw-w64.

#include <string>

// The product version in a program's version resource ("1.0.0+1"), or empty
// when it has none. The client reads its own version from the host's.
namespace Win32Version {

std::string productVersion(const std::wstring& program);

} // namespace Win32Version
