#pragma once

#include <windows.h>

#include <string>

// Who may do what with the service folder, the service's log and the
// service itself. The service runs as SYSTEM and trusts what it finds in the
// folder, while unprivileged users must be able to put the client's files
// there.
namespace tunwarden {

// The service folder. By default any user may create it under ProgramData,
// would then own it and could re-ACL it, and everything in it would be
// readable by all users.
//   O:BA       owned by Administrators;
//   D:P        protected: nothing inherited from ProgramData;
//   SY, BA     full control of the folder and all below it;
//   IU         interactive users, on the folder only: list, add files,
//              traverse, read attributes and permissions (0x1200ab); no
//              deleting, sub-folders, attribute, DACL or owner changes;
//   OW, OIIO   on the files below: their owner, the user who wrote them, may
//              read, write and delete them (FILE_GENERIC_READ |
//              FILE_GENERIC_WRITE | DELETE, 0x13019f). OWNER RIGHTS takes the
//              place of the owner's implicit READ_CONTROL and WRITE_DAC, so
//              users cannot re-ACL their files (CREATOR OWNER would leave that
//              right), and nobody else but SYSTEM and Administrators may read
//              them: config.yaml carries the core's controller secret.
inline constexpr const wchar_t* serviceFolderSddl =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200ab;;;IU)(A;OIIO;0x13019f;;;OW)";

// service.log: written by the service only, readable by interactive users.
inline constexpr const wchar_t* serviceLogSddl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;IU)";

// VpnTunService: SYSTEM and Administrators as Windows sets them by default;
// interactive users may query its status, start and stop it (the client
// switches global mode without elevation) and nothing else.
inline constexpr const wchar_t* serviceSddl =
    L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCRPWP;;;IU)";

// A security descriptor made from SDDL; empty when the text does not parse.
class Descriptor {
public:
    explicit Descriptor(const wchar_t* sddl);
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    PSECURITY_DESCRIPTOR get() const { return _descriptor; }
    // For creating a file or folder with this descriptor.
    SECURITY_ATTRIBUTES* attributes() { return _descriptor ? &_attributes : nullptr; }

private:
    PSECURITY_DESCRIPTOR _descriptor = nullptr;
    SECURITY_ATTRIBUTES _attributes{};
};

// Installer: makes `path` the service folder: creates it, or takes over an
// existing one (its owner and DACL; files already inside keep theirs). A
// link in its place is refused: re-ACLing it would change wherever it leads.
// False with `error` set.
bool secureServiceFolder(const std::wstring& path, std::string& error);

// Installer: creates the service log, or takes over an existing one, with
// its DACL; a link in its place is replaced by a file.
bool secureServiceLog(const std::wstring& path, std::string& error);

// Service: creates `path` (and missing parents) when it does not exist, the
// folder itself with the service folder's descriptor.
void createServiceFolder(const std::wstring& path);

enum class FolderCheck { trusted, missing, notAFolder, untrustedOwner };

// Whether the service may trust the folder at `path`: a folder, not a link,
// owned by a trusted account.
FolderCheck checkServiceFolder(const std::wstring& path);

// SYSTEM, Administrators, or the account this process runs as (LocalSystem
// for the service): owners who could change the folder anyway.
bool trustedOwner(PSID owner);

// Installer: the service's DACL (the handle needs WRITE_DAC).
bool secureService(SC_HANDLE service, std::string& error);

} // namespace tunwarden
