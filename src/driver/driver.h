// The per-file loop: each named file is read whole, compressed or expanded, put in place
// beside itself as NAME.enc or NAME.dec, and reported in one console line.
#pragma once

#include "platform/platform.h"

#include <vector>

// Converts one named file, the `number`th of `count`, and prints its report line; never stops the
// run. A large one shows its steps on the console meanwhile.
void convert_file(const platform::Name& path, std::size_t number, std::size_t count);

// What zconv says for --help or --version named alone, where no file of that name exists; null
// for anything else, which is converted.
const char* answer_for_option(const std::vector<platform::Name>& paths);

// Converts every path in order, then shows the closing prompt and waits for a key. Always 0.
int run(const std::vector<platform::Name>& paths);
