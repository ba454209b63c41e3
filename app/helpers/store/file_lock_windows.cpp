/*
 * Opens the file, locks its whole range with LockFileEx and then replaces the contents. The handle
 * is kept in _handle only when all steps succeed; on other paths it is closed at once and the
 * object stays unlocked.
 */
#include "file_lock.h"

#include <windows.h>

#include <algorithm>
#include <utility>

namespace {

std::string describe(const char* step, DWORD err)
{
    return std::string(step) + " failed, error code " + std::to_string(err);
}

HANDLE asHandle(std::intptr_t h)
{
    return reinterpret_cast<HANDLE>(h);
}

bool writeAll(HANDLE file, std::string_view bytes)
{
    while (!bytes.empty()) {
        // WriteFile counts in a DWORD, so a call gets at most 1 GiB: 2.5 GiB would take at least
        // three rounds.
        const auto chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr))
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

} // namespace

FileLock::Outcome FileLock::lock(const std::filesystem::path& path, std::string_view contents)
{
    unlock();
    _error.clear();
    // Sharing lets a second opener get as far as LockFileEx, which can then report Busy instead of
    // a failed open.
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        _error = describe("CreateFileW", GetLastError());
        return Outcome::Failed;
    }
    // The zeroed offset and the two MAXDWORD halves of the length make the range start at byte 0
    // and cover whatever the file grows to.
    OVERLAPPED whole = {};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
        const DWORD err = GetLastError();
        CloseHandle(file);
        if (err == ERROR_LOCK_VIOLATION)
            return Outcome::Busy;
        _error = describe("LockFileEx", err);
        return Outcome::Failed;
    }
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !SetEndOfFile(file) || !writeAll(file, contents)) {
        _error = describe("WriteFile", GetLastError());
        CloseHandle(file);
        return Outcome::Failed;
    }
    _handle = reinterpret_cast<std::intptr_t>(file);
    return Outcome::Locked;
}

void FileLock::unlock()
{
    if (_handle == invalidHandle)
        return;
    HANDLE file = asHandle(std::exchange(_handle, invalidHandle));
    OVERLAPPED whole = {};
    // The range must match the locked one exactly.
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(file);
}
