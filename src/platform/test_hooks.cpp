// The test builds' observation points: a trace file and a pause, both named by the environment.
#include "platform/test_hooks.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef ZCONV_TEST_HOOKS
namespace platform::test_hooks {

void event(std::string_view what)
{
    const char* trace = std::getenv("ZCONV_TEST_TRACE");
    if (!trace)
        return;
    // Opened and closed for each event, so that a test reading the trace sees it at once.
    if (std::FILE* f = std::fopen(trace, "ab")) {
        std::fprintf(f, "%.*s\n", static_cast<int>(what.size()), what.data());
        std::fclose(f);
    }
}

void pause_point(std::string_view what)
{
    event(what);
    const char* at = std::getenv("ZCONV_TEST_PAUSE_AT");
    if (what != (at ? at : "writing"))
        return;
    if (const char* ms = std::getenv("ZCONV_TEST_PAUSE_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
}

bool as_windows()
{
    const char* asked = std::getenv("ZCONV_TEST_AS_WINDOWS");
    return asked && std::string_view(asked) == "1";
}

} // namespace platform::test_hooks
#endif
