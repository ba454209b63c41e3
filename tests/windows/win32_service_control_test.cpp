#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest.h>

#include "services/vpn/win32_service_control.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Polls as the engine does, without blocking on the process.
std::optional<unsigned long> finish(const win32::ScCommand& command)
{
    for (int i = 0; i < 600; ++i) {
        if (const auto code = command.exitCode())
            return code;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

std::filesystem::path tunwardenFolder()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path() / L".." / L".." / L"tunwarden";
}

bool installed()
{
    win32::ScCommand query(L"query");
    return query.started() && finish(query) == std::optional<unsigned long>(0);
}

} // namespace

TEST_CASE("sc exit codes, an elevated installer and uninstaller")
{
    finish(win32::ScCommand(L"stop"));
    finish(win32::ScCommand(L"delete"));
    CHECK_FALSE(installed());

    win32::ScCommand running(L"query");
    REQUIRE(running.started());
    CHECK(finish(running).has_value());

    // "runas" of the installer: the service appears within the client's wait.
    CHECK(win32::runElevated((tunwardenFolder() / L"tunwarden_install.exe").wstring()));
    bool appeared = false;
    for (int i = 0; i < 60 && !appeared; ++i) {
        std::this_thread::sleep_for(100ms);
        appeared = installed();
    }
    CHECK(appeared);

    CHECK(win32::runElevated((tunwardenFolder() / L"tunwarden_uninstall.exe").wstring()));
    bool gone = false;
    for (int i = 0; i < 60 && !gone; ++i) {
        std::this_thread::sleep_for(100ms);
        gone = !installed();
    }
    CHECK(gone);

    CHECK_FALSE(win32::runElevated(L"C:\\no\\such\\installer.exe"));
}
