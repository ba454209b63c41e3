#pragma once

// Qt-free: the Windows implementation cross-compiles with mingw-w64.

#include <string>

// The folder of the running executable (no trailing separator); empty when
// it cannot be found.
namespace Win32ProgramFolder {

std::wstring path();

} // namespace Win32ProgramFolder
