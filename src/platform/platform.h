// What zconv needs from the operating system: arguments, console, key wait, memory blocks,
// reading an input whole and putting an output in place. Each system implements it in a folder of
// its own (linux/, windows/: console, files, memory), chosen by CMake.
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

// Writes one report line to standard output: `pattern` with its %s slots filled in order by
// `names`, then `ending` (a failure's reason), each LF as CR LF; on a console at once and whole,
// redirected possibly through a buffer written out at exit. A pipe or a file gets the CP932 words
// and the names' bytes unchanged. A Linux terminal gets the words in the encoding it reads and
// names whose control characters show as '?', so that a name cannot drive it.
void print(const Words& pattern, std::initializer_list<std::string_view> names = {}, const Words& ending = {});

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

// Which file a name leads to, whatever the name: device and inode, or volume and file index.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};

// An open input file that closes itself.
struct File;
struct FileClose {
    void operator()(File* file) const noexcept;
};
using InputFile = std::unique_ptr<File, FileClose>;

// Opens an existing regular file for reading, sharing it with other readers and writers; null for
// anything else. Never blocks.
InputFile open_input(const Name& path);

// The file's length and identity, as they were when it was opened.
std::uint64_t file_length(const File& file);
FileId file_id(const File& file);

// Reads exactly into.size() bytes from the file's start; false when fewer arrive, or when a file
// said to be empty holds bytes all the same (kernel files state no length).
bool read_from_start(File& file, std::span<std::uint8_t> into);

// Makes `path` hold exactly `bytes` as truncating and rewriting it would, or leaves what is there
// as it was and returns false. The bytes go to a temporary in the same folder that no one else can
// open and that nothing leaves behind if the run is stopped (no name, or one the system removes),
// and it takes the output's name only once complete. A file it replaces keeps its identity: owner,
// mode, extended attributes and ACLs on Linux; attributes, security, creation time, short name
// and streams on Windows. A file another program holds open while letting others write is
// rewritten in place instead; an existing file the user may not write is not replaced. When
// `path` leads to the file `input` (the only copy of the data), the new bytes reach the disk
// before it is replaced.
bool replace_file(const Name& path, std::span<const std::uint8_t> bytes, const FileId& input);

} // namespace platform
