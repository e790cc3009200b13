#include "driver/driver.h"

#include "codec/codec.h"
#include "driver/messages.h"
#include "pathname/pathname.h"
#include "platform/platform.h"

#include <array>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <zlib.h>

namespace {

// What differs between the two ways a file can go.
struct Direction {
    std::string_view suffix;
    const message::Words& failure_head;
    const message::Words& done_line;
    const message::Words& step;
    Conversion (*convert)(Image);
};

constexpr Direction expansion{".dec", message::expand_failed, message::expanded, message::expanding, expand_image};
constexpr Direction compression{".enc", message::compress_failed, message::compressed, message::compressing,
                                compress_image};

const Direction& direction_for(Image image)
{
    return looks_compressed(image) ? expansion : compression;
}

// A path as its report lines show it: its last component.
platform::Name shown_name(const platform::Name& path)
{
    return platform::name_from(path, path.text.size() - base_name(path.text).size());
}

// Each report line takes the place of the file's status line, if one is shown.
void report(platform::Status& status, const message::Words& pattern, std::initializer_list<platform::Name> names,
            const message::Words& ending = {})
{
    platform::clear_status(status);
    platform::print(pattern, names, ending);
}

void report_unreadable(platform::Status& status)
{
    report(status, message::unreadable, {status.name});
}

void report_failure(platform::Status& status, const Direction& way, const message::Words& reason)
{
    report(status, way.failure_head, {status.name}, reason);
}

// An image too large to hold is still reported under the way it would have gone, which its
// first two bytes decide.
void report_image_out_of_memory(platform::File& input, platform::Status& status)
{
    std::array<std::uint8_t, 2> head{};
    if (!platform::read_from_start(input, head, status))
        return report_unreadable(status);
    report_failure(status, direction_for(head), message::out_of_memory);
}

void convert_image(const platform::Folder& folder, const platform::Source& input, platform::Status& status,
                   platform::Block image, std::size_t length)
{
    Image bytes(image.get(), length);
    const Direction& way = direction_for(bytes);
    platform::show_status(status, way.step);
    Conversion converted = way.convert(bytes);
    // Given back before the output is written, so that the system can use it for the output's
    // pages.
    image.reset();
    if (converted.result != Z_OK)
        return report_failure(status, way, message::reason_for(converted.result));
    const platform::Name& path = input.name;
    platform::Name output = platform::derived_name(path, strip_extension(path.text).size(), way.suffix);
    platform::show_status(status, message::writing);
    if (!platform::replace_file(folder, output, converted.output(), input, status))
        return report_failure(status, way, message::cannot_write);
    report(status, way.done_line, {status.name, shown_name(output)});
}

} // namespace

void convert_file(const platform::Name& path, std::size_t number, std::size_t count)
{
    platform::Status status{number, count, shown_name(path)};
    // The output lands in the input's folder, reached through the same handle.
    platform::FolderHandle folder = platform::open_folder(path);
    if (!folder)
        return report_unreadable(status);
    platform::InputFile input = platform::open_input(*folder, path);
    if (!input)
        return report_unreadable(status);
    status.size = platform::file_length(*input);
    platform::show_status(status, message::reading);
    platform::Block image = platform::obtain_block(status.size);
    if (!image && status.size > 0)
        return report_image_out_of_memory(*input, status);
    std::span<std::uint8_t> bytes(image.get(), static_cast<std::size_t>(status.size));
    if (!platform::read_from_start(*input, bytes, status))
        return report_unreadable(status);
    // Closed before the output is put in place: the output may be this very file, by whatever name.
    platform::Source source{path, platform::identity_of(*input)};
    input.reset();
    convert_image(*folder, source, status, std::move(image), bytes.size());
}

const char* answer_for_option(const std::vector<platform::Name>& paths)
{
    static constexpr const char* usage =
        "Usage: zconv [FILE]...\n"
        "Compresses each FILE into NAME.enc, one zlib stream, and expands each FILE that starts\n"
        "with the bytes 78 9C into NAME.dec; NAME is the file's path without its last extension.\n"
        "An existing output is replaced. Each file gets one report line, in Japanese; then zconv\n"
        "prints \"Press any key to exit...\" and waits for a key at the console.\n"
        "  --help     show this and end\n"
        "  --version  show the version and end\n"
        "A file named --help or --version is converted all the same.\n"
        "Exit status: 0, whatever happened to the files (the report says it); a run ended by a\n"
        "signal ends the way that signal ends a process.\n";
    static constexpr const char* version = "zconv " ZCONV_VERSION "\n";
    if (paths.size() != 1 || platform::path_exists(paths[0]))
        return nullptr;
    return paths[0].text == "--help" ? usage : paths[0].text == "--version" ? version : nullptr;
}

int run(const std::vector<platform::Name>& paths)
{
    for (std::size_t i = 0; i < paths.size(); ++i)
        convert_file(paths[i], i + 1, paths.size());
    platform::print(message::prompt);
    platform::wait_for_key();
    return 0;
}
