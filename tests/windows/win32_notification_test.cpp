#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest.h>

#include "services/win32_notification.h"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace {

// What the stand-in shell was handed. Like the shell, it holds the icon once
// added: an add of an icon it holds fails, and so does a modify of one it
// doesn't. It can refuse adds and modifies, report a failure for an add it
// made (a busy shell's time-out), and forget the icon (Explorer restarted).
struct Call {
    // The data is a copy, so a case can read it after show has returned and the caller's structure
    // is gone.
    DWORD message;
    NOTIFYICONDATAW data;
};
std::vector<Call> calls;
bool iconHeld = false;
// Each counter is the number of coming calls to fail; it goes down with each failure, and at 0 the
// calls are answered normally again.
int refusedAdds = 0;
int timedOutAdds = 0;
int refusedModifies = 0;

BOOL WINAPI standInShell(DWORD message, PNOTIFYICONDATAW data)
{
    calls.push_back({message, *data});
    switch (message) {
    case NIM_ADD:
        if (iconHeld)
            return FALSE;
        if (refusedAdds > 0) {
            --refusedAdds;
            return FALSE;
        }
        iconHeld = true;
        // The icon is already held at this point, so the caller hears of a failure although the
        // add took effect.
        if (timedOutAdds > 0) {
            --timedOutAdds;
            return FALSE;
        }
        return TRUE;
    case NIM_MODIFY:
        // The refusal comes before the look at iconHeld, so a modify of a forgotten icon uses up
        // the counter as well.
        if (refusedModifies > 0) {
            --refusedModifies;
            return FALSE;
        }
        return iconHeld;
    case NIM_DELETE:
        // Gives the old value, so deleting an icon that is not held reports failure.
        return std::exchange(iconHeld, false);
    }
    return FALSE;
}

void reset()
{
    calls.clear();
    iconHeld = false;
    refusedAdds = 0;
    timedOutAdds = 0;
    refusedModifies = 0;
}

std::vector<DWORD> messages()
{
    std::vector<DWORD> sent;
    for (const Call& call : calls)
        sent.push_back(call.message);
    return sent;
}

// The field's text, failing the test when it has no NUL.
template <size_t N>
std::wstring text(const wchar_t (&field)[N])
{
    // wcsnlen gives N when the field has no NUL.
    const size_t length = wcsnlen(field, N);
    REQUIRE(length < N);
    return std::wstring(field, length);
}

const std::wstring lock = L"\U0001F512"; // a surrogate pair

} // namespace

TEST_CASE("the icon is added once, each notification modifies it, and it goes with the object")
{
    reset();
    HWND window = nullptr;
    {
        Win32Notification notification(&standInShell);
        CHECK(calls.empty()); // nothing until the first notification

        CHECK(notification.show(L"VPN 连接已断开", L"连接意外中断"));
        REQUIRE(messages() == std::vector<DWORD>{NIM_ADD, NIM_MODIFY});
        const NOTIFYICONDATAW& add = calls[0].data;
        // Kept outside the block, to check after the object is gone that its window went too.
        window = add.hWnd;
        CHECK(IsWindow(window));
        CHECK(add.cbSize == sizeof(NOTIFYICONDATAW));
        CHECK(add.uFlags == (NIF_ICON | NIF_TIP));
        CHECK(add.hIcon != nullptr);
        CHECK(text(add.szTip) == L"Kestrix");

        const NOTIFYICONDATAW& modify = calls[1].data;
        CHECK(modify.cbSize == sizeof(NOTIFYICONDATAW));
        CHECK(modify.hWnd == window);
        CHECK(modify.uID == add.uID);
        CHECK(modify.uFlags == NIF_INFO);
        CHECK(modify.dwInfoFlags == NIIF_INFO);
        CHECK(text(modify.szInfoTitle) == L"VPN 连接已断开");
        CHECK(text(modify.szInfo) == L"连接意外中断");

        calls.clear();
        CHECK(notification.show(L"登录已过期", L"请重新登录"));
        REQUIRE(messages() == std::vector<DWORD>{NIM_MODIFY});
        CHECK(text(calls[0].data.szInfo) == L"请重新登录");
        // Leaves only what the destructor sends for the check below.
        calls.clear();
    }
    REQUIRE(messages() == std::vector<DWORD>{NIM_DELETE});
    CHECK(calls[0].data.hWnd == window);
    CHECK(calls[0].data.uID == 1u);
    CHECK_FALSE(IsWindow(window));
}

