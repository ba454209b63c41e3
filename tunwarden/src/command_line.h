#pragma once

#include <string>
#include <vector>

// One command line from separate arguments, each quoted so that the
// program's argument parser (CommandLineToArgvW rules) gives it back as it
// was: blanks, quotes and trailing backslashes included.
std::wstring quoteArgument(const std::wstring& argument);
std::wstring joinCommandLine(const std::vector<std::wstring>& arguments);

// An environment block (NAME=value\0...\0\0, as GetEnvironmentStringsW gives
// it) without the variables whose name starts with `prefix`, compared as
// Windows compares names: without regard to case.
std::wstring environmentWithout(const wchar_t* block, const std::wstring& prefix);
