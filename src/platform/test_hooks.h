// Observation points for the end-to-end tests, built only into test builds (ZCONV_TEST_HOOKS):
// ZCONV_TEST_TRACE names a file that gets one line per event, and ZCONV_TEST_PAUSE_MS holds the
// run that long at the pause point ZCONV_TEST_PAUSE_AT names ("writing" unless set: half-way
// through an output; "looked at": an input looked at, not yet opened; "read": an input read whole;
// "in place": before a rewrite's first byte; "cut": a rewrite's end set, no new byte written yet;
// "rewriting": half-way through it; "rewritten": every new byte written, not yet flushed; "torn": a
// rewrite failed half-way, its copy not yet kept; "aside": the old file renamed aside, the new one
// not yet named). ZCONV_TEST_AS_WINDOWS=1 makes the
// Windows build under wine take the way real Windows takes an output. Release builds compile them
// to nothing.
#pragma once

#include <string_view>

namespace platform::test_hooks {

#ifdef ZCONV_TEST_HOOKS
inline constexpr bool enabled = true;
// Notes an event ("flush", "in place", "key wait" and "key read" around the read of the closing
// key, ...) in the trace.
void event(std::string_view what);
// Notes the event, then waits as long as the test asked if it is the pause point the test named,
// so that it can act on the run there.
void pause_point(std::string_view what);
// Whether the test asked zconv.exe under wine to rename a new file with the old one's identity over
// an output, as on Windows, though wine's access rules cannot carry a Unix mode whole.
bool as_windows();
#else
inline constexpr bool enabled = false;
inline void event(std::string_view) {}
inline void pause_point(std::string_view) {}
inline bool as_windows()
{
    return false;
}
#endif

} // namespace platform::test_hooks
