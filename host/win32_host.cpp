#include "win32_host.h"

#include "host_module.h"
#include "win32_program_folder.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <ios>

namespace Win32Host {

void attachConsole()
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent() && AllocConsole()) {
        FILE* stream = nullptr;
        freopen_s(&stream, "CONOUT$", "w", stdout);
        freopen_s(&stream, "CONOUT$", "w", stderr);
    }
    std::ios::sync_with_stdio(true);
}

std::string toUtf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                            static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        utf8.data(), length, nullptr, nullptr);
    return utf8;
}

std::vector<std::string> arguments()
{
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> result;
    if (!list)
        return result;
    for (int i = 0; i < count; ++i)
        result.push_back(toUtf8(list[i]));
    LocalFree(list);
    return result;
}

int runModule(const std::vector<std::string>& arguments)
{
    const std::filesystem::path module = HostModule::path(Win32ProgramFolder::path());
    HMODULE handle = LoadLibraryW(module.c_str());
    if (!handle)
        return HostModule::fail("cannot load " + module.string() + " (error " +
                                std::to_string(GetLastError()) + ")");
    const auto entry = reinterpret_cast<HostModule::Entry>(
        reinterpret_cast<void*>(GetProcAddress(handle, HostModule::entryName)));
    if (!entry)
        return HostModule::fail(module.string() + " has no entry " + HostModule::entryName);

    std::vector<std::string> owned = arguments;
    std::vector<char*> argv;
    for (std::string& argument : owned)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const int code = entry(static_cast<int>(owned.size()), argv.data());
    if (SUCCEEDED(com))
        CoUninitialize();
    return code;
}

} // namespace Win32Host
