// Preloaded into zconv by the end-to-end tests: fails one call of those that put an output on the
// disk, as a failing disk or file server would, so that a test can fail each in turn.
//   ZCONV_FAIL_AT=N        the Nth such call (from 1) fails with EIO; 0 fails none
//   ZCONV_FAIL_COUNT=FILE  at exit, how many such calls the run made, and the name of the one
//                          that failed, if any ("fsync folder" where it was on a folder)
//   ZCONV_FAIL_LOG=FILE    each such call's name as it is made, a line each ("fsync folder"), and
//                          each file the run makes with the mode it makes it with ("create 0600"),
//                          which is neither counted nor failed
//   ZCONV_QUOTA_LEFT=N     N bytes more may go onto the disk, as a user's quota near its limit
//                          counts them while the disk itself has room: a write or reservation
//                          that would pass it fails with EDQUOT; a cut gives bytes back, and so
//                          does a file without a name when it is closed (a discarded new file)
//   ZCONV_FULL_AS_EIO=1    a write that finds the disk full fails with EIO, not ENOSPC, as
//                          fusefat 0.3 (Debian 13) answers it
//   ZCONV_NO_RENAME_OVER=1 a rename onto a name that is taken fails with EEXIST, as fusefat 0.3
//                          answers it: it renames only to a free name
// Only calls on files and folders are counted, and none on standard input, output or error: the
// report is not the output, and under wine the pipes to its server are not either. Only zconv's
// own process counts: under wine a run may start others with its environment (a desktop, a
// prefix update), and a call failed in them would break wine for the runs after it.
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::atomic<long> calls{0};
const char* failed = "";
bool on_folder = false;

long fail_at()
{
    static const long at = [] {
        const char* n = std::getenv("ZCONV_FAIL_AT");
        return n ? std::atol(n) : 0;
    }();
    return at;
}

