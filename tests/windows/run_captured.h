#pragma once

// Runs a program for the Windows tests and keeps what it wrote.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct Outcome {
    DWORD exitCode = 0xFFFFFFFF;
    std::string errors; // its standard output and error
};

// Runs `commandLine`, waits for it (a minute at most), its output going to
// `outputFile`; returns its exit code and that output.
inline Outcome runCaptured(const std::wstring& commandLine, const std::filesystem::path& outputFile)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileW(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = output;
    startup.hStdOutput = output;
    PROCESS_INFORMATION process{};
    std::wstring line = commandLine;
    Outcome outcome;
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, 60'000);
        GetExitCodeProcess(process.hProcess, &outcome.exitCode);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(output);
    std::ifstream in(outputFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    outcome.errors = text.str();
    return outcome;
}
