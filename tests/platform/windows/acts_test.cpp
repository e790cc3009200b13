// The Windows acts of an output's life (src/platform/windows/), each on its own, on a scratch folder
// under wine: what the look sees, the new file as each Making makes it and its deletion mark, each
// Placing, the rewrite in place and the copy kept beside a torn one. The life that orders them is
// tested apart (tests/platform/output/life_test.cpp).
#include "platform/output/acts.h"
#include "platform/test_hooks.h"
#include "platform/windows/files.h"
#include "platform/windows/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <windows.h>

namespace {

using namespace platform;
using output::Found;
using output::SceneHandle;

std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether a name is one of zconv's temporaries beside `output`: ".out.enc.zconv-" and 12 letters and digits.
bool temporary_of(const std::wstring& name, const std::wstring& output)
{
    std::wstring head = L"." + output + L".zconv-";
    return name.size() == head.size() + 12 && name.compare(0, head.size(), head) == 0;
}

class Acts : public ::testing::Test {
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
        for (int i = 0; dir.empty() && i < 100; ++i) {
            std::wstring tried = std::wstring(temp) + L"zconv-acts-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(i);
            if (::CreateDirectoryW(tried.c_str(), nullptr))
                dir = tried;
        }
        ASSERT_FALSE(dir.empty());
        folder = open_folder(Name{"in.txt", path(L"in.txt")});
        ASSERT_TRUE(folder);
    }

    void TearDown() override
    {
        scenes.clear();
        folder.reset(); // it is held without delete sharing
        for (const Entry& entry : entries()) {
            ::SetFileAttributesW(path(entry.name).c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!::DeleteFileW(path(entry.name).c_str()))
                ::RemoveDirectoryW(path(entry.name).c_str());
        }
        ::RemoveDirectoryW(dir.c_str());
        ::_putenv("ZCONV_TEST_AS_WINDOWS=");
    }

    std::wstring path(const std::wstring& leaf) const { return dir + L"\\" + leaf; }

    void write(const std::wstring& leaf, std::string_view text, DWORD attributes = FILE_ATTRIBUTE_NORMAL) const
    {
        win32::Handle h(::CreateFileW(path(leaf).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr));
        ASSERT_TRUE(h.valid());
        ASSERT_TRUE(win32::write_all(h.h, as_bytes(text)));
    }