template <class Function>
Function real(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool named_zconv(std::string_view program)
{
    program = program.substr(program.find_last_of("/\\") + 1);
    return program == "zconv" || ::strcasecmp(std::string(program).c_str(), "zconv.exe") == 0;
}

// Asked anew until it holds: wine names the process after the Windows program only once it has
// loaded it.
bool in_zconv()
{
    static std::atomic<bool> known{false};
    if (known)
        return true;
    char argv0[4096] = {};
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = ::read(fd, argv0, sizeof argv0 - 1);
    real<int (*)(int)>("close")(fd);
    return got > 0 && (known = named_zconv(argv0));
}

// Counts the call; true when it is the one to fail (errno is then EIO).
bool fails(const char* call)
{
    if (!in_zconv() || ++calls != fail_at())
        return false;
    failed = call;
    errno = EIO;
    return true;
}

enum class Kind { other, file, folder };

// The quota's bytes still free; negative where no quota is asked for.
long long& quota_left()
{
    static long long left = [] {
        const char* n = std::getenv("ZCONV_QUOTA_LEFT");
        return n ? std::atoll(n) : -1LL;
    }();
    return left;
}

// How far a write or reservation up to `end` lengthens the regular file `fd`.
long long growth_to(int fd, long long end)
{
    struct stat st;
    if (fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return end > st.st_size ? end - st.st_size : 0;
}

// Whether the quota refuses that growth (errno is then EDQUOT); `takes` counts it as used.
bool over_quota(int fd, long long end, bool takes)
{
    long long& left = quota_left();
    if (left < 0 || !in_zconv())
        return false;
    long long growth = growth_to(fd, end);
    if (growth > left) {
        errno = EDQUOT;
        return true;
    }
    if (takes)
        left -= growth;
    return false;
}

// What a cut to `length` or the close of a nameless file gives back to the quota.
void give_back(int fd, long long length, bool only_without_name)
{
    struct stat st;
    if (quota_left() < 0 || fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    if ((!only_without_name || st.st_nlink == 0) && st.st_size > length)
        quota_left() += st.st_size - length;
}

Kind kind_of(int fd)
{
    struct stat st;
    if (fd <= 2 || ::fstat(fd, &st) != 0)
        return Kind::other;
    return S_ISREG(st.st_mode) ? Kind::file : S_ISDIR(st.st_mode) ? Kind::folder : Kind::other;
}

void log_call(const char* call, Kind kind)
{
    static const char* log = std::getenv("ZCONV_FAIL_LOG");
    if (!log || !in_zconv())
        return;
    static auto raw_open = real<int (*)(const char*, int, ...)>("open");
    static auto raw_write = real<ssize_t (*)(int, const void*, size_t)>("write");
    static auto raw_close = real<int (*)(int)>("close");
    std::string line = std::string(call) + (kind == Kind::folder ? " folder\n" : "\n");
    int fd = raw_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        raw_write(fd, line.data(), line.size());
        raw_close(fd);
    }
}

// As fails(), for a call on a descriptor of that kind: one that is not on the disk is neither
// counted nor failed.
bool fails_as(Kind kind, const char* call)
{
    if (kind != Kind::other)
        log_call(call, kind);
    if (kind == Kind::other || !fails(call))
        return false;
    on_folder = kind == Kind::folder;
    return true;
}

bool fails_on(int fd, const char* call)
{
    return fails_as(kind_of(fd), call);
}

bool asked(const char* variable)
{
    const char* value = std::getenv(variable);
    return value && std::string_view(value) == "1";
}

// A write's result as the file system answers it: a full disk as an I/O error where asked.
ssize_t as_answered(ssize_t result)
{
    static const bool full_as_eio = asked("ZCONV_FULL_AS_EIO");
    if (result < 0 && errno == ENOSPC && full_as_eio && in_zconv())
        errno = EIO;
    return result;
}

// Whether a rename onto `to` is refused as taken (errno is then EEXIST).
bool taken_for_rename(int to_folder, const char* to)
{
    static const bool no_rename_over = asked("ZCONV_NO_RENAME_OVER");
    struct stat st;
    if (!no_rename_over || !in_zconv() || ::fstatat(to_folder, to, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    errno = EEXIST;
    return true;
}

struct CountAtExit {
    ~CountAtExit()
    {
        if (const char* file = std::getenv("ZCONV_FAIL_COUNT"); file && in_zconv())
            if (std::FILE* f = std::fopen(file, "w")) {
                std::fprintf(f, "%ld %s%s\n", calls.load(), failed, on_folder ? " folder" : "");
                std::fclose(f);
            }
    }
} count_at_exit;

} // namespace

extern "C" {

int openat(int folder, const char* path, int flags, ...)
{
    static auto next = real<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
        char line[32];
        std::snprintf(line, sizeof line, "create %04o", static_cast<unsigned>(mode));
        log_call(line, Kind::other);
    }
    return next(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    return openat(folder, path, flags, mode);
}

ssize_t write(int fd, const void* bytes, size_t n)
{
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (fails_on(fd, "write"))
        return -1;
    long long at = quota_left() >= 0 && fd > 2 ? ::lseek(fd, 0, SEEK_CUR) : -1;
    return at >= 0 && over_quota(fd, at + static_cast<long long>(n), true) ? -1 : as_answered(next(fd, bytes, n));
}

ssize_t pwrite64(int fd, const void* bytes, size_t n, off_t at)
{
    static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    if (fails_on(fd, "pwrite") || over_quota(fd, at + static_cast<long long>(n), true))
        return -1;
    return as_answered(next(fd, bytes, n, at));
}

ssize_t pwrite(int fd, const void* bytes, size_t n, off_t at)
{
    return pwrite64(fd, bytes, n, at);
}

int fdatasync(int fd)
{
    static auto next = real<int (*)(int)>("fdatasync");
    return fails_on(fd, "fdatasync") ? -1 : next(fd);
}

int fsync(int fd)
{
    static auto next = real<int (*)(int)>("fsync");
    return fails_on(fd, "fsync") ? -1 : next(fd);
}

int ftruncate64(int fd, off_t length)
{
    static auto next = real<int (*)(int, off_t)>("ftruncate64");
    if (fails_on(fd, "ftruncate"))
        return -1;
    give_back(fd, length, false);
    return next(fd, length);
}

int ftruncate(int fd, off_t length)
{
    return ftruncate64(fd, length);
}

int fallocate64(int fd, int mode, off_t at, off_t length)
{
    static auto next = real<int (*)(int, int, off_t, off_t)>("fallocate64");
    // A reservation is only asked for here: the bytes written into it count once they are.
    if (fails_on(fd, "fallocate") || (!(mode & FALLOC_FL_PUNCH_HOLE) && over_quota(fd, at + length, false)))
        return -1;
    return next(fd, mode, at, length);
}

int fallocate(int fd, int mode, off_t at, off_t length)
{
    return fallocate64(fd, mode, at, length);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags)
{
    static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    return fails("linkat") ? -1 : next(from_folder, from, to_folder, to, flags);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to)
{
    static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
    return fails("renameat") || taken_for_rename(to_folder, to) ? -1 : next(from_folder, from, to_folder, to);
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags)
{
    static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return fails("renameat2") || taken_for_rename(to_folder, to) ? -1 : next(from_folder, from, to_folder, to, flags);
}

// A close that reports a failed write, as NFS does: the descriptor is closed all the same. One of a
// file open for writing is named so ("close written"): only that close may tell of lost bytes.
int close(int fd)
{
    static auto next = real<int (*)(int)>("close");
    Kind kind = kind_of(fd); // asked first: afterwards the descriptor is gone
    int mode = kind == Kind::file ? ::fcntl(fd, F_GETFL) & O_ACCMODE : O_RDONLY;
    give_back(fd, 0, true);
    int result = next(fd);
    return result == 0 && fails_as(kind, mode == O_RDONLY ? "close" : "close written") ? -1 : result;
}

} // extern "C"
