// The terminal's mode as the key wait left it, for the handler of a stop to put back.
#pragma once

namespace platform::posix {

// Puts back the terminal's mode if the key wait changed it and it is still as the wait set it.
// Safe in a signal handler.
void restore_terminal() noexcept;

} // namespace platform::posix
