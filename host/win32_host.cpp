#include "win32_host.h"

#include "host_module.h"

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

std::wstring programFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/"));
}

int runModule(const std::vector<std::string>& arguments)
{
    const std::filesystem::path module = HostModule::path(programFolder());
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
