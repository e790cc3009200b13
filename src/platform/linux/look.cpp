// The Linux look at an output's name and around it (output/acts.h): what stands there, seen from
// the name itself, what the folder and the file system allow, and which spelling a folder that
// ignores case keeps.
#include "platform/linux/proc_tables.h"
#include "platform/linux/scene.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {

using output::Scene;
using posix::Descriptor;

// One look at a name: what stat says, and the attributes statx adds (a file mounted there, a
// folder that only takes names). False, errno set, where nothing can be seen.
bool look_at(int folder, const char* leaf, int flags, struct stat& st, std::uint64_t& attributes)
{
    struct statx x{};
    if (::statx(folder, leaf, flags, STATX_BASIC_STATS, &x) != 0)
        return false;
    st = {};
    st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st.st_ino = x.stx_ino;
    st.st_mode = x.stx_mode;
    st.st_nlink = x.stx_nlink;
    st.st_uid = x.stx_uid;
    st.st_gid = x.stx_gid;
    st.st_size = static_cast<off_t>(x.stx_size);
    st.st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
    st.st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
    attributes = x.stx_attributes & x.stx_attributes_mask;
    return true;
}

// File systems whose names may ignore case, each spelling of one file a number of its own where
// FUSE serves them (FAT, exFAT, NTFS).
bool may_ignore_case(long disk)
{
    return disk == fuse_magic || disk == msdos_magic || disk == exfat_magic || disk == ntfs3_magic;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The folder's own spelling of each name, as its listing shows it: the name itself where it is
// there, else the one entry it equals but for case; empty where there is none.
std::pair<std::string, std::string> spelled_as_stored(int folder, const std::string& a, const std::string& b)
{
    std::pair<std::string, std::string> stored;
    Descriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* entries = listing.fd >= 0 ? ::fdopendir(listing.fd) : nullptr;
    if (!entries)
        return stored;
    listing.release(); // closedir closes it
    auto take = [](std::string& into, const std::string& name, const char* entry) {
        if (name == entry || (into.empty() && equal_ignoring_case(name, entry)))
            into = entry;
    };
    while (const dirent* entry = ::readdir(entries)) {
        take(stored.first, a, entry->d_name);
        take(stored.second, b, entry->d_name);
    }
    ::closedir(entries);
    return stored;
}

// Where the folder may ignore case, the output's name takes the spelling the folder keeps for it
// (as "wb" would keep it), and it is the input's own entry where both names lead to one, whatever
// numbers the two spellings show. The file is looked at again through that spelling: FUSE numbers
// each spelling apart, and later acts reach it through this one.
void look_at_spelling(Scene& scene, output::Look& looked)
{
    if (!may_ignore_case(scene.disk))
        return;
    auto [output, source] = spelled_as_stored(scene.folder, scene.leaf, scene.input);
    std::uint64_t attributes = 0;
    if (output.empty() || (output != scene.leaf && !look_at(scene.folder, output.c_str(), AT_SYMLINK_NOFOLLOW,
                                                             scene.old, attributes)))
        return;
    scene.leaf = output;
    looked.old = posix::identity_of(scene.old);
    looked.input_by_name = output == source;
}

// Whether the file system tells how many names a file has. SFTP tells no link count, so sshfs, and
// GNOME's gvfs over it, show one for every file, whatever the server holds.
bool link_count_told(const Scene& scene)
{
    if (scene.disk != fuse_magic)
        return true;
    std::string type = proc_tables::mount_type(posix::read_text("/proc/self/mountinfo"), device_of(scene.folder));
    return type != "fuse.sshfs" && type != "fuse.gvfsd-fuse";
}

// In a sticky folder that anyone may write (as /tmp), a file of neither the user nor the folder's
// owner may have been planted for the user to write into: it is not written, whatever the
// kernel's protected_regular says. A folder that only takes names (chattr +a) gives none back.
void look_at_folder(const Scene& scene, Observed& seen)
{
    struct stat folder;
    std::uint64_t attributes = 0;
    if (!look_at(scene.folder, "", AT_EMPTY_PATH, folder, attributes))
        return;
    seen.names_go_back = seen.names_go_back && !(attributes & STATX_ATTR_APPEND);
    uid_t me = ::geteuid();
    seen.planted = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH) && scene.old.st_uid != me &&
                   scene.old.st_uid != folder.st_uid;
}

// FAT holds no file of 4 GiB or more. The kernel's vfat refuses a write past that (EFBIG); fusefat
// refuses it only after minutes of writing, and keeps an end set past it short without a word, so
// the limit is known before the first byte. Only an output that long asks, which is rare enough to
// read the mounts.
bool file_system_holds(int folder, std::uint64_t size)
{
    if (size <= fat_largest_file)
        return true;
    if (disk_type(folder) == msdos_magic)
        return false;
    std::string type = proc_tables::mount_type(posix::read_text("/proc/self/mountinfo"), device_of(folder));
    return type != "fuse.fusefat" && type != "vfat" && type != "msdos";
}

// What the file system does with a file that is there: FUSE numbers a file anew once the kernel
// forgets it, overlayfs once it copies it up. Asked only where a file is there, so that a new
// output costs no more calls than it needs.
void look_at_disk(Scene& scene, Observed& seen)
{
    scene.disk = disk_type(scene.folder);
    scene.numbers_kept = scene.disk != fuse_magic && scene.disk != overlay_magic;
    seen.numbers_kept = scene.numbers_kept;
}

} // namespace

namespace output {

// A symbolic link is replaced itself, never followed: what it points to is left alone.
Look look(Scene& scene)
{
    Look looked;
    Observed& seen = looked.seen;
    seen.fits_file_system = file_system_holds(scene.folder, scene.size);
    seen.names_go_back = !keeps_names(scene.folder);
    std::uint64_t attributes = 0;
    if (scene.leaf.empty() || !look_at(scene.folder, scene.leaf.c_str(), AT_SYMLINK_NOFOLLOW, scene.old, attributes)) {
        seen.at_name = !scene.leaf.empty() && errno == ENOENT ? AtName::nothing : AtName::other;
        return looked;
    }
    looked.old = posix::identity_of(scene.old);
    seen.at_name = S_ISLNK(scene.old.st_mode) ? AtName::link : S_ISREG(scene.old.st_mode) ? AtName::file : AtName::other;
    if (seen.at_name != AtName::file)
        return looked;
    look_at_disk(scene, seen);
    seen.may_write = ::faccessat(scene.folder, scene.leaf.c_str(), W_OK, AT_EACCESS) == 0;
    // A file mounted at the name (as containers mount single files) cannot be renamed over.
    seen.old = attributes & STATX_ATTR_MOUNT_ROOT ? OldFile::pinned : OldFile::free;
    look_at_spelling(scene, looked);
    // A new file would not have the old one's other names.
    seen.identity_in_full = scene.old.st_nlink == 1 && link_count_told(scene);
    look_at_folder(scene, seen);
    return looked;
}

} // namespace output

} // namespace platform
