// The Linux side of files: inputs read whole, and outputs that have no name until they are
// complete (O_TMPFILE), then take the place of what was there the way a rewrite would keep it.
#include "platform/linux/posix.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

struct File {
    int fd;
    std::uint64_t length;
    FileId id;
};

void FileClose::operator()(File* file) const noexcept
{
    ::close(file->fd);
    delete file;
}

namespace {

using posix::Descriptor;

FileId id_of(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The input is opened O_NONBLOCK so that a FIFO or device named in its place cannot hang the
// run; a file system that honours the flag for a regular file has it taken off here. A file said
// to be empty is read for one byte: kernel files (/proc) state no length at all.
bool read_all_from_start(int fd, std::span<std::uint8_t> into)
{
    std::uint8_t probe;
    if (into.empty())
        return ::pread(fd, &probe, 1, 0) == 0;
    off_t offset = 0;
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

// --- the one name a stop must take with it ------------------------------------------------

// A named temporary, from its creation (or link) to its rename into place. The stop handler
// reads it, so it is plain bytes behind a flag that is set only once they are written.
struct PendingName {
    int folder;
    char leaf[32];
};
PendingName pending_name;
volatile std::sig_atomic_t name_pending = 0;

void note_pending(int folder, const std::string& leaf)
{
    pending_name.folder = folder;
    std::snprintf(pending_name.leaf, sizeof pending_name.leaf, "%s", leaf.c_str());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    name_pending = 1;
}

void clear_pending()
{
    name_pending = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// A name no other file in the folder has yet: .zconv- and twelve random letters and digits.
std::string temporary_leaf()
{
    static std::mt19937_64 random{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string leaf = ".zconv-";
    std::uint64_t r = random();
    for (int i = 0; i < 12; ++i, r /= 36)
        leaf += digits[r % 36];
    return leaf;
}

// --- where the output goes ----------------------------------------------------------------

// The output's folder, opened once so that every name in it is reached from there: a temporary
// beside an output works at any length the output's own path may have.
struct Place {
    Descriptor folder;
    std::string leaf;
};

bool open_place(const std::string& path, Place& place)
{
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    place.leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    place.folder = Descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return !place.leaf.empty() && place.folder.fd >= 0;
}

// What a rewrite would meet at the output's name. A symbolic link there is replaced itself,
// never followed: what it points to is left alone.
enum class Existing { none, file, link, refused };

Existing existing_output(const Place& place, struct stat& st)
{
    if (::fstatat(place.folder.fd, place.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Existing::none : Existing::refused;
    if (S_ISLNK(st.st_mode))
        return Existing::link;
    if (!S_ISREG(st.st_mode))
        return Existing::refused;
    // A file the user may not write is not replaced, as a rewrite could not have touched it.
    if (::faccessat(place.folder.fd, place.leaf.c_str(), W_OK, AT_EACCESS) != 0)
        return Existing::refused;
    return Existing::file;
}

// --- the output while it is written -------------------------------------------------------

// A file with no name (O_TMPFILE), or, where the file system cannot make one or /proc is not
// there to link it by, a named temporary that a stop removes. Whatever ends its life early takes
// its name with it.
struct Output {
    int folder;
    Descriptor file;
    std::string temporary; // the name it has, while it has one that is not the output's

    explicit Output(int in_folder) : folder(in_folder) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { discard_temporary(); }

    void name_temporary(const std::string& leaf)
    {
        temporary = leaf;
        note_pending(folder, leaf);
    }
    void discard_temporary()
    {
        if (temporary.empty())
            return;
        ::unlinkat(folder, temporary.c_str(), 0);
        clear_pending();
        temporary.clear();
    }
};

bool unnamed_files_can_be_linked()
{
    static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
    return proc;
}

// Links the open file under `leaf`. AT_EMPTY_PATH is refused to a process without
// CAP_DAC_READ_SEARCH on kernels before 6.10 (newer ones allow it for a file the process opened);
// once refused, the link goes through /proc, which needs no privilege and costs a few microseconds
// more.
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
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc, folder, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Gives the output a temporary name by `make_named(leaf)`, trying fresh names while one is taken.
template <class MakeNamed>
bool under_temporary_name(Output& out, MakeNamed make_named)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string leaf = temporary_leaf();
        if (make_named(leaf)) {
            out.name_temporary(leaf);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool create_named(Output& out, mode_t mode)
{
    return under_temporary_name(out, [&](const std::string& leaf) {
        out.file = Descriptor(::openat(out.folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        return out.file.fd >= 0;
    });
}

// Created with the mode it will have (umask narrowing it further), so that it is never more open
// than the file it becomes.
bool create_output(Output& out, mode_t mode)
{
    if (unnamed_files_can_be_linked()) {
        int fd = ::openat(out.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            out.file = Descriptor(fd);
            return true;
        }
    }
    return create_named(out, mode);
}

// The old file's path: as given where the system takes it whole, else through the folder's
// descriptor in /proc, which works at any length but costs a few microseconds more.
std::string path_of_old(const Place& place, const std::string& given)
{
    if (given.size() < PATH_MAX)
        return given;
    return "/proc/self/fd/" + std::to_string(place.folder.fd) + "/" + place.leaf;
}

constexpr const char* access_acl = "system.posix_acl_access";

// Extended attributes, POSIX ACLs among them, go from the old file to the new one where the file
// system has them and the user may set them; their absence is no failure. Returns whether an
// access ACL was among them.
bool carry_attributes(const Descriptor& from, std::size_t listed, int to)
{
    std::string names(listed, '\0');
    ssize_t n = ::flistxattr(from.fd, names.data(), names.size());
    std::string value;
    bool acl = false;
    for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n); at = names.find('\0', at) + 1) {
        const char* attribute = names.c_str() + at;
        acl = acl || std::strcmp(attribute, access_acl) == 0;
        ssize_t size = ::fgetxattr(from.fd, attribute, nullptr, 0);
        if (size < 0)
            continue;
        value.resize(static_cast<std::size_t>(size));
        size = ::fgetxattr(from.fd, attribute, value.data(), value.size());
        if (size >= 0)
            ::fsetxattr(to, attribute, value.data(), static_cast<std::size_t>(size), 0);
    }
    return acl;
}

// The replacement takes on what made the old file that file: its extended attributes, then its
// owner and mode, each only where it differs (root may give it any owner, a user only a group of
// theirs). The attributes are listed by path first: most files have none, and then the old file
// need not be opened at all, unless it is large and its cached pages are dropped on the way, so
// that the new file's pages can take their place.
void take_identity(const Place& place, const std::string& path, const struct stat& old, int fd)
{
    constexpr off_t worth_dropping = 1 << 20;
    ssize_t listed = ::llistxattr(path_of_old(place, path).c_str(), nullptr, 0);
    bool acl = false;
    if (listed > 0 || old.st_size >= worth_dropping) {
        Descriptor from(::openat(place.folder.fd, place.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (from.fd >= 0 && old.st_size >= worth_dropping)
            ::posix_fadvise(from.fd, 0, 0, POSIX_FADV_DONTNEED);
        if (from.fd >= 0 && listed > 0)
            acl = carry_attributes(from, static_cast<std::size_t>(listed), fd);
    }
    // A new file takes the folder's default ACL, which the old file may not have had.
    if (!acl)
        ::fremovexattr(fd, access_acl);
    struct stat now;
    if (::fstat(fd, &now) != 0)
        return;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        [[maybe_unused]] int ignored = ::fchown(fd, old.st_uid, old.st_gid);
    }
    if ((now.st_mode & 07777) != (old.st_mode & 0777))
        ::fchmod(fd, old.st_mode & 0777);
}

bool close_output(Output& out)
{
    return ::close(out.file.release()) == 0;
}

bool rename_into_place(Output& out, const Place& place)
{
    if (::renameat(out.folder, out.temporary.c_str(), out.folder, place.leaf.c_str()) != 0)
        return false;
    clear_pending();
    out.temporary.clear(); // the name is the output's now
    return true;
}

// An unnamed file gets the output's name straight when nothing is there (one directory
// operation), or a temporary name at once renamed over what is there.
bool name_unnamed(Output& out, const Place& place, Existing old)
{
    if (old == Existing::none) {
        if (link_into(out.file.fd, out.folder, place.leaf))
            return close_output(out);
        if (errno != EEXIST)
            return false;
    }
    bool linked = under_temporary_name(out, [&](const std::string& leaf) {
        return link_into(out.file.fd, out.folder, leaf);
    });
    return linked && rename_into_place(out, place) && close_output(out);
}

bool put_in_place(Output& out, const Place& place, Existing old)
{
    if (out.temporary.empty())
        return name_unnamed(out, place, old);
    return close_output(out) && rename_into_place(out, place);
}

} // namespace

void posix::remove_pending_name() noexcept
{
    if (name_pending)
        ::unlinkat(pending_name.folder, pending_name.leaf, 0);
}

InputFile open_input(const Name& name)
{
    // O_NONBLOCK: a FIFO or device opens at once and is then turned away for what it is.
    Descriptor fd(::open(name.native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return InputFile();
    return InputFile(new File{fd.release(), static_cast<std::uint64_t>(st.st_size), id_of(st)});
}

std::uint64_t file_length(const File& file)
{
    return file.length;
}

FileId file_id(const File& file)
{
    return file.id;
}

bool read_from_start(File& file, std::span<std::uint8_t> into)
{
    return read_all_from_start(file.fd, into);
}

bool replace_file(const Name& name, std::span<const std::uint8_t> bytes, const FileId& input)
{
    Place place;
    if (!open_place(name.native, place))
        return false;
    struct stat old{};
    Existing existing = existing_output(place, old);
    if (existing == Existing::refused)
        return false;
    Output out(place.folder.fd);
    if (!create_output(out, existing == Existing::file ? old.st_mode & 0777 : 0666))
        return false;
    if (existing == Existing::file)
        take_identity(place, name.native, old, out.file.fd);
    if (!test_hooks::write_with_pause(bytes, [&](auto piece) { return posix::write_all(out.file.fd, piece); }))
        return false;
    if (existing == Existing::file && id_of(old) == input) {
        test_hooks::event("flush");
        if (::fsync(out.file.fd) != 0)
            return false;
    }
    return put_in_place(out, place, existing);
}

} // namespace platform
