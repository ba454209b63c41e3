#include "command_line.h"

#include <cwchar>

std::wstring quoteArgument(const std::wstring& argument)
{
    // An empty argument needs its quotes, or it would vanish from the line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            // Only counted for now, as the character after the run decides whether it is doubled.
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    // Backslashes before the closing quote are doubled too.
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring joinCommandLine(const std::vector<std::wstring>& arguments)
{
    std::wstring line;
    for (const std::wstring& argument : arguments) {
        if (!line.empty())
            line.push_back(L' ');
        line += quoteArgument(argument);
    }
    return line;
}

std::wstring environmentWithout(const wchar_t* block, const std::wstring& prefix)
{
    std::wstring kept;
    for (const wchar_t* entry = block; entry && *entry; entry += wcslen(entry) + 1) {
        if (_wcsnicmp(entry, prefix.c_str(), prefix.size()) == 0)
            continue;
        kept.append(entry);
        kept.push_back(L'\0');
    }
    // An empty block is two terminators.
    if (kept.empty())
        kept.push_back(L'\0');
    kept.push_back(L'\0');
    return kept;
}
