/*
 * Loads a program's version resource, finds its first language and code page, and uses them to
 * look up the product version string. Each step that fails returns an empty string.
 */
#include "win32_version.h"

#include <windows.h>

#include <vector>

namespace Win32Version {

std::string productVersion(const std::wstring& program)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    if (size == 0)
        return {};
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(program.c_str(), 0, size, block.data()))
        return {};
    struct Translation {
        WORD language;
        WORD codePage;
    };
    // This and the later value pointer point into block, which must outlive them.
    Translation* translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &length) ||
        length < sizeof(Translation))
        return {};
    wchar_t key[64];
    // Language 0x0409 with code page 0x04b0 gives the block name 040904b0.
    swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", translations->language,
             translations->codePage);
    wchar_t* value = nullptr;
    if (!VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&value), &length) ||
        length == 0)
        return {};
    std::wstring text(value, length);
    // The reported length can include the terminating null.
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    std::string ascii;
    // Characters outside ASCII become question marks.
    for (const wchar_t c : text)
        ascii.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return ascii;
}

} // namespace Win32Version
