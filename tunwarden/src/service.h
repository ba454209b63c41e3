#pragma once

#include <string>

// The service's fixed names and places.
namespace tunwarden {

inline constexpr const wchar_t* serviceName = L"VpnTunService";
inline constexpr const wchar_t* displayName = L"VPN TUN Service";
inline constexpr const wchar_t* dataDir = L"C:\\ProgramData\\lumora";
inline constexpr const wchar_t* coreName = L"mihomo-windows-amd64.exe";

// Appends "[<pid>] <message>" to the service log; a failure loses the line.
void writeLog(const std::string& message);

// The folder of the running executable.
std::wstring programFolder();

// Service mode: hands the process to the service manager; returns when the
// service has stopped. False when the dispatcher cannot connect.
bool runDispatcher();

// Install registers `binaryPath` (a program that runs in service mode);
// uninstall stops and removes the service. Both print their failure with
// the system error and return false.
bool install(const std::wstring& binaryPath);
bool uninstall();

} // namespace tunwarden
