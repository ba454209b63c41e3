#pragma once

#include <optional>
#include <string>

// The Windows side of service control, Qt-free: "cmd /c sc <verb>
// VpnTunService", both tools from the system folder, started without a
// window and watched without blocking, and an elevated launch through
// ShellExecuteW "runas".
namespace win32 {

class ScCommand {
public:
    // Starts the command; check started() before asking for its end.
    explicit ScCommand(const std::wstring& verb);
    ~ScCommand();
    ScCommand(const ScCommand&) = delete;
    ScCommand& operator=(const ScCommand&) = delete;

    bool started() const { return _process != nullptr; }
    // The exit code once it has ended; none while it runs (never blocks).
    std::optional<unsigned long> exitCode() const;

private:
    void* _process = nullptr;
};

// Asks Windows to run `path`, a full path, elevated (the UAC prompt); false
// when the launch itself failed (refused, missing file) or `path` is not a
// full path.
bool runElevated(const std::wstring& path);

} // namespace win32
