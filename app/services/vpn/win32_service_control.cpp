#include "win32_service_control.h"

#include <windows.h>

#include <shellapi.h>

namespace win32 {

ScCommand::ScCommand(const std::wstring& verb)
{
    std::wstring line = L"cmd /c sc " + verb + L" VpnTunService";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No console window; the output goes nowhere.
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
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
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"runas", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

} // namespace win32
