// Text services of the platform layer.
//
// Text inside the program is UTF-16 (std::u16string); lengths and indexes are
// UTF-16 code units. UTF-8 appears only at the edges (kernel paths, terminal
// bytes, the log file). 8-bit names use Windows-1252, the ANSI code page of the
// system being modelled. Case mapping uses the C.UTF-8 locale's tables, so it
// does not depend on the user's locale. All functions are pure and thread-safe.
//
// File names have a conversion of their own, one to one with POSIX names, so
// that every name the kernel lists can be named again (as Python's
// surrogateescape does, and as Cygwin and WSL keep characters that Windows
// names cannot hold in the private use area):
//   - each well-formed UTF-8 character is itself;
//   - a byte that is not part of a well-formed character (a Latin-1 byte, an
//     overlong form, an encoded surrogate, a cut sequence) becomes the lone
//     surrogate U+DC00 + byte, U+DC80..U+DCFF;
//   - '\' becomes U+F05C, since '\' is the separator of Windows-form paths;
//     the three bytes of a real U+F05C in a name are escaped like bad bytes,
//     so that U+F05C always means a backslash.
// Text not made by TextFromNameBytes may hold other lone surrogates; they
// become U+FFFD on the way out.
//
// On Windows (windows/text.cc) case mapping uses the system's tables
// (CharUpperBuffW, CharLowerBuffW), and TextFromAnsi the system's ANSI code
// page (MultiByteToWideChar, CP_ACP); the UTF-8 conversions and the name
// conversion are the same code on both (text_common.cc).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string TextToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; malformed bytes become U+FFFD each.
std::u16string TextFromUtf8(std::string_view bytes);
// Whether the bytes are well-formed UTF-8: no overlong form, no encoded
// surrogate, nothing above U+10FFFF, no cut sequence. The empty text is.
bool TextIsWellFormedUtf8(std::string_view bytes);
// A POSIX name's (or path's) bytes to text, one to one (see above).
std::u16string TextFromNameBytes(std::string_view bytes);
// The inverse of TextFromNameBytes: U+DC80..U+DCFF give their byte back,
// U+F05C gives '\'; everything else as TextToUtf8.
std::string TextToNameBytes(std::u16string_view text);
// Whether the text holds a character that stands for a byte of a POSIX name
// (a lone U+DC80..U+DCFF, or U+F05C); the low half of a surrogate pair does not.
bool TextHasNameEscapes(std::u16string_view text);
// Outside text (a file name, a path, a line of a file) made safe to show on
// the console or in a log line: C0 controls, DEL and C1 controls become
// visible escapes ("\r", "\n", "\t", "\x1B" and "\x7F", "\u009B"), so do the
// invisible format characters (zero-width U+200B..U+200F, separators and
// bidirectional controls U+2028..U+202E and U+2066..U+2069, U+FEFF) ("\u202E"), a
// character that stands for a byte of a name (U+DC80..U+DCFF, U+F05C) shows as
// that byte ("\xE9", "\x5C"), any other lone surrogate as "\uD800". Nothing
// else changes, so the shown text cannot move the cursor, clear the screen,
// set the clipboard or start a line of its own, and two names never look alike
// only because a byte was lost.
std::u16string TextEscapeForDisplay(std::u16string_view text);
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