TEST_CASE("texts are cut to the shell's fields, never inside a surrogate pair")
{
    struct Case {
        const char* name;
        std::wstring title;
        std::wstring body;
        std::wstring shownTitle;
        std::wstring shownBody;
    };
    const std::wstring a62(62, L'a');
    const std::wstring b254(254, L'b');
    // The shell's fields hold 64 and 256 units with the NUL, so 63 and 255 of text. a62 + lock is
    // 64 units; a cut at 63 would split the pair, so 62 remain. b254 + lock + c is 257 units; a
    // cut at 255 would split the pair, so 254 remain.
    const Case cases[] = {
        {"fits", L"连接已断开", L"线路已停用，请重新连接", L"连接已断开",
         L"线路已停用，请重新连接"},
        {"empty title", L"", L"连接意外中断", L"", L"连接意外中断"},
        {"no body: the title becomes it", L"连接已断开", L"", L"", L"连接已断开"},
        {"title of 63 fits", a62 + L"c", L"x", a62 + L"c", L"x"},
        {"title of 64 is cut", a62 + L"cd", L"x", a62 + L"c", L"x"},
        {"pair ending the title fits", a62.substr(1) + lock, L"x", a62.substr(1) + lock, L"x"},
        {"pair across the title's end goes whole", a62 + lock, L"x", a62, L"x"},
        {"body of 255 fits", L"t", b254 + L"c", L"t", b254 + L"c"},
        {"body of 300 is cut", L"t", b254 + std::wstring(46, L'c'), L"t", b254 + L"c"},
        {"pair across the body's end goes whole", L"t", b254 + lock + L"c", L"t", b254},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        // Also drops the NIM_DELETE that the previous round's object sent as it was destroyed.
        reset();
        Win32Notification notification(&standInShell);
        CHECK(notification.show(c.title, c.body));
        REQUIRE(messages() == std::vector<DWORD>{NIM_ADD, NIM_MODIFY});
        CHECK(text(calls[1].data.szInfoTitle) == c.shownTitle);
        CHECK(text(calls[1].data.szInfo) == c.shownBody);
    }
}

TEST_CASE("nothing to say: nothing is shown, and nothing is added")
{
    reset();
    {
        Win32Notification notification(&standInShell);
        CHECK_FALSE(notification.show(L"", L""));
    }
    CHECK(calls.empty());
}

TEST_CASE("a refused icon is reported and tried again at the next notification")
{
    reset();
    {
        refusedAdds = 1;
        Win32Notification notification(&standInShell);
        CHECK_FALSE(notification.show(L"连接已断开", L"连接意外中断"));
        // The modify is sent although the add failed, since the shell may have added the icon all
        // the same. Here it did not, so the modify fails too and show gives false.
        CHECK(messages() == std::vector<DWORD>{NIM_ADD, NIM_MODIFY});
        calls.clear();
        CHECK(notification.show(L"连接已断开", L"连接意外中断"));
        // The icon was not counted as added, so the second notification starts with an add again.
        CHECK(messages() == std::vector<DWORD>{NIM_ADD, NIM_MODIFY});
        calls.clear();
    }
    CHECK(messages() == std::vector<DWORD>{NIM_DELETE});
    CHECK_FALSE(iconHeld);
}

TEST_CASE("an add the shell made but reported as failed: the icon is used, and removed at the end")
{
    reset();
    {
        timedOutAdds = 1;
        Win32Notification notification(&standInShell);
        CHECK(notification.show(L"连接已断开", L"连接意外中断"));
        // The first modify finds that the icon is there despite the reported failure; the second
        // one carries the text, which is why calls[2] is read below.
        CHECK(messages() == std::vector<DWORD>{NIM_ADD, NIM_MODIFY, NIM_MODIFY});
        CHECK(text(calls[2].data.szInfo) == L"连接意外中断");
    }
    CHECK_FALSE(iconHeld);
}

TEST_CASE("a failed notification: the icon is added again when the shell forgot it")
{
    struct Case {
        const char* name;
        bool forgotten;
        int refusedModifies;
        bool shown;
        std::vector<DWORD> sent;
    };
    // A forgotten icon: the modify fails, the add works, the next modify shows the text. An icon
    // still there: the modify is refused, the add fails because the icon is held, one modify finds
    // it and another shows the text. With two refusals the modify after the new add fails as well,
    // and show gives false.
    const Case cases[] = {
        {"Explorer restarted", true, 1, true, {NIM_MODIFY, NIM_ADD, NIM_MODIFY}},
        {"a busy shell, the icon still there",
         false,
         1,
         true,
         {NIM_MODIFY, NIM_ADD, NIM_MODIFY, NIM_MODIFY}},
        {"refused again", true, 2, false, {NIM_MODIFY, NIM_ADD, NIM_MODIFY}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        reset();
        Win32Notification notification(&standInShell);
        REQUIRE(notification.show(L"连接已断开", L"连接意外中断"));
        calls.clear();
        // Set only after the first notification, which has to succeed so that the object believes
        // its icon is there.
        iconHeld = !c.forgotten;
        refusedModifies = c.refusedModifies;
        CHECK(notification.show(L"登录已过期", L"请重新登录") == c.shown);
        CHECK(messages() == c.sent);
        CHECK(text(calls.back().data.szInfo) == L"请重新登录");
        // Not stuck: the next one goes through.
        calls.clear();
        CHECK(notification.show(L"登录已过期", L"请重新登录"));
    }
}

TEST_CASE("the real shell, as far as wine allows: an answer, never a hang or a throw")
{
    Win32Notification notification;
    bool shown = false;
    // The answer is printed, not checked, because the real shell may refuse.
    CHECK_NOTHROW(shown = notification.show(L"VPN 连接已断开", L"连接意外中断"));
    MESSAGE("the shell took the notification: " << shown);
    CHECK_NOTHROW(notification.show(L"连接已断开", L"连接意外中断"));
}
