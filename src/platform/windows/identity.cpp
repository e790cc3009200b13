// What made the old Windows file that file, given to the new one (output/acts.h): its access rules,
// given at creation alone, its attributes and creation time; whether a new file can have all of
// it; or the new file made the user's own.
#include "platform/test_hooks.h"
#include "platform/windows/scene.h"

namespace platform {

namespace {

using output::Scene;
using win32::Handle;

// The process's own user, for an access list or a comparison with a file's owner.
bool current_user(std::uint8_t (&user)[256])
{
    Handle token;
    DWORD got = 0;
    return ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token.h) &&
           ::GetTokenInformation(token.h, TokenUser, user, sizeof user, &got);
}

bool owned_by_user(const std::vector<std::uint8_t>& security)
{
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    alignas(TOKEN_USER) std::uint8_t user[256];
    return ::GetSecurityDescriptorOwner(const_cast<std::uint8_t*>(security.data()), &owner, &defaulted) && owner &&
           current_user(user) && ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
}

// Whether the old file has streams beside its data, which a new file would not have.
bool has_other_streams(const std::wstring& path)
{
    WIN32_FIND_STREAM_DATA stream;
    HANDLE found = ::FindFirstStreamW(path.c_str(), FindStreamInfoStandard, &stream, 0);
    if (found == INVALID_HANDLE_VALUE)
        return false;
    bool more = ::FindNextStreamW(found, &stream) != 0;
    ::FindClose(found);
    return more;
}

} // namespace

std::vector<std::uint8_t> security_of(const std::wstring& path)
{
    constexpr SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD need = 0;
    ::GetFileSecurityW(path.c_str(), parts, nullptr, 0, &need);
    std::vector<std::uint8_t> descriptor(need);
    if (need == 0 || !::GetFileSecurityW(path.c_str(), parts, descriptor.data(), need, &need))
        descriptor.clear();
    return descriptor;
}

bool identity_can_be_carried(const Scene& scene)
{
    return (!win32::unix_underneath() || test_hooks::as_windows()) && scene.old.nNumberOfLinks == 1 &&
           !scene.security.empty() && owned_by_user(scene.security) && !has_other_streams(scene.path);
}

void* private_rules(PrivateRules& rules)
{
    if (!current_user(rules.user))
        return nullptr;
    PSID me = reinterpret_cast<TOKEN_USER*>(rules.user)->User.Sid;
    auto* acl = reinterpret_cast<ACL*>(rules.acl);
    DWORD granted = FILE_GENERIC_WRITE | DELETE | (win32::unix_underneath() ? 0 : FILE_GENERIC_READ);
    if (!::InitializeAcl(acl, sizeof rules.acl, ACL_REVISION) || !::AddAccessAllowedAce(acl, ACL_REVISION, granted, me) ||
        !::InitializeSecurityDescriptor(&rules.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&rules.descriptor, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&rules.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return nullptr;
    return &rules.descriptor;
}

bool set_rules(NewFile& temporary, void* security)
{
    return security && ::SetKernelObjectSecurity(temporary.file.h, DACL_SECURITY_INFORMATION, security);
}

DWORD kept_attributes(DWORD old)
{
    constexpr DWORD settable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return (old & settable) | FILE_ATTRIBUTE_ARCHIVE;
}

bool set_attributes(NewFile& temporary, DWORD attributes, const FILETIME* created)
{
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes;
    if (created)
        basic.CreationTime.QuadPart = static_cast<LONGLONG>((std::uint64_t{created->dwHighDateTime} << 32) |
                                                            created->dwLowDateTime);
    if (::SetFileInformationByHandle(temporary.file.h, FileBasicInfo, &basic, sizeof basic))
        return true;
    basic.FileAttributes = 0; // the time alone
    BY_HANDLE_FILE_INFORMATION now;
    bool timed = !created || ::SetFileInformationByHandle(temporary.file.h, FileBasicInfo, &basic, sizeof basic) ||
                 ::GetLastError() == ERROR_GEN_FAILURE;
    return timed && ::GetFileInformationByHandle(temporary.file.h, &now) && now.dwFileAttributes == attributes;
}

namespace output {

// Access rules are given at creation alone: a file made before the file at the name was there
// cannot have all of its.
bool give_identity(Scene& scene)
{
    return scene.rules == Rules::old_files;
}

void make_private(Scene& scene)
{
    PrivateRules own;
    if (scene.rules != Rules::private_copy && set_rules(scene.temporary, private_rules(own)))
        scene.rules = Rules::private_copy;
}

} // namespace output

} // namespace platform
