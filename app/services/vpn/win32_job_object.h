#pragma once

// Qt-free: Win32 and the standard library only.

#include <cstdint>
#include <string>

// Job objects that end their processes when the last handle closes, so the
// sidecar core cannot outlive the client, even when the client is killed.
// kernel32 functions are looked up by name once.

// Creates a kill-on-close job and puts process `pid` in it; returns the job
// handle. Throws std::runtime_error with "CreateJobObjectW failed: ",
// "SetInformationJobObject failed: ", "OpenProcess failed: " or
// "AssignProcessToJobObject failed: " followed by lastWin32Error(); the job
// is closed again when a later step fails.
std::intptr_t createAndAssignJob(std::uint32_t pid);

// Closes the job handle (ending every process still in the job); 0 is ignored.
void closeJobHandle(std::intptr_t handle);

// "error code " + the calling thread's last Windows error code.
std::string lastWin32Error();
