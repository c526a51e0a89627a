// common_string: two UTF-8 tests for entry names. Pure, stateless, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

// 1 when the block is UTF-8 by byte structure (five- and six-byte forms of
// RFC 2279 accepted) and holds at least one multi-byte sequence, else 0.
int32_t CMSTR_IsUTF8Mem(const uint8_t* memory, int32_t length);
// 1 when the text holds a character from U+0080 on, else 0.
int32_t CMSTR_NeedsUTF8(std::u16string_view text);
