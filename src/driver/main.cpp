// zconv: compresses each named file into NAME.enc, or expands a zlib stream into NAME.dec.
#include "driver/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
    platform::start();
    std::vector<platform::Name> paths = platform::arguments(argc, argv);
    if (const char* answer = answer_for_option(paths)) {
        platform::print_plain(answer);
        return 0;
    }
    return run(paths);
}
