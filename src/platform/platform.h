// What zconv needs from the operating system: arguments, console, key wait, memory blocks,
// reading an input whole and putting an output in place. Each system implements it in a folder of
// its own (linux/, windows/), split by concern, chosen by CMake.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

#if defined(_WIN32)
using NativeName = std::wstring;
#else
using NativeName = std::string;
#endif

// A file's name twice: `text` as zconv shows and cuts it, bytes of the system's code page, and
// `native` as the system opens it. On Linux they are the same bytes; on Windows `native` is the
// real UTF-16 name, which may hold characters that `text` can only show as '?'.
struct Name {
    std::string text;
    NativeName native;
};

// --- process and console ------------------------------------------------------------------

// Process set-up before any file is touched: a closed console must not end the run, and a stop
// from outside must take an unfinished output with it.
void start();

// The file paths named on the command line, in order.
std::vector<Name> arguments(int argc, char** argv);

// The name whose text is the first `text_bytes` bytes of `name`'s text followed by `suffix`
// (ASCII), its native form cut at the same character.
Name derived_name(const Name& name, std::size_t text_bytes, std::string_view suffix);

// zconv's own words, with %s where a name goes: the CP932 bytes that are its report wherever it
// is kept, and the same text in UTF-8, for a terminal that reads UTF-8.
struct Words {
    std::string_view cp932;
    std::string_view utf8;
};

// The name whose text is `name`'s text from byte `text_from` on (where a character begins), its
// native form from the same character: a path's last component, as a report line shows it.
Name name_from(const Name& name, std::size_t text_from);

// Writes one report line to standard output: `pattern` with its %s slots filled in order by
// `names`, then `ending` (a failure's reason), each LF as CR LF; on a console at once and whole,
// redirected possibly through a buffer written out at exit. A pipe or a file gets the CP932 words
// and the names' text bytes unchanged. A Linux terminal gets the words in the encoding it reads
// and names whose control characters show as '?', so that a name cannot drive it; a Windows
// console gets the words and the names' native forms as UTF-16, which it shows whatever its code
// page.
void print(const Words& pattern, std::initializer_list<Name> names = {}, const Words& ending = {});

// What a console's status line says while a large file is worked on: which file of how many, its
// name as the report shows it, and its size; and what it shows now. The driver holds one for each
// file and hands it to the steps that read and write, which tell it how far they have come.
struct Status {
    std::size_t number = 0;
    std::size_t count = 0;
    Name name;
    std::uint64_t size = 0;
    Words step{};     // the step shown
    int percent = -1; // how far it has come; -1 before its first piece
    bool shown = false;
};

// Shows the file and its `step` (zconv's own words) on the console's status line, in place of what
// stood there; on Windows the console window's title says the same. Only on a console or
// terminal, and only for a file of 64 MiB or more: redirected output and small files get nothing.
// Reading and writing add their percentage as their pieces are done.
void show_status(Status& status, const Words& step);

// Erases the status line if it is shown, so that the file's report line stands where it was.
void clear_status(Status& status);

// Writes plain ASCII text to standard output at once, in the system's own line ends: what zconv
// says outside a report (its usage, its version).
void print_plain(std::string_view text);

// Whether anything at all stands at the path, a link or a folder included.
bool path_exists(const Name& path);

// Waits for one key press at the console; returns at once when there is no console.
void wait_for_key();

// --- memory -------------------------------------------------------------------------------

// A block of memory that frees itself; null when it could not be obtained.
struct BlockRelease {
    std::size_t mapped = 0; // the length of a block mapped from the system; 0 for a heap block
    void operator()(std::uint8_t* block) const noexcept;
};
using Block = std::unique_ptr<std::uint8_t[], BlockRelease>;

// A block of exactly `size` bytes, or null when the system cannot give that much (or size is 0).
// "Can give" counts the memory free, the process's limits and its control group's, so that a
// file too large to hold fails on its own instead of ending the run.
Block obtain_block(std::uint64_t size);

// An output room of up to `wanted` bytes: all of it when the system can give that, else the
// largest part it can; `size` says how much was had (0, and no block, for none). A large room
// takes memory only where it is written.
struct Room {
    Block block;
    std::uint64_t size = 0;
};
Room obtain_room(std::uint64_t wanted);

// --- files --------------------------------------------------------------------------------

// The folder a named file lies in, opened once for that file: its input and its output are both
// reached from it, so that no part of the path is looked up again between reading and writing.
struct Folder;
struct FolderClose {
    void operator()(Folder* folder) const noexcept;
};
using FolderHandle = std::unique_ptr<Folder, FolderClose>;

// The folder of `path` (everything before its last separator), as that path leads to it now; null
// when it cannot be reached. A system may hand the next file named in the same folder the same
// folder again, once it has seen that the path still leads there.
FolderHandle open_folder(const Name& path);

// An open input file that closes itself.
struct File;
struct FileClose {
    void operator()(File* file) const noexcept;
};
using InputFile = std::unique_ptr<File, FileClose>;

// Which file a file is, and how it stood when it was looked at: its volume and its number there,
// the same for every name of it, and its size and times, which any write changes.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0; // its data's last change, in the system's own units
    std::int64_t changed = 0;  // the last change of its data or its attributes (a chmod, a link, read times set)
};

// Opens `path`, which lies in `folder`, for reading, sharing it with other readers and writers,
// when it is a regular file; null for anything else, which is never opened for reading.
InputFile open_input(const Folder& folder, const Name& path);

// The file's length, as it was when it was opened.
std::uint64_t file_length(const File& file);

// The open file's identity as it was when it was opened, so that an output that is this very
// file, the only copy of its bytes, is known for it, and one changed meanwhile is left alone.
FileIdentity identity_of(const File& file);

// Reads exactly into.size() bytes from the file's start, telling `status` how far it has come;
// false when fewer arrive, or when a file said to be empty holds bytes all the same (kernel files
// state no length).
bool read_from_start(File& file, std::span<std::uint8_t> into, Status& status);

// The file an output is made from: its name, and its identity as it was when it was read.
struct Source {
    Name name;
    FileIdentity identity;
};

// Makes `path`, which lies in `folder`, hold exactly `bytes` as truncating and rewriting it would,
// or leaves what is there whole and returns false. `input` is the file the bytes were made from.
// The bytes go to a temporary beside it that no one else can open and that a stop leaves nothing
// of, and take the output's name only once complete; an output that is replaced keeps what made it
// that file (owner, group, mode, ACLs, extended attributes, flags; on Windows attributes, security,
// creation time), and its new bytes reach the disk before the old ones can go. Where the new file
// cannot be given all that, the output is rewritten in place instead, beside a flushed copy where
// the folder allows one (output/life.cpp tells the whole life). An existing file the user may not
// write is not replaced, nor one another program changed since it was read or looked at.
bool replace_file(const Folder& folder, const Name& path, std::span<const std::uint8_t> bytes, const Source& input,
                  Status& status);

} // namespace platform
