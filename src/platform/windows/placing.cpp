// The Windows new file taking the output's name (output/acts.h): in one call, so that the name is
// never empty, only while nothing stands there or over the old file, given the old file's attributes
// and creation time first; or, where the file system renames only to a free name, by way of the old
// file renamed aside.
#include "platform/output/temporary_name.h"
#include "platform/test_hooks.h"
#include "platform/windows/scene.h"

namespace platform {

namespace {

using output::Found;
using output::Scene;
using win32::Handle;

// Does `undo` after a try that failed, leaving the try's last error: false.
template <class Undo>
bool failed_after(Undo undo)
{
    DWORD error = ::GetLastError();
    undo();
    ::SetLastError(error);
    return false;
}

// Gives the file open as `file` the name `path` in one call, over what is there when `replace`.
bool rename_by_handle(HANDLE file, const std::wstring& path, bool replace)
{
    std::vector<std::uint8_t> info(sizeof(FILE_RENAME_INFO) + path.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(info.data());
    rename->ReplaceIfExists = replace;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
    path.copy(rename->FileName, path.size());
    return ::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(info.size())) != 0;
}

// The old file at `path`, opened to be renamed aside and removed. Once: the whole placing is tried
// again while another program holds the file.
bool open_to_put_aside(Handle& old, const std::wstring& path)
{
    old.reset(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, share_read_write | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return old.valid();
}

// Renames the open old file aside, beside `path`, under a temporary name of its own: its path
// there, empty with the last error set where it could not go.
std::wstring put_aside(Handle& old, const std::wstring& path)
{
    DWORD error = ERROR_FILE_EXISTS;
    std::wstring folder = win32::folder_of(path);
    std::wstring leaf = under_fresh_name(std::wstring(leaf_of(path)), [&](const std::wstring& leaf) {
        if (rename_by_handle(old.h, folder + leaf, false))
            return NameTry::made;
        error = ::GetLastError();
        return taken_by_another_file(error) ? NameTry::taken : NameTry::failed;
    });
    ::SetLastError(error);
    return leaf.empty() ? leaf : folder + leaf;
}

// The old file renamed aside goes: by its deletion mark, given only now, as its handle closes; by
// its name where the file system refuses the mark.
void remove_put_aside(Handle& old, const std::wstring& aside)
{
    FILE_DISPOSITION_INFO disposition{TRUE};
    bool marked = ::SetFileInformationByHandle(old.h, FileDispositionInfo, &disposition, sizeof disposition);
    old.close();
    if (!marked)
        ::DeleteFileW(aside.c_str());
}

} // namespace

bool rename_into_place(NewFile& temporary, const std::wstring& path, bool replace)
{
    bool was_marked = temporary.marked;
    if (was_marked && !set_deletion_mark(temporary, false))
        return false;
    if (!rename_by_handle(temporary.file.h, path, replace))
        return failed_after([&] {
            if (was_marked)
                set_deletion_mark(temporary, true);
        });
    temporary.path.clear(); // its name is the output's now
    return true;
}

bool rename_aside_into_place(NewFile& temporary, const std::wstring& path)
{
    Handle old;
    if (!open_to_put_aside(old, path))
        return false;
    bool was_marked = temporary.marked;
    auto mark_again = [&] {
        if (was_marked)
            set_deletion_mark(temporary, true);
    };
    if (was_marked && !set_deletion_mark(temporary, false))
        return false;
    std::wstring aside = put_aside(old, path);
    if (aside.empty())
        return failed_after(mark_again);
    test_hooks::pause_point("aside");
    if (!rename_by_handle(temporary.file.h, path, false))
        return failed_after([&] {
            rename_by_handle(old.h, path, false); // the old file takes its name back
            mark_again();
        });
    temporary.path.clear(); // its name is the output's now
    remove_put_aside(old, aside);
    return true;
}

namespace output {

// A renamed-over file keeps the old one's attributes and creation time; a new output, or one over a
// link, is an ordinary file. A rename over the old file that the file system refuses as though the
// name were free to take only (wine says so of fusefat 0.3's EEXIST) tells that no rename can go
// over a file there.
Found place_new_file(Scene& scene, Placing how)
{
    NewFile& temporary = scene.temporary;
    bool as_old_file = scene.rules == Rules::old_files;
    if (!set_attributes(temporary, as_old_file ? kept_attributes(scene.old.dwFileAttributes) : FILE_ATTRIBUTE_ARCHIVE,
                        as_old_file ? &scene.old.ftCreationTime : nullptr))
        return Found::failed;
    bool renamed = win32::retry_while_held([&] {
        return how == Placing::old_aside ? rename_aside_into_place(temporary, scene.path)
                                         : rename_into_place(temporary, scene.path, how == Placing::over_old);
    });
    if (renamed)
        return temporary.file.close() ? Found::done : Found::not_written;
    DWORD error = ::GetLastError();
    set_attributes(temporary, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (how == Placing::free_name && taken_by_another_file(error))
        return Found::name_taken;
    if (how == Placing::over_old && taken_by_another_file(error))
        return Found::free_names_only;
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
