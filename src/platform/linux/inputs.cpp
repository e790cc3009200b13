// The Linux side of inputs: the folder a named file lies in, opened once for the files named in
// it one after another, and each file in it, looked at before it is opened and then read whole.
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

namespace {

// The folder of the file before, kept for the next file named in it.
Folder* kept_folder = nullptr;

} // namespace

void FolderClose::operator()(Folder* folder) const noexcept
{
    if (--folder->handles == 0 && folder != kept_folder)
        delete folder;
}

namespace {

using posix::Descriptor;

// Reads exactly into.size() bytes at `offset`. A file system that honours O_NONBLOCK for a regular
// file has it taken off here.
bool read_exactly(int fd, std::span<std::uint8_t> into, off_t offset)
{
    while (!into.empty()) {
        ssize_t n = ::pread(fd, into.data(), into.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
            continue;
        if (n <= 0)
            return false;
        into = into.subspan(static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

// A file said to be empty is read for one byte: kernel files (/proc) state no length at all.
bool read_all_from_start(int fd, std::span<std::uint8_t> into, Status& status)
{
    std::uint8_t probe;
    if (into.empty())
        return ::pread(fd, &probe, 1, 0) == 0;
    return in_pieces(0, into.size(), into.size(), [&](std::uint64_t at, std::uint64_t length) {
        return read_exactly(fd, into.subspan(at, length), static_cast<off_t>(at));
    }, progress_of(status));
}

// The careful way, for a name that is a symbolic link or that changed while it was looked at: it
// is looked at through a descriptor that cannot read, and the very file looked at is opened, by
// /proc where there is one. A symbolic link is followed, as the user named what it leads to.
// Opened as "rb" would: a file under a lease is waited for until its holder gives it back.
InputFile open_through_path(const Folder& folder, const std::string& leaf)
{
    Descriptor at(::openat(folder.fd.fd, leaf.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (at.fd < 0 || ::fstat(at.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return InputFile();
    Descriptor fd(posix::reopen(at, st, folder.fd.fd, leaf.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.fd < 0)
        return InputFile();
    return InputFile(new File{std::move(fd), posix::identity_of(st)});
}

// The quick way, for a name that was a regular file itself when it was looked at: opened by the
// name, without following a link, without waiting and without becoming anyone's terminal, and
// taken only if it is still that very file. Opening a regular file acts on nothing; only what took
// its name in the moment since the look is ever opened, then closed unread: a FIFO without
// waiting for a writer, a terminal without becoming ours, a socket not at all; a device only
// where whoever may make device nodes (root), or a device's owner linking it on a file system
// that allows devices, put one there in that moment. Null where the careful way decides: a lease
// held (the open would have waited), a link or another file there now.
InputFile open_looked_at(const Folder& folder, const std::string& leaf, const struct stat& seen)
{
    Descriptor fd(::openat(folder.fd.fd, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev ||
        st.st_ino != seen.st_ino)
        return InputFile();
    return InputFile(new File{std::move(fd), posix::identity_of(st)});
}

// Whether the kept folder is the one `path` leads to now. The working folder always is: it is the
// process's own (zconv never changes it), which no rename or link can swap for another. Any other path is looked up
// again, as an open would, and must still lead to the folder itself, not to a newcomer at its
// name.
bool still_leads_there(const Folder& folder, const std::string& path)
{
    struct stat st;
    if (folder.path != path)
        return false;
    return path == "." || (::stat(path.c_str(), &st) == 0 && st.st_dev == folder.volume && st.st_ino == folder.index);
}

// The folder kept from now on in place of the one before, which goes once no handle holds it.
void keep_folder(Folder* folder)
{
    if (kept_folder && kept_folder->handles == 0)
        delete kept_folder;
    kept_folder = folder;
}

} // namespace

// Files named one after another in one folder share its descriptor, which costs each file a look
// at the path instead of an open and a close.
FolderHandle open_folder(const Name& path)
{
    std::string folder = posix::folder_of(path.native);
    if (!kept_folder || !still_leads_there(*kept_folder, folder)) {
        Descriptor fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0)
            return FolderHandle();
        keep_folder(new Folder{std::move(fd), std::move(folder), st.st_dev, st.st_ino});
    }
    ++kept_folder->handles;
    return FolderHandle(kept_folder);
}

// Looked at first, without opening it: a device, FIFO, socket or folder named as an input is
// never opened, where the open alone may act (a tape rewinds, a watchdog arms, a writer waiting at
// a FIFO goes on).
InputFile open_input(const Folder& folder, const Name& path)
{
    std::string leaf = posix::leaf_of(path.native);
    struct stat seen;
    if (::fstatat(folder.fd.fd, leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return InputFile();
    if (!S_ISREG(seen.st_mode) && !S_ISLNK(seen.st_mode))
        return InputFile();
    test_hooks::pause_point("looked at");
    if (S_ISREG(seen.st_mode))
        if (InputFile file = open_looked_at(folder, leaf, seen))
            return file;
    return open_through_path(folder, leaf);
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
