#pragma once

// Qt-free: Win32 and the standard library only.

#include <string>

struct _NOTIFYICONDATAW; // NOTIFYICONDATAW of shellapi.h

// A system notification: a balloon (a toast on Windows 10 and later) on a
// notification-area icon of the program's own. The icon, and the hidden
// message window it belongs to, are made at the first show() and removed
// when the object goes. Never throws: a notification is a courtesy, so
// show() reports whether the shell took it, and the next show() tries again.
class Win32Notification {
public:
    // Shell_NotifyIconW; tests pass a stand-in.
    using NotifyIcon = int(__stdcall*)(unsigned long, _NOTIFYICONDATAW*);

    Win32Notification();
    explicit Win32Notification(NotifyIcon notifyIcon);
    ~Win32Notification();
    Win32Notification(const Win32Notification&) = delete;
    Win32Notification& operator=(const Win32Notification&) = delete;

    // UTF-16 texts, cut to what the shell holds (63 and 255 code units).
    // With no body the title is shown as the body: the shell takes an empty
    // body as "remove the balloon".
    bool show(const std::wstring& title, const std::wstring& body) noexcept;

private:
    bool addIcon();

    NotifyIcon _notifyIcon;
    void* _window = nullptr;
    void* _icon = nullptr;
    bool _ownIcon = false;
    // Whether the shell holds our icon, as far as we know.
    bool _iconAdded = false;
};
