/*
 * Runs the built lumora.exe as a separate process and checks how it deals with the module at
 * data\app.so: arguments, exit codes, error messages, the end of a session and console output.
 * install lays out a fresh folder, and runHost starts the host there and collects two things: its
 * captured output, and the record the test module writes to the path in HOST_TEST_RECORD. Other
 * cases read the version, manifest and icon out of the executable, or change the theme setting in
 * the registry.
 */
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest.h>

#include "helpers/win32_title_bar.h"
#include "helpers/win32_version.h"
#include "run_captured.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

fs::path testFolder()
{
    wchar_t path[MAX_PATH];
    // A null module means the running test program, whose folder also holds the test modules that
    // install copies.
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path();
}

fs::path builtHost()
{
    // Goes two folders up from the test program: from X\a\b this gives X\lumora\lumora.exe. Moving
    // the test's output folder breaks it.
    return testFolder().parent_path().parent_path() / L"lumora" / L"lumora.exe";
}

// A file that does not exist reads as an empty string, so a run in which no module wrote a record
// yields an empty record.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The host installed in a fresh folder, with `module` (if any) as its
// data\app.so.
fs::path install(const wchar_t* name, const wchar_t* module)
{
    const fs::path folder = fs::temp_directory_path() / L"lumora_host_test" / name;
    // Clears what an earlier run left, including its record.txt and output.txt. Names must differ
    // between cases that need their folders at the same time.
    fs::remove_all(folder);
    fs::create_directories(folder / L"data");
    fs::copy_file(builtHost(), folder / L"lumora.exe");
    if (module)
        fs::copy_file(testFolder() / module, folder / L"data" / L"app.so");
    return folder;
}

struct HostRun {
    Outcome outcome;
    std::string record; // what the module wrote
};

// Runs the host in `folder` with `arguments` (a command line tail).
HostRun runHost(const fs::path& folder, const std::wstring& arguments)
{
    const fs::path record = folder / L"record.txt";
    // Set in this process, because the host inherits its environment; it therefore has to happen
    // before the start.
    SetEnvironmentVariableW(L"HOST_TEST_RECORD", record.c_str());
    HostRun result{runCaptured(L"\"" + (folder / L"lumora.exe").wstring() + L"\" " + arguments,
                               folder / L"output.txt"),
                   {}};
    // Read only after runCaptured has returned, when the host has ended or the minute is over.
    result.record = readFile(record);
    return result;
}

const wchar_t* const personalize =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// Without a value the registry entry is deleted, which gives the third state besides 0 and 1: no
// setting at all.
void setLightTheme(std::optional<DWORD> value)
{
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, personalize, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                    nullptr);
    if (value)
        RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&*value), sizeof(DWORD));
    else
        RegDeleteValueW(key, L"AppsUseLightTheme");
    RegCloseKey(key);
}

} // namespace

TEST_CASE("the host hands the module its arguments in UTF-8 and passes its exit code on")
{
    const fs::path folder = install(L"arguments", L"win_test_module.dll");
    // The quotes keep the two Chinese words in one argument. The emoji takes two UTF-16 units and
    // becomes four bytes in UTF-8.
    const HostRun run = runHost(folder, L"--exit=7 \"你好 世界\" \U0001F600 plain");
    CHECK(run.outcome.exitCode == 7);
    std::istringstream lines(run.record);
    std::string line;
    std::getline(lines, line); // the program itself
    CHECK(line.find("lumora.exe") != std::string::npos);
    std::getline(lines, line);
    CHECK(line == "--exit=7");
    std::getline(lines, line);
    // Written as bytes, so the comparison does not depend on the compiler's encoding for narrow
    // literals: three bytes for each Chinese character, with a plain space between the words.
    CHECK(line == "\xE4\xBD\xA0\xE5\xA5\xBD \xE4\xB8\x96\xE7\x95\x8C");
    std::getline(lines, line);
    CHECK(line == "\xF0\x9F\x98\x80");
    std::getline(lines, line);
    CHECK(line == "plain");
}

