// The Windows new file taking the output's name (output/acts.h): in one call, so that the name is
// never empty, only while nothing stands there or over the old file, given the old file's attributes
// and creation time first.
#include "platform/windows/scene.h"

namespace platform {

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

namespace output {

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

} // namespace output

} // namespace platform
