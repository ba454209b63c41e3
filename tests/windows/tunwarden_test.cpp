#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest.h>

#include "command_line.h"
#include "run_captured.h"
#include "service.h"
#include "service_security.h"
#include "system_error.h"

#include <windows.h>
#include <winsock2.h>

#include <aclapi.h>
#include <sddl.h>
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

// The tests write the configuration and read the log here. startFresh deletes the folder whole, so
// nothing worth keeping may live in it.
const fs::path dataDir = L"C:\\ProgramData\\lumora";

// Taken from the running module, so the programs next to it are found whatever the current
// directory is.
fs::path programFolder()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path();
}

// Runs a command line, waits for it, returns its exit code and stderr.
Outcome run(const std::wstring& commandLine)
{
    // Each run captures into this same file, so two runs must not overlap in time.
    return runCaptured(commandLine, fs::temp_directory_path() / L"tunwarden_test_stderr.txt");
}

// sc(L"query") runs "cmd /c sc query VpnTunService". cmd hands on sc's exit code, and the cases
// read 0 as registered and anything else as absent.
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
    // A log that does not exist yet reads as empty text, so a poll may begin before the service
    // has made the file.
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with zero bytes, so the byte count has to end the
    // loop, not just the result.
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return text;
}

// Windows gives a service 30 s to connect and report; twice that here, where
// wine's processes may start slowly on a machine whose every core is busy.
constexpr auto serviceLimit = 60s;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = serviceLimit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A TCP connection to 127.0.0.1:port; INVALID_SOCKET when refused.
SOCKET connectToLoopback(u_short port)
{
    SOCKET peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return peer;
    closesocket(peer);
    return INVALID_SOCKET;
}

bool controllerAnswers()
{
    const SOCKET probe = connectToLoopback(9090);
    if (probe == INVALID_SOCKET)
        return false;
    closesocket(probe);
    return true;
}

// The real core built for wine (scripts/real-core), or empty when it was not
// built here.
fs::path realCore()
{
    std::string path = REAL_WINDOWS_CORE;
    if (path.empty())
        return {};
    for (char& c : path)
        if (c == '/')
            c = '\\';
    const fs::path core = "Z:" + path;
    return fs::exists(core) ? core : fs::path();
}

struct Answer {
    int status = 0;
    std::string body;
};

