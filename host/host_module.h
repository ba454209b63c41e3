#pragma once

// What the host knows of the application module, on every system: where it
// is, what it exports, and how a failure to start it reads.

#include <cstdio>
#include <filesystem>
#include <string>

namespace HostModule {

// The module's one entry: `argc` UTF-8 arguments in `argv`, the program's
// name first; the result is the exit code.
using Entry = int (*)(int argc, char** argv);
inline constexpr const char* entryName = "lumora_app_main";

// Optional: called when the desktop session ends (Windows), on the thread
// that runs the entry, before the system may end the process; puts back
// what the running client changed on the machine, synchronously and bounded.
using EndSession = void (*)();
inline constexpr const char* endSessionName = "lumora_app_end_session";

// data/app.so beside the host, on every system; empty when the program's
// folder is not known as an absolute path (a relative one would load
// whatever the working directory holds).
inline std::filesystem::path path(const std::filesystem::path& programFolder)
{
    if (programFolder.empty() || !programFolder.is_absolute())
        return {};
    return programFolder / "data" / "app.so";
}

inline constexpr const char* noFolder = "the program's own folder cannot be found";

// Says why the client cannot start; the exit code.
inline int fail(const std::string& reason)
{
    std::fprintf(stderr, "Lumora cannot start: %s\n", reason.c_str());
    std::fflush(stderr);
    return 1;
}

} // namespace HostModule
