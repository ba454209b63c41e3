#pragma once

// Qt-free: the Windows implementation cross-compiles with mingw-w64.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// An exclusive, non-blocking lock on a file that lasts as long as this object
// (flock on POSIX, LockFileEx on Windows). The lock belongs to the open file,
// so a second lock on the same path fails even within one process.
class FileLock {
public:
    enum class Outcome { Locked, Busy, Failed };

    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock();

    // Opens or creates the file, locks it without waiting and replaces its
    // contents with `contents`. Busy: another holder has it. Failed: see error().
    Outcome lock(const std::filesystem::path& path, std::string_view contents);
    void unlock();

    bool isLocked() const { return _handle != invalidHandle; }
    const std::string& error() const { return _error; }

private:
    static constexpr std::intptr_t invalidHandle = -1;
    std::intptr_t _handle = invalidHandle; // fd on POSIX, HANDLE on Windows
    std::string _error;
};
