/*
 * Checks the job helpers on real processes: a sleeper put into a job must end when the job handle
 * is closed, and a null handle or a failed call must leave this process's handle count unchanged.
 */
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest.h>

#include "services/vpn/win32_job_object.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace {

// Starts win_sleeper.exe from this program's folder.
PROCESS_INFORMATION startSleeper()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring command(path);
    command.erase(command.find_last_of(L"\\/") + 1);
    command += L"win_sleeper.exe";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    REQUIRE(CreateProcessW(command.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &startup, &info));
    return info;
}

// Counts the handles of the whole process, so a leak shows as a difference between two calls.
DWORD handleCount()
{
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
}

} // namespace

TEST_CASE("a process in the job ends within a second of closing the job handle")
{
    const PROCESS_INFORMATION child = startSleeper();
    const std::intptr_t job = createAndAssignJob(child.dwProcessId);
    CHECK(job != 0);
    // Shows that the child neither ended by itself nor through being assigned, so its end below
    // comes from closing the job.
    CHECK(WaitForSingleObject(child.hProcess, 200) == WAIT_TIMEOUT); // still running

    closeJobHandle(job);
    CHECK(WaitForSingleObject(child.hProcess, 1000) == WAIT_OBJECT_0);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
}

TEST_CASE("closeJobHandle(0) does nothing")
{
    const DWORD before = handleCount();
    closeJobHandle(0);
    CHECK(handleCount() == before);
}

TEST_CASE("a pid that does not exist fails in OpenProcess and leaves no handle behind")
{
    const DWORD before = handleCount();
    std::string message;
    try {
        createAndAssignJob(0xFFFFFFF0u);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    CHECK(message.rfind("OpenProcess failed: error code ", 0) == 0);
    // The prefix alone is not enough: an error code must follow it.
    CHECK(message.size() > std::string("OpenProcess failed: error code ").size());
    // Whatever was opened before the failure has been closed again.
    CHECK(handleCount() == before);
}

TEST_CASE("lastWin32Error reports the thread's last error")
{
    SetLastError(ERROR_ACCESS_DENIED);
    // ERROR_ACCESS_DENIED is 5.
    CHECK(lastWin32Error() == "error code 5");
}
