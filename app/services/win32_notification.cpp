#include "win32_notification.h"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <algorithm>
#include <string_view>
#include <type_traits>

static_assert(std::is_same_v<Win32Notification::NotifyIcon, decltype(&Shell_NotifyIconW)>);

namespace {

// The program's icon in the host's resources (host/resources/lumora.rc).
constexpr const wchar_t* programIcon = L"IDI_ICON1";
constexpr UINT iconId = 1;
constexpr const wchar_t* windowClass = L"LumoraNotification";
constexpr std::wstring_view tip = L"Kestrix";

// Cuts `text` to what `field` holds with its NUL, never between the two
// halves of a surrogate pair.
template <size_t N>
void copyCut(std::wstring_view text, wchar_t (&field)[N])
{
    size_t length = std::min(text.size(), N - 1);
    if (length < text.size() && length > 0 && text[length - 1] >= 0xD800 &&
        text[length - 1] <= 0xDBFF)
        --length;
    text.copy(field, length);
    field[length] = L'\0';
}

NOTIFYICONDATAW iconData(void* window)
{
    NOTIFYICONDATAW data = {};
    data.cbSize = sizeof(data);
    data.hWnd = static_cast<HWND>(window);
    data.uID = iconId;
    return data;
}

// A message-only window: the shell knows an icon by its window, and it is
// never seen.
HWND createWindow()
{
    const HINSTANCE program = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClassData = {};
    windowClassData.cbSize = sizeof(windowClassData);
    windowClassData.lpfnWndProc = DefWindowProcW;
    windowClassData.hInstance = program;
    windowClassData.lpszClassName = windowClass;
    if (!RegisterClassExW(&windowClassData) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return nullptr;
    return CreateWindowExW(0, windowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, program,
                           nullptr);
}

} // namespace

Win32Notification::Win32Notification()
    : Win32Notification(&Shell_NotifyIconW)
{}

Win32Notification::Win32Notification(NotifyIcon notifyIcon)
    : _notifyIcon(notifyIcon)
{}

Win32Notification::~Win32Notification()
{
    if (_window) {
        // Also after an add that reported failure: it may have been made.
        NOTIFYICONDATAW data = iconData(_window);
        _notifyIcon(NIM_DELETE, &data);
        DestroyWindow(static_cast<HWND>(_window));
    }
    if (_ownIcon)
        DestroyIcon(static_cast<HICON>(_icon));
}

bool Win32Notification::show(const std::wstring& title, const std::wstring& body) noexcept
{
    if (title.empty() && body.empty())
        return false;
    if (!addIcon())
        return false;

    NOTIFYICONDATAW data = iconData(_window);
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    copyCut(body.empty() ? std::wstring_view() : title, data.szInfoTitle);
    copyCut(body.empty() ? title : body, data.szInfo);
    if (_notifyIcon(NIM_MODIFY, &data))
        return true;

    // The shell forgets every icon when it restarts (Explorer ended or
    // crashed); a message-only window is not told, so add ours again, once.
    _iconAdded = false;
    return addIcon() && _notifyIcon(NIM_MODIFY, &data);
}

bool Win32Notification::addIcon()
{
    if (_iconAdded)
        return true;
    if (!_window)
        _window = createWindow();
    if (!_window)
        return false;
    if (!_icon) {
        // The tray shows small icons: load that size rather than shrink the
        // large one. A program without the resource (a test) gets the
        // system's.
        _icon = LoadImageW(GetModuleHandleW(nullptr), programIcon, IMAGE_ICON,
                           GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0);
        _ownIcon = _icon != nullptr;
        if (!_icon)
            _icon = LoadIconW(nullptr, IDI_APPLICATION);
    }

    NOTIFYICONDATAW data = iconData(_window);
    data.uFlags = NIF_ICON | NIF_TIP;
    data.hIcon = static_cast<HICON>(_icon);
    copyCut(tip, data.szTip);
    // A busy shell may report a failure for an add it made (a time-out):
    // an icon already there is taken as it is.
    if (!_notifyIcon(NIM_ADD, &data) && !_notifyIcon(NIM_MODIFY, &data))
        return false;
    _iconAdded = true;
    return true;
}
