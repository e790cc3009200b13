// The Windows scene of an output, opened for its life, and what more than one room of its acts asks
// of a name, a file or the disk.
#include "platform/windows/scene.h"

namespace platform {

namespace output {

SceneHandle open_scene(const Folder& folder, const Name& path, const Name& input, std::uint64_t)
{
    return SceneHandle(new Scene(folder, win32::system_path(path.native), win32::system_path(input.native)));
}

void SceneClose::operator()(Scene* scene) const noexcept
{
    delete scene;
}

} // namespace output

bool same_text(std::wstring_view a, std::wstring_view b)
{
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::wstring_view leaf_of(std::wstring_view path)
{
    return path.substr(path.rfind(L'\\') + 1);
}

bool open_as_rewrite(win32::Handle& file, const std::wstring& path)
{
    return win32::retry_while_held([&] {
        file.reset(::CreateFileW(path.c_str(), GENERIC_WRITE, share_read_write, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        return file.valid();
    });
}

std::uint64_t free_space(const Folder& folder)
{
    ULARGE_INTEGER free{};
    if (!::GetDiskFreeSpaceExW(folder.path.c_str(), &free, nullptr, nullptr))
        return UINT64_MAX;
    return free.QuadPart;
}

bool taken_by_another_file(DWORD error)
{
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

output::Found finding_of(DWORD error)
{
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return output::Found::no_room;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return output::Found::no_new_name;
    default:
        return output::Found::failed;
    }
}

output::Found finding_of_write(const Folder& folder, DWORD error, std::size_t writing)
{
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || free_space(folder) < writing)
        return output::Found::no_room;
    return output::Found::not_written;
}

} // namespace platform
