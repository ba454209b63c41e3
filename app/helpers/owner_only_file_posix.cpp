#include "owner_only_file.h"

#include "helpers/posix_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t ownerOnly = S_IRUSR | S_IWUSR;

using PosixIo::describe;
using PosixIo::writeAll;

} // namespace

namespace OwnerOnlyFile {

bool ensure(const std::filesystem::path& path, std::string& error, Readers)
{
    // O_EXCL: the mode given here applies only to a file made now; an older
    // file (created 0644 by earlier versions) is narrowed below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly);
    if (fd >= 0) {
        // The umask can only take bits away; set exactly these.
        const bool ok = ::fchmod(fd, ownerOnly) == 0;
        if (!ok)
            error = describe("fchmod", errno);
        ::close(fd);
        return ok;
    }
    if (errno != EEXIST) {
        error = describe("open", errno);
        return false;
    }
    if (::chmod(path.c_str(), ownerOnly) != 0) {
        error = describe("chmod", errno);
        return false;
    }
    return true;
}

bool write(const std::filesystem::path& path, std::string_view bytes, std::string& error, Readers)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ownerOnly);
    if (fd < 0) {
        error = describe("open", errno);
        return false;
    }
    bool ok = true;
    if (::fchmod(fd, ownerOnly) != 0) {
        error = describe("fchmod", errno);
        ok = false;
    } else if (!writeAll(fd, bytes)) {
        error = describe("write", errno);
        ok = false;
    } else if (::fsync(fd) != 0) {
        error = describe("fsync", errno);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = describe("close", errno);
        ok = false;
    }
    return ok;
}

} // namespace OwnerOnlyFile