// One exchange with the service's core controller, HTTP/1.0 so that the
// body comes whole, not chunked.
Answer ask(const std::string& method, const std::string& path, const std::string& body = {},
           const std::string& secret = "s")
{
    const SOCKET peer = connectToLoopback(9090);
    Answer answer;
    if (peer != INVALID_SOCKET) {
        std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:9090\r\n";
        if (!secret.empty())
            request += "Authorization: Bearer " + secret + "\r\n";
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        send(peer, request.data(), static_cast<int>(request.size()), 0);
        std::string reply;
        char buffer[4096];
        for (int got; (got = recv(peer, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, static_cast<std::size_t>(got));
        if (reply.rfind("HTTP/1.", 0) == 0 && reply.size() > 12)
            answer.status = std::stoi(reply.substr(9, 3));
        const std::size_t head = reply.find("\r\n\r\n");
        if (head != std::string::npos)
            answer.body = reply.substr(head + 4);
    }
    closesocket(peer);
    return answer;
}

// Whether a tunnel through the core's mixed port (7890) carries a request
// to its controller: the core closes what comes in until its whole
// configuration, TUN device included, has been applied (its controller
// answers before, and the mixed port's CONNECT is answered at once).
bool tunnelCarries()
{
    const SOCKET peer = connectToLoopback(7890);
    std::string reply;
    if (peer != INVALID_SOCKET) {
        const std::string request =
            "CONNECT 127.0.0.1:9090 HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n\r\n";
        send(peer, request.data(), static_cast<int>(request.size()), 0);
        char buffer[4096];
        for (int got; reply.find("\r\n\r\n") == std::string::npos &&
                      (got = recv(peer, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, static_cast<std::size_t>(got));
        if (reply.rfind("HTTP/1.1 200", 0) == 0) {
            const std::string ask = "GET /version HTTP/1.0\r\n\r\n";
            send(peer, ask.data(), static_cast<int>(ask.size()), 0);
            reply.clear();
            for (int got; (got = recv(peer, buffer, sizeof buffer, 0)) > 0;)
                reply.append(buffer, static_cast<std::size_t>(got));
        } else {
            reply.clear();
        }
    }
    closesocket(peer);
    // Without the secret: refused, but by the controller.
    return reply.rfind("HTTP/1.", 0) == 0;
}

// The message lines of the log, without the "[pid] " prefix.
std::vector<std::string> logMessages()
{
    // "[412] STATUS: Running" gives "STATUS: Running": "] " is found at 4, and the text begins two
    // characters on, at 6.
    std::vector<std::string> messages;
    std::istringstream lines(serviceLog());
    for (std::string line; std::getline(lines, line);)
        messages.push_back(line.substr(line.find("] ") + 2));
    return messages;
}

// A folder holding tunwarden.exe, its installer and (optionally) the test core.
fs::path installFolder(bool withCore)
{
    // The blank in the name means a command line has to quote this path. The path is the same on
    // each call, so a second call replaces the first one's files, and no process may still be
    // running from them, or the removal throws.
    const fs::path folder = fs::temp_directory_path() / L"tunwarden install";
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const wchar_t* name :
         {L"tunwarden.exe", L"tunwarden_install.exe", L"tunwarden_uninstall.exe"})
        fs::copy_file(programFolder() / L".." / L".." / L"tunwarden" / name, folder / name);
    // The test core takes the file name under which the service looks for its core. Without it the
    // service has nothing to run.
    if (withCore)
        fs::copy_file(programFolder() / L"win_test_core.exe", folder / L"mihomo-windows-amd64.exe");
    return folder;
}

// Writes the service's configuration and starts the service with a fresh
// log: true once it reports running and its core's controller answers.
bool startWith(const std::string& config)
{
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the service starts and reads it.
    std::ofstream(dataDir / L"config.yaml") << config;
    // A "STATUS: Running" left by an earlier run would satisfy the wait below at once.
    fs::remove(dataDir / L"service.log");
    sc(L"start");
    // Two waits, each with its own 20 s: the log line tells that the service runs, not that the
    // core already listens on its port.
    return waitFor([] { return serviceLog().find("STATUS: Running") != std::string::npos; }) &&
           waitFor(controllerAnswers);
}

std::wstring quoted(const fs::path& path)
{
    return quoteArgument(path.wstring());
}

// No service, and a service folder made the ordinary way, as any user may.
void startFresh()
{
    // The results are ignored, because both commands fail when there is no service. Stop comes
    // first: the service manager keeps a deleted service registered for as long as it runs.
    run(L"cmd /c sc stop VpnTunService");
    run(L"cmd /c sc delete VpnTunService");
    fs::remove_all(dataDir);
    fs::create_directories(dataDir);
}

// The service as the service manager sees it.
SERVICE_STATUS_PROCESS serviceStatus()
{
    // Zeroed, so a service that can't be opened yields state 0 and process id 0. No SERVICE_ state
    // has the value 0, so polls for a state go on waiting instead of matching by chance.
    SERVICE_STATUS_PROCESS status{};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager ? OpenServiceW(manager, L"VpnTunService", SERVICE_QUERY_STATUS) : nullptr;
    DWORD needed = 0;
    if (service)
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                             sizeof status, &needed);
    if (service)
        CloseServiceHandle(service);
    if (manager)
        CloseServiceHandle(manager);
    return status;
}

// The running service's process, to wait for its end.
HANDLE serviceProcess()
{
    // Call it while the service runs, since a stopped one has no process id to open. The open
    // handle stays valid after the process has ended, so the wait can't miss an end that comes
    // early. The caller passes it to ended(), which closes it.
    return OpenProcess(SYNCHRONIZE, FALSE, serviceStatus().dwProcessId);
}

// True when the process has ended: all it wrote is in the log then.
bool ended(HANDLE process)
{
    const bool done =
        process &&
        WaitForSingleObject(process,
                            static_cast<DWORD>(std::chrono::milliseconds(serviceLimit).count())) ==
            WAIT_OBJECT_0;
    if (process)
        CloseHandle(process);
    return done;
}

// What the service manager said to a start: ERROR_SUCCESS once the service
// process has connected and reported (wine answers only then).
DWORD startService()
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, L"VpnTunService", SERVICE_START);
    const DWORD error = StartServiceW(service, 0, nullptr) ? ERROR_SUCCESS : GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return error;
}