TEST_CASE("an argument that is not valid UTF-16 arrives empty")
{
    const fs::path folder = install(L"lone_surrogate", L"win_test_module.dll");
    // 0xD800 is the first half of a surrogate pair, and a space follows instead of the second
    // half, so it has no valid UTF-8 form.
    const HostRun run = runHost(folder, std::wstring(L"before ") + wchar_t(0xD800) + L" after");
    CHECK(run.outcome.exitCode == 0);
    // The empty line keeps the argument's place, so "after" does not move up by one.
    CHECK(run.record.find("\nbefore\n\nafter\n") != std::string::npos);
}

TEST_CASE("a missing or unusable module stops the host with a message and exit code 1")
{
    SUBCASE("no module")
    {
        const HostRun run = runHost(install(L"no_module", nullptr), L"");
        CHECK(run.outcome.exitCode == 1);
        // rfind with position 0 tests for a prefix: it looks at the start of the text only.
        CHECK(run.outcome.errors.rfind("Lumora cannot start: cannot load ", 0) == 0);
        CHECK(run.outcome.errors.find("app.so") != std::string::npos);
    }
    SUBCASE("a module without the entry")
    {
        const HostRun run =
            runHost(install(L"no_entry", L"win_test_module_without_entry.dll"), L"");
        CHECK(run.outcome.exitCode == 1);
        // This module does load, so the message has to name the missing entry rather than a
        // failure to load.
        CHECK(run.outcome.errors.find("has no entry lumora_app_main") != std::string::npos);
    }
    SUBCASE("a file that is no module")
    {
        const fs::path folder = install(L"not_a_module", nullptr);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the host starts.
        std::ofstream(folder / L"data" / L"app.so") << "not a program";
        const HostRun run = runHost(folder, L"");
        CHECK(run.outcome.exitCode == 1);
        CHECK(run.outcome.errors.rfind("Lumora cannot start: cannot load ", 0) == 0);
    }
}

