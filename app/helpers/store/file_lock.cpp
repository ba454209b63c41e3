/*
 * Moves a lock between objects by handing over the handle and leaving the invalid one behind, so a
 * single object unlocks and closes it.
 */
#include "file_lock.h"

#include <utility>

// The platform-neutral part; lock() and unlock() live in file_lock_<os>.cpp.

FileLock::FileLock(FileLock&& other) noexcept
    : _handle(std::exchange(other._handle, invalidHandle))
    , _error(std::move(other._error))
{}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        // Overwriting the handle without this would leave the old file open and locked.
        unlock();
        _handle = std::exchange(other._handle, invalidHandle);
        _error = std::move(other._error);
    }
    return *this;
}

FileLock::~FileLock()
{
    unlock();
}
