#include "win32_host.h"

#include "host_module.h"
#include "win32_program_folder.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <ios>

namespace Win32Host {

namespace {

// A GUI program's C runtime streams are bound at start to the standard
// handles it was given; without any (started from a console, nothing
// redirected) they go nowhere until bound to the console.
void bindToConsole(FILE* stream, int descriptor)
{
    const intptr_t given = _fileno(stream) >= 0 ? _get_osfhandle(_fileno(stream)) : -1;
    if (given != 0 && given != -1 && given != -2)
        return; // redirected by whoever started the program
    FILE* reopened = nullptr;
    bool bound = freopen_s(&reopened, "CONOUT$", "w", stream) == 0 && _fileno(stream) >= 0;
#if defined(__MINGW32__) && !defined(_UCRT)
    // msvcrt as wine has it does not reopen a stream that started unbound.
    if (!bound) {
        const int console = _open("CONOUT$", _O_WRONLY | _O_TEXT);
        if (console >= 0 && _dup2(console, descriptor) == 0) {
            stream->_file = descriptor;
            bound = true;
        }
        if (console >= 0 && console != descriptor)
            _close(console);
    }
#else
    (void)descriptor;
#endif
    if (bound)
        setvbuf(stream, nullptr, _IONBF, 0);
}

HostModule::EndSession endSessionHook = nullptr;

LRESULT CALLBACK endOfSessionProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_QUERYENDSESSION:
        return TRUE; // the client never holds up a logout or a shutdown
    case WM_ENDSESSION:
        // The system may end the process as soon as this returns.
        if (wParam && endSessionHook)
            endSessionHook();
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace

void attachConsole()
{
    // ERROR_ACCESS_DENIED: attached already (wine attaches a GUI program to
    // its parent's console by itself).
    if (AttachConsole(ATTACH_PARENT_PROCESS) || GetLastError() == ERROR_ACCESS_DENIED) {
        bindToConsole(stdout, 1);
        bindToConsole(stderr, 2);
    } else if (IsDebuggerPresent() && AllocConsole()) {
        FILE* stream = nullptr;
        freopen_s(&stream, "CONOUT$", "w", stdout);
        freopen_s(&stream, "CONOUT$", "w", stderr);
    }
    std::ios::sync_with_stdio(true);
}

bool watchEndOfSession(void (*hook)())
{
    endSessionHook = hook;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = endOfSessionProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = endOfSessionClass;
    if (!RegisterClassW(&windowClass))
        return false;
    // A hidden top-level window: message-only windows get no end of session.
    return CreateWindowExW(0, endOfSessionClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                           windowClass.hInstance, nullptr) != nullptr;
}

std::string toUtf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                            static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        utf8.data(), length, nullptr, nullptr);
    return utf8;
}

std::vector<std::string> arguments()
{
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> result;
    if (!list)
        return result;
    for (int i = 0; i < count; ++i)
        result.push_back(toUtf8(list[i]));
    LocalFree(list);
    return result;
}

int runModule(const std::vector<std::string>& arguments)
{
    const std::filesystem::path module = HostModule::path(Win32ProgramFolder::path());
    if (module.empty())
        return HostModule::fail(HostModule::noFolder);
    HMODULE handle = LoadLibraryW(module.c_str());
    if (!handle)
        return HostModule::fail("cannot load " + module.string() + " (error " +
                                std::to_string(GetLastError()) + ")");
    const auto entry = reinterpret_cast<HostModule::Entry>(
        reinterpret_cast<void*>(GetProcAddress(handle, HostModule::entryName)));
    if (!entry)
        return HostModule::fail(module.string() + " has no entry " + HostModule::entryName);

    // On the entry's thread, whose message loop (Qt's) dispatches to it.
    watchEndOfSession(reinterpret_cast<HostModule::EndSession>(
        reinterpret_cast<void*>(GetProcAddress(handle, HostModule::endSessionName))));

    std::vector<std::string> owned = arguments;
    std::vector<char*> argv;
    for (std::string& argument : owned)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const int code = entry(static_cast<int>(owned.size()), argv.data());
    if (SUCCEEDED(com))
        CoUninitialize();
    return code;
}

} // namespace Win32Host
