// Stops from outside: every signal that ends a process first removes the name of an output that is
// not complete yet and puts the terminal back; a stretch of work that must not be cut holds them.
#pragma once

#include <csignal>
#include <string>

namespace platform::posix {

// Holds back, while it lives, every stop the run cleans up after, so that none can leave an
// output half-rewritten; a stop that came meanwhile acts once it ends.
struct StopsHeld {
    sigset_t before;
    StopsHeld();
    ~StopsHeld();
    StopsHeld(const StopsHeld&) = delete;
    StopsHeld& operator=(const StopsHeld&) = delete;
};

// Makes every ending signal remove the pending name and put the terminal back before it ends the
// run.
void handle_stops();

// The temporary name a stop must remove until it is cleared: noted before the name exists, cleared
// once it is the output's or gone.
void note_pending_name(int folder, const std::string& leaf);
void clear_pending_name();

} // namespace platform::posix
