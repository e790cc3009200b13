// The names a new output's file has beside the old one until it takes the output's name: hidden,
// telling whose output it is, random, and tried afresh while one is taken.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The most a name holds, in its system's units: 255 bytes on Linux, 255 UTF-16 units on Windows.
inline constexpr std::size_t longest_leaf = 255;

// ".zconv-" and twelve letters and digits from a random number.
std::string temporary_tag(std::uint64_t random);

// A random number no other run is likely to draw: from a source seeded once a process.
std::uint64_t fresh_random();

// `leaf` cut to at most `room` units, never inside a character (a UTF-8 sequence, a UTF-16 pair).
template <class Text>
Text cut_at_character(const Text& leaf, std::size_t room)
{
    if (leaf.size() <= room)
        return leaf;
    std::size_t end = room;
    if constexpr (sizeof(typename Text::value_type) == 1) {
        while (end > 0 && (static_cast<unsigned char>(leaf[end]) & 0xC0) == 0x80)
            --end;
    } else if (end > 0 && leaf[end - 1] >= 0xD800 && leaf[end - 1] <= 0xDBFF) {
        --end;
    }
    return leaf.substr(0, end);
}

// The name of a temporary beside the output `output` (its last component): a dot, the output's
// name cut to leave room, and the tag: ".notes.enc.zconv-0a1b2c3d4e5f", so that one a crash leaves
// says whose bytes it holds.
template <class Text>
Text temporary_leaf(const Text& output, std::uint64_t random)
{
    std::string tag = temporary_tag(random);
    Text leaf(1, '.');
    leaf += cut_at_character(output, longest_leaf - 1 - tag.size());
    leaf.append(tag.begin(), tag.end());
    return leaf;
}

// How a try at one name went.
enum class NameTry { made, taken, failed };

// Makes a file under fresh temporary names beside `output` by `make(leaf)` until one is not taken
// yet; the leaf it got, empty when a try failed for a reason of its own or every name tried was
// taken.
template <class Text, class Make>
Text under_fresh_name(const Text& output, Make make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        Text leaf = temporary_leaf(output, fresh_random());
        NameTry tried = make(leaf);
        if (tried == NameTry::made)
            return leaf;
        if (tried == NameTry::failed)
            break;
    }
    return Text();
}

} // namespace platform
