/*
 * Creates or rewrites files whose access list names only the chosen accounts. Both entry points
 * build the security data first and hand it to CreateFileW, so a new file starts out restricted.
 * They then apply the same list through the open handle, because creation attributes do not change
 * the list of a file that already exists. Failures return false with the failed step and its
 * Windows error code.
 */
#include "owner_only_file.h"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <vector>

namespace {

std::string describe(const char* step, DWORD err)
{
    return std::string(step) + " failed, error code " + std::to_string(err);
}

// A protected DACL that grants full control to the current user (and, when
// asked, SYSTEM and Administrators), with the descriptor that carries it to
// CreateFileW. Points into itself: built in place, never copied.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() = default;
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    // Must return true before attributes() or apply() is used, since both rely on the list and
    // descriptor filled in here.
    bool build(OwnerOnlyFile::Readers readers, std::string& error)
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            error = describe("OpenProcessToken", GetLastError());
            return false;
        }
        DWORD size = 0;
        // This call is expected to fail; it only reports the buffer size that the second call
        // needs.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        _user.resize(size);
        const bool gotUser = GetTokenInformation(token, TokenUser, _user.data(), size, &size);
        // Saved before CloseHandle, which may overwrite the thread's last error.
        const DWORD tokenError = GetLastError();
        CloseHandle(token);
        if (!gotUser) {
            error = describe("GetTokenInformation", tokenError);
            return false;
        }
        // These pointers lead into _user and, below, _wellKnown, so neither buffer may be resized
        // before the entries are added. Adding an entry copies its SID into the list.
        std::vector<PSID> sids{reinterpret_cast<TOKEN_USER*>(_user.data())->User.Sid};

        if (readers == OwnerOnlyFile::Readers::OwnerSystemAdministrators) {
            int next = 0;
            for (const WELL_KNOWN_SID_TYPE type :
                 {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
                auto& sid = _wellKnown[next++];
                DWORD sidSize = sizeof(sid);
                if (!CreateWellKnownSid(type, nullptr, sid, &sidSize)) {
                    error = describe("CreateWellKnownSid", GetLastError());
                    return false;
                }
                sids.push_back(sid);
            }
        }

        DWORD aclSize = sizeof(ACL);
        // ACCESS_ALLOWED_ACE already includes the first DWORD of the SID, so that is subtracted: a
        // 28-byte SID takes 12 - 4 + 28 = 36 bytes.
        for (PSID sid : sids)
            aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
        _acl.resize(aclSize);
        PACL acl = this->acl();
        if (!InitializeAcl(acl, aclSize, ACL_REVISION)) {
            error = describe("InitializeAcl", GetLastError());
            return false;
        }
        for (PSID sid : sids)
            if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) {
                error = describe("AddAccessAllowedAce", GetLastError());
                return false;
            }
        // The descriptor stores only a pointer to the list, so _acl must stay unchanged while the
        // descriptor is in use. The protected flag keeps the folder's inheritable entries out.
        if (!InitializeSecurityDescriptor(&_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&_descriptor, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            error = describe("SetSecurityDescriptorDacl", GetLastError());
            return false;
        }
        // The last FALSE keeps child processes from inheriting the file handle.
        _attributes = {sizeof(SECURITY_ATTRIBUTES), &_descriptor, FALSE};
        return true;
    }

    // For a file created now.
    SECURITY_ATTRIBUTES* attributes() { return &_attributes; }

    // For a file that may have existed: replaces its DACL (the handle needs
    // WRITE_DAC).
    bool apply(HANDLE file, std::string& error)
    {
        const DWORD result = SetSecurityInfo(
            file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
            nullptr, nullptr, acl(), nullptr);
        // SetSecurityInfo returns its error code directly, so GetLastError is not asked.
        if (result != ERROR_SUCCESS) {
            error = describe("SetSecurityInfo", result);
            return false;
        }
        return true;
    }

private:
    PACL acl() { return reinterpret_cast<PACL>(_acl.data()); }

    std::vector<BYTE> _user;
    // One slot for each of the two well-known accounts in build(); a third type there needs a
    // larger array.
    BYTE _wellKnown[2][SECURITY_MAX_SID_SIZE] = {};
    std::vector<BYTE> _acl;
    SECURITY_DESCRIPTOR _descriptor = {};
    SECURITY_ATTRIBUTES _attributes = {};
};

bool writeAll(HANDLE file, std::string_view bytes)
{
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes pieces of 1, 1 and 0.5.
        const auto chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr))
            return false;
        // Advances by what was really written, so a short write continues with the rest.
        bytes.remove_prefix(written);
    }
    return true;
}

} // namespace

namespace OwnerOnlyFile {

bool ensure(const std::filesystem::path& path, std::string& error, Readers readers)
{
    OwnerOnlySecurity security;
    if (!security.build(readers, error))
        return false;
    // OPEN_ALWAYS keeps the contents of an existing file. Asking only for access to the security
    // data, with full sharing, lets this work beside other users of the file that share it too.
    HANDLE file = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = describe("CreateFileW", GetLastError());
        return false;
    }
    const bool ok = security.apply(file, error);
    CloseHandle(file);
    return ok;
}

bool write(const std::filesystem::path& path, std::string_view bytes, std::string& error,
           Readers readers)
{
    OwnerOnlySecurity security;
    if (!security.build(readers, error))
        return false;
    // CREATE_ALWAYS empties an existing file, and share mode 0 keeps others from opening it until
    // the handle closes. WRITE_DAC is there for apply().
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, 0, security.attributes(),
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = describe("CreateFileW", GetLastError());
        return false;
    }
    // The list is narrowed before any byte is written, so new content does not land under an older
    // file's wider permissions.
    bool ok = security.apply(file, error);
    if (ok && !writeAll(file, bytes)) {
        error = describe("WriteFile", GetLastError());
        ok = false;
    } else if (ok && !FlushFileBuffers(file)) {
        error = describe("FlushFileBuffers", GetLastError());
        ok = false;
    }
    CloseHandle(file);
    return ok;
}

} // namespace OwnerOnlyFile
