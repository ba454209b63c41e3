#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest.h>

#include "command_line.h"

#include <windows.h>
#include <winsock2.h>

#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path dataDir = L"C:\\ProgramData\\lumora";

fs::path programFolder()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path();
}

struct Outcome {
    DWORD exitCode = 0xFFFFFFFF;
    std::string errors;
};

// Runs a command line, waits for it, returns its exit code and stderr.
Outcome run(const std::wstring& commandLine)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const fs::path errorsPath = fs::temp_directory_path() / L"tunwarden_test_stderr.txt";
    HANDLE errors = CreateFileW(errorsPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = errors;
    startup.hStdOutput = errors;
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
    CloseHandle(errors);
    std::ifstream in(errorsPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    outcome.errors = text.str();
    return outcome;
}

Outcome sc(const std::wstring& verb)
{
    return run(L"cmd /c sc " + verb + L" VpnTunService");
}

// Read with full sharing, as the service writes it: a reader that denied
// writing would make the service lose the line it is writing.
std::string serviceLog()
{
    HANDLE file = CreateFileW((dataDir / L"service.log").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return text;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

bool controllerAnswers()
{
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9090);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool answered =
        connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(probe);
    return answered;
}

// The message lines of the log, without the "[pid] " prefix.
std::vector<std::string> logMessages()
{
    std::vector<std::string> messages;
    std::istringstream lines(serviceLog());
    for (std::string line; std::getline(lines, line);)
        messages.push_back(line.substr(line.find("] ") + 2));
    return messages;
}

// A folder holding tunwarden.exe, its installer and (optionally) the test core.
fs::path installFolder(bool withCore)
{
    const fs::path folder = fs::temp_directory_path() / L"tunwarden install";
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const wchar_t* name :
         {L"tunwarden.exe", L"tunwarden_install.exe", L"tunwarden_uninstall.exe"})
        fs::copy_file(programFolder() / L".." / L".." / L"tunwarden" / name, folder / name);
    if (withCore)
        fs::copy_file(programFolder() / L"win_test_core.exe", folder / L"mihomo-windows-amd64.exe");
    return folder;
}

// Writes the service's configuration and starts the service: true once it
// reports running and its core's controller answers.
bool startWith(const std::string& config)
{
    std::ofstream(dataDir / L"config.yaml") << config;
    sc(L"start");
    return waitFor([] { return serviceLog().find("STATUS: Running") != std::string::npos; }) &&
           waitFor(controllerAnswers);
}

std::wstring quoted(const fs::path& path)
{
    return quoteArgument(path.wstring());
}

void startFresh()
{
    run(L"cmd /c sc stop VpnTunService");
    run(L"cmd /c sc delete VpnTunService");
    fs::create_directories(dataDir);
    fs::remove(dataDir / L"service.log");
}

} // namespace

TEST_CASE("arguments survive quoting")
{
    const std::vector<std::wstring> cases = {
        L"plain",      L"",         L"with blank", L"C:\\Program Files\\x\\",
        L"say \"hi\"", L"a\\\\\"b", L"tab\there",  L"trailing\\\\"};
    const std::wstring line = L"program.exe " + joinCommandLine(cases);
    int count = 0;
    wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
    REQUIRE(count == static_cast<int>(cases.size()) + 1);
    for (std::size_t i = 0; i < cases.size(); ++i)
        CHECK(std::wstring(parsed[i + 1]) == cases[i]);
    LocalFree(parsed);
    CHECK(quoteArgument(L"C:\\lumora\\tunwarden.exe") == L"C:\\lumora\\tunwarden.exe");
}

TEST_CASE("started from a console it is not a service")
{
    const fs::path folder = installFolder(false);
    for (const wchar_t* argument : {L"", L" Install", L" UNINSTALL"}) {
        const Outcome outcome = run(quoted(folder / L"tunwarden.exe") + argument);
        CHECK(outcome.exitCode != 0);
        CHECK(outcome.errors.find("service dispatcher failed") != std::string::npos);
    }
}

