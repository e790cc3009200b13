// The Windows look at an output's name (output/acts.h): what stands there, seen from the name
// itself, never through what it points to; whether wine shows a link as the file it points to;
// which spelling the folder keeps for an input that is its own output; and what the old file lets
// a rewrite or a new file do.
#include "platform/windows/scene.h"

namespace platform {

namespace {

using output::Scene;
using win32::Handle;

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

} // namespace output

} // namespace platform
