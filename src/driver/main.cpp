// zconv: compresses each named file into NAME.enc, or expands a zlib stream into NAME.dec.
#include "driver/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
    platform::start();
    return run(platform::arguments(argc, argv));
}