TEST_CASE("the built host carries its version, manifest and icon")
{
    CHECK(Win32Version::productVersion(builtHost().wstring()) == "1.0.0+1");

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(builtHost().c_str(), &ignored);
    REQUIRE(size > 0);
    // A string used as a raw byte buffer. The pointers VerQueryValueW returns point into it, so it
    // must outlive their use.
    std::string block(size, '\0');
    REQUIRE(GetFileVersionInfoW(builtHost().c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    REQUIRE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    CHECK(fixed->dwFileVersionMS == MAKELONG(0, 1));
    CHECK(fixed->dwFileVersionLS == MAKELONG(1, 0));
    for (const auto& [name, expected] :
         {std::pair{L"ProductName", L"lumora"}, std::pair{L"InternalName", L"lumora"},
          std::pair{L"FileDescription", L"lumora"},
          std::pair{L"OriginalFilename", L"lumora.exe"}}) {
        wchar_t* value = nullptr;
        // The middle part is the language and code page of the string table and must match the one
        // compiled into the host.
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        REQUIRE(
            VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length));
        CHECK(std::wstring(value) == expected);
    }

    // Loaded as data only: the resources can be read, but no code of the host runs in the test.
    HMODULE host = LoadLibraryExW(builtHost().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    REQUIRE(host != nullptr);
    HRSRC manifest = FindResourceW(host, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    REQUIRE(manifest != nullptr);
    const char* text = static_cast<const char*>(LockResource(LoadResource(host, manifest)));
    // Resource text has no terminating null, so its length comes from SizeofResource. The copy is
    // made before FreeLibrary takes the memory away.
    const std::string manifestText(text, SizeofResource(host, manifest));
    CHECK(manifestText.find("level=\"asInvoker\"") != std::string::npos);
    CHECK(manifestText.find("PerMonitorV2") != std::string::npos);
    CHECK(manifestText.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}") != std::string::npos);
    CHECK(FindResourceW(host, L"IDI_ICON1", MAKEINTRESOURCEW(14)) != nullptr);
    FreeLibrary(host);
}

TEST_CASE("the title bar follows the app theme setting")
{
    // The setting speaks of the light theme and the function of a dark frame, so the answers are
    // inverted: 0 gives true, 1 gives false.
    setLightTheme(0);
    CHECK(Win32TitleBar::darkFrameWanted() == std::optional<bool>(true));
    setLightTheme(1);
    CHECK(Win32TitleBar::darkFrameWanted() == std::optional<bool>(false));
    setLightTheme(std::nullopt);
    // Without the setting there is no answer rather than a default, which leaves the choice to the
    // caller.
    CHECK(Win32TitleBar::darkFrameWanted() == std::nullopt);
}

TEST_CASE("the end of the desktop session runs the module's hook before the host answers")
{
    const HostRun run = runHost(install(L"end_session", L"win_test_module.dll"), L"--end-session");
    CHECK(run.outcome.exitCode == 0);
    CHECK(run.record.find("--end-session\n") != std::string::npos);
    // 14 is the length of "--end-session" plus its line break. The rest must match exactly, so no
    // hook line may come before "cancelled" and the hook must precede "ended".
    CHECK(run.record.substr(run.record.find("--end-session\n") + 14) ==
          "query answered 1\ncancelled\nend-session hook\nended\n");
}

TEST_CASE("run from a console without redirection, the host's output reaches that console")
{
    // The console this test writes to is its own new one, read back below.
    FreeConsole();
    // A process can have only one console, so AllocConsole would fail without the FreeConsole
    // before it.
    REQUIRE(AllocConsole());
    // CONOUT$ opens the console's screen buffer itself, wherever this process's standard output
    // goes. Read access is needed for reading the text back.
    HANDLE screen =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    REQUIRE(screen != INVALID_HANDLE_VALUE);
    // Unlike runCaptured, this redirects nothing to a file, so the output can only be found on the
    // console.
    const auto runPlain = [](const fs::path& folder, const std::wstring& arguments) {
        const fs::path record = folder / L"record.txt";
        SetEnvironmentVariableW(L"HOST_TEST_RECORD", record.c_str());
        std::wstring line = L"\"" + (folder / L"lumora.exe").wstring() + L"\" " + arguments;
        // As a console gives a GUI program: no standard handles at all.
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // The zeroed handles in startup count only with this flag set.
        startup.dwFlags = STARTF_USESTDHANDLES;
        PROCESS_INFORMATION process{};
        REQUIRE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process));
        WaitForSingleObject(process.hProcess, 60'000);
        // If the host is still running after the minute, this becomes STILL_ACTIVE (259), which
        // matches neither exit code expected below.
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        return code;
    };
    const auto screenText = [screen] {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(screen, &info);
        // Covers the whole buffer, not just the visible window. Rows follow each other without
        // line breaks, so a message that wraps at the right edge is still found in one piece.
        std::wstring text(static_cast<std::size_t>(info.dwSize.X) * info.dwSize.Y, L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen, text.data(), static_cast<DWORD>(text.size()), {0, 0},
                                    &read);
        text.resize(read);
        return text;
    };

    CHECK(runPlain(install(L"console", L"win_test_module.dll"), L"--say=hello") == 0);
    CHECK(runPlain(install(L"console_no_module", nullptr), L"") == 1);
    // Read once after both runs, as both write to the same console.
    const std::wstring text = screenText();
    CHECK(text.find(L"out: hello") != std::wstring::npos);
    // The module's two lines show that standard output and standard error both arrive.
    CHECK(text.find(L"err: hello") != std::wstring::npos);
    CHECK(text.find(L"Lumora cannot start: cannot load ") != std::wstring::npos);
    CloseHandle(screen);
}
