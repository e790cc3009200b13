// The way into an output's life from the rest of zconv: the system's scene of the output, and the
// life, told how far writing comes through the file's status.
#include "platform/output/life.h"
#include "platform/status_line.h"

namespace platform {

bool replace_file(const Folder& folder, const Name& path, std::span<const std::uint8_t> bytes, const Source& input,
                  Status& status)
{
    output::SceneHandle scene = output::open_scene(folder, path, input.name, bytes.size());
    return scene && output::carry_out(*scene, input.identity, bytes, progress_of(status));
}

} // namespace platform
