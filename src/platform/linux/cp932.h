// Names for a saved report in CP932, the encoding of its words, so that one conversion reads the
// whole of it, as the .exe writes names in its code page.
#pragma once

#include <string>
#include <string_view>

namespace platform::posix {

// A name that is valid UTF-8 in CP932, each character CP932 lacks (or has only a look-alike of:
// '¥' is no '\') as '?', and the JIS X 0208 characters it holds under other code points ('〜' for
// '～') as its bytes for them; any other name as its bytes, which are most likely CP932 already.
std::string cp932_name(std::string_view name);

} // namespace platform::posix
