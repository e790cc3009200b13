// The Linux heap, set for a run of many files.
#pragma once

namespace platform::posix {

// Heap settings for a run of many files.
void tune_heap();

} // namespace platform::posix
