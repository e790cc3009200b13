// The Linux scene of an output, opened for its life, and what more than one room of its acts asks
// of the disk.
#include "platform/linux/scene.h"

#include "platform/linux/files.h"

#include <string>

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace output {

SceneHandle open_scene(const Folder& folder, const Name& path, const Name& input, std::uint64_t size)
{
    return SceneHandle(
        new Scene(folder.fd.fd, posix::leaf_of(path.native), path.native, posix::leaf_of(input.native), size));
}

void SceneClose::operator()(Scene* scene) const noexcept
{
    delete scene;
}

} // namespace output

long disk_type(int fd)
{
    struct statfs disk;
    return ::fstatfs(fd, &disk) == 0 ? static_cast<long>(disk.f_type) : 0;
}

std::string device_of(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return std::string();
    return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

std::uint64_t free_space(int fd)
{
    struct statvfs disk;
    if (::fstatvfs(fd, &disk) != 0)
        return UINT64_MAX;
    return std::uint64_t{disk.f_bavail} * disk.f_frsize;
}

bool flush_folder(int folder)
{
    posix::Descriptor entries(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return entries.fd >= 0 && ::fsync(entries.fd) == 0;
}

} // namespace platform
