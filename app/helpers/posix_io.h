#pragma once

// Small POSIX helpers shared by the files that write with plain descriptors.

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

namespace PosixIo {

// "<step>: <the system's text for err>"
inline std::string describe(const char* step, int err)
{
    return std::string(step) + ": " + std::strerror(err);
}

// Writes all of `bytes`, through interruptions; false on an error (errno).
inline bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

} // namespace PosixIo
