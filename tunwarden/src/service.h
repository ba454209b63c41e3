#pragma once

#include <string>

// The service's fixed names and places.
namespace tunwarden {

inline constexpr const wchar_t* serviceName = L"VpnTunService";
inline constexpr const wchar_t* displayName = L"VPN TUN Service";
inline constexpr const wchar_t* dataDir = L"C:\\ProgramData\\lumora";
inline constexpr const wchar_t* coreName = L"mihomo-windows-amd64.exe";

// Service-specific exit codes (with ERROR_SERVICE_SPECIFIC_ERROR) of a
// service that stopped on its own.
inline constexpr unsigned long exitCoreEnded = 1;     // the core exited by itself
inline constexpr unsigned long exitFolderRefused = 2; // the service folder is not trusted

// Appends "[<pid>] <message>" to the service log, creating it with its DACL
// when missing; a failure loses the line.
void writeLog(const std::string& message);

// The folder of the running executable.
std::wstring programFolder();

// Service mode: hands the process to the service manager; returns when the
// service has stopped and written its last log line. False when the
// dispatcher cannot connect.
bool runDispatcher();

// Install secures the service folder and its log, registers `binaryPath` (a
// program that runs in service mode) and sets the service's DACL; uninstall
// stops and removes the service. Both print their failure with the reason
// and return false.
bool install(const std::wstring& binaryPath);
bool uninstall();

} // namespace tunwarden
