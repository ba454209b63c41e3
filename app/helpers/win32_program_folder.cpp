/*
 * Asks Windows for the executable's full path and cuts off the file name.
 */
#include "win32_program_folder.h"

#include <windows.h>

namespace Win32ProgramFolder {

std::wstring path()
{
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        // A result as long as the buffer means a truncated path, so the buffer doubles, from 260
        // to 520, and the call repeats.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/"));
}

} // namespace Win32ProgramFolder
