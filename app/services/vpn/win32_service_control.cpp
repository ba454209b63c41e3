#include "win32_service_control.h"

#include <windows.h>

#include <shellapi.h>

namespace win32 {
namespace {

// The system folder (%SystemRoot%\System32), empty when unknown.
std::wstring systemFolder()
{
    wchar_t path[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

bool isAbsolute(const std::wstring& path)
{
    const bool drive = path.size() > 2 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    return drive || path.rfind(L"\\\\", 0) == 0;
}

} // namespace

ScCommand::ScCommand(const std::wstring& verb)
{
    // By full path: a search by name would look in the client's own and the
    // current folder first.
    const std::wstring system = systemFolder();
    if (system.empty())
        return;
    const std::wstring cmd = system + L"\\cmd.exe";
    // "/s": cmd takes the text between the outer quotes as it is, so a system
    // folder with a blank in it is still one path.
    std::wstring line =
        L"\"" + cmd + L"\" /s /c \"\"" + system + L"\\sc.exe\" " + verb + L" VpnTunService\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No console window; the output goes nowhere.
    if (CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        _process = process.hProcess;
    }
}

ScCommand::~ScCommand()
{
    if (_process)
        CloseHandle(static_cast<HANDLE>(_process));
}

std::optional<unsigned long> ScCommand::exitCode() const
{
    if (!_process || WaitForSingleObject(static_cast<HANDLE>(_process), 0) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(static_cast<HANDLE>(_process), &code))
        return std::nullopt;
    return code;
}

bool runElevated(const std::wstring& path)
{
    // A bare name would be searched for (current folder, PATH) and whatever
    // answers to it run with administrator rights.
    if (!isAbsolute(path))
        return false;
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"runas", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

} // namespace win32
