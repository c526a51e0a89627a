// Text services of the platform layer.
//
// Text inside the program is UTF-16 (std::u16string); lengths and indexes are
// UTF-16 code units. UTF-8 appears only at the edges (kernel paths, terminal
// bytes, the log file). 8-bit names use Windows-1252, the ANSI code page of the
// system being modelled. Case mapping uses the C.UTF-8 locale's tables, so it
// does not depend on the user's locale. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string TextToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; malformed bytes become U+FFFD each.
std::u16string TextFromUtf8(std::string_view bytes);
// Each byte one character of ISO 8859-1.
std::u16string TextFromLatin1(std::string_view bytes);
// Each byte one character of Windows-1252 (0x80..0x9F mapped as Windows does).
std::u16string TextFromAnsi(std::string_view bytes);
// Decimal form, "-" in front when negative, no grouping.
std::u16string TextFromInt(int64_t value);
// Upper-case hexadecimal, left-padded with '0' to at least `digits` digits.
std::u16string TextHex(uint64_t value, int digits);
// Locale-aware case mapping of every code unit outside the surrogate range.
std::u16string TextToUpper(std::u16string_view text);
std::u16string TextToLower(std::u16string_view text);
// ASCII-only case-insensitive comparison.
bool TextEqualsAsciiNoCase(std::u16string_view a, std::u16string_view b);