DWORD stopService()
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, L"VpnTunService", SERVICE_STOP);
    SERVICE_STATUS status{};
    const DWORD error =
        ControlService(service, SERVICE_CONTROL_STOP, &status) ? ERROR_SUCCESS : GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return error;
}

// Makes the test core exit on its own with `code`.
void askCoreToExit(unsigned char code)
{
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9090);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The core must already be listening, so this belongs after a successful startWith.
    REQUIRE(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    // The single byte is the whole message and its value the exit code: 3 is later looked for in
    // the log as "mihomo exited, code: 3". controllerAnswers connects too but sends nothing, so
    // probing leaves the core running.
    send(client, reinterpret_cast<const char*>(&code), 1, 0);
    closesocket(client);
}

// Whether the DACL of `path`, as the system reports it, lets Everyone in.
bool everyoneMayEnter(const fs::path& path)
{
    // `dacl` points into `descriptor`, so only the descriptor is freed, and only after the entries
    // have been read.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    REQUIRE(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS);
    // A null DACL grants everyone full access. An empty one is not null, has no entries and grants
    // nothing, so it gives false.
    bool entered = dacl == nullptr;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        REQUIRE(GetAce(dacl, i, &ace));
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // The type is checked first because the SID sits at SidStart only in entries of this
        // layout; the address of that field is the SID itself. Any allowing entry for Everyone
        // counts, whatever rights it carries.
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            IsWellKnownSid(const_cast<DWORD*>(&allowed->SidStart), WinWorldSid))
            entered = true;
    }
    LocalFree(descriptor);
    return entered;
}

// Returns the raw TOKEN_USER buffer. The SID pointer in it points into the same buffer, so the
// vector must outlive each use of the SID.
std::vector<BYTE> processUser()
{
    HANDLE token = nullptr;
    REQUIRE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // This call is meant to fail: with no buffer it only reports the size needed, which depends on
    // the length of the SID.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    REQUIRE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    return user;
}

// An impersonation token of this process's account: with its Administrators
// membership, or with that membership only able to deny, as an interactive
// user who is not an administrator has it.
HANDLE tokenOf(bool administrator)
{
    HANDLE own = nullptr;
    REQUIRE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    REQUIRE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
    SID_AND_ATTRIBUTES disabled{administrators, 0};
    HANDLE restricted = nullptr;
    // A count of 1 turns the Administrators SID into a deny-only one; a count of 0 leaves the list
    // unread and the membership as it was. The administrator token therefore has those rights only
    // if the test itself runs with them.
    REQUIRE(CreateRestrictedToken(own, 0, administrator ? 0 : 1, &disabled, 0, nullptr, 0, nullptr,
                                  &restricted));
    HANDLE token = nullptr;
    // AccessCheck accepts only impersonation tokens, and the restricted token is a primary one
    // like the process's own. The caller closes the result.
    REQUIRE(DuplicateToken(restricted, SecurityImpersonation, &token));
    CloseHandle(restricted);
    CloseHandle(own);
    return token;
}

// What the DACL of `sddl` grants `token`. AccessCheck wants an owner and a
// group besides; SYSTEM, which owns the service manager's objects, stands in
// where `sddl` has none.
DWORD granted(const wchar_t* sddl, HANDLE token, GENERIC_MAPPING mapping)
{
    // `owner` and `dacl` below point into this descriptor, so it has to stay alive until
    // AccessCheck is done.
    const tunwarden::Descriptor parsed(sddl);
    REQUIRE(parsed.get());
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    REQUIRE(GetSecurityDescriptorOwner(parsed.get(), &owner, &defaulted));
    REQUIRE(GetSecurityDescriptorDacl(parsed.get(), &present, &dacl, &defaulted));
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system;
    REQUIRE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
    // A second descriptor is built because InitializeSecurityDescriptor gives the absolute form,
    // in which owner, group and DACL are pointers that can be set one by one.
    SECURITY_DESCRIPTOR descriptor{};
    REQUIRE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    // The owner matters to the result: Windows lets an owner read and change the DACL even where
    // no entry says so. Naming the test's account here could add rights that the string does not
    // grant.
    REQUIRE(SetSecurityDescriptorOwner(&descriptor, owner ? owner : system, FALSE));
    REQUIRE(SetSecurityDescriptorGroup(&descriptor, system, FALSE));
    // `present` is passed on as parsed, because a descriptor without a DACL allows everything
    // while one with an empty DACL allows nothing.
    REQUIRE(SetSecurityDescriptorDacl(&descriptor, present, dacl, FALSE));

    PRIVILEGE_SET privileges{};
    DWORD privilegesSize = sizeof privileges;
    DWORD access = 0;
    BOOL allowed = FALSE;
    // MAXIMUM_ALLOWED asks for each right the token can get instead of testing one wish, so
    // callers can compare the mask for equality.
    REQUIRE(AccessCheck(&descriptor, token, MAXIMUM_ALLOWED, &mapping, &privileges, &privilegesSize,
                        &access, &allowed));
    // The call can succeed and still refuse access; that counts as no rights at all.
    return allowed ? access : 0;
}

} // namespace

