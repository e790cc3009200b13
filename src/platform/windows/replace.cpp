// The Windows acts of an output's life (output/acts.h): what stands at the output's name, seen from
// the name itself; the new file, a temporary that the system deletes whatever ends the process,
// until the one call that gives it the output's name over the old file (so that the name is never
// empty); and the old file rewritten in place beside that temporary kept as a flushed copy.
// output/life.cpp decides which act comes when.
#include "platform/output/acts.h"
#include "platform/output/temporary_name.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "platform/windows/files.h"
#include "platform/windows/win32.h"

#include <vector>

#include <windows.h>

namespace platform {

namespace {

using output::Found;
using win32::Handle;

constexpr DWORD share_read_write = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The new file while it is written. Hidden and marked temporary (which also keeps the cache
// manager from writing it out early), opened without sharing so that no other program can open it
// meanwhile, and marked for deletion, so that the system removes it whatever ends the process: a
// closed console window, Ctrl+C, logoff, TerminateProcess. The mark comes off only for the call
// that gives it the output's name, or while it stands as the copy beside a torn old file.
struct NewFile {
    Handle file;
    std::wstring path;
    bool marked = false;
    bool keep = false; // the one whole copy of the new bytes, since the old output is torn

    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() { discard(); }

    void discard()
    {
        file.close();
        if (!marked && !keep && !path.empty())
            ::DeleteFileW(path.c_str());
        path.clear();
    }
};

// What access rules the new file was made with.
enum class Rules { folders, old_files, private_copy };

} // namespace

namespace output {

// The output's name, what was found there, and the new file.
struct Scene {
    const Folder& folder;
    std::wstring path;
    std::wstring input; // the input's path, which may name the output under another spelling
    BY_HANDLE_FILE_INFORMATION old{};
    std::vector<std::uint8_t> security; // the old file's access rules
    NewFile temporary;
    Rules rules = Rules::folders;
    Handle old_file; // the old file, opened for its rewrite and locked against other runs
    std::uint64_t old_size = 0;

