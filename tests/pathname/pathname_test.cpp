#include "pathname/pathname.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Double-byte characters of code page 932, written as their bytes.
#define SO "\x83\x5c"          // ソ: its second byte is a backslash
#define HYO "\x95\x5c"         // 表: likewise
#define FAIRU "\x83\x74\x83\x40\x83\x43\x83\x8b" // ファイル: ends in 0x8B
#define TESUTO "\xc3\xbd\xc4"  // ﾃｽﾄ: single-byte katakana

// nullptr in an expectation means the argument itself comes back.
struct PathCase {
    const char* path;
    const char* base;
    const char* stem;
};

const PathCase cases[] = {
    {"report.txt", nullptr, "report"},
    {"C:\\work\\report.txt", "report.txt", "C:\\work\\report"},
    {"C:/work/report.txt", "report.txt", "C:/work/report"},
    {"C:\\work/sub\\data.bin", "data.bin", "C:\\work/sub\\data"},
    {"D:\\backup\\archive.tar.gz", "archive.tar.gz", "D:\\backup\\archive.tar"},
    // A dot left of the last separator is a folder's, never an extension: the output stays in the
    // input's folder.
    {"C:\\work.old\\README", "README", nullptr},
    {"..\\README", "README", nullptr},
    {"../sub/NOTES", "NOTES", nullptr},
    {"proj.v2/README", "README", nullptr},
    {"C:\\" HYO "\\NOTES", "NOTES", nullptr},      // a folder ending in a 0x5C trail byte
    {"C:\\a.b\\" FAIRU "\\x", FAIRU "\\x", nullptr}, // 0x8B hides the last '\\'; the search stops at the one before
    {"C:\\a.b\\" FAIRU "\\x.txt", FAIRU "\\x.txt", "C:\\a.b\\" FAIRU "\\x"},
    // A dot that begins the last component names the file.
    {".profile", nullptr, nullptr},
    {"C:\\dir\\.profile", ".profile", nullptr},
    {"dir/.bashrc", ".bashrc", nullptr},
    {"/.profile", ".profile", nullptr},
    {"\\.profile", ".profile", nullptr},
    {"C:\\dir\\.x.txt", ".x.txt", "C:\\dir\\.x"},
    {"C:\\" HYO "\\.txt", ".txt", nullptr},
    {"C:\\dir\\" HYO ".txt", HYO ".txt", "C:\\dir\\" HYO}, // a 0x5C trail byte right before the dot
    {"\\notes.txt", "notes.txt", "\\notes"}, // right under the root: named after the separator
    {"/x.txt", "x.txt", "/x"},
    {"C:notes.txt", nullptr, "C:notes"},
    {"C:\\work\\name.", "name.", "C:\\work\\name"},
    {"C:\\work\\", "", nullptr},
    {"", nullptr, nullptr},
    {"C:\\" SO, SO, nullptr},
    {"C:\\" SO "\\a.txt", "a.txt", "C:\\" SO "\\a"},
    {"C:\\" HYO ".txt", HYO ".txt", "C:\\" HYO},
    {"C:\\" FAIRU ".txt", FAIRU ".txt", nullptr},
    {"C:\\" FAIRU "\\a.txt", FAIRU "\\a.txt", "C:\\" FAIRU "\\a"},
    {"C:\\" TESUTO ".txt", TESUTO ".txt", nullptr},
    {"Caf\xe9.txt", nullptr, nullptr}, // a single-byte code page's é hides the dot as well
    {"/", "", nullptr},
    {"a/", "", nullptr},
    {"\x83/x", "x", nullptr}, // a slash separates whatever stands before it
    {"dir/x.y.z", "x.y.z", "dir/x.y"},
};

void expect_view(std::string_view got, std::string_view arg, const char* want, const char* what)
{
    if (want == nullptr) {
        EXPECT_EQ(got.data(), arg.data()) << what << " should return the argument itself";
        EXPECT_EQ(got.size(), arg.size()) << what;
    } else {
        EXPECT_EQ(std::string(got), std::string(want)) << what;
    }
}

TEST(PathName, TableOfPaths)
{
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        std::string_view arg(c.path);
        expect_view(base_name(arg), arg, c.base, "base_name");
        expect_view(strip_extension(arg), arg, c.stem, "strip_extension");
    }
}

TEST(PathName, ResultsAreViewsIntoTheArgument)
{
    const std::string path = "some/dir/file.txt";
    std::string_view base = base_name(path);
    std::string_view stem = strip_extension(path);
    EXPECT_EQ(base.data() + base.size(), path.data() + path.size()); // a suffix
    EXPECT_EQ(stem.data(), path.data());                             // a prefix
}

TEST(PathName, LongNamesAreKeptWhole)
{
    const std::string leaf(5000, 'n');
    const std::string path = "dir/" + leaf + ".txt";
    EXPECT_EQ(base_name(path), leaf + ".txt");
    EXPECT_EQ(strip_extension(path), "dir/" + leaf);
}

} // namespace
