// The Windows rewrite of an old output in place (output/acts.h): the old file opened denying other
// writers where it can, marked against other runs, its growth reckoned and reserved, its end set,
// written, its end set again and its length checked; or, torn, its copy taking its place. The
// copy's deletion mark is off while the old file is not whole, which is what holding stops does on
// Linux.
#include "platform/windows/scene.h"

namespace platform {

namespace output {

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
// file there: over the torn file, or, where the file system renames only to a free name, by way of
// the torn file renamed aside.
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
    // The old file's attributes for each try alone, and only while nothing holds the name against
    // it: what a stop leaves while the copy waits is a hidden copy.
    bool renamed = win32::retry_while_held([&] {
        if (win32::held_against_replacing(scene.path))
            return false;
        set_attributes(copy, kept_attributes(scene.old.dwFileAttributes), &scene.old.ftCreationTime);
        if (rename_into_place(copy, scene.path, true) ||
            (taken_by_another_file(::GetLastError()) && rename_aside_into_place(copy, scene.path)))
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

} // namespace output

} // namespace platform
