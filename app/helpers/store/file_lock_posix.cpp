/*
 * Takes an exclusive flock on a file and writes the contents once it holds it. The descriptor
 * reaches _handle only after every step has succeeded, so a failed attempt closes it and leaves
 * the object unlocked.
 */
#include "file_lock.h"

#include "helpers/posix_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace {

using PosixIo::describe;
using PosixIo::writeAll;

} // namespace

FileLock::Outcome FileLock::lock(const std::filesystem::path& path, std::string_view contents)
{
    unlock();
    _error.clear();
    // Without O_CLOEXEC a program started from here would inherit the descriptor and could keep
    // the lock alive after this process dies.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        _error = describe("open", errno);
        return Outcome::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close() may change errno.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Outcome::Busy;
        _error = describe("flock", err);
        return Outcome::Failed;
    }
    // Write only once we hold it, so a loser never touches the holder's file.
    if (::ftruncate(fd, 0) != 0 || !writeAll(fd, contents)) {
        _error = describe("write", errno);
        ::close(fd);
        return Outcome::Failed;
    }
    _handle = fd;
    return Outcome::Locked;
}

void FileLock::unlock()
{
    if (_handle == invalidHandle)
        return;
    const int fd = static_cast<int>(std::exchange(_handle, invalidHandle));
    ::flock(fd, LOCK_UN);
    ::close(fd);
}
