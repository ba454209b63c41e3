// The Windows program suite's eyes and hands inside wine, where the client's
// window is a Win32 window and no accessibility bridge reaches Linux:
//
//   suite_helper end-session     what Windows sends each top-level window of
//                                the running client at a logout
//                                (WM_QUERYENDSESSION to all, then
//                                WM_ENDSESSION(TRUE) to all); prints whether
//                                they answered yes, and in time
//   suite_helper window          the window "Kestrix" as Windows sees it: its
//                                whole rectangle, its client area on the
//                                screen, whether it is in front or minimised
//   suite_helper minimise        minimises it, as its title bar's button would
//
// Exits 1 when the window it needs is not there.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

// Every top-level window of the process `owner` belongs to, hidden ones
// too (Qt's own among them): Windows asks each of them at a logout.
std::vector<HWND> windowsOfProcess(HWND owner)
{
    struct Search {
        DWORD process = 0;
        std::vector<HWND> found;
    } search;
    GetWindowThreadProcessId(owner, &search.process);
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* wanted = reinterpret_cast<Search*>(context);
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process == wanted->process)
                wanted->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Windows gives each window 5 s to answer before it counts as hung.
constexpr UINT answerLimitMs = 5000;

int endSession()
{
    HWND window = FindWindowW(L"LumoraEndOfSession", nullptr);
    if (!window) {
        std::puts("no end-of-session window");
        return 1;
    }
    const std::vector<HWND> all = windowsOfProcess(window);
    // The query to every window first, then the end to every window; each
    // line says whether all of them answered (1) in time and what they said.
    bool allYes = true;
    for (HWND each : all) {
        DWORD_PTR answer = 0;
        allYes = SendMessageTimeoutW(each, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                                     answerLimitMs, &answer) != 0 &&
                 answer != 0 && allYes;
    }
    std::printf("query answered %d\n", allYes ? 1 : 0);
    // The client does its last work before these return.
    bool allInTime = true;
    for (HWND each : all)
        allInTime = SendMessageTimeoutW(each, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL,
                                        answerLimitMs, nullptr) != 0 &&
                    allInTime;
    std::printf("ended %d\n", allInTime ? 1 : 0);
    return 0;
}

int describe(HWND window)
{
    RECT frame{};
    GetWindowRect(window, &frame);
    std::printf("rect %ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left,
                frame.bottom - frame.top);
    RECT client{};
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    std::printf("client %ld %ld %ld %ld\n", origin.x, origin.y, client.right, client.bottom);
    std::printf("foreground %d\n", GetForegroundWindow() == window ? 1 : 0);
    std::printf("iconic %d\n", IsIconic(window) ? 1 : 0);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    const wchar_t* command = argc > 1 ? argv[1] : L"";
    if (std::wcscmp(command, L"end-session") == 0)
        return endSession();
    HWND window = FindWindowW(nullptr, L"Kestrix");
    if (!window) {
        std::puts("no window");
        return 1;
    }
    if (std::wcscmp(command, L"window") == 0)
        return describe(window);
    if (std::wcscmp(command, L"minimise") == 0) {
        ShowWindow(window, SW_MINIMIZE);
        return 0;
    }
    std::puts("usage: suite_helper end-session | window | minimise");
    return 2;
}
