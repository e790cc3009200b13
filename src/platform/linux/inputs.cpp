// The Linux side of inputs: the folder a named file lies in, opened once, and the file in it,
// looked at before it is opened and then read whole.
#include "platform/linux/files.h"
#include "platform/linux/posix.h"
#include "platform/platform.h"
#include "platform/status_line.h"
#include "platform/test_hooks.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

struct File {
    posix::Descriptor fd;
    FileIdentity identity;
};

void FileClose::operator()(File* file) const noexcept
{
    delete file;
}

void FolderClose::operator()(Folder* folder) const noexcept
{
    delete folder;
}

namespace {

using posix::Descriptor;

// A file system that honours O_NONBLOCK for a regular file has it taken off here. A file said to
// be empty is read for one byte: kernel files (/proc) state no length at all.
bool read_all_from_start(int fd, std::span<std::uint8_t> into, Status& status)
{
    std::uint8_t probe;
    if (into.empty())
        return ::pread(fd, &probe, 1, 0) == 0;
    off_t offset = 0;
    std::size_t total = into.size();
    while (!into.empty()) {
        ssize_t n = ::pread(fd, into.data(), std::min(into.size(), status_piece), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
            continue;
        if (n <= 0)
            return false;
        into = into.subspan(static_cast<std::size_t>(n));
        offset += n;
        show_progress(status, static_cast<std::uint64_t>(offset), total);
    }
    return true;
}

} // namespace

FolderHandle open_folder(const Name& path)
{
    Descriptor fd(::open(posix::folder_of(path.native).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0)
        return FolderHandle();
    return FolderHandle(new Folder{std::move(fd)});
}

InputFile open_input(const Folder& folder, const Name& path)
{
    // Looked at first through a descriptor that cannot read: a device, FIFO or socket named as an
    // input is never opened for reading, where the open alone may act (a tape rewinds, a watchdog
    // arms). A symbolic link is followed, as the user named what it leads to.
    std::string leaf = posix::leaf_of(path.native);
    Descriptor at(::openat(folder.fd.fd, leaf.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (at.fd < 0 || ::fstat(at.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return InputFile();
    // Opened as "rb" would: a file under a lease is waited for until its holder gives it back.
    Descriptor fd(posix::reopen(at, st, folder.fd.fd, leaf.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.fd < 0)
        return InputFile();
    return InputFile(new File{std::move(fd), posix::identity_of(st)});
}

std::uint64_t file_length(const File& file)
{
    return file.identity.size;
}

FileIdentity identity_of(const File& file)
{
    return file.identity;
}

bool read_from_start(File& file, std::span<std::uint8_t> into, Status& status)
{
    bool whole = read_all_from_start(file.fd.fd, into, status);
    if (whole)
        test_hooks::pause_point("read");
    return whole;
}

} // namespace platform
