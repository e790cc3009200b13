// The Windows side of putting an output in place: it looks at what stands at the output's name,
// from the name itself, asks the shared plan how the output is to take its place, and carries that
// out. The new bytes go to a temporary that the system deletes whatever ends the process, until
// the one call that gives it the output's name over the old file (so that the name is never
// empty); or the old file is rewritten in place, beside that temporary kept as a flushed copy.
#include "platform/output/plan.h"
#include "platform/platform.h"
#include "platform/status_line.h"
#include "platform/test_hooks.h"
#include "platform/windows/files.h"
#include "platform/windows/win32.h"

#include <random>
#include <vector>

#include <windows.h>

namespace platform {

namespace {

using win32::Handle;

constexpr DWORD share_read_write = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The output's name and what was found there.
struct Target {
    const Folder& folder;
    std::wstring path;
    BY_HANDLE_FILE_INFORMATION old{};
};

// --- what stands at the name ----------------------------------------------------------------

// Opens an existing file for writing as a rewrite would (sharing reading and writing, without
// truncating it), giving a holder that denies writing its second to let go.
bool open_as_rewrite(Handle& file, const std::wstring& path)
{
    return win32::retry_while_held([&] {
        file.reset(::CreateFileW(path.c_str(), GENERIC_WRITE, share_read_write, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        return file.valid();
    });
}

bool same_text(std::wstring_view a, std::wstring_view b)
{
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::wstring_view leaf_of(std::wstring_view path)
{
    return path.substr(path.rfind(L'\\') + 1);
}

// The folder as the system resolves it, from the folder's own handle where there is one.
std::wstring resolved_folder(const Folder& folder)
{
    if (folder.handle.valid())
        return win32::final_path(folder.handle.h);
    Handle h(::CreateFileW(folder.path.c_str(), FILE_READ_ATTRIBUTES, share_read_write | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return h.valid() ? win32::final_path(h.h) : std::wstring();
}

// Whether the file opened by the name is the folder's own entry of that name. Windows marks its
// links as reparse points; wine shows a Unix symbolic link as the file it points to, whose final
// path then lies in another folder or ends in another name than the entry's (the entry's long
// name, so that a short name given for it still matches).
bool entry_of_folder(HANDLE file, const Target& t)
{
    std::wstring resolved = win32::final_path(file);
    std::wstring folder = resolved_folder(t.folder);
    if (resolved.empty() || folder.empty())
        return true; // nothing says otherwise: the attributes said it is no link
    WIN32_FIND_DATAW entry;
    HANDLE found = ::FindFirstFileW(t.path.c_str(), &entry);
    if (found == INVALID_HANDLE_VALUE)
        return false;
    ::FindClose(found);
    std::wstring_view in = std::wstring_view(resolved).substr(0, resolved.size() - leaf_of(resolved).size());
    while (!in.empty() && in.back() == L'\\')
        in.remove_suffix(1);
    while (!folder.empty() && folder.back() == L'\\')
        folder.pop_back();
    return same_text(in, folder) && same_text(leaf_of(resolved), entry.cFileName);
}

// Decided from the name itself, opened as what it is, never through what it points to.
AtName look_at_name(Target& t)
{
    Handle at(::CreateFileW(t.path.c_str(), FILE_READ_ATTRIBUTES, share_read_write | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!at.valid()) {
        DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? AtName::nothing : AtName::refused;
    }
    if (!::GetFileInformationByHandle(at.h, &t.old) || ::GetFileType(at.h) != FILE_TYPE_DISK)
        return AtName::refused;
    if (t.old.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT || !entry_of_folder(at.h, t))
        return AtName::link;
    if (t.old.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        return AtName::refused;
    // Opened as a rewrite would open it, it answers exactly what the rewrite would be told.
    Handle probe;
    return open_as_rewrite(probe, t.path) ? AtName::writable_file : AtName::refused;
}

// --- what made the old file that file ---------------------------------------------------------

// The old file's access rules, for the new file to be made with; empty where they cannot be read.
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

bool owned_by_user(const std::vector<std::uint8_t>& security)
{
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    Handle token;
    if (!::GetSecurityDescriptorOwner(const_cast<std::uint8_t*>(security.data()), &owner, &defaulted) || !owner ||
        !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token.h))
        return false;
    alignas(TOKEN_USER) std::uint8_t user[256];
    DWORD got = 0;
    return ::GetTokenInformation(token.h, TokenUser, user, sizeof user, &got) &&
           ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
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

// A new file can be given all the old one has where the user owns it (a new file's owner is the
// user), its access rules can be read, and it has no other streams. Under wine the rules stand for
// a Unix mode that they do not show whole (no group bits) and that a new file would not get back
// from them, so there a new file never has all.
bool identity_in_full(const Target& t, const std::vector<std::uint8_t>& security)
{
    return !win32::unix_underneath() && !security.empty() && owned_by_user(security) && !has_other_streams(t.path);
}

// What a rewrite leaves of the old file's attributes; the archive bit marks it changed.
DWORD kept_attributes(DWORD old)
{
    constexpr DWORD settable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return (old & settable) | FILE_ATTRIBUTE_ARCHIVE;
}

// --- the new file while it is written -----------------------------------------------------------

// Hidden and marked temporary (which also keeps the cache manager from writing it out early),
// opened without sharing so that no other program can open it while it is written, and marked for
// deletion, so that the system removes it whatever ends the process: a closed console window,
// Ctrl+C, logoff, TerminateProcess. The mark comes off only for the call that gives it the
// output's name, or while it stands as the copy beside a rewrite.
struct Temporary {
    Handle file;
    std::wstring path;
    bool marked = false;
    bool keep = false; // the one whole copy of the new bytes, since the old output is torn

    Temporary() = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() { discard(); }

    void discard()
    {
        file.close();
        if (!marked && !keep && !path.empty())
            ::DeleteFileW(path.c_str());
        path.clear();
    }
};

bool set_deletion_mark(Temporary& temporary, bool marked)
{
    FILE_DISPOSITION_INFO disposition{marked};
    if (!::SetFileInformationByHandle(temporary.file.h, FileDispositionInfo, &disposition, sizeof disposition))
        return false;
    temporary.marked = marked;
    return true;
}

// Made with `security`, or the folder's defaults where it is null. Should the file system refuse
// the mark, the file is still removed by its name.
bool create_temporary(Temporary& temporary, const std::wstring& folder, void* security)
{
    static std::mt19937_64 random{std::random_device{}() ^ ::GetCurrentProcessId() ^ ::GetTickCount64()};
    SECURITY_ATTRIBUTES rules{sizeof rules, security, FALSE};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string leaf = temporary_leaf(random());
        temporary.path = folder + std::wstring(leaf.begin(), leaf.end());
        temporary.file.reset(::CreateFileW(temporary.path.c_str(), GENERIC_WRITE | DELETE, 0, security ? &rules : nullptr,
                                           CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr));
        if (temporary.file.valid()) {
            set_deletion_mark(temporary, true);
            return true;
        }
        DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            temporary.path.clear();
            ::SetLastError(error);
            return false;
        }
    }
    temporary.path.clear();
    return false;
}

// The copy beside a rewrite is the user's alone: only its owner has any access to it. Under wine
// rules become a Unix mode whose group bits follow the owner's reading, so there the owner is
// given writing and deleting alone (mode 0200, as narrow as any file the user may write; without
// writing wine would take it for read-only and never delete it). Its owner may give it back more.
struct PrivateRules {
    SECURITY_DESCRIPTOR descriptor;
    alignas(ACL) std::uint8_t acl[128];
    alignas(TOKEN_USER) std::uint8_t user[256];
};

void* private_rules(PrivateRules& rules)
{
    Handle token;
    DWORD got = 0;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token.h) ||
        !::GetTokenInformation(token.h, TokenUser, rules.user, sizeof rules.user, &got))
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

bool no_room(DWORD error)
{
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

bool flush(HANDLE h)
{
    if (!::FlushFileBuffers(h))
        return false;
    test_hooks::event("flush");
    return true;
}

// The new bytes written whole, and flushed where old bytes are about to go.
bool write_temporary(Temporary& temporary, const Observed& seen, std::span<const std::uint8_t> bytes, Status& status)
{
    return write_in_pieces(bytes, status, [&](auto piece) { return win32::write_all(temporary.file.h, piece); }) &&
           (!flush_before_placing(seen) || flush(temporary.file.h));
}

// The attributes and creation time the output is to have (other times of zero stay as they are).
bool set_attributes(Temporary& temporary, DWORD attributes, const FILETIME* created)
{
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes;
    if (created)
        basic.CreationTime.QuadPart = static_cast<LONGLONG>((std::uint64_t{created->dwHighDateTime} << 32) |
                                                            created->dwLowDateTime);
    return ::SetFileInformationByHandle(temporary.file.h, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Gives the temporary the output's name in one call, over what is there when `replace`: no moment
// in which the name holds nothing. Unmarked for that call alone.
bool rename_into_place(Temporary& temporary, const std::wstring& path, bool replace)
{
    std::vector<std::uint8_t> info(sizeof(FILE_RENAME_INFO) + path.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(info.data());
    rename->ReplaceIfExists = replace;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
    path.copy(rename->FileName, path.size());
    if (temporary.marked && !set_deletion_mark(temporary, false))
        return false;
    if (::SetFileInformationByHandle(temporary.file.h, FileRenameInfo, rename, static_cast<DWORD>(info.size()))) {
        temporary.path.clear(); // its name is the output's now
        return temporary.file.close();
    }
    DWORD error = ::GetLastError();
    set_deletion_mark(temporary, true);
    ::SetLastError(error);
    return false;
}

// --- rewriting in place -----------------------------------------------------------------------

// The room past the old end is reserved without moving the end, so that a full disk shows before
// anything changes.
bool reserve(HANDLE h, std::uint64_t old_size, std::uint64_t size)
{
    if (size <= old_size)
        return true;
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(h, FileAllocationInfo, &allocation, sizeof allocation) != 0 ||
           !no_room(::GetLastError());
}

// Rewrites the old file with the new bytes, keeping all it is, as a rewrite would. It begins only
// where it can finish: the room is reserved first, and a shorter output's end is cut before any
// byte is written, which a file that another program has mapped refuses with its bytes whole. The
// copy beside it, if there is one, loses its deletion mark only for the stretch in which the old
// file is not whole, and is kept if the rewrite fails there.
bool rewrite(const Target& t, std::span<const std::uint8_t> bytes, Temporary* copy)
{
    Handle out;
    BY_HANDLE_FILE_INFORMATION now;
    if (!open_as_rewrite(out, t.path) || !::GetFileInformationByHandle(out.h, &now) ||
        win32::identity_of(now).index != win32::identity_of(t.old).index || win32::identity_of(now).volume != win32::identity_of(t.old).volume)
        return false;
    std::uint64_t old_size = (std::uint64_t{now.nFileSizeHigh} << 32) | now.nFileSizeLow;
    if (!reserve(out.h, old_size, bytes.size()))
        return false;
    test_hooks::pause_point("in place");
    if (copy && copy->marked && !set_deletion_mark(*copy, false))
        return false;
    if (bytes.size() < old_size && !win32::set_end(out.h, bytes.size())) {
        if (copy)
            set_deletion_mark(*copy, true);
        return false;
    }
    // The end set again after the bytes, in case another writer lengthened the file meanwhile.
    bool done = win32::seek(out.h, 0) && win32::write_all(out.h, bytes) && win32::set_end(out.h, bytes.size()) &&
                flush(out.h) && out.close();
    if (copy && !(done && set_deletion_mark(*copy, true)))
        copy->keep = !done;
    return done;
}

// Carries out the plan; what an attempt finds out (no room for the new file, a holder that keeps
// the old one from going, a file that appeared meanwhile) goes back into the observations, and the
// plan is asked again.
bool carry_out(Target& t, Temporary& temporary, Observed& seen, std::span<const std::uint8_t> bytes, Status& status)
{
    bool written = false;
    for (int round = 0; round < 4; ++round) {
        Plan plan = plan_output(seen);
        test_hooks::event(std::string("plan ") + std::string(plan_name(plan)));
        if (plan == Plan::refuse)
            return false;
        if (plan == Plan::rewrite_without_copy) {
            temporary.discard();
            return rewrite(t, bytes, nullptr);
        }
        if (!written && !write_temporary(temporary, seen, bytes, status)) {
            if (seen.at_name != AtName::writable_file || !no_room(::GetLastError()))
                return false;
            seen.copy_fits = false;
            continue;
        }
        written = true;
        if (plan == Plan::rewrite_beside_copy)
            return rewrite(t, bytes, &temporary);
        bool replacing_file = seen.at_name == AtName::writable_file;
        if (!set_attributes(temporary, replacing_file ? kept_attributes(t.old.dwFileAttributes) : FILE_ATTRIBUTE_ARCHIVE,
                            replacing_file ? &t.old.ftCreationTime : nullptr))
            return false;
        bool renamed = win32::retry_while_held([&] {
            return rename_into_place(temporary, t.path, seen.at_name != AtName::nothing);
        });
        if (renamed)
            return true;
        DWORD error = ::GetLastError();
        set_attributes(temporary, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (seen.at_name == AtName::nothing && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
            // Another program (another run of zconv) made the output meanwhile: replaced as found,
            // the temporary, made before it was there, standing as the copy.
            seen.at_name = look_at_name(t);
            seen.identity_in_full = false;
            continue;
        }
        if (seen.at_name != AtName::writable_file || !win32::held_by_another(error))
            return false;
        seen.old = OldFile::held;
    }
    return false;
}

} // namespace

bool replace_file(const Folder& folder, const Name& name, std::span<const std::uint8_t> bytes,
                  const FileIdentity& input, Status& status)
{
    Target t{folder, win32::system_path(name.native)};
    Observed seen;
    seen.at_name = look_at_name(t);
    if (seen.at_name == AtName::refused)
        return false;
    bool replacing_file = seen.at_name == AtName::writable_file;
    std::vector<std::uint8_t> security;
    PrivateRules own;
    void* rules = nullptr;
    if (replacing_file) {
        FileIdentity old = win32::identity_of(t.old);
        seen.only_copy = old.volume == input.volume && old.index == input.index;
        seen.fits_in_old = bytes.size() <= ((std::uint64_t{t.old.nFileSizeHigh} << 32) | t.old.nFileSizeLow);
        security = security_of(t.path);
        seen.identity_in_full = identity_in_full(t, security);
        // Never more open than the file it becomes: made under the old file's rules where it can
        // have them all, else as the user's own copy.
        rules = seen.identity_in_full ? security.data() : private_rules(own);
    }
    Temporary temporary;
    if (!create_temporary(temporary, folder.path, rules)) {
        DWORD error = ::GetLastError();
        if (!replacing_file || (error != ERROR_ACCESS_DENIED && !no_room(error)))
            return false;
        seen.folder_takes_names = false;
    }
    return carry_out(t, temporary, seen, bytes, status);
}

} // namespace platform
