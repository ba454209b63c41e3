#pragma once

#include <optional>
#include <string>

// The device identity sent with sign-in and registration (UTF-8). Windows:
// the registry value MachineId under HKLM\SOFTWARE\Microsoft\SQMClient and
// the account name of GetUserNameW; Linux: the machine id of
// /etc/machine-id and the account name. Qt-free on Windows.
namespace DeviceInfo {

// The identifier, "" when the value is missing; none when it cannot be
// read at all (the key itself is missing).
std::optional<std::string> machineId();
// The account the client runs under, "" when it cannot be read.
std::string accountName();

} // namespace DeviceInfo
