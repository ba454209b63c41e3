/*
 * Reads the identity through wide-character Windows calls and passes both results through one
 * UTF-8 conversion.
 */
#include "device_info.h"

#include <windows.h>

#include <string>

namespace {

std::string toUtf8(const wchar_t* text, int length)
{
    if (length <= 0)
        return {};
    // The first call only measures. With an explicit length no terminator is counted, so the
    // string gets exactly the converted bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

} // namespace

std::optional<std::string> DeviceInfo::machineId()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\SQMClient", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    wchar_t value[256] = {};
    DWORD bytes = sizeof value - sizeof(wchar_t); // room for a terminator
    DWORD type = 0;
    const LONG result =
        RegQueryValueExW(key, L"MachineId", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
    RegCloseKey(key);
    // Only a key that does not open gives none; a missing value or another type gives "".
    if (result != ERROR_SUCCESS || type != REG_SZ)
        return std::string();
    int length = static_cast<int>(bytes / sizeof(wchar_t));
    // Registry data may or may not end in a terminator: "ab" stored with one is 6 bytes, so length
    // 3 shrinks to 2.
    while (length > 0 && value[length - 1] == L'\0')
        --length;
    return toUtf8(value, length);
}

std::string DeviceInfo::accountName()
{
    wchar_t name[257] = {};
    DWORD size = 257;
    if (!GetUserNameW(name, &size) || size == 0)
        return {};
    return toUtf8(name, static_cast<int>(size) - 1); // size counts the terminator
}
