// The console messages: the CP932 bytes that are zconv's report, each beside the same text in
// UTF-8 for a terminal that reads UTF-8; %s stands for a name. The console adds nothing but a CR
// before each LF.
#pragma once

#include "platform/platform.h"

#include <array>

namespace message {

using platform::Words;

// An input that cannot be opened or read.
inline constexpr Words unreadable{"[\x93\xc7\x8d\x9e\x95\x73\x89\xc2] \"%s\"\n", "[読込不可] \"%s\"\n"};
// Heads of a failure line, which a reason ends.
inline constexpr Words expand_failed{"[\x93\x57\x8a\x4a\x8e\xb8\x94\x73] \"%s\": ", "[展開失敗] \"%s\": "};
inline constexpr Words compress_failed{"[\x88\xb3\x8f\x6b\x8e\xb8\x94\x73] \"%s\": ", "[圧縮失敗] \"%s\": "};
// Input and output names once the output is in place.
inline constexpr Words expanded{"[\x93\x57\x8a\x4a\x8a\xae\x97\xb9] %s -> %s\n", "[展開完了] %s -> %s\n"};
inline constexpr Words compressed{"[\x88\xb3\x8f\x6b\x8a\xae\x97\xb9] %s -> %s\n", "[圧縮完了] %s -> %s\n"};
// Reasons: the output does not fit its room (Z_BUF_ERROR), memory could not be had (Z_MEM_ERROR),
// the stream is not valid (Z_DATA_ERROR), any other result, and an output that could not be
// written or put in place.
inline constexpr Words buffer_too_small{"\x8f\x91\x8d\x9e\x83\x6f\x83\x62\x83\x74\x83\x40\x95\x73\x91\xab\n",
                                        "書込バッファ不足\n"};
inline constexpr Words out_of_memory{"\x83\x81\x83\x82\x83\x8a\x95\x73\x91\xab\n", "メモリ不足\n"};
inline constexpr Words invalid_data{"\x95\x73\x90\xb3\x82\xc8\x83\x66\x81\x5b\x83\x5e\n", "不正なデータ\n"};
inline constexpr Words cause_unknown{"\x8c\xb4\x88\xf6\x95\x73\x96\xbe\n", "原因不明\n"};
inline constexpr Words cannot_write{"\x8f\x91\x8d\x9e\x95\x73\x89\xc2\n", "書込不可\n"};
inline constexpr Words prompt{"Press any key to exit...\n", "Press any key to exit...\n"};
// The steps a console's status line names while a large file is worked on; no line end.
inline constexpr Words reading{"\x93\xc7\x8d\x9e\x92\x86", "読込中"};
inline constexpr Words compressing{"\x88\xb3\x8f\x6b\x92\x86", "圧縮中"};
inline constexpr Words expanding{"\x93\x57\x8a\x4a\x92\x86", "展開中"};
inline constexpr Words writing{"\x8f\x91\x8d\x9e\x92\x86", "書込中"};

// Every message, for checking the two columns against each other.
inline constexpr std::array all{unreadable,    expand_failed, compress_failed, expanded,  compressed,
                                buffer_too_small, out_of_memory, invalid_data,   cause_unknown, cannot_write,
                                prompt,        reading,       compressing,     expanding, writing};

// The reason text that ends a failure line, for a zlib result other than Z_OK.
const Words& reason_for(int result);

} // namespace message
