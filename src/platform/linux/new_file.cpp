// The Linux new file of an output (output/acts.h): made beside the old output with no name until
// it is complete, or, where the file system cannot make one, under a temporary name that every stop
// removes; written, flushed, named as the copy beside a rewrite, or discarded.
#include "platform/linux/scene.h"

#include "platform/linux/stops.h"
#include "platform/output/temporary_name.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

using output::Found;
using output::Scene;
using posix::Descriptor;

// Gives the output a temporary name by `make_named(leaf)`, trying fresh names while one is taken;
// the pending name is noted before it exists, so that a stop at any moment removes it.
template <class MakeNamed>
Found under_temporary_name(NewFile& out, MakeNamed make_named)
{
    int error = 0;
    std::string leaf = under_fresh_name(out.output, [&](const std::string& leaf) {
        posix::note_pending_name(out.folder, leaf);
        if (make_named(leaf))
            return NameTry::made;
        error = errno;
        posix::clear_pending_name();
        return error == EEXIST ? NameTry::taken : NameTry::failed;
    });
    if (leaf.empty())
        return finding_of(error);
    out.temporary = leaf;
    return Found::done;
}

// The folders of this run where a name zconv made could be neither renamed nor removed again: an
// append-only folder seen through FUSE, which shows no such flag. Each is learnt once, so that no
// later output there leaves a name behind.
std::vector<std::pair<dev_t, ino_t>>& folders_keeping_names()
{
    static std::vector<std::pair<dev_t, ino_t>> folders;
    return folders;
}

std::optional<std::pair<dev_t, ino_t>> folder_key(int folder)
{
    struct stat st;
    if (::fstat(folder, &st) != 0)
        return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

Found create_named(NewFile& out, mode_t mode)
{
    return under_temporary_name(out, [&](const std::string& leaf) {
        out.file = Descriptor(::openat(out.folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        return out.file.fd >= 0;
    });
}

// Made with `mode` (the umask narrows it further), so that it is never more open than the file it
// becomes. Where it can have no name of its own and a temporary name could not go again, a new
// output is made at its own name, only while nothing stands there, and written as "wb" would.
Found create_output(NewFile& out, mode_t mode, bool at_its_own_name)
{
    // An unnamed file is linked by its /proc name where AT_EMPTY_PATH is refused.
    if (posix::proc_fds_available()) {
        int fd = ::openat(out.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            out.file = Descriptor(fd);
            return Found::done;
        }
    }
    if (!at_its_own_name)
        return create_named(out, mode);
    out.file = Descriptor(::openat(out.folder, out.output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out.file.fd < 0)
        return errno == EEXIST ? Found::name_taken : finding_of(errno);
    out.at_its_name = true;
    return Found::done;
}

// Removes the temporary's name; where the folder keeps it, the folder is learnt, and the file, if
// it is no other name's, stays the user's alone.
void remove_temporary(NewFile& out)
{
    if (::unlinkat(out.folder, out.temporary.c_str(), 0) != 0 && (errno == EPERM || errno == EACCES)) {
        learn_folder_keeps_names(out.folder);
        if (out.file.fd >= 0)
            ::fchmod(out.file.fd, 0600);
    }
    posix::clear_pending_name();
    out.temporary.clear();
}

} // namespace

Found finding_of(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return Found::no_room;
    case EACCES:
    case EPERM:
    case EROFS:
    case EMLINK:
        return Found::no_new_name;
    default:
        return Found::failed;
    }
}

// What a failed write of `writing` bytes tells: a full disk wherever the free space left is less
// than that, whatever the file system answered (fusefat answers EPERM, or on Debian 13 EIO); a file
// longer than the file system or a limit lets one be (EFBIG); else that the bytes did not reach
// the file, whatever the error's name says (fusefat 0.1 refuses every write past 2 GiB with EPERM).
Found finding_of_write(int fd, int error, std::size_t writing)
{
    if (error == ENOSPC || error == EDQUOT || free_space(fd) < writing)
        return Found::no_room;
    return error == EFBIG ? Found::too_long : Found::not_written;
}

bool link_into(int fd, int folder, const std::string& leaf)
{
    static bool empty_path_allowed = true;
    if (empty_path_allowed) {
        if (::linkat(fd, "", folder, leaf.c_str(), AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT)
            return false;
        empty_path_allowed = false;
    }
    return ::linkat(AT_FDCWD, posix::proc_fd_path(fd).c_str(), folder, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

Found name_temporarily(NewFile& out)
{
    if (!out.temporary.empty())
        return Found::done;
    return under_temporary_name(out, [&](const std::string& leaf) { return link_into(out.file.fd, out.folder, leaf); });
}

bool keeps_names(int folder)
{
    auto& folders = folders_keeping_names();
    if (folders.empty())
        return false;
    auto key = folder_key(folder);
    return key && std::find(folders.begin(), folders.end(), *key) != folders.end();
}

void learn_folder_keeps_names(int folder)
{
    if (auto key = folder_key(folder); key && !keeps_names(folder))
        folders_keeping_names().push_back(*key);
}

NewFile::~NewFile()
{
    discard_output(*this);
}

void discard_output(NewFile& out)
{
    if (!out.temporary.empty())
        remove_temporary(out);
    out.file = Descriptor();
    out.written = 0;
}

void keep_temporary(NewFile& out)
{
    posix::clear_pending_name();
    out.temporary.clear();
}


namespace output {

// Made with the old file's mode, so that it is never more open than the file it becomes; as the
// copy beside a rewrite, the user's alone from the start.
Found make_new_file(Scene& scene, Making making, bool at_its_own_name)
{
    mode_t mode = making == Making::folders ? 0666 : making == Making::private_copy ? 0600 : scene.old.st_mode & 0777;
    Found found = create_output(scene.out, mode, at_its_own_name);
    if (found == Found::done && making == Making::private_copy)
        make_private(scene); // no default ACL of the folder's on it either
    return found;
}

// A file of 4 GiB or more is checked to hold what was written once it is whole: a FAT whose mount
// could not be told (no /proc) may keep it short without refusing a write. Smaller files are taken
// at the writes' word.
Found write_new_piece(Scene& scene, std::span<const std::uint8_t> piece)
{
    int fd = scene.out.file.fd;
    if (!posix::write_all(fd, piece))
        return finding_of_write(fd, errno, piece.size());
    scene.out.written += piece.size();
    struct stat st;
    if (scene.out.written < scene.size || scene.size <= fat_largest_file)
        return Found::done;
    return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == scene.size ? Found::done
                                                                                        : Found::not_written;
}

Found flush_new_file(Scene& scene)
{
    return ::fdatasync(scene.out.file.fd) == 0 ? Found::done : Found::not_written;
}

// Closed once named and flushed, so that a file system that tells of a failed write only at the
// close (NFS) has told it before the old file is touched; kept, it is opened again by its name.
Found name_copy(Scene& scene)
{
    Found named = name_temporarily(scene.out);
    if (named != Found::done)
        return named;
    if (::close(scene.out.file.release()) != 0)
        return Found::not_written;
    return flush_folder(scene.folder) ? Found::done : Found::not_flushed;
}

void discard_new_file(Scene& scene)
{
    discard_output(scene.out);
}

} // namespace output

} // namespace platform