TEST_CASE("arguments survive quoting")
{
    // The hard ones mix backslashes and quotes. Two backslashes before a quote must be written as
    // five and the quote, or the parser ends the argument there. The final backslash of the path
    // with a blank must be doubled, or it would escape the closing quote.
    const std::vector<std::wstring> cases = {
        L"plain",      L"",         L"with blank", L"C:\\Program Files\\x\\",
        L"say \"hi\"", L"a\\\\\"b", L"tab\there",  L"trailing\\\\"};
    // The parser reads the first word by other rules, as the program's name, so one is put in
    // front and the arguments are compared from index 1.
    const std::wstring line = L"program.exe " + joinCommandLine(cases);
    int count = 0;
    wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
    REQUIRE(count == static_cast<int>(cases.size()) + 1);
    for (std::size_t i = 0; i < cases.size(); ++i)
        CHECK(std::wstring(parsed[i + 1]) == cases[i]);
    LocalFree(parsed);
    CHECK(quoteArgument(L"C:\\lumora\\tunwarden.exe") == L"C:\\lumora\\tunwarden.exe");
}

TEST_CASE("the core's environment is the service's without CLASH_ variables")
{
    struct Case {
        const char* name;
        std::wstring block;
        std::wstring kept;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"nothing to drop", L"PATH=C:\\w\0TEMP=C:\\t\0\0"s, L"PATH=C:\\w\0TEMP=C:\\t\0\0"s},
        {"the core's overrides", L"CLASH_OVERRIDE_SECRET=x\0PATH=p\0CLASH_CONFIG_STRING=y\0\0"s,
         L"PATH=p\0\0"s},
        {"names are compared without case", L"clash_home_dir=h\0Clash_Config_File=f\0A=1\0\0"s,
         L"A=1\0\0"s},
        {"a value that mentions it stays", L"NOTE=CLASH_X\0\0"s, L"NOTE=CLASH_X\0\0"s},
        {"only overrides", L"CLASH_A=1\0\0"s, L"\0\0"s},
        {"empty", L"\0\0"s, L"\0\0"s},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CHECK(environmentWithout(c.block.c_str(), L"CLASH_") == c.kept);
    }
}

TEST_CASE("system errors reach the log in UTF-8 whatever the language")
{
    struct Case {
        LANGID language;
        bool chinese;
    };
    for (const Case& c : {Case{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), false},
                          Case{MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), true}}) {
        CAPTURE(c.language);
        const std::string text = tunwarden::systemError(ERROR_FILE_NOT_FOUND, c.language);
        // With MB_ERR_INVALID_CHARS malformed UTF-8 gives 0, as empty text does, so a positive
        // size shows that the text is there and well formed.
        const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0);
        REQUIRE(size > 0);
        std::wstring wide(static_cast<std::size_t>(size), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                            size);
        // A character outside the ANSI code page would have become '?'.
        CHECK(text.find('?') == std::string::npos);
        // ERROR_FILE_NOT_FOUND is 2.
        CHECK(text.ends_with(" (os error 2)"));
        // Any one of these characters marks the text as Chinese, so the English text must contain
        // none of them.
        CHECK((wide.find_first_of(L"\u627e\u6587\u4ef6") != std::wstring::npos) == c.chinese);
    }
}

