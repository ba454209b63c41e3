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

// data/app.so beside the host, on every system.
inline std::filesystem::path path(const std::filesystem::path& programFolder)
{
    return programFolder / "data" / "app.so";
}

// Says why the client cannot start; the exit code.
inline int fail(const std::string& reason)
{
    std::fprintf(stderr, "Lumora cannot start: %s\n", reason.c_str());
    std::fflush(stderr);
    return 1;
}

} // namespace HostModule
