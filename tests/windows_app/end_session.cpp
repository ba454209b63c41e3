// What Windows sends the running client at a logout: WM_QUERYENDSESSION,
// then WM_ENDSESSION(TRUE), to its end-of-session window. Prints the query's
// answer; exits 1 when no such window runs.

#include <windows.h>

#include <cstdio>

int main()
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
