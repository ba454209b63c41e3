#include "service.h"

#include "win32_program_folder.h"

#include "command_line.h"
#include "service_security.h"
#include "system_error.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tunwarden {
namespace {

// How long the process waits, once the service has reported itself stopped,
// for the service thread to write its last log line.
constexpr DWORD lastLinesLimitMs = 10'000;

bool exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The node configuration (its credentials, the controller's secret) stays
// only while its core runs: the next start, at boot too, finds none.
void removeConfig(const std::wstring& config)
{
    if (!DeleteFileW(config.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        writeLog("cannot remove config: " + systemError(GetLastError()));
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
// Set before the stop sequence ends the core, so that the service thread
// does not take that end for the core failing on its own.
std::atomic<bool> stopping = false;
HANDLE serviceDone = nullptr;
SERVICE_STATUS_HANDLE statusHandle = nullptr;

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        stopping = true;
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

// `serviceExit` non-zero reports a failure with that service-specific code.
bool reportStatus(DWORD state, DWORD accepted, DWORD serviceExit = 0)
{
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWin32ExitCode = serviceExit ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    status.dwServiceSpecificExitCode = serviceExit;
    return SetServiceStatus(statusHandle, &status) != FALSE;
}

void reportStopped(DWORD serviceExit)
{
    if (!reportStatus(SERVICE_STOPPED, 0, serviceExit)) {
        writeLog("run_service error: " + systemError(GetLastError()));
        return;
    }
    writeLog("STATUS: Stopped");
}

// A refused start that the service manager learns of with its reason.
void refuse(DWORD serviceExit)
{
    statusHandle = RegisterServiceCtrlHandlerExW(serviceName, controlHandler, nullptr);
    if (!statusHandle) {
        writeLog("run_service error: " + systemError(GetLastError()));
        return;
    }
    reportStopped(serviceExit);
}

void runService()
{
    const std::wstring data = dataDir;
    createServiceFolder(data);
    // The core runs as SYSTEM on the configuration found here: a folder that
    // a user owns (or a link they put in its place) could hold anything.
    switch (checkServiceFolder(data)) {
    case FolderCheck::trusted:
        break;
    case FolderCheck::untrustedOwner:
        writeLog("run_service started");
        writeLog("FAIL: service folder not owned by SYSTEM or Administrators");
        refuse(exitFolderRefused);
        return;
    case FolderCheck::missing:
    case FolderCheck::notAFolder:
        // Nothing is written through a link: it could lead anywhere.
        refuse(exitFolderRefused);
        return;
    }
    writeLog("run_service started");

    // Only the core installed beside the service runs as SYSTEM: users may
    // add files to the data folder, so a core found there could be anyone's
    // program.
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

    // Geodata mode (-m): the data files beside the configuration, never a
    // download at start.
    std::wstring commandLine =
        joinCommandLine({core, L"-m", L"-f", config, L"-d", data, L"-ext-ctl", L"127.0.0.1:9090"});
    // The core reads CLASH_* variables over its flags (a secret, another
    // configuration or home).
    wchar_t* inherited = GetEnvironmentStringsW();
    std::wstring environment = environmentWithout(inherited, L"CLASH_");
    FreeEnvironmentStringsW(inherited);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(core.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                        &started)) {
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

    // The core's handle stays open in the slot until the process ends.
    const HANDLE waits[] = {stopSignal, started.hProcess};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1 && !stopping) {
        DWORD code = 0;
        GetExitCodeProcess(started.hProcess, &code);
        writeLog("mihomo exited, code: " + std::to_string(code));
        removeConfig(config);
        reportStopped(exitCoreEnded);
        return;
    }
    // A stop in progress ends the core first; let it finish.
    WaitForSingleObject(stopSignal, INFINITE);
    removeConfig(config);
    reportStopped(0);
}

void WINAPI serviceMain(DWORD, wchar_t**)
{
    runService();
    SetEvent(serviceDone);
}

} // namespace

void writeLog(const std::string& message)
{
    // Created by the service when missing; a link in its place is not
    // followed.
    static Descriptor security(serviceLogSddl);
    const std::wstring path = std::wstring(dataDir) + L"\\service.log";
    HANDLE file =
        CreateFileW(path.c_str(), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(),
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    // Appended piece by piece: GCC 12 sees a false overlap in
    // "[" + std::string&& when optimising (-Werror=restrict).
    std::string line(1, '[');
    line.append(std::to_string(GetCurrentProcessId())).append("] ").append(message).append(1, '\n');
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

std::wstring programFolder()
{
    return Win32ProgramFolder::path();
}

bool runDispatcher()
{
    wchar_t name[] = L"VpnTunService";
    const SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    serviceDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!StartServiceCtrlDispatcherW(table)) {
        std::fprintf(stderr, "service dispatcher failed: %s\n",
                     systemError(GetLastError()).c_str());
        return false;
    }
    // The dispatcher returns as soon as the service reports itself stopped,
    // while the service thread may still be writing its last lines; ending
    // the process now would cut them off.
    WaitForSingleObject(serviceDone, lastLinesLimitMs);
    return true;
}

bool install(const std::wstring& binaryPath)
{
    const auto fail = [](const std::string& reason) {
        std::fprintf(stderr, "install failed: %s\n", reason.c_str());
        return false;
    };
    if (binaryPath.empty())
        return fail(systemError(GetLastError()));
    std::string error;
    if (!secureServiceFolder(dataDir, error) ||
        !secureServiceLog(std::wstring(dataDir) + L"\\service.log", error))
        return fail(error);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!manager)
        return fail(systemError(GetLastError()));
    const std::wstring command = quoteArgument(binaryPath);
    // WRITE_DAC and DELETE besides start and stop: the DACL is set on the
    // new service, which goes again when that fails.
    SC_HANDLE service = CreateServiceW(
        manager, serviceName, displayName, SERVICE_START | SERVICE_STOP | WRITE_DAC | DELETE,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
        nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service) {
        error = systemError(GetLastError());
        CloseServiceHandle(manager);
        return fail(error);
    }
    const bool secured = secureService(service, error);
    if (!secured)
        DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return secured || fail(error);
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
