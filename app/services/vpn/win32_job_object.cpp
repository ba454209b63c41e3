/*
 * Puts a running process into a new job object and hands the job's handle to the caller as a plain
 * integer. The job and process calls go through one table of kernel32 function pointers, filled at
 * its first use. Failures turn into exceptions that carry the Windows error code, and a job whose
 * setup fails midway is closed before the exception leaves.
 */
#include "win32_job_object.h"

#include <windows.h>

#include <cstddef>
#include <stdexcept>

#ifdef _WIN64
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);
// The two 8-byte time limits that come before LimitFlags put it at 16.
static_assert(offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, BasicLimitInformation.LimitFlags) ==
              16);
#endif

namespace {

// The kernel32 functions, looked up by name once for the life of the process.
struct Kernel32 {
    decltype(&CreateJobObjectW) createJobObject;
    decltype(&SetInformationJobObject) setInformationJobObject;
    decltype(&OpenProcess) openProcess;
    decltype(&AssignProcessToJobObject) assignProcessToJobObject;
    decltype(&CloseHandle) closeHandle;
    decltype(&GetLastError) getLastError;

    static const Kernel32& get()
    {
        // A throw leaves the static uninitialised, so the next call looks the functions up again.
        static const Kernel32 functions = [] {
            HMODULE module = GetModuleHandleW(L"kernel32.dll");
            if (!module)
                throw std::runtime_error("cannot find kernel32.dll");
            // T comes from the slot, so each pointer is cast to exactly the type of the field it
            // fills.
            const auto find = [module]<typename T>(T& slot, const char* name) {
                slot = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
                if (!slot)
                    throw std::runtime_error(std::string("kernel32.dll has no ") + name);
            };
            Kernel32 k = {};
            find(k.createJobObject, "CreateJobObjectW");
            find(k.setInformationJobObject, "SetInformationJobObject");
            find(k.openProcess, "OpenProcess");
            find(k.assignProcessToJobObject, "AssignProcessToJobObject");
            find(k.closeHandle, "CloseHandle");
            find(k.getLastError, "GetLastError");
            return k;
        }();
        return functions;
    }
};

[[noreturn]] void fail(const char* step)
{
    throw std::runtime_error(std::string(step) + " failed: " + lastWin32Error());
}

} // namespace

std::string lastWin32Error()
{
    return "error code " + std::to_string(Kernel32::get().getLastError());
}

std::intptr_t createAndAssignJob(std::uint32_t pid)
{
    const Kernel32& k = Kernel32::get();
    // With null security attributes child processes do not inherit the handle, so none of them can
    // keep the job open.
    HANDLE job = k.createJobObject(nullptr, nullptr);
    if (!job)
        fail("CreateJobObjectW");
    try {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        // Set before the process joins, so it is never in the job without the kill limit.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!k.setInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                       sizeof(limits)))
            fail("SetInformationJobObject");

        // Assigning a process to a job needs the quota and terminate rights.
        HANDLE process = k.openProcess(
            PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, pid);
        if (!process)
            fail("OpenProcess");
        const BOOL assigned = k.assignProcessToJobObject(job, process);
        // The error must be read before CloseHandle can change it.
        const std::string error = assigned ? std::string() : lastWin32Error();
        k.closeHandle(process);
        if (!assigned)
            throw std::runtime_error("AssignProcessToJobObject failed: " + error);
    } catch (...) {
        k.closeHandle(job);
        throw;
    }
    // From here the caller owns the job and must keep the handle open for as long as the process
    // should live.
    return reinterpret_cast<std::intptr_t>(job);
}

void closeJobHandle(std::intptr_t handle)
{
    if (handle != 0)
        Kernel32::get().closeHandle(reinterpret_cast<HANDLE>(handle));
}
