// The console messages as the CP932 bytes that are written; %s stands for a name.
// The console adds nothing but a CR before each LF.
#pragma once

#include <string>
#include <string_view>

namespace message {

// [読込不可] "%s"\n  -- an input that cannot be opened or read
inline constexpr std::string_view unreadable = "[\x93\xc7\x8d\x9e\x95\x73\x89\xc2] \"%s\"\n";
// [展開失敗] "%s":   -- head of an expansion failure; a reason ends the line
inline constexpr std::string_view expand_failed = "[\x93\x57\x8a\x4a\x8e\xb8\x94\x73] \"%s\": ";
// [圧縮失敗] "%s":   -- head of a compression failure; a reason ends the line
inline constexpr std::string_view compress_failed = "[\x88\xb3\x8f\x6b\x8e\xb8\x94\x73] \"%s\": ";
// [展開完了] %s -> %s\n  -- input and output names once a .dec file is in place
inline constexpr std::string_view expanded = "[\x93\x57\x8a\x4a\x8a\xae\x97\xb9] %s -> %s\n";
// [圧縮完了] %s -> %s\n  -- input and output names once an .enc file is in place
inline constexpr std::string_view compressed = "[\x88\xb3\x8f\x6b\x8a\xae\x97\xb9] %s -> %s\n";
// 書込バッファ不足\n  -- reason: the output does not fit its room (Z_BUF_ERROR)
inline constexpr std::string_view buffer_too_small = "\x8f\x91\x8d\x9e\x83\x6f\x83\x62\x83\x74\x83\x40\x95\x73\x91\xab\n";
// メモリ不足\n  -- reason: memory could not be had (Z_MEM_ERROR)
inline constexpr std::string_view out_of_memory = "\x83\x81\x83\x82\x83\x8a\x95\x73\x91\xab\n";
// 不正なデータ\n  -- reason: the stream is not valid (Z_DATA_ERROR)
inline constexpr std::string_view invalid_data = "\x95\x73\x90\xb3\x82\xc8\x83\x66\x81\x5b\x83\x5e\n";
// 原因不明\n  -- reason: any other result
inline constexpr std::string_view cause_unknown = "\x8c\xb4\x88\xf6\x95\x73\x96\xbe\n";
// 書込不可\n  -- reason: the output could not be written or put in place
inline constexpr std::string_view cannot_write = "\x8f\x91\x8d\x9e\x95\x73\x89\xc2\n";
inline constexpr std::string_view prompt = "Press any key to exit...\n";

// The pattern with its %s slots replaced, in order, by the names given.
std::string fill(std::string_view pattern, std::string_view first, std::string_view second = {});

// The reason text that ends a failure line, for a zlib result other than Z_OK.
std::string_view reason_for(int result);

} // namespace message