TEST_CASE("who may do what with the service folder, its log and the service")
{
    const GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                FILE_ALL_ACCESS};
    // The file mapping can use ready-made constants; for services the generic rights are spelled
    // out from the single ones.
    const GENERIC_MAPPING services{STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG |
                                       SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                                       SERVICE_ENUMERATE_DEPENDENTS,
                                   STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG,
                                   STANDARD_RIGHTS_EXECUTE | SERVICE_START | SERVICE_STOP |
                                       SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL,
                                   SERVICE_ALL_ACCESS};
    // Users list the folder and add their files to it; they do not delete it,
    // add folders, or change its attributes, DACL or owner.
    constexpr DWORD addFiles = FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_READ_EA | FILE_TRAVERSE |
                               FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
    struct Case {
        const char* what;
        const wchar_t* sddl;
        GENERIC_MAPPING mapping;
        DWORD user;
        DWORD administrator;
    };
    // The last two columns are the exact rights expected for a user and an administrator. A user
    // may read the log but not write it, and may query, start and stop the service but not
    // reconfigure or delete it.
    const Case cases[] = {
        {"service folder", tunwarden::serviceFolderSddl, files, addFiles, FILE_ALL_ACCESS},
        {"service log", tunwarden::serviceLogSddl, files, FILE_GENERIC_READ, FILE_ALL_ACCESS},
        {"service", tunwarden::serviceSddl, services,
         SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP, SERVICE_ALL_ACCESS},
    };
    // Both tokens come from the same account and differ only in the Administrators membership, so
    // a difference in the results comes from that alone.
    const HANDLE user = tokenOf(false);
    const HANDLE administrator = tokenOf(true);
    for (const Case& c : cases) {
        CAPTURE(c.what);
        // Equality makes one right too many fail just as one too few does.
        CHECK(granted(c.sddl, user, c.mapping) == c.user);
        CHECK(granted(c.sddl, administrator, c.mapping) == c.administrator);
    }
    CloseHandle(user);
    CloseHandle(administrator);
}

TEST_CASE("the service trusts only a folder, not a link or a file, of a trusted owner")
{
    // AN (anonymous) is how wine shows another account's folder.
    for (const wchar_t* sid : {L"SY", L"BA", L"BU", L"IU", L"WD", L"AN", L"S-1-5-21-1-2-3-1001"}) {
        CAPTURE(fs::path(sid).string());
        PSID owner = nullptr;
        REQUIRE(ConvertStringSidToSidW(sid, &owner));
        // Of the list only SY (Local System) and BA (the Administrators group) may pass; the
        // others are Users, Interactive, Everyone, Anonymous and the SID of an ordinary account.
        CHECK(tunwarden::trustedOwner(owner) ==
              (std::wstring(sid) == L"SY" || std::wstring(sid) == L"BA"));
        LocalFree(owner);
    }
    // The account the service runs as: here the test's own.
    std::vector<BYTE> user = processUser();
    CHECK(tunwarden::trustedOwner(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));

    const fs::path folder = fs::temp_directory_path() / L"tunwarden folder check";
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / L"file") << "x";
    // What the test creates belongs to its own account or to Administrators, both accepted above.
    // The owner therefore plays no part in the next two results, which turn on the path being a
    // file or being absent.
    CHECK(tunwarden::checkServiceFolder(folder.wstring()) == tunwarden::FolderCheck::trusted);
    CHECK(tunwarden::checkServiceFolder((folder / L"file").wstring()) ==
          tunwarden::FolderCheck::notAFolder);
    CHECK(tunwarden::checkServiceFolder((folder / L"missing").wstring()) ==
          tunwarden::FolderCheck::missing);
    fs::remove_all(folder);
}