TEST_CASE("install and uninstall")
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    startFresh();
    const fs::path folder = installFolder(true);
    CHECK(sc(L"query").exitCode != 0);
    CHECK(run(quoted(folder / L"tunwarden.exe") + L" install").exitCode == 0);
    CHECK(sc(L"query").exitCode == 0);
    const Outcome again = run(quoted(folder / L"tunwarden.exe") + L" install");
    CHECK(again.exitCode != 0);
    CHECK(again.errors.find("install failed") != std::string::npos);
    CHECK(sc(L"query").exitCode == 0); // the first registration stands

    SUBCASE("without a configuration the service never runs")
    {
        fs::remove(dataDir / L"config.yaml");
        sc(L"start");
        REQUIRE(waitFor(
            [] { return serviceLog().find("FAIL: config not found") != std::string::npos; }));
        const auto messages = logMessages();
        CHECK(messages.front() == "run_service started");
        CHECK(messages.back() == "FAIL: config not found");
    }
    SUBCASE("runs the core beside it and ends it on stop")
    {
        REQUIRE(startWith("mixed-port: 7890\nsecret: s\n"));
        sc(L"stop");
        REQUIRE(waitFor([] { return serviceLog().find("STATUS: Stopped") != std::string::npos; }));
        CHECK_FALSE(controllerAnswers());
        const auto messages = logMessages();
        const std::vector<std::string> expected = {
            "run_service started", "mihomo: " + (folder / L"mihomo-windows-amd64.exe").string(),
            "config OK, spawning mihomo"};
        REQUIRE(messages.size() >= 8);
        CHECK(std::vector<std::string>(messages.begin(), messages.begin() + 3) == expected);
        CHECK(messages[3].rfind("mihomo spawned, PID: ", 0) == 0);
        CHECK(messages[4] == "handler registered");
        CHECK(messages[5] == "STATUS: Running");
        CHECK(messages[6] == "STOP received, killing mihomo");
        CHECK(messages[7] == "STATUS: Stopped");
        // One process id for the whole run.
        const std::string log = serviceLog();
        const std::string pid = log.substr(0, log.find(']') + 1);
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            CHECK(line.rfind(pid, 0) == 0);
    }
    SUBCASE("a stop after the core has already exited")
    {
        REQUIRE(startWith("mixed-port: 7890\n"));
        run(L"cmd /c taskkill /F /IM mihomo-windows-amd64.exe");
        REQUIRE(waitFor([] { return !controllerAnswers(); }));
        sc(L"stop");
        CHECK(waitFor([] { return serviceLog().find("STATUS: Stopped") != std::string::npos; }));
    }
    SUBCASE("uninstall while running stops the core")
    {
        REQUIRE(startWith("mixed-port: 7890\n"));
        CHECK(run(quoted(folder / L"tunwarden.exe") + L" uninstall").exitCode == 0);
        CHECK(waitFor([] { return !controllerAnswers(); }));
        CHECK(serviceLog().find("STOP received, killing mihomo") != std::string::npos);
        CHECK(waitFor([] { return sc(L"query").exitCode != 0; }));
        REQUIRE(run(quoted(folder / L"tunwarden.exe") + L" install").exitCode == 0);
    }
    SUBCASE("a core only in the shared data folder is not run")
    {
        const fs::path bare = installFolder(false);
        run(L"cmd /c sc delete VpnTunService");
        REQUIRE(run(quoted(bare / L"tunwarden_install.exe")).exitCode == 0);
        fs::copy_file(programFolder() / L"win_test_core.exe", dataDir / L"mihomo-windows-amd64.exe",
                      fs::copy_options::overwrite_existing);
        std::ofstream(dataDir / L"config.yaml") << "mixed-port: 7890\n";
        sc(L"start");
        REQUIRE(waitFor(
            [] { return serviceLog().find("FAIL: mihomo not found") != std::string::npos; }));
        CHECK_FALSE(controllerAnswers());
        fs::remove(dataDir / L"mihomo-windows-amd64.exe");
    }

    const Outcome removed = run(quoted(folder / L"tunwarden_uninstall.exe"));
    CHECK(removed.exitCode == 0);
    CHECK(waitFor([] { return sc(L"query").exitCode != 0; }));
    const Outcome absent = run(quoted(folder / L"tunwarden.exe") + L" uninstall");
    CHECK(absent.exitCode != 0);
    CHECK(absent.errors.find("uninstall failed") != std::string::npos);
}
