#pragma once

// Qt-free: the Windows implementation cross-compiles with mingw-w64.

#include <filesystem>
#include <string>
#include <string_view>

// Files that only the current user may read or write: the preferences, the
// core's configuration with its controller secret, the logs. On POSIX mode
// 0600; on Windows a protected DACL (nothing inherited from the folder) that
// grants the current user full control and nobody else anything.
namespace OwnerOnlyFile {

enum class Readers {
    Owner,
    // On Windows also SYSTEM and the Administrators group (full control), for
    // a file that the TUN service reads. On POSIX the same as Owner.
    OwnerSystemAdministrators,
};

// Creates `path` empty when it is missing; either way leaves it owner-only.
// False with `error` set when it cannot be created or narrowed.
bool ensure(const std::filesystem::path& path, std::string& error,
            Readers readers = Readers::Owner);

// Writes `bytes` to an owner-only file at `path` (replacing its contents) and
// flushes it to the disk before returning.
bool write(const std::filesystem::path& path, std::string_view bytes, std::string& error,
           Readers readers = Readers::Owner);

// Replaces `path` as a whole: `bytes` go to "<path>.tmp" (owner-only,
// flushed), which is then renamed over `path`, so a reader sees the old file
// or the new one, never a part. The temporary file is removed on failure.
bool replace(const std::filesystem::path& path, std::string_view bytes, std::string& error,
             Readers readers = Readers::Owner);

} // namespace OwnerOnlyFile
