// Temporary names, the same on every system.
#include "platform/output/temporary_name.h"

#include <chrono>
#include <random>

namespace platform {

std::string temporary_tag(std::uint64_t random)
{
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string tag = ".zconv-";
    for (int i = 0; i < 12; ++i, random /= 36)
        tag += digits[random % 36];
    return tag;
}

std::uint64_t fresh_random()
{
    // The clock and where this process's stack lies set apart two runs started at once, should the
    // system's random device give little (as some C runtimes' do).
    static std::mt19937_64 random = [] {
        int here = 0;
        auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        auto stack = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&here));
        std::seed_seq seed{std::random_device{}(), static_cast<unsigned>(now), static_cast<unsigned>(now >> 32),
                           static_cast<unsigned>(stack), static_cast<unsigned>(stack >> 32)};
        return std::mt19937_64(seed);
    }();
    return random();
}

} // namespace platform
