// The per-file loop: each named file is read whole, compressed or expanded, put in place
// beside itself as NAME.enc or NAME.dec, and reported in one console line.
#pragma once

#include "platform/platform.h"

#include <vector>

// Converts one named file and prints its report line; never stops the run.
void convert_file(const platform::Name& path);

// Converts every path in order, then shows the closing prompt and waits for a key. Always 0.
int run(const std::vector<platform::Name>& paths);