    Scene(const Folder& in_folder, std::wstring name, std::wstring input_path)
        : folder(in_folder), path(std::move(name)), input(std::move(input_path))
    {
    }
};

} // namespace output

namespace {

using output::Scene;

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
bool entry_of_folder(HANDLE file, const Scene& scene)
{
    std::wstring resolved = win32::final_path(file);
    std::wstring folder = resolved_folder(scene.folder);
    if (resolved.empty() || folder.empty())
        return true; // nothing says otherwise: the attributes said it is no link
    WIN32_FIND_DATAW entry;
    HANDLE found = ::FindFirstFileW(scene.path.c_str(), &entry);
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

// Where the output's name is the input's under another spelling and the folder holds one entry of
// either, it is the input's own entry: the name is then taken as the folder spells it, since exFAT
// and FAT under wine give each spelling a file index of its own, and every act after the look
// reaches the file through that spelling.
void spell_as_stored(Scene& scene)
{
    if (scene.path == scene.input || !same_text(scene.path, scene.input))
        return;
    // Asked for by a mask, the entries come as the folder spells them; a plain name comes back as asked.
    std::wstring mask = scene.path;
    mask.back() = L'?';
    WIN32_FIND_DATAW entry;
    HANDLE found = ::FindFirstFileExW(mask.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (found == INVALID_HANDLE_VALUE)
        return;
    std::wstring_view leaf = leaf_of(scene.path);
    std::wstring stored;
    int spellings = 0;
    do
        if (same_text(entry.cFileName, leaf)) {
            stored = entry.cFileName;
            ++spellings;
        }
    while (::FindNextFileW(found, &entry));
    ::FindClose(found);
    if (spellings == 1)
        scene.path.replace(scene.path.size() - leaf.size(), leaf.size(), stored);
}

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

// A new file can be given all the old one has where the user owns it (a new file's owner is the
// user), its access rules can be read, it has no other streams and no other names. Under wine the
// rules stand for a Unix mode that they do not show whole (no group bits) and that a new file
// would not get back from them, so there a new file never has all; a test build can be told to
// take the way Windows takes all the same.
bool identity_can_be_carried(const Scene& scene)
{
    return (!win32::unix_underneath() || test_hooks::as_windows()) && scene.old.nNumberOfLinks == 1 &&
           !scene.security.empty() && owned_by_user(scene.security) && !has_other_streams(scene.path);
}

// What a rewrite leaves of the old file's attributes; the archive bit marks it changed.
DWORD kept_attributes(DWORD old)
{
    constexpr DWORD settable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return (old & settable) | FILE_ATTRIBUTE_ARCHIVE;
}

void look_at_file(Scene& scene, Observed& seen)
{
    if (scene.old.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        seen.may_write = false;
        return;
    }
    // Opened as a rewrite would open it, it answers exactly what the rewrite would be told.
    Handle probe;
    seen.may_write = open_as_rewrite(probe, scene.path);
    scene.security = security_of(scene.path);
    seen.identity_in_full = identity_can_be_carried(scene);
}

// --- the new file -------------------------------------------------------------------------------

bool set_deletion_mark(NewFile& temporary, bool marked)
{
    FILE_DISPOSITION_INFO disposition{marked};
    if (!::SetFileInformationByHandle(temporary.file.h, FileDispositionInfo, &disposition, sizeof disposition))
        return false;
    temporary.marked = marked;
    return true;
}


Found finding_of(DWORD error)
{
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return Found::no_room;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return Found::no_new_name;
    default:
        return Found::failed;
    }
}

// Made with `security`, or the folder's defaults where it is null. Should the file system refuse
// the mark, the file is still removed by its name. Its owner may change its access rules later
// (WRITE_DAC), should another file appear at the name while it is written.
Found create_temporary(NewFile& temporary, const std::wstring& folder, std::wstring_view output, void* security)
{
    SECURITY_ATTRIBUTES rules{sizeof rules, security, FALSE};
    DWORD error = ERROR_FILE_EXISTS;
    std::wstring path;
    std::wstring leaf = under_fresh_name(std::wstring(output), [&](const std::wstring& leaf) {
        path = folder + leaf;
        temporary.file.reset(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, 0,
                                           security ? &rules : nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr));
        if (temporary.file.valid())
            return NameTry::made;
        error = ::GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? NameTry::taken : NameTry::failed;
    });
    if (leaf.empty())
        return finding_of(error);
    temporary.path = path;
    set_deletion_mark(temporary, true);
    return Found::done;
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

// Gives the open temporary other access rules than it was made with.
bool set_rules(NewFile& temporary, void* security)
{
    return security && ::SetKernelObjectSecurity(temporary.file.h, DACL_SECURITY_INFORMATION, security);
}

// The attributes and creation time the output is to have (other times of zero stay as they are). On
// a drive that keeps no attributes (under wine fusefat refuses the mode it sets with them), enough
// that the file shows those wanted already.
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
    return (!created || ::SetFileInformationByHandle(temporary.file.h, FileBasicInfo, &basic, sizeof basic)) &&
           ::GetFileInformationByHandle(temporary.file.h, &now) && now.dwFileAttributes == attributes;
}

// Gives the temporary the output's name in one call, over what is there when `replace`: no moment
// in which the name holds nothing. Unmarked for that call alone.
bool rename_into_place(NewFile& temporary, const std::wstring& path, bool replace)
{
    std::vector<std::uint8_t> info(sizeof(FILE_RENAME_INFO) + path.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(info.data());
    rename->ReplaceIfExists = replace;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
    path.copy(rename->FileName, path.size());
    bool was_marked = temporary.marked;
    if (was_marked && !set_deletion_mark(temporary, false))
        return false;
    if (::SetFileInformationByHandle(temporary.file.h, FileRenameInfo, rename, static_cast<DWORD>(info.size()))) {
        temporary.path.clear(); // its name is the output's now
        return true;
    }
    DWORD error = ::GetLastError();
    if (was_marked)
        set_deletion_mark(temporary, true);
    ::SetLastError(error);
    return false;
}


// The free space the user may still fill on the folder's volume; none known, the most there is.
std::uint64_t free_space(const Folder& folder)
{
    ULARGE_INTEGER free{};
    if (!::GetDiskFreeSpaceExW(folder.path.c_str(), &free, nullptr, nullptr))
        return UINT64_MAX;
    return free.QuadPart;
}

// What a failed write of `writing` bytes tells: a full disk wherever the free space left is less
// than that, whatever the file system answered (fusefat under wine: access denied), or that the
// bytes did not reach the file.
Found finding_of_write(const Folder& folder, DWORD error, std::size_t writing)
{
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || free_space(folder) < writing)
        return Found::no_room;
    return Found::not_written;
}

} // namespace

namespace output {

// Decided from the name itself, opened as what it is, never through what it points to.
Look look(Scene& scene)
{
    Look looked;
    Observed& seen = looked.seen;
    spell_as_stored(scene);
    Handle at(::CreateFileW(scene.path.c_str(), FILE_READ_ATTRIBUTES, share_read_write | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!at.valid()) {
        seen.at_name = ::GetLastError() == ERROR_FILE_NOT_FOUND ? AtName::nothing : AtName::other;
        return looked;
    }
    if (!::GetFileInformationByHandle(at.h, &scene.old) || ::GetFileType(at.h) != FILE_TYPE_DISK) {
        seen.at_name = AtName::other;
        return looked;
    }
    looked.old = win32::identity_of(scene.old);
    scene.old_size = looked.old.size;
    if (scene.old.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT || !entry_of_folder(at.h, scene))
        seen.at_name = AtName::link;
    else if (scene.old.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        seen.at_name = AtName::other;
    else
        seen.at_name = AtName::file;
    if (seen.at_name != AtName::file)
        return looked;
    at.close();
    look_at_file(scene, seen);
    return looked;
}

// Never more open than the file it becomes: made under the old file's rules where it is to have
// them all, as the user's private copy where it is to stand beside the old file, else under the
// folder's. A Windows file always has a name of its own.
Found make_new_file(Scene& scene, Making making, bool)
{
    PrivateRules own;
    void* rules = making == Making::old_files      ? scene.security.data()
                  : making == Making::private_copy ? private_rules(own)
                                                   : nullptr;
    scene.rules = making == Making::old_files ? Rules::old_files
                  : making == Making::private_copy ? Rules::private_copy
                                                   : Rules::folders;
    return create_temporary(scene.temporary, scene.folder.path, leaf_of(scene.path), rules);
}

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

Found write_new_piece(Scene& scene, std::span<const std::uint8_t> piece)
{
    return win32::write_all(scene.temporary.file.h, piece) ? Found::done
                                                           : finding_of_write(scene.folder, ::GetLastError(), piece.size());
}

Found flush_new_file(Scene& scene)
{
    return ::FlushFileBuffers(scene.temporary.file.h) ? Found::done : Found::not_written;
}

// A renamed-over file keeps the old one's attributes and creation time; a new output, or one over a
// link, is an ordinary file.
Found place_new_file(Scene& scene, Placing how)
{
    NewFile& temporary = scene.temporary;
    bool as_old_file = scene.rules == Rules::old_files;
    if (!set_attributes(temporary, as_old_file ? kept_attributes(scene.old.dwFileAttributes) : FILE_ATTRIBUTE_ARCHIVE,
                        as_old_file ? &scene.old.ftCreationTime : nullptr))
        return Found::failed;
    bool renamed = win32::retry_while_held([&] {
        return rename_into_place(temporary, scene.path, how != Placing::free_name);
    });
    if (renamed)
        return temporary.file.close() ? Found::done : Found::not_written;
    DWORD error = ::GetLastError();
    set_attributes(temporary, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (how == Placing::free_name && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
        return Found::name_taken;
    if (as_old_file && win32::held_by_another(error))
        return Found::held;
    return finding_of(error);
}

// Another run's rewrite holds its byte of the file; what another program holds it for is told by
// the sharing it grants.
bool old_file_being_rewritten(Scene&)
{
    return false;
}

// The temporary has had its name from the start, and NTFS logs a new name as it gives it.
Found name_copy(Scene&)
{
    return Found::done;
}

void discard_new_file(Scene& scene)
{
    scene.temporary.discard();
}

// TerminateProcess cannot be held back; the copy's mark does what holding stops does on Linux.
void hold_stops(Scene&, bool) {}

// Opened denying others to write meanwhile where no one has it open for writing; a viewer that
// writes too is shared with, as "wb" would.
Found open_for_rewrite(Scene& scene, FileIdentity& now)
{
    BY_HANDLE_FILE_INFORMATION info;
    scene.old_file.reset(::CreateFileW(scene.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if ((!scene.old_file.valid() && !open_as_rewrite(scene.old_file, scene.path)) ||
        !::GetFileInformationByHandle(scene.old_file.h, &info))
        return Found::failed;
    now = win32::identity_of(info);
    return Found::done;
}

// The byte that every run asks for first, far past any file's end, where no other program reads or
// writes: so that another run about to rewrite or replace the same file, which may have read it
// half-written, cannot.
Found mark_for_rewrite(Scene& scene)
{
    return win32::lock_for_rewrite(scene.old_file.h) ? Found::done : Found::being_written;
}

// The end is set to a shorter length, or grows by the bytes: what the new bytes need beyond the old
// file is its growth.
Room room_for_rewrite(Scene& scene, std::uint64_t size)
{
    return {size > scene.old_size ? size - scene.old_size : 0, free_space(scene.folder)};
}

// Reserved without moving the end. wine answers that it does not know how.
Found reserve_growth(Scene& scene, std::uint64_t size, FileIdentity&)
{
    if (size <= scene.old_size)
        return Found::done;
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (::SetFileInformationByHandle(scene.old_file.h, FileAllocationInfo, &allocation, sizeof allocation))
        return Found::done;
    DWORD error = ::GetLastError();
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? Found::no_room : Found::cannot_reserve;
}

void copy_outlives_stops(Scene& scene, bool outlives)
{
    if (scene.temporary.file.valid())
        set_deletion_mark(scene.temporary, !outlives);
}

// A shorter end is set before any byte is written, which a file another program has mapped refuses
// with its bytes whole. A longer file grows by its bytes, as "wb" grows it: an end moved out first is
// what fusefat refuses, and what wine tries in its place (a byte written past the end) leaves the
// file's later writes misplaced there.
Found cut_for_rewrite(Scene& scene, std::uint64_t size)
{
    return size >= scene.old_size || win32::set_end(scene.old_file.h, size) ? Found::done : Found::failed;
}

Found rewrite_piece(Scene& scene, std::uint64_t offset, std::span<const std::uint8_t> piece)
{
    return win32::seek(scene.old_file.h, offset) && win32::write_all(scene.old_file.h, piece)
               ? Found::done
               : finding_of_write(scene.folder, ::GetLastError(), piece.size());
}

// The end is set once more behind the bytes, since fusefat undoes a cut that writes follow; done only
// where the file then holds exactly the new length.
Found finish_rewrite(Scene& scene, std::uint64_t size)
{
    LARGE_INTEGER length{};
    bool whole = win32::set_end(scene.old_file.h, size) && ::FlushFileBuffers(scene.old_file.h) &&
                 ::GetFileSizeEx(scene.old_file.h, &length) && static_cast<std::uint64_t>(length.QuadPart) == size;
    return scene.old_file.close() && whole ? Found::done : Found::not_written;
}

// The copy keeps its name whatever ends the run; given the old file's attributes, and its access
// rules where they could be read, it takes the output's name, unless another program holds the old
// file there.
Found keep_copy(Scene& scene)
{
    NewFile& copy = scene.temporary;
    copy.keep = true;
    // zconv's own handle, which shares no deleting, would keep any name from going over the old file.
    scene.old_file.close();
    if (copy.marked)
        set_deletion_mark(copy, false);
    if (!scene.security.empty())
        set_rules(copy, scene.security.data());
    // The old file's attributes for each try alone: while another program holds the name, what a
    // stop leaves is a hidden copy.
    bool renamed = win32::retry_while_held([&] {
        set_attributes(copy, kept_attributes(scene.old.dwFileAttributes), &scene.old.ftCreationTime);
        if (rename_into_place(copy, scene.path, true))
            return true;
        DWORD error = ::GetLastError();
        set_attributes(copy, FILE_ATTRIBUTE_HIDDEN, nullptr);
        ::SetLastError(error);
        return false;
    });
    if (!renamed)
        return Found::failed;
    copy.file.close();
    return Found::done;
}

SceneHandle open_scene(const Folder& folder, const Name& path, const Name& input, std::uint64_t)
{
    return SceneHandle(new Scene(folder, win32::system_path(path.native), win32::system_path(input.native)));
}

void SceneClose::operator()(Scene* scene) const noexcept
{
    delete scene;
}

} // namespace output

} // namespace platform
