// Whole files are read and written in pieces, so that a status line can say between two how far a
// step has come; one loop for inputs and outputs on every system.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

namespace platform {

// The most a piece holds.
inline constexpr std::uint64_t piece_size = std::uint64_t{8} << 20;

// Told after each piece how far a step has come: `done` bytes of `total`.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Does `piece(offset, length)` over the bytes from `from` to `to`, one piece after another, telling
// `progress` after each how far `total` has come; false at the first piece that fails.
template <class Piece>
bool in_pieces(std::uint64_t from, std::uint64_t to, std::uint64_t total, Piece piece, const Progress& progress)
{
    for (std::uint64_t at = from; at < to;) {
        std::uint64_t length = std::min(piece_size, to - at);
        if (!piece(at, length))
            return false;
        at += length;
        if (progress)
            progress(at, total);
    }
    return true;
}

} // namespace platform
