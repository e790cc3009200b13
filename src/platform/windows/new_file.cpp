// The Windows new file of an output (output/acts.h): a hidden temporary beside the old output that
// the system deletes whatever ends the process, made under the rules the orders give it; written,
// flushed, named as the copy beside a rewrite (which it is from the start), or discarded.
#include "platform/output/temporary_name.h"
#include "platform/windows/scene.h"

namespace platform {

namespace {

using output::Found;
using output::Scene;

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
        return taken_by_another_file(error) ? NameTry::taken : NameTry::failed;
    });
    if (leaf.empty())
        return finding_of(error);
    temporary.path = path;
    set_deletion_mark(temporary, true);
    return Found::done;
}

} // namespace

void NewFile::discard()
{
    file.close();
    if (!marked && !keep && !path.empty())
        ::DeleteFileW(path.c_str());
    path.clear();
}

bool set_deletion_mark(NewFile& temporary, bool marked)
{
    FILE_DISPOSITION_INFO disposition{marked};
    if (!::SetFileInformationByHandle(temporary.file.h, FileDispositionInfo, &disposition, sizeof disposition))
        return false;
    temporary.marked = marked;
    return true;
}

namespace output {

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

Found write_new_piece(Scene& scene, std::span<const std::uint8_t> piece)
{
    return win32::write_all(scene.temporary.file.h, piece) ? Found::done
                                                           : finding_of_write(scene.folder, ::GetLastError(), piece.size());
}

Found flush_new_file(Scene& scene)
{
    return ::FlushFileBuffers(scene.temporary.file.h) ? Found::done : Found::not_written;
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

} // namespace output

} // namespace platform