    std::string read(const std::wstring& leaf) const
    {
        win32::Handle h(::CreateFileW(path(leaf).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
        std::string text(1 << 16, '\0');
        DWORD got = 0;
        if (!h.valid() || !::ReadFile(h.h, text.data(), static_cast<DWORD>(text.size()), &got, nullptr))
            return "(unreadable)";
        text.resize(got);
        return text;
    }

    // What the folder lists, hidden files included, with the attributes the listing shows.
    struct Entry {
        std::wstring name;
        DWORD attributes;
    };
    std::vector<Entry> entries() const
    {
        std::vector<Entry> found;
        WIN32_FIND_DATAW entry;
        HANDLE search = ::FindFirstFileW(path(L"*").c_str(), &entry);
        if (search == INVALID_HANDLE_VALUE)
            return found;
        do
            if (std::wstring_view(entry.cFileName) != L"." && std::wstring_view(entry.cFileName) != L"..")
                found.push_back({entry.cFileName, entry.dwFileAttributes});
        while (::FindNextFileW(search, &entry));
        ::FindClose(search);
        std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        return found;
    }
    std::vector<std::wstring> leaves() const
    {
        std::vector<std::wstring> names;
        for (const Entry& entry : entries())
            names.push_back(entry.name);
        return names;
    }
    // The temporaries beside `output`.
    std::vector<std::wstring> temporaries(const std::wstring& output = L"out.enc") const
    {
        std::vector<std::wstring> names;
        for (const Entry& entry : entries())
            if (temporary_of(entry.name, output))
                names.push_back(entry.name);
        return names;
    }

    // The attributes the file itself holds, asked through a handle (wine lists a name with a
    // leading dot as hidden whatever the file holds).
    DWORD held_attributes(const std::wstring& leaf) const
    {
        win32::Handle h(::CreateFileW(path(leaf).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        return h.valid() && ::GetFileInformationByHandle(h.h, &info) ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
    }

    // The scene of `output` made from `input`, both in the scratch folder.
    output::Scene& scene(const std::wstring& output = L"out.enc", const std::wstring& input = L"in.txt")
    {
        Name out{"out", path(output)}, in{"in", path(input)};
        scenes.push_back(output::open_scene(*folder, out, in, 0));
        return *scenes.back();
    }

    std::wstring dir;
    FolderHandle folder;
    std::vector<SceneHandle> scenes;
};

// --- the look -----------------------------------------------------------------------------------

TEST_F(Acts, LookSeesWhatStandsAtTheNameItself)
{
    // No link: neither wine 8 nor wine 10 lets a Windows program make one (CreateSymbolicLinkW says
    // it did and makes nothing, a junction is not supported); test_windows_replacement puts Unix
    // links at the output's name.
    ::CreateDirectoryW(path(L"folder.enc").c_str(), nullptr);
    write(L"read-only.enc", "kept", FILE_ATTRIBUTE_READONLY);
    write(L"plain.enc", "0123456789");
    struct Row {
        const wchar_t* name;
        AtName at_name;
        bool may_write;
    };
    for (const Row& row : {Row{L"missing.enc", AtName::nothing, true}, Row{L"plain.enc", AtName::file, true},
                           Row{L"read-only.enc", AtName::file, false}, Row{L"folder.enc", AtName::other, true}}) {
        SCOPED_TRACE(testing::Message() << "at " << std::string(row.name, row.name + std::wcslen(row.name)));
        output::Look looked = output::look(scene(row.name));
        EXPECT_EQ(looked.seen.at_name, row.at_name);
        EXPECT_EQ(looked.seen.may_write, row.may_write);
        if (row.at_name == AtName::file) {
            EXPECT_EQ(looked.old.size, read(row.name).size());
        }
    }
    EXPECT_EQ(read(L"plain.enc"), "0123456789") << "a look changes nothing";
}

// Under wine a new file never has all an old one has (its Unix mode is more than the access rules
// show), unless a test build is told to take the way Windows takes it; a file of two names never.
TEST_F(Acts, LookTellsWhetherANewFileCanHaveAllTheOldOneHas)
{
    if (!test_hooks::enabled)
        GTEST_SKIP() << "needs a test build (ZCONV_TEST_HOOKS), which can take the way Windows takes an output";
    write(L"one.enc", "one name");
    write(L"two.enc", "two names");
    ASSERT_TRUE(::CreateHardLinkW(path(L"second.enc").c_str(), path(L"two.enc").c_str(), nullptr));
    struct Row {
        const wchar_t* name;
        const char* as_windows;
        bool in_full;
    };
    for (const Row& row : {Row{L"one.enc", "0", false}, Row{L"one.enc", "1", true}, Row{L"two.enc", "1", false}}) {
        SCOPED_TRACE(testing::Message() << "as Windows " << row.as_windows << ", " << (row.name[1] == L'n' ? 1 : 2)
                                        << " names");
        ::_putenv((std::string("ZCONV_TEST_AS_WINDOWS=") + row.as_windows).c_str());
        output::Scene& at = scene(row.name);
        output::Look looked = output::look(at);
        EXPECT_EQ(looked.seen.identity_in_full, row.in_full);
        EXPECT_FALSE(at.security.empty()) << "the old file's access rules are read for a new file to have";
    }
}

// An input that is its own output under another spelling: the folder's one entry for both is the
// file, reached from then on through the spelling the folder keeps.
TEST_F(Acts, LookTakesTheSpellingTheFolderKeeps)
{
    write(L"CASE.ENC", "its own output");
    output::Scene& at = scene(L"case.enc", L"CASE.ENC");
    EXPECT_EQ(output::look(at).seen.at_name, AtName::file);
    EXPECT_EQ(at.path, win32::system_path(path(L"CASE.ENC")));
}

// --- the new file -------------------------------------------------------------------------------

// Hidden, open to no one else, and marked: the system removes it as its handle closes,
// whatever ends the process; only while it stands as the copy beside a torn file is the mark off.
TEST_F(Acts, TheNewFileGoesWithItsHandleUnlessItOutlivesStops)
{
    struct Row {
        const char* what;
        Making making;
        bool outlives; // copy_outlives_stops(true) before the handle closes
        bool stays;
    };
    for (const Row& row : {Row{"under the folder's rules", Making::folders, false, false},
                           Row{"under the old file's rules", Making::old_files, false, false},
                           Row{"the user's own copy", Making::private_copy, false, false},
                           Row{"the copy while the old file is not whole", Making::private_copy, true, true}}) {
        SCOPED_TRACE(row.what);
        write(L"out.enc", "the old output");
        output::Scene& at = scene();
        output::look(at);
        ASSERT_EQ(output::make_new_file(at, row.making, false), Found::done);
        EXPECT_EQ(output::write_new_piece(at, as_bytes("new bytes")), Found::done);
        EXPECT_EQ(output::flush_new_file(at), Found::done);
        std::vector<std::wstring> made = temporaries();
        ASSERT_EQ(made.size(), 1u);
        EXPECT_NE(held_attributes(made[0]) & FILE_ATTRIBUTE_HIDDEN, 0u); // wine keeps no "temporary"
        win32::Handle other(::CreateFileW(path(made[0]).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
        EXPECT_FALSE(other.valid()) << "no other program opens it while it is written";
        EXPECT_EQ(output::give_identity(at), row.making == Making::old_files);
        if (row.outlives)
            output::copy_outlives_stops(at, true);
        at.temporary.file.close(); // as a process ended now closes it, with nothing after
        EXPECT_EQ(temporaries().size(), row.stays ? 1u : 0u);
        EXPECT_EQ(read(L"out.enc"), "the old output");
        for (const std::wstring& left : temporaries())
            ::DeleteFileW(path(left).c_str());
    }
}

// The copy beside a rewrite is the user's alone: no entry of its access list lets anyone but its
// owner in (wine lists the system account too, as for every file), and under wine, whose lists
// become modes that would open the group along with the owner's reading, not even the owner reads.
TEST_F(Acts, TheCopyIsTheUsersOwn)
{
    win32::Handle token;
    alignas(TOKEN_USER) std::uint8_t user[256];
    DWORD got = 0;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token.h) &&
                ::GetTokenInformation(token.h, TokenUser, user, sizeof user, &got));
    PSID me = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    write(L"out.enc", "the old output");
    for (bool made_so : {true, false}) {
        SCOPED_TRACE(made_so ? "made the user's own" : "made under the old file's rules, then made private");
        output::Scene& at = scene();
        output::look(at);
        ASSERT_EQ(output::make_new_file(at, made_so ? Making::private_copy : Making::old_files, false), Found::done);
        if (!made_so)
            output::make_private(at);
        std::vector<std::wstring> made = temporaries();
        ASSERT_EQ(made.size(), 1u);
        std::vector<std::uint8_t> rules = security_of(path(made[0]));
        BOOL present = FALSE, defaulted = FALSE;
        ACL* acl = nullptr;
        ASSERT_TRUE(!rules.empty() && ::GetSecurityDescriptorDacl(rules.data(), &present, &acl, &defaulted));
        ASSERT_TRUE(present && acl);
        int owners = 0;
        for (DWORD i = 0; i < acl->AceCount; ++i) {
            void* entry = nullptr;
            ASSERT_TRUE(::GetAce(acl, i, &entry));
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            PSID who = &allowed->SidStart;
            if (::EqualSid(who, me)) {
                ++owners;
                EXPECT_EQ(allowed->Mask & FILE_READ_DATA, win32::unix_underneath() ? 0u : FILE_READ_DATA);
            } else {
                EXPECT_TRUE(::IsWellKnownSid(who, WinLocalSystemSid)) << "entry " << i << " lets another in";
            }
        }
        EXPECT_EQ(owners, 1);
        output::discard_new_file(at);
        EXPECT_TRUE(temporaries().empty());
    }
}

// --- placing ------------------------------------------------------------------------------------

// Each way of taking the name leaves the new bytes there and nothing beside them; a file renamed
// over keeps the old one's attributes, a new output is an ordinary file.
TEST_F(Acts, EachPlacingLeavesTheNewBytesAtTheName)
{
    struct Row {
        const char* what;
        const char* old; // null: nothing at the name
        Making making;
        Placing placing;
        DWORD attributes;
    };
    for (const Row& row : {Row{"a free name", nullptr, Making::folders, Placing::free_name, FILE_ATTRIBUTE_ARCHIVE},
                           Row{"over the old file", "the old output", Making::old_files, Placing::over_old,
                               FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
                           Row{"by the old file renamed aside", "the old output", Making::old_files, Placing::old_aside,
                               FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE}}) {
        SCOPED_TRACE(row.what);
        if (row.old)
            write(L"out.enc", row.old, FILE_ATTRIBUTE_HIDDEN);
        output::Scene& at = scene();
        output::look(at);
        ASSERT_EQ(output::make_new_file(at, row.making, false), Found::done);
        ASSERT_EQ(output::write_new_piece(at, as_bytes("new bytes")), Found::done);
        EXPECT_EQ(output::place_new_file(at, row.placing), Found::done);
        EXPECT_EQ(read(L"out.enc"), "new bytes");
        EXPECT_EQ(leaves(), std::vector<std::wstring>{L"out.enc"}) << "nothing beside it, no old file aside";
        EXPECT_EQ(held_attributes(L"out.enc"), row.attributes);
        ::SetFileAttributesW(path(L"out.enc").c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path(L"out.enc").c_str());
    }
}

// A file that appeared at a free name meanwhile is never replaced: the name is taken, and the new
// file is as it was, hidden and marked again.
TEST_F(Acts, AFreeNameTakenMeanwhileIsLeftAlone)
{
    output::Scene& at = scene();
    ASSERT_EQ(output::look(at).seen.at_name, AtName::nothing);
    ASSERT_EQ(output::make_new_file(at, Making::folders, false), Found::done);
    ASSERT_EQ(output::write_new_piece(at, as_bytes("new bytes")), Found::done);
    write(L"out.enc", "another program's");
    EXPECT_EQ(output::place_new_file(at, Placing::free_name), Found::name_taken);
    EXPECT_EQ(read(L"out.enc"), "another program's");
    std::vector<std::wstring> left = temporaries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(held_attributes(left[0]) & FILE_ATTRIBUTE_HIDDEN, 0u) << "hidden again";
    at.temporary.file.close();
    EXPECT_TRUE(temporaries().empty()) << "marked for deletion again";
}

// --- the rewrite in place -----------------------------------------------------------------------

// The old file opened as looked at, marked, its growth reckoned and reserved without moving its
// end, set, written in pieces and finished at exactly the new length.
TEST_F(Acts, ARewriteLeavesExactlyTheNewBytes)
{
    struct Row {
        const char* what;
        std::string old, now;
    };
    for (const Row& row : {Row{"shorter", std::string(5000, 'o'), "new bytes, fewer"},
                           Row{"longer", "old", std::string(3000, 'n') + "end"},
                           Row{"as long", "0123456789", "abcdefghij"}}) {
        SCOPED_TRACE(row.what);
        write(L"out.enc", row.old);
        output::Scene& at = scene();
        output::Look looked = output::look(at);
        FileIdentity now;
        ASSERT_EQ(output::open_for_rewrite(at, now), Found::done);
        EXPECT_TRUE(same_content(now, looked.old, true));
        ASSERT_EQ(output::mark_for_rewrite(at), Found::done);

        output::Room room = output::room_for_rewrite(at, row.now.size());
        EXPECT_EQ(room.needed, row.now.size() > row.old.size() ? row.now.size() - row.old.size() : 0);
        EXPECT_GE(room.free, room.needed);
        FileIdentity left = looked.old;
        Found reserved = output::reserve_growth(at, row.now.size(), left);
        EXPECT_TRUE(reserved == Found::done || reserved == Found::cannot_reserve);
        EXPECT_EQ(read(L"out.enc"), row.old) << "a reservation moves no end";

        ASSERT_EQ(output::cut_for_rewrite(at, row.now.size()), Found::done);
        std::size_t half = row.now.size() / 2;
        EXPECT_EQ(output::rewrite_piece(at, 0, as_bytes(row.now).first(half)), Found::done);
        EXPECT_EQ(output::rewrite_piece(at, half, as_bytes(row.now).subspan(half)), Found::done);
        EXPECT_EQ(output::finish_rewrite(at, row.now.size()), Found::done);
        EXPECT_FALSE(at.old_file.valid()) << "closed once finished";
        EXPECT_EQ(read(L"out.enc"), row.now);
        EXPECT_EQ(leaves(), std::vector<std::wstring>{L"out.enc"});
        ::DeleteFileW(path(L"out.enc").c_str());
    }
}

// A shorter end is set before any new byte, so that a file another program has mapped refuses it
// with its bytes whole; a longer file grows by its bytes alone.
TEST_F(Acts, ACutThatAMappedFileRefusesChangesNothing)
{
    write(L"out.enc", "the old output, mapped by a viewer");
    win32::Handle viewer(::CreateFileW(path(L"out.enc").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    win32::Handle mapping(::CreateFileMappingW(viewer.h, nullptr, PAGE_READONLY, 0, 0, nullptr));
    const void* view = ::MapViewOfFile(mapping.h, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    output::Scene& at = scene();
    output::look(at);
    FileIdentity now;
    ASSERT_EQ(output::open_for_rewrite(at, now), Found::done);
    EXPECT_EQ(output::cut_for_rewrite(at, 5), Found::failed);
    EXPECT_EQ(output::cut_for_rewrite(at, 100), Found::done) << "no end is moved out";
    at.old_file.close();
    EXPECT_EQ(read(L"out.enc"), "the old output, mapped by a viewer");
    ::UnmapViewOfFile(view);
}

// Another run never rewrites the same file at once: it cannot open it for writing, and where an
// editor that writes it makes both share writing, the first run's mark turns it away.
TEST_F(Acts, AnotherRunLeavesARewriteAlone)
{
    for (bool editor : {false, true}) {
        SCOPED_TRACE(editor ? "an editor holds it, sharing writing" : "nothing else holds it");
        write(L"out.enc", "the old output");
        win32::Handle holder;
        if (editor)
            holder.reset(::CreateFileW(path(L"out.enc").c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       0, nullptr));
        output::Scene& first = scene();
        output::look(first);
        FileIdentity now;
        ASSERT_EQ(output::open_for_rewrite(first, now), Found::done);
        ASSERT_EQ(output::mark_for_rewrite(first), Found::done);
        output::Scene& second = scene();
        output::look(second);
        Found opened = output::open_for_rewrite(second, now);
        if (editor) {
            ASSERT_EQ(opened, Found::done);
            EXPECT_EQ(output::mark_for_rewrite(second), Found::being_written);
        } else {
            EXPECT_EQ(opened, Found::failed);
        }
        second.old_file.close();
        first.old_file.close();
        holder.close();
        EXPECT_EQ(read(L"out.enc"), "the old output");
        ::DeleteFileW(path(L"out.enc").c_str());
    }
}

// A rewrite torn half-way, or whose finish failed after its last byte (the copy marked for deletion
// again by then): the copy beside it, with the old file's attributes and none of its own hidden and
// temporary marks, takes the name; where another program holds the torn file, it stays beside it,
// hidden and whole, and outlives the run.
TEST_F(Acts, ATornRewritesCopyTakesTheNameOrStaysWhole)
{
    const std::string copy_bytes = "the whole new bytes";
    struct Row {
        const char* what;
        bool held, written;
    };
    for (const Row& row : {Row{"nothing holds the torn file", false, false},
                           Row{"the finish failed after the last byte", false, true},
                           Row{"the torn file held by another program", true, false},
                           Row{"the finish failed, the file held by another program", true, true}}) {
        SCOPED_TRACE(row.what);
        bool held = row.held;
        write(L"out.enc", "the old output, longer than the new", FILE_ATTRIBUTE_SYSTEM);
        output::Scene& at = scene();
        output::look(at);
        ASSERT_EQ(output::make_new_file(at, Making::private_copy, false), Found::done);
        ASSERT_EQ(output::write_new_piece(at, as_bytes(copy_bytes)), Found::done);
        ASSERT_EQ(output::name_copy(at), Found::done);
        FileIdentity now;
        ASSERT_EQ(output::open_for_rewrite(at, now), Found::done);
        output::copy_outlives_stops(at, true);
        ASSERT_EQ(output::cut_for_rewrite(at, copy_bytes.size()), Found::done);
        ASSERT_EQ(output::rewrite_piece(at, 0, as_bytes("torn")), Found::done);
        if (row.written)
            output::copy_outlives_stops(at, false); // whole: what a stop leaves now would be the new file
        win32::Handle holder;
        if (held)
            holder.reset(::CreateFileW(path(L"out.enc").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_EQ(output::keep_copy(at), held ? Found::failed : Found::done);
        holder.close();
        output::discard_new_file(at); // what the life does at the end: the copy is kept
        if (held) {
            std::vector<std::wstring> left = temporaries();
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(read(left[0]), copy_bytes);
            EXPECT_NE(held_attributes(left[0]) & FILE_ATTRIBUTE_HIDDEN, 0u);
            ::DeleteFileW(path(left[0]).c_str());
        } else {
            EXPECT_EQ(read(L"out.enc"), copy_bytes);
            EXPECT_EQ(held_attributes(L"out.enc"), DWORD{FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE});
            EXPECT_EQ(leaves(), std::vector<std::wstring>{L"out.enc"});
        }
        ::SetFileAttributesW(path(L"out.enc").c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path(L"out.enc").c_str());
    }
}

} // namespace
