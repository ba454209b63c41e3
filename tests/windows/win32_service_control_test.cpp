#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest.h>

#include "services/vpn/win32_service_control.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;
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

fs::path testFolder()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path();
}

fs::path tunwardenFolder()
{
    return testFolder() / L".." / L".." / L"tunwarden";
}

bool installed()
{
    win32::ScCommand query(L"query");
    return query.started() && finish(query) == std::optional<unsigned long>(0);
}

// Runs `body` with `folder` as the current directory.
template <typename Body>
void inFolder(const fs::path& folder, Body body)
{
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    body();
    fs::current_path(previous);
}

} // namespace

TEST_CASE("sc and cmd are the system's own, not copies where a search by name looks first")
{
    const auto queryCode = [] { return finish(win32::ScCommand(L"query")); };
    const auto expected = queryCode();
    REQUIRE(expected.has_value());

    const fs::path planted = fs::temp_directory_path() / L"lumora planted tools";
    fs::remove_all(planted);
    fs::create_directories(planted);
    for (const wchar_t* name : {L"cmd.exe", L"sc.exe"})
        fs::copy_file(testFolder() / L"win_planted_tool.exe", planted / name);
    inFolder(planted, [&] { CHECK(queryCode() == expected); });
    std::error_code ignored; // wine may still hold a tool that has just run
    fs::remove_all(planted, ignored);
}

TEST_CASE("sc exit codes, an elevated installer and uninstaller")
{
    finish(win32::ScCommand(L"stop"));
    finish(win32::ScCommand(L"delete"));
    CHECK_FALSE(installed());

    win32::ScCommand running(L"query");
    REQUIRE(running.started());
    CHECK(finish(running).has_value());

    // Only a full path is launched: a bare name would be looked for in the
    // current folder and on the PATH, and run elevated whatever it is.
    for (const wchar_t* refused : {L"tunwarden_install.exe", L"C:\\no\\such\\installer.exe"}) {
        CAPTURE(fs::path(refused).string());
        inFolder(tunwardenFolder(), [&] { CHECK_FALSE(win32::runElevated(refused)); });
    }
    CHECK_FALSE(installed());

    // "runas" of the installer: the service appears within the client's wait.
    CHECK(win32::runElevated(fs::absolute(tunwardenFolder() / L"tunwarden_install.exe").wstring()));
    bool appeared = false;
    for (int i = 0; i < 60 && !appeared; ++i) {
        std::this_thread::sleep_for(100ms);
        appeared = installed();
    }
    CHECK(appeared);

    CHECK(
        win32::runElevated(fs::absolute(tunwardenFolder() / L"tunwarden_uninstall.exe").wstring()));
    bool gone = false;
    for (int i = 0; i < 60 && !gone; ++i) {
        std::this_thread::sleep_for(100ms);
        gone = !installed();
    }
    CHECK(gone);
}
