// What each system call of a small file's expansion into a new output costs: zconv's calls, the
// calls zconv made before (the folder opened and closed, the input reopened through /proc), and
// the limit's, each timed on its own over every stream in FOLDER, in the order a run makes them.
//   calls FOLDER [ROUNDS]
// FOLDER holds the small files' streams (*.enc); the outputs (*.calls) are removed between rounds,
// untimed. Prints a Markdown table: microseconds per file for each call, the median of ROUNDS
// rounds (7 unless given).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Step {
    std::string who;
    std::string call;
};

// Microseconds each step took in one round, summed over the files.
std::map<std::pair<std::string, std::string>, double> spent;
std::vector<Step> order;

template <class Call>
long timed(const std::string& who, const std::string& call, Call c)
{
    auto key = std::make_pair(who, call);
    if (std::none_of(order.begin(), order.end(), [&](const Step& s) { return s.who == who && s.call == call; }))
        order.push_back({who, call});
    auto start = Clock::now();
    long result = c();
    spent[key] += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return result;
}

std::vector<std::string> streams(const std::string& folder)
{
    std::vector<std::string> found;
    DIR* d = ::opendir(folder.c_str());
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".enc") == 0)
            found.push_back(name);
    }
    if (d)
        ::closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<char> buffer(1 << 21);

// zconv now: the folder looked at again by its path, the input looked at and opened by its name,
// the output's name looked at, an unnamed file written and linked there, the report line.
void zconv_file(const std::string& folder, int dir, int null, const std::string& leaf)
{
    const std::string out = leaf + ".calls";
    struct stat st, seen;
    struct statx x;
    timed("zconv", "stat the folder's path", [&] { return ::stat(folder.c_str(), &st); });
    timed("zconv", "fstatat the input", [&] { return ::fstatat(dir, leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW); });
    int in = static_cast<int>(timed("zconv", "open the input", [&] {
        return ::openat(dir, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    }));
    timed("zconv", "fstat the input", [&] { return ::fstat(in, &st); });
    timed("zconv", "pread", [&] { return ::pread(in, buffer.data(), static_cast<std::size_t>(st.st_size), 0); });
    timed("zconv", "close the input", [&] { return ::close(in); });
    timed("zconv", "statx the output's name", [&] {
        return ::statx(dir, out.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &x);
    });
    int fd = static_cast<int>(timed("zconv", "open O_TMPFILE", [&] {
        return ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    }));
    // The streams expand about 4:1; the bytes written are their length times four.
    auto size = static_cast<std::size_t>(std::min<off_t>(st.st_size * 4, 1 << 21));
    timed("zconv", "write", [&] { return ::write(fd, buffer.data(), size); });
    timed("zconv", "linkat", [&] { return ::linkat(fd, "", dir, out.c_str(), AT_EMPTY_PATH); });
    timed("zconv", "fstat before the close", [&] { return ::fstat(fd, &st); });
    timed("zconv", "close the output", [&] { return ::close(fd); });
    timed("zconv", "write the report line", [&] { return ::write(null, buffer.data(), 35); });
}

// What zconv did before for the same file: its folder opened and closed, its input opened O_PATH
// and reopened through /proc.
void zconv_before_file(const std::string& folder, const std::string& leaf)
{
    struct stat st;
    int dir = static_cast<int>(timed("before", "open the folder", [&] {
        return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }));
    int at = static_cast<int>(timed("before", "open the input O_PATH", [&] {
        return ::openat(dir, leaf.c_str(), O_PATH | O_CLOEXEC);
    }));
    timed("before", "fstat it", [&] { return ::fstat(at, &st); });
    std::string proc = "/proc/self/fd/" + std::to_string(at);
    int in = static_cast<int>(timed("before", "reopen through /proc", [&] {
        return ::open(proc.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    }));
    timed("before", "close the O_PATH", [&] { return ::close(at); });
    ::close(in);
    timed("before", "close the folder", [&] { return ::close(dir); });
}

// The limit's calls, as stdio makes them: fopen, fseek and ftell, fread, fclose; fopen "wb",
// fwrite, fclose.
void limit_file(const std::string& folder, const std::string& leaf)
{
    std::string path = folder + "/" + leaf, out = path + ".calls";
    struct stat st;
    int in = static_cast<int>(timed("limit", "open the input", [&] { return ::open(path.c_str(), O_RDONLY); }));
    off_t n = timed("limit", "lseek twice", [&] {
        off_t end = ::lseek(in, 0, SEEK_END);
        ::lseek(in, 0, SEEK_SET);
        return end;
    });
    timed("limit", "fstat the input", [&] { return ::fstat(in, &st); });
    timed("limit", "read", [&] { return ::read(in, buffer.data(), static_cast<std::size_t>(n)); });
    timed("limit", "close the input", [&] { return ::close(in); });
    int fd = static_cast<int>(timed("limit", "open O_CREAT|O_TRUNC", [&] {
        return ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    }));
    timed("limit", "fstat the output", [&] { return ::fstat(fd, &st); });
    auto size = static_cast<std::size_t>(std::min<off_t>(n * 4, 1 << 21));
    timed("limit", "write", [&] { return ::write(fd, buffer.data(), size); });
    timed("limit", "close the output", [&] { return ::close(fd); });
}

void remove_outputs(int dir, const std::vector<std::string>& leaves)
{
    for (const std::string& leaf : leaves)
        ::unlinkat(dir, (leaf + ".calls").c_str(), 0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    char real[4096];
    if (!::realpath(argv[1], real))
        return 2;
    std::string folder = real;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    std::vector<std::string> leaves = streams(folder);
    int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (leaves.empty() || dir < 0 || null < 0)
        return 1;
    std::map<std::pair<std::string, std::string>, std::vector<double>> per_round;
    for (int round = 0; round <= rounds; ++round) { // round 0 warms up
        spent.clear();
        for (const std::string& leaf : leaves)
            zconv_file(folder, dir, null, leaf);
        remove_outputs(dir, leaves);
        for (const std::string& leaf : leaves)
            zconv_before_file(folder, leaf);
        for (const std::string& leaf : leaves)
            limit_file(folder, leaf);
        remove_outputs(dir, leaves);
        if (round > 0)
            for (const auto& [key, us] : spent)
                per_round[key].push_back(us / static_cast<double>(leaves.size()));
    }
    std::printf("| calls of | call | µs per file |\n|---|---|---:|\n");
    std::map<std::string, double> totals;
    for (const Step& step : order) {
        std::vector<double>& v = per_round[{step.who, step.call}];
        std::sort(v.begin(), v.end());
        double median = v[v.size() / 2];
        totals[step.who] += median;
        std::printf("| %s | %s | %.1f |\n", step.who.c_str(), step.call.c_str(), median);
    }
    for (const char* who : {"zconv", "before", "limit"})
        std::printf("| %s | all of the above | %.1f |\n", who, totals[who]);
    return 0;
}
