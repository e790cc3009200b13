// The Linux side of names: arguments as given, and a path's parts as bytes, which is all a Linux
// name is.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

std::vector<Name> arguments(int argc, char** argv)
{
    std::vector<Name> paths;
    for (int i = 1; i < argc; ++i)
        paths.push_back({argv[i], argv[i]});
    return paths;
}

Name derived_name(const Name& name, std::size_t text_bytes, std::string_view suffix)
{
    std::string text = name.text.substr(0, text_bytes) + std::string(suffix);
    return {text, text};
}

Name name_from(const Name& name, std::size_t text_from)
{
    std::string text = name.text.substr(text_from);
    return {text, text};
}

bool path_exists(const Name& path)
{
    struct stat st;
    return ::fstatat(AT_FDCWD, path.native.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace platform
