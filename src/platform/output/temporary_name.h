// The names a new output's file has beside the old one until it takes the output's name: hidden,
// random, and tried afresh while one is taken.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A temporary's name from a random number: .zconv- and twelve letters and digits.
std::string temporary_leaf(std::uint64_t random);

// A temporary's name no other run is likely to pick: from a random source seeded once a process.
std::string fresh_temporary_leaf();

// How a try at one name went.
enum class NameTry { made, taken, failed };

// Makes a file under fresh temporary names by `make(leaf)` until one is not taken yet; the leaf it
// got, empty when a try failed for a reason of its own or every name tried was taken.
template <class Make>
std::string under_fresh_name(Make make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string leaf = fresh_temporary_leaf();
        NameTry tried = make(leaf);
        if (tried == NameTry::made)
            return leaf;
        if (tried == NameTry::failed)
            break;
    }
    return std::string();
}

} // namespace platform
