/*
 * Creates, takes over and checks the service folder, its log and the service's DACL, with every
 * descriptor built from SDDL text. The installing side enables privileges first, opens each object
 * itself rather than a link's target, and sets security through that same handle, so the object
 * checked is the object changed. The running side creates the folder if needed, then only reads
 * its type and owner to choose a FolderCheck value. Functions with an `error` parameter fill it on
 * failure before returning false.
 */
#include "service_security.h"

#include "system_error.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace tunwarden {
namespace {

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Failures are silent here: without the privilege, the later open or security call is what fails
// and gets reported.
void enablePrivilege(const wchar_t* name)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
        return;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid))
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    CloseHandle(token);
}

// Sets the owner and the DACL of an open file or folder to exactly those of
// `sddl`, the DACL protected. Nothing is handed down to files already in a
// folder: they keep their own DACLs (the client rewrites its configuration
// with one of its own on every handoff).
bool apply(HANDLE object, const wchar_t* sddl, std::string& error)
{
    const Descriptor descriptor(sddl);
    if (!descriptor.get() ||
        !SetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 descriptor.get())) {
        error = systemError(GetLastError());
        return false;
    }
    return true;
}

// A failed query counts as a link, so an object of unknown kind is never accepted; `attributes`
// then keeps the caller's value.
bool isLink(HANDLE object, DWORD& attributes)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(object, &information))
        return true;
    attributes = information.dwFileAttributes;
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opens the file or folder at `path` itself, not what a link there leads to.
HANDLE openItself(const std::wstring& path, DWORD access, DWORD disposition,
                  SECURITY_ATTRIBUTES* creation = nullptr)
{
    // Backup semantics are required to open a folder at all, and they also let an enabled restore
    // privilege take effect.
    return CreateFileW(path.c_str(), access, shareAll, creation, disposition,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The TOKEN_USER bytes of the process's account, or empty on failure. Its SID pointer leads into
// this same buffer, so the vector must outlive any use of the SID.
std::vector<BYTE> processUser()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    // This call is expected to fail and only yields the needed size.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (!GetTokenInformation(token, TokenUser, user.data(), size, &size))
        user.clear();
    CloseHandle(token);
    return user;
}

// What setting an owner and a DACL needs; with the restore privilege it is
// granted even where the present DACL shuts administrators out.
constexpr DWORD takeOver = WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES;

void enableTakeOver()
{
    // Restore also permits naming an owner other than the caller, here Administrators.
    enablePrivilege(SE_RESTORE_NAME);
    enablePrivilege(SE_TAKE_OWNERSHIP_NAME);
}

} // namespace

Descriptor::Descriptor(const wchar_t* sddl)
{
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &_descriptor,
                                                              nullptr))
        _descriptor = nullptr;
    // Points at the descriptor the destructor frees, so the attributes are valid only while this
    // object lives.
    _attributes = {sizeof _attributes, _descriptor, FALSE};
}

Descriptor::~Descriptor()
{
    LocalFree(_descriptor);
}

void createServiceFolder(const std::wstring& path)
{
    // The search starts at 3 to skip the root: for C:\ProgramData\lumora the first hit is index
    // 14, giving C:\ProgramData. Parents that exist just make the call fail, which is ignored.
    for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos;
         at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    Descriptor descriptor(serviceFolderSddl);
    // An existing folder keeps its owner and DACL, so callers must still check it or take it over.
    CreateDirectoryW(path.c_str(), descriptor.attributes());
}

bool secureServiceFolder(const std::wstring& path, std::string& error)
{
    enableTakeOver();
    createServiceFolder(path);
    const HANDLE folder = openItself(path, takeOver, OPEN_EXISTING);
    if (folder == INVALID_HANDLE_VALUE) {
        error = systemError(GetLastError());
        return false;
    }
    DWORD attributes = 0;
    bool secured = false;
    if (isLink(folder, attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        error = toUtf8(path) + " is a link or a file, not a folder";
    else
        secured = apply(folder, serviceFolderSddl, error);
    CloseHandle(folder);
    return secured;
}

bool secureServiceLog(const std::wstring& path, std::string& error)
{
    enableTakeOver();
    Descriptor descriptor(serviceLogSddl);
    HANDLE log = openItself(path, takeOver, OPEN_ALWAYS, descriptor.attributes());
    DWORD attributes = 0;
    if (log != INVALID_HANDLE_VALUE && isLink(log, attributes)) {
        // Deletes the link, not what it leads to.
        CloseHandle(log);
        DeleteFileW(path.c_str());
        // The old handle is closed before the delete because an open one can keep the name
        // occupied. CREATE_NEW fails if something has reappeared at the path instead of opening
        // it.
        log = openItself(path, takeOver, CREATE_NEW, descriptor.attributes());
    }
    if (log == INVALID_HANDLE_VALUE) {
        error = systemError(GetLastError());
        return false;
    }
    // Applied to new files too, since the creation descriptor has no effect on a log that already
    // existed.
    const bool secured = apply(log, serviceLogSddl, error);
    CloseHandle(log);
    return secured;
}

FolderCheck checkServiceFolder(const std::wstring& path)
{
    const HANDLE folder = openItself(path, READ_CONTROL | FILE_READ_ATTRIBUTES, OPEN_EXISTING);
    // Any failed open ends here, including a denied one.
    if (folder == INVALID_HANDLE_VALUE)
        return FolderCheck::missing;
    DWORD attributes = 0;
    // Stays the answer for links, plain files and failed attribute queries.
    FolderCheck result = FolderCheck::notAFolder;
    if (!isLink(folder, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const bool known =
            GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &descriptor) == ERROR_SUCCESS;
        result = known && trustedOwner(owner) ? FolderCheck::trusted : FolderCheck::untrustedOwner;
        // `owner` points into this descriptor, so it is freed only after the owner has been
        // judged.
        LocalFree(descriptor);
    }
    CloseHandle(folder);
    return result;
}

bool trustedOwner(PSID owner)
{
    if (!owner || !IsValidSid(owner))
        return false;
    if (IsWellKnownSid(owner, WinLocalSystemSid) ||
        IsWellKnownSid(owner, WinBuiltinAdministratorsSid))
        return true;
    std::vector<BYTE> user = processUser();
    return !user.empty() && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

bool secureService(SC_HANDLE service, std::string& error)
{
    // The text holds only a DACL, and only that is set: the service's owner stays as it is.
    const Descriptor descriptor(serviceSddl);
    if (!descriptor.get() ||
        !SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, descriptor.get())) {
        error = systemError(GetLastError());
        return false;
    }
    return true;
}

} // namespace tunwarden
