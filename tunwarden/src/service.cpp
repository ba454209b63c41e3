#include "service.h"

#include "command_line.h"

#include <windows.h>

#include <cstdio>
#include <mutex>

namespace tunwarden {
namespace {

std::string toUtf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
    return utf8;
}

// "<text> (os error <code>)" for a Win32 error code.
std::string systemError(DWORD code)
{
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : std::string("unknown error");
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message + " (os error " + std::to_string(code) + ")";
}

bool exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void createFolderWithParents(const std::wstring& path)
{
    for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos;
         at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(path.c_str(), nullptr);
}

// The started core, shared by the service thread and the control handler.
struct Child {
    std::mutex mutex;
    HANDLE process = nullptr;
    HANDLE thread = nullptr;

    void store(const PROCESS_INFORMATION& started)
    {
        std::lock_guard lock(mutex);
        if (process)
            CloseHandle(process);
        if (thread)
            CloseHandle(thread);
        process = started.hProcess;
        thread = started.hThread;
    }
};

Child mihomoChild;
HANDLE stopSignal = nullptr;
SERVICE_STATUS_HANDLE statusHandle = nullptr;

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        writeLog("STOP received, killing mihomo");
        {
            std::lock_guard lock(mihomoChild.mutex);
            if (mihomoChild.process) {
                // A core that has already ended refuses; that is fine.
                TerminateProcess(mihomoChild.process, 1);
                WaitForSingleObject(mihomoChild.process, INFINITE);
            }
        }
        if (stopSignal)
            SetEvent(stopSignal);
        return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

bool reportStatus(DWORD state, DWORD accepted)
{
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWin32ExitCode = NO_ERROR;
    return SetServiceStatus(statusHandle, &status) != FALSE;
}

void runService()
{
    const std::wstring data = dataDir;
    createFolderWithParents(data);
    writeLog("run_service started");

    // Only the core installed beside the service runs as SYSTEM: the data
    // folder is writable by unprivileged users, so a core found there could
    // be anyone's program.
    const std::wstring core = programFolder() + L"\\" + coreName;
    if (!exists(core)) {
        writeLog("FAIL: mihomo not found");
        return;
    }
    writeLog("mihomo: " + toUtf8(core));

    const std::wstring config = data + L"\\config.yaml";
    if (!exists(config)) {
        writeLog("FAIL: config not found");
        return;
    }
    writeLog("config OK, spawning mihomo");

    std::wstring commandLine =
        joinCommandLine({core, L"-f", config, L"-d", data, L"-ext-ctl", L"127.0.0.1:9090"});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(core.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started)) {
        writeLog("FAIL to spawn: " + systemError(GetLastError()));
        return;
    }
    writeLog("mihomo spawned, PID: " + std::to_string(GetProcessId(started.hProcess)));
    mihomoChild.store(started);

    stopSignal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    statusHandle = RegisterServiceCtrlHandlerExW(serviceName, controlHandler, nullptr);
    if (!stopSignal || !statusHandle) {
        writeLog("run_service error: " + systemError(GetLastError()));
        return;
    }
    writeLog("handler registered");
    if (!reportStatus(SERVICE_RUNNING, SERVICE_ACCEPT_STOP)) {
        writeLog("run_service error: " + systemError(GetLastError()));
        return;
    }
    writeLog("STATUS: Running");
    WaitForSingleObject(stopSignal, INFINITE);
    if (!reportStatus(SERVICE_STOPPED, 0)) {
        writeLog("run_service error: " + systemError(GetLastError()));
        return;
    }
    writeLog("STATUS: Stopped");
}

void WINAPI serviceMain(DWORD, wchar_t**)
{
    runService();
}

} // namespace

void writeLog(const std::string& message)
{
    const std::wstring path = std::wstring(dataDir) + L"\\service.log";
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    const std::string line = "[" + std::to_string(GetCurrentProcessId()) + "] " + message + "\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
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

bool runDispatcher()
{
    wchar_t name[] = L"VpnTunService";
    const SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        std::fprintf(stderr, "service dispatcher failed: %s\n",
                     systemError(GetLastError()).c_str());
        return false;
    }
    return true;
}

bool install(const std::wstring& binaryPath)
{
    const auto fail = [] {
        std::fprintf(stderr, "install failed: %s\n", systemError(GetLastError()).c_str());
        return false;
    };
    if (binaryPath.empty())
        return fail();
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!manager)
        return fail();
    const std::wstring command = quoteArgument(binaryPath);
    SC_HANDLE service =
        CreateServiceW(manager, serviceName, displayName, SERVICE_START | SERVICE_STOP,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service) {
        const DWORD error = GetLastError();
        CloseServiceHandle(manager);
        SetLastError(error);
        return fail();
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return true;
}

bool uninstall()
{
    const auto fail = [] {
        std::fprintf(stderr, "uninstall failed: %s\n", systemError(GetLastError()).c_str());
        return false;
    };
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return fail();
    SC_HANDLE service = OpenServiceW(manager, serviceName, DELETE | SERVICE_STOP);
    if (!service) {
        const DWORD error = GetLastError();
        CloseServiceHandle(manager);
        SetLastError(error);
        return fail();
    }
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status); // stopped or not, it goes
    Sleep(1000);
    const bool deleted = DeleteService(service) != FALSE;
    const DWORD error = GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (!deleted) {
        SetLastError(error);
        return fail();
    }
    return true;
}

} // namespace tunwarden
