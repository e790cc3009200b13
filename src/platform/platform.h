// What zconv needs from the operating system: arguments, console, key wait, memory blocks,
// reading an input whole and putting an output in place. One source file implements it per system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// Process set-up before any file is touched (a closed console must not end the run).
void start();

// The file paths named on the command line, in order.
std::vector<Name> arguments(int argc, char** argv);

// The name whose text is the first `text_bytes` bytes of `name`'s text followed by `suffix`
// (ASCII), its native form cut at the same character.
Name derived_name(const Name& name, std::size_t text_bytes, std::string_view suffix);

// Writes text to standard output at once, each LF as CR LF, bytes otherwise unchanged.
void print(std::string_view text);

// Waits for one key press at the console; returns at once when there is no console.
void wait_for_key();

// A block of memory that frees itself; null when it could not be obtained.
struct BlockRelease {
    std::size_t mapped = 0; // the length of a block mapped from the system; 0 for a heap block
    void operator()(std::uint8_t* block) const noexcept;
};
using Block = std::unique_ptr<std::uint8_t[], BlockRelease>;

// A block of `size` bytes, or null when the system cannot give that much (or size is 0). A large
// block takes memory only where it is written, so a room reserved in full costs what it holds.
Block obtain_block(std::uint64_t size);

// How much memory the system can still give: no room larger than that is reserved, so that an
// expansion too large for the machine fails instead of the machine.
std::uint64_t memory_available();

// An open input file that closes itself.
struct File;
struct FileClose {
    void operator()(File* file) const noexcept;
};
using InputFile = std::unique_ptr<File, FileClose>;

// Opens an existing, readable regular file for reading; null for anything else. Never blocks.
InputFile open_input(const Name& path);

// The file's length, found by seeking to its end; nothing when the seek fails.
std::optional<std::uint64_t> file_length(File& file);

// Reads exactly into.size() bytes from the file's start; false when fewer arrive.
bool read_from_start(File& file, std::span<std::uint8_t> into);

// Makes `path` hold exactly `bytes`, replacing any file there, or leaves it as it was.
// The bytes go to a new file in the same folder first and are renamed into place only
// once written and closed; an existing file the user may not write is not replaced.
// With `only_copy` the file replaced is the input itself, the only copy of its data: the new
// bytes then reach the disk before the rename, so that a crash cannot lose both.
bool replace_file(const Name& path, std::span<const std::uint8_t> bytes, bool only_copy);

} // namespace platform
