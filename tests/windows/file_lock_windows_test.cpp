/*
 * Takes one lock file with two FileLock objects in the same process, to show that the second is
 * refused while the first holds it and succeeds once the first lets go.
 */
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest.h>

#include "helpers/store/file_lock.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::filesystem::path scratch(const wchar_t* name)
{
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    return std::filesystem::path(folder) / name;
}

std::string contents(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST_CASE("one holder at a time, and the file says so")
{
    const auto path = scratch(L"lumora-test.lock");
    FileLock first;
    REQUIRE(first.lock(path, R"({"isolated":false})") == FileLock::Outcome::Locked);
    FileLock second;
    CHECK(second.lock(path, "other") == FileLock::Outcome::Busy);
    CHECK(!second.isLocked());
    // The refused attempt must not replace the holder's text, and the file stays readable while
    // locked.
    CHECK(contents(path) == R"({"isolated":false})");

    first.unlock();
    CHECK(second.lock(path, "second") == FileLock::Outcome::Locked);
    second.unlock();
    std::filesystem::remove(path);
}
