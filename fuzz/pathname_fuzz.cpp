// Arbitrary bytes as a path: base_name is a suffix after a separator that counts, or the whole
// path; strip_extension a prefix before a dot of the last component that counts, or the whole path.
#include "pathname/pathname.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool hidden(const std::string& p, std::size_t i)
{
    return static_cast<unsigned char>(p[i - 1]) >= 0x81;
}

void require(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path(reinterpret_cast<const char*>(data), size);
    std::string_view base = base_name(path);
    std::string_view stem = strip_extension(path);

    require(base.data() + base.size() == path.data() + path.size()); // a suffix
    require(stem.data() == path.data() && stem.size() <= path.size()); // a prefix
    if (base.size() < path.size()) {
        std::size_t sep = path.size() - base.size() - 1;
        require(sep >= 1 && (path[sep] == '/' || (path[sep] == '\\' && !hidden(path, sep))));
    }
    // The output's folder is the input's: a cut lies inside the last component, after its first
    // byte, and only the last component's dots count.
    std::size_t component = path.size() - base.size();
    if (component == 0 && !path.empty() && (path[0] == '/' || path[0] == '\\'))
        component = 1;
    auto counts = [&](std::size_t i) { return path[i] == '.' && i > component && !hidden(path, i); };
    if (stem.size() < path.size())
        require(counts(stem.size()));
    for (std::size_t i = stem.size() + 1; i < path.size(); ++i)
        require(!counts(i));
    // Nothing to the right of the result holds a byte the helper should have taken.
    for (std::size_t i = path.size() - base.size(); i < path.size(); ++i)
        require(i == 0 || !(path[i] == '/' || (path[i] == '\\' && !hidden(path, i))));
    // So the output named after it lies in the input's folder: all before its last separator is the
    // input's, unchanged.
    const std::string output = std::string(stem) + ".enc";
    const std::string_view folder(path.data(), path.size() - base.size());
    require(output.compare(0, folder.size(), folder) == 0);
    require(base_name(output).size() == output.size() - folder.size());
    return 0;
}
