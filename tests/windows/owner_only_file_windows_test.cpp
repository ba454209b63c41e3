/*
 * Checks that OwnerOnlyFile creates, writes and replaces files with the right contents and with
 * access limited to the intended accounts. The cases work on files in the temp folder, compare the
 * text through contents, and read the access list back through accessOf, mostly by way of
 * requireOwnerOnly. Where daclsAreKept says no, the access checks are skipped and only the
 * contents and return values count.
 */
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest.h>

#include "helpers/owner_only_file.h"

#include <windows.h>

#include <aclapi.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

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

std::vector<BYTE> wellKnown(WELL_KNOWN_SID_TYPE type)
{
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    REQUIRE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
    return sid;
}

std::vector<BYTE> currentUser()
{
    HANDLE token = nullptr;
    REQUIRE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // This first call is meant to fail: with no buffer it only reports the size needed for the
    // second.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    REQUIRE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    const auto* bytes = static_cast<const BYTE*>(sid);
    // The SID lies inside the user buffer, so its bytes are copied out at their exact length
    // before that buffer goes.
    return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

// Wine keeps no DACL on a file: it maps one onto the Unix mode bits and
// makes one up from them when asked, so the entries can be read back on
// Windows only.
bool daclsAreKept()
{
    // Only Wine's ntdll.dll exports this function, so its absence means real Windows.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

// Who the file's DACL lets in, and whether it ignores the folder's entries.
struct Access {
    bool isProtected = false;
    std::vector<std::vector<BYTE>> allowed; // SIDs with full control
    // Counts deny entries as well as allow entries that grant less than full control.
    int otherEntries = 0;
};

Access accessOf(const std::filesystem::path& path)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The returned list points into the descriptor, which therefore stays allocated until the loop
    // has copied the SIDs.
    REQUIRE(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS);
    Access access;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    REQUIRE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    // A protected list takes no entries over from the folder.
    access.isProtected = (control & SE_DACL_PROTECTED) != 0;
    // A missing list means access for everyone, the opposite of an empty one, so it must not pass
    // as zero entries.
    REQUIRE(dacl != nullptr);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        REQUIRE(GetAce(dacl, i, &ace));
        // Entries of other types begin with the same header, so the type can be read through this
        // cast; the mask counts only once the type matches.
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) {
            // SidStart is merely the first part of the SID, which runs on past the struct, so its
            // length has to come from the SID itself.
            const auto* sid = reinterpret_cast<const BYTE*>(&allowed->SidStart);
            access.allowed.emplace_back(sid, sid + GetLengthSid(const_cast<BYTE*>(sid)));
        } else {
            ++access.otherEntries;
        }
    }
    LocalFree(descriptor);
    return access;
}

void requireOwnerOnly(const std::filesystem::path& path)
{
    if (!daclsAreKept())
        return;
    const Access access = accessOf(path);
    CHECK(access.isProtected);
    CHECK(access.otherEntries == 0);
    // Stops the case here if the count is wrong, because the next line reads the first element.
    REQUIRE(access.allowed.size() == 1);
    CHECK(access.allowed[0] == currentUser());
}

} // namespace

TEST_CASE("ensure creates a missing file owner-only and narrows an existing one")
{
    const auto created = scratch(L"lumora-owner-created");
    // A file left by an earlier run would turn this into the "existing" case; removing one that is
    // not there is no error.
    std::filesystem::remove(created);
    std::string error;
    REQUIRE(OwnerOnlyFile::ensure(created, error));
    CHECK(contents(created).empty());
    requireOwnerOnly(created);

    // A file made the ordinary way gets the folder's entries; ensure keeps
    // its contents and replaces those.
    const auto existing = scratch(L"lumora-owner-existing");
    // The temporary stream closes at the end of this statement, before ensure works on the file.
    std::ofstream(existing, std::ios::binary) << "kept";
    REQUIRE(OwnerOnlyFile::ensure(existing, error));
    CHECK(contents(existing) == "kept");
    requireOwnerOnly(existing);

    std::filesystem::remove(created);
    std::filesystem::remove(existing);
}

TEST_CASE("write and replace leave the whole text in an owner-only file")
{
    const auto written = scratch(L"lumora-owner-written");
    // Longer than "second" on purpose: if write did not cut the file, the tail of this text would
    // still be there.
    std::ofstream(written, std::ios::binary) << "first, longer text";
    std::string error;
    REQUIRE(OwnerOnlyFile::write(written, "second", error));
    CHECK(contents(written) == "second");
    requireOwnerOnly(written);

    const auto replaced = scratch(L"lumora-owner-config.yaml");
    std::ofstream(replaced, std::ios::binary) << "old: 1";
    REQUIRE(OwnerOnlyFile::replace(replaced, "new: 2", error));
    CHECK(contents(replaced) == "new: 2");
    requireOwnerOnly(replaced);
    // A file with the target's name plus ".tmp" must not remain after a successful replace.
    CHECK(!std::filesystem::exists(scratch(L"lumora-owner-config.yaml.tmp")));

    std::filesystem::remove(written);
    std::filesystem::remove(replaced);
}

TEST_CASE("a file the TUN service reads also lets SYSTEM and Administrators in")
{
    const auto path = scratch(L"lumora-owner-service.yaml");
    std::string error;
    // The extra argument widens the readers beyond the owner; the calls in the earlier cases leave
    // it out.
    REQUIRE(OwnerOnlyFile::replace(path, "mode: global", error,
                                   OwnerOnlyFile::Readers::OwnerSystemAdministrators));
    CHECK(contents(path) == "mode: global");
    if (daclsAreKept()) {
        const Access access = accessOf(path);
        CHECK(access.isProtected);
        CHECK(access.otherEntries == 0);
        const std::vector<std::vector<BYTE>> expected{currentUser(), wellKnown(WinLocalSystemSid),
                                                      wellKnown(WinBuiltinAdministratorsSid)};
        CHECK(access.allowed == expected);
    }
    std::filesystem::remove(path);
}

TEST_CASE("failures name the step and leave nothing behind")
{
    // The folder in this path does not exist, so a file cannot be created there.
    const auto missing = scratch(L"lumora-no-such-folder\\config.yaml");
    std::string error;
    CHECK(!OwnerOnlyFile::write(missing, "x", error));
    // Only the start of the message is compared, since the error code follows it.
    CHECK(error.rfind("CreateFileW failed, error code ", 0) == 0);
    CHECK(!OwnerOnlyFile::replace(missing, "x", error));
    CHECK(!OwnerOnlyFile::ensure(missing, error));
}