TEST_CASE("started from a console it is not a service")
{
    const fs::path folder = installFolder(false);
    // Only lower-case "install" is the command, as the next case uses it. In other spellings, or
    // with no argument, the program tries to run as a service, which fails without the service
    // manager behind it.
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
    REQUIRE(everyoneMayEnter(dataDir));
    CHECK(run(quoted(folder / L"tunwarden.exe") + L" install").exitCode == 0);
    CHECK(sc(L"query").exitCode == 0);
    // The installer took the folder over and made the log. Wine keeps a DACL
    // only as the file's mode; what it shows of it: Everyone is gone.
    CHECK_FALSE(everyoneMayEnter(dataDir));
    REQUIRE(fs::exists(dataDir / L"service.log"));
    CHECK_FALSE(everyoneMayEnter(dataDir / L"service.log"));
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
        // The node configuration went with its core: a start at boot finds none.
        CHECK_FALSE(fs::exists(dataDir / L"config.yaml"));
        // One process id for the whole run.
        const std::string log = serviceLog();
        const std::string pid = log.substr(0, log.find(']') + 1);
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            CHECK(line.rfind(pid, 0) == 0);
    }
    SUBCASE("a core that exits on its own stops the service with an exit code")
    {
        REQUIRE(startWith("mixed-port: 7890\n"));
        const HANDLE process = serviceProcess();
        askCoreToExit(3);
        REQUIRE(ended(process));
        const auto messages = logMessages();
        REQUIRE(messages.size() >= 2);
        CHECK(messages[messages.size() - 2] == "mihomo exited, code: 3");
        CHECK(messages.back() == "STATUS: Stopped");
        CHECK_FALSE(fs::exists(dataDir / L"config.yaml"));
        const SERVICE_STATUS_PROCESS status = serviceStatus();
        CHECK(status.dwCurrentState == SERVICE_STOPPED);
        CHECK(status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR);
        CHECK(status.dwServiceSpecificExitCode == tunwarden::exitCoreEnded);
    }
    SUBCASE("the last line is in the log before the service's process ends")
    {
        // The process once ended while the service thread was still writing
        // it (a few times in a hundred stops); rounds are cheap without sc.
        for (int round = 0; round < 50; ++round) {
            CAPTURE(round);
            std::ofstream(dataDir / L"config.yaml") << "mixed-port: 7890\n";
            fs::remove(dataDir / L"service.log");
            REQUIRE(startService() == ERROR_SUCCESS);
            REQUIRE(waitFor([] { return serviceStatus().dwCurrentState == SERVICE_RUNNING; }));
            const HANDLE process = serviceProcess();
            REQUIRE(stopService() == ERROR_SUCCESS);
            REQUIRE(ended(process));
            CHECK(logMessages().back() == "STATUS: Stopped");
            REQUIRE(waitFor([] { return serviceStatus().dwCurrentState == SERVICE_STOPPED; }));
        }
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

TEST_CASE("the real core runs as the service and goes global")
{
    const fs::path core = realCore();
    if (core.empty()) {
        MESSAGE("no real core for wine (scripts/real-core could not build it): skipped");
        return;
    }
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    startFresh();
    const fs::path folder = installFolder(false);
    fs::copy_file(core, folder / L"mihomo-windows-amd64.exe");
    REQUIRE(run(quoted(folder / L"tunwarden.exe") + L" install").exitCode == 0);
    // The global configuration as the client writes it for the service,
    // but with auto-route and auto-detect-interface off (both default on):
    // their route monitor needs InitializeIpInterfaceEntry, which wine 8's
    // iphlpapi lacks (the core panics there; Windows has had it since Vista).
    REQUIRE(startWith("mixed-port: 7890\n"
                      "external-controller: 127.0.0.1:9090\n"
                      "secret: s\n"
                      "mode: rule\n"
                      "geodata-mode: true\n"
                      "geo-auto-update: false\n"
                      "tun:\n"
                      "  enable: true\n"
                      "  stack: gvisor\n"
                      "  device: Mihomo\n"
                      "  auto-route: false\n"
                      "  auto-detect-interface: false\n"
                      "  dns-hijack:\n"
                      "    - any:53\n"
                      "dns:\n"
                      "  enable: true\n"
                      "  nameserver:\n"
                      "    - 127.0.0.1\n"
                      "proxies: []\n"
                      "rules:\n"
                      "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n"
                      "  - MATCH,DIRECT\n"));
    CHECK(logMessages()[1] == "mihomo: " + (folder / L"mihomo-windows-amd64.exe").string());
    REQUIRE(waitFor(tunnelCarries));
    CHECK(ask("GET", "/version", {}, {}).status == 401);
    CHECK(ask("GET", "/version").body.find("\"version\":\"v1.") != std::string::npos);

    CHECK(ask("PATCH", "/configs", R"({"mode":"global"})").status == 204);
    const Answer configs = ask("GET", "/configs");
    CHECK(configs.status == 200);
    CHECK(configs.body.find("\"mode\":\"global\"") != std::string::npos);
    // Wine has no TUN driver: the core logs its failed device and reports
    // it off, which the client takes for global mode not coming up.
    CHECK(configs.body.find("\"tun\":{\"enable\":false") != std::string::npos);

    sc(L"stop");
    REQUIRE(waitFor([] { return serviceLog().find("STATUS: Stopped") != std::string::npos; }));
    CHECK(waitFor([] { return !controllerAnswers(); }));
    CHECK(run(quoted(folder / L"tunwarden_uninstall.exe")).exitCode == 0);
    CHECK(waitFor([] { return sc(L"query").exitCode != 0; }));
    fs::remove_all(folder);
}
