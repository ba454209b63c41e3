// The host on Linux: loads the application module beside this program and
// hands it the arguments. Qt-free, so a broken module is reported before
// anything of the UI stack is loaded.

#include "host_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace {

std::filesystem::path programFolder()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitized build: GCC 12's AddressSanitizer guesses the size of a
// dynamic TLS block from glibc's allocation header, misreads a small one
// that glibc 2.36 makes for a library of the module, and LeakSanitizer then
// crashes scanning it at exit. Those blocks are left unscanned instead.
extern "C" const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
#endif

int main(int argc, char** argv)
{
    const std::filesystem::path module = HostModule::path(programFolder());
    if (module.empty())
        return HostModule::fail(HostModule::noFolder);
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        return HostModule::fail("cannot load " + module.string() + ": " +
                                (reason ? reason : "unknown error"));
    }
    const auto entry = reinterpret_cast<HostModule::Entry>(dlsym(handle, HostModule::entryName));
    if (!entry)
        return HostModule::fail(module.string() + " has no entry " + HostModule::entryName);
    return entry(argc, argv);
}
