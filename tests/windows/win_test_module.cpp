// Stands in for the application module in the host's tests: writes its
// arguments (UTF-8, one per line) to the file named by HOST_TEST_RECORD and
// returns the number after "--exit=" as the exit code. "--say=TEXT" writes
// TEXT to its standard output and error; "--end-session" sends its thread's
// end-of-session window what Windows sends at a logout and records around it.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::ofstream record;

BOOL CALLBACK findEndOfSessionWindow(HWND window, LPARAM found)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (std::wstring(name) != L"LumoraEndOfSession")
        return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

void endTheSession()
{
    HWND window = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), findEndOfSessionWindow,
                      reinterpret_cast<LPARAM>(&window));
    if (!window) {
        record << "no end-of-session window\n";
        return;
    }
    record << "query answered " << SendMessageW(window, WM_QUERYENDSESSION, 0, 0) << '\n';
    SendMessageW(window, WM_ENDSESSION, FALSE, 0); // another program refused: nothing to do
    record << "cancelled\n";
    SendMessageW(window, WM_ENDSESSION, TRUE, 0);
    record << "ended\n";
}

} // namespace

extern "C" __declspec(dllexport) void lumora_app_end_session()
{
    record << "end-session hook\n";
}

extern "C" __declspec(dllexport) int lumora_app_main(int argc, char** argv)
{
    int code = 0;
    record.open(std::getenv("HOST_TEST_RECORD"), std::ios::binary);
    bool endSession = false;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        record << argument << '\n';
        if (argument.rfind("--exit=", 0) == 0)
            code = std::atoi(argument.c_str() + 7);
        if (argument.rfind("--say=", 0) == 0) {
            std::fprintf(stdout, "out: %s\n", argument.c_str() + 6);
            std::fprintf(stderr, "err: %s\n", argument.c_str() + 6);
            std::fflush(stdout);
            std::fflush(stderr);
        }
        endSession = endSession || argument == "--end-session";
    }
    if (endSession)
        endTheSession();
    record.flush();
    return argv[argc] == nullptr ? code : 99;
}
