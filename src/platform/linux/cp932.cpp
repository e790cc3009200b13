// Names converted for a saved report with the C library's iconv.
#include "platform/linux/cp932.h"

#include <algorithm>
#include <cerrno>

#include <iconv.h>

namespace platform::posix {

namespace {

// The length of the UTF-8 character at the start of `text`, 0 where none begins there.
std::size_t utf8_character(std::string_view text)
{
    auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                                                        : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            return 0;
    auto second = static_cast<unsigned char>(text[1]);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
        return 0; // overlong, a surrogate, or past U+10FFFF
    return length;
}

bool valid_utf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = utf8_character(text.substr(at));
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

// One conversion of a whole character; empty when it fails.
std::string convert(iconv_t way, std::string_view from)
{
    char out[16];
    char* in = const_cast<char*>(from.data());
    std::size_t in_left = from.size();
    char* at = out;
    std::size_t out_left = sizeof out;
    ::iconv(way, nullptr, nullptr, nullptr, nullptr);
    if (::iconv(way, &in, &in_left, &at, &out_left) == static_cast<std::size_t>(-1) || in_left != 0)
        return std::string();
    return std::string(out, static_cast<std::size_t>(at - out));
}

// Characters of JIS X 0208 that CP932 holds, but under another code point of Unicode than the one
// Linux input methods and iconv's JIS tables give them: converting back yields that other code
// point, so the round trip below would refuse them. They are the same characters, not look-alikes
// (as '¥' is of '\'), so they are written as their CP932 bytes, as iconv -t CP932 writes them.
struct Jis0208Form {
    std::string_view utf8;
    std::string_view cp932;
};
constexpr Jis0208Form jis0208_forms[] = {
    {"\u301C", "\x81\x60"}, // 〜 WAVE DASH, which CP932 reads back as ～ U+FF5E
    {"\u2016", "\x81\x61"}, // ‖ DOUBLE VERTICAL LINE, back as ∥ U+2225
    {"\u2212", "\x81\x7C"}, // − MINUS SIGN, back as － U+FF0D
    {"\u2014", "\x81\x5C"}, // — EM DASH, back as ― U+2015
    {"\u00A2", "\x81\x91"}, // ¢, back as ￠ U+FFE0
    {"\u00A3", "\x81\x92"}, // £, back as ￡ U+FFE1
    {"\u00AC", "\x81\xCA"}, // ¬, back as ￢ U+FFE2
};

std::string_view jis0208_form(std::string_view character)
{
    for (const Jis0208Form& form : jis0208_forms)
        if (form.utf8 == character)
            return form.cp932;
    return {};
}

struct Converters {
    iconv_t there = ::iconv_open("CP932", "UTF-8");
    iconv_t back = ::iconv_open("UTF-8", "CP932");
    bool usable() const { return there != reinterpret_cast<iconv_t>(-1) && back != reinterpret_cast<iconv_t>(-1); }
};

bool plain_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

std::string cp932_name(std::string_view name)
{
    // ASCII is the same bytes in CP932 (iconv's table maps each of its characters to itself), so
    // the common name needs no conversion, nor the converters loaded.
    if (plain_ascii(name))
        return std::string(name);
    static const Converters converters;
    if (!converters.usable() || !valid_utf8(name))
        return std::string(name);
    std::string shown;
    for (std::size_t at = 0; at < name.size();) {
        std::size_t length = utf8_character(name.substr(at));
        std::string_view character = name.substr(at, length);
        at += length;
        if (std::string_view form = jis0208_form(character); !form.empty()) {
            shown += form;
            continue;
        }
        std::string bytes = length == 1 ? std::string(character) : convert(converters.there, character);
        shown += !bytes.empty() && convert(converters.back, bytes) == character ? bytes : "?";
    }
    return shown;
}

} // namespace platform::posix
