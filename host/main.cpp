// The host: loads the application module data/app.so beside this program and
// hands it the arguments; its result is the exit code. Qt-free, so a broken
// module is reported before anything of the UI stack is loaded.

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

using Entry = int (*)(int, char**);
constexpr const char* entryName = "lumora_app_main";

std::filesystem::path programFolder()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : self.parent_path();
}

int fail(const std::string& message)
{
    std::fprintf(stderr, "Lumora cannot start: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path module = programFolder() / "data" / "app.so";
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        return fail("cannot load " + module.string() + ": " + (reason ? reason : "unknown error"));
    }
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, entryName));
    if (!entry)
        return fail(module.string() + " has no entry " + entryName);
    return entry(argc, argv);
}
