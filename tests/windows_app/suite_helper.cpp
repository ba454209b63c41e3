// The Windows program suite's eyes and hands inside wine, where the client's
// window is a Win32 window and no accessibility bridge reaches Linux:
//
//   suite_helper end-session     what Windows sends the running client at a
//                                logout (WM_QUERYENDSESSION, then
//                                WM_ENDSESSION(TRUE)); prints the answer
//   suite_helper window          the window "Kestrix" as Windows sees it: its
//                                whole rectangle, whether it is in front or
//                                minimised
//   suite_helper minimise        minimises it, as its title bar's button would
//
// Exits 1 when the window it needs is not there.

#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

int endSession()
{
    HWND window = FindWindowW(L"LumoraEndOfSession", nullptr);
    if (!window) {
        std::puts("no end-of-session window");
        return 1;
    }
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000,
                        &answer);
    std::printf("query answered %u\n", static_cast<unsigned>(answer));
    // The client does its last work before this returns.
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000,
                        nullptr);
    std::puts("ended");
    return 0;
}

int describe(HWND window)
{
    RECT frame{};
    GetWindowRect(window, &frame);
    std::printf("rect %ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left,
                frame.bottom - frame.top);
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
