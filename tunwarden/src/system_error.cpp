/*
 * Turns wide text into UTF-8 and Win32 error codes into one-line messages, the second relying on
 * the first.
 */
#include "system_error.h"

#include <windows.h>

namespace tunwarden {

std::string toUtf8(const std::wstring& text)
{
    // The conversion call rejects a zero length.
    if (text.empty())
        return {};
    // The explicit length keeps a terminator out of the count, so `size` is exactly the string's
    // bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
    return utf8;
}

std::string systemError(unsigned long code, unsigned long language)
{
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 ? std::wstring(text, length) : L"unknown error";
    LocalFree(text);
    // System texts end in a full stop and line break: code 5 in English becomes "Access is denied
    // (os error 5)".
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    return toUtf8(message) + " (os error " + std::to_string(code) + ")";
}

} // namespace tunwarden
