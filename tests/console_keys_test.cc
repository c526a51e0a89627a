// The key decoder in-process: byte sequences in, keys out, with "no further
// byte within the wait" as an input of its own.
#include "platform/console_keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// "00E9:0" for a key with a character, "-:37" for one without; keys are
// separated by blanks.
std::string Token(const ConsoleKey& key) {
  // The longest token is eight hex digits, a colon, eleven characters of a negative int and the
  // final NUL, 21 bytes in all.
  char text[24];
  // A key whose character is 0 takes the short form, so a typed NUL byte and an unknown sequence
  // both read "-:0".
  if (key.ch == 0)
    snprintf(text, sizeof text, "-:%d", key.code);
  else
    snprintf(text, sizeof text, "%04X:%d", static_cast<unsigned>(key.ch), key.code);
  return text;
}

// Feeds each piece as bytes typed in one go, and after each piece tells the
// decoder that the wait passed without a further byte.
std::string Decode(const std::vector<std::string>& pieces) {
  // One decoder serves all pieces, so anything a piece left behind would spoil the next one.
  ConsoleKeyDecoder decoder;
  std::string tokens;
  auto add = [&](const ConsoleKey& key) { tokens += (tokens.empty() ? "" : " ") + Token(key); };
  for (const std::string& piece : pieces) {
    // The index moves inside the body, because a byte that is handed back has to be fed a second
    // time.
    for (size_t i = 0; i < piece.size();) {
      ConsoleKey key;
      const ConsoleKeyDecoder::Result result = decoder.Feed(static_cast<uint8_t>(piece[i]), &key);
      // kMore and Pending() must agree after each byte: a sequence is open exactly when no key
      // came out.
      EXPECT_EQ(result == ConsoleKeyDecoder::Result::kMore, decoder.Pending()) << "at byte " << i;
      // kKeyFeedAgain reports a key but leaves the byte unused. For C3 followed by '(' the second
      // byte first yields FFFD for the broken lead, then, fed again, yields 0028. Advancing here
      // regardless would lose the '('.
      if (result != ConsoleKeyDecoder::Result::kKeyFeedAgain) ++i;
      if (result != ConsoleKeyDecoder::Result::kMore) add(key);
    }
    ConsoleKey key;
    // Read before Timeout(), which clears the pending state. Timeout() must return true exactly
    // when something had been begun.
    const bool pending = decoder.Pending();
    EXPECT_EQ(pending, decoder.Timeout(&key));
    // What the wait completes depends on how far the sequence got: ESC alone becomes the ESC key,
    // ESC [ becomes "-:0", and a cut UTF-8 character becomes FFFD.
    if (pending) add(key);
    EXPECT_FALSE(decoder.Pending());
  }
  return tokens;
}

// The split into pieces is part of the input: ESC [ D in one piece is the left arrow, while ESC
// and "[D" as two pieces are three keys.
struct KeyCase {
  const char* label;
  std::vector<std::string> pieces;  // typed in one go each, the escape wait between them
  std::string expected;
};

// The check does not abort, so one failing row leaves the others running, and the trace names the
// row.
void RunCases(const std::vector<KeyCase>& cases) {
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.expected, Decode(c.pieces));
  }
}

// The expected tokens fix how codes are formed. A letter carries the code of its upper case, so
// 'd' is 0064:68, and ctrl+a keeps its character 0001 with the code 65 of 'A'. Punctuation and
// characters beyond ASCII have code 0. Before '~' the first number picks the key and later
// parameters are ignored, so ESC [ 3 ; 5 ~ is delete, just like ESC [ 3 ~.
TEST(ConsoleKeyDecoder, KeysAndSequences) {
  RunCases({
      {"enter as CR and as LF", {"\r\n"}, "000D:13 000D:13"},
      {"backspace as DEL and as BS", {"\x7f\x08"}, "0008:8 0008:8"},
      {"tab", {"\t"}, "0009:9"},
      {"lone ESC, told by the wait", {"\x1b"}, "001B:27"},
      {"ESC then a letter is ESC and the letter", {"\x1bx"}, "001B:27 0078:88"},
      {"two ESC", {"\x1b\x1b"}, "001B:27 001B:27"},
      {"ESC, the wait, then [ D: three keys", {"\x1b", "[D"}, "001B:27 005B:0 0044:68"},
      {"ESC [ , the wait, then D: no key and D", {"\x1b[", "D"}, "-:0 0044:68"},
      {"arrows", {"\x1b[D\x1b[C\x1b[A\x1b[B"}, "-:37 -:39 -:38 -:40"},
      {"application-mode arrows", {"\x1bOD\x1bOC\x1bOA\x1bOB"}, "-:37 -:39 -:38 -:40"},
      {"delete and insert", {"\x1b[3~\x1b[2~"}, "-:46 -:45"},
      {"home in all its forms", {"\x1b[H\x1bOH\x1b[1~\x1b[7~"}, "-:36 -:36 -:36 -:36"},
      {"end in all its forms", {"\x1b[F\x1bOF\x1b[4~\x1b[8~"}, "-:35 -:35 -:35 -:35"},
      {"page keys", {"\x1b[5~\x1b[6~"}, "-:33 -:34"},
      {"modifiers keep the code", {"\x1b[1;5D\x1b[1;2C\x1b[3;5~"}, "-:37 -:39 -:46"},
      {"leading zeros of the number", {"\x1b[03~"}, "-:46"},
      {"F1 to F4", {"\x1bOP\x1bOQ\x1bOR\x1bOS"}, "-:112 -:113 -:114 -:115"},
      {"F1, F2, F4 as CSI", {"\x1b[P\x1b[Q\x1b[S"}, "-:112 -:113 -:115"},
      {"F1 to F5 of the Linux console",
       {"\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E"},
       "-:112 -:113 -:114 -:115 -:116"},
      {"F5 to F12",
       {"\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~"},
       "-:116 -:117 -:118 -:119 -:120 -:121 -:122 -:123"},
      {"a sequence, then a letter", {"\x1b[Dq"}, "-:37 0071:81"},
      {"letters of both cases", {"dZ"}, "0064:68 005A:90"},
      {"digits", {"09"}, "0030:48 0039:57"},
      {"blank and punctuation", {" %~"}, "0020:32 0025:0 007E:0"},
      {"ctrl+a and ctrl+z", {"\x01\x1a"}, "0001:65 001A:90"},
      {"other control bytes (NUL has no character)", {std::string("\x00\x1c\x1f", 3)}, "-:0 001C:0 001F:0"},
      {"two-byte UTF-8", {"\xc3\xa9"}, "00E9:0"},
      {"three-byte UTF-8", {"\xe2\x82\xac"}, "20AC:0"},
      {"four-byte UTF-8 is one key", {"\xf0\x9f\x98\x80"}, "1F600:0"},
      {"the last character of Unicode", {"\xf4\x8f\xbf\xbf"}, "10FFFF:0"},
  });
}

// The number of tokens matters as much as their values. E0 80 AF has a valid lead and is swallowed
// whole as one FFFD, while C0 is refused as a lead, so C0 AF gives two. An unknown escape sequence
// is likewise consumed up to its final byte and gives a single "-:0"; otherwise its digits and
// letters would turn up as typed keys.
TEST(ConsoleKeyDecoder, BadInput) {
  RunCases({
      // Truncated: the wait ends them.
      {"ESC [ alone", {"\x1b["}, "-:0"},
      {"ESC [ with parameters", {"\x1b[1;5"}, "-:0"},
      {"ESC O alone", {"\x1bO"}, "-:0"},
      {"ESC [ [ alone", {"\x1b[["}, "-:0"},
      {"UTF-8 lead alone", {"\xc3"}, "FFFD:0"},
      {"three-byte UTF-8 cut after two", {"\xe2\x82"}, "FFFD:0"},
      {"four-byte UTF-8 cut after three", {"\xf0\x9f\x98"}, "FFFD:0"},
      {"UTF-8 cut by the wait, the rest comes late", {"\xc3", "\xa9"}, "FFFD:0 FFFD:0"},
      // Invalid UTF-8.
      {"byte that is never UTF-8", {"\xff\xfe"}, "FFFD:0 FFFD:0"},
      {"continuation without a lead", {"\x80"}, "FFFD:0"},
      {"overlong two-byte lead", {"\xc0\xaf"}, "FFFD:0 FFFD:0"},
      {"overlong three-byte form", {"\xe0\x80\xaf"}, "FFFD:0"},
      {"encoded surrogate", {"\xed\xa0\x80"}, "FFFD:0"},
      {"beyond U+10FFFF", {"\xf4\x90\x80\x80"}, "FFFD:0"},
      {"lead above F4", {"\xf5\x80"}, "FFFD:0 FFFD:0"},
      {"lead, then an ASCII byte: the byte stays a key", {"\xc3("}, "FFFD:0 0028:0"},
      {"lead, then ESC [ D", {"\xe2\x1b[D"}, "FFFD:0 -:37"},
      // Unknown or foreign sequences name no key.
      {"unknown number", {"\x1b[99~"}, "-:0"},
      {"no number before ~", {"\x1b[~"}, "-:0"},
      {"a number too long", {"\x1b[1000~"}, "-:0"},
      {"bracketed paste start", {"\x1b[200~"}, "-:0"},
      {"unknown final", {"\x1b[Z"}, "-:0"},
      {"a late cursor report", {"\x1b[12;40R"}, "-:0"},
      {"ESC [ R is no F3", {"\x1b[R"}, "-:0"},
      {"a device attributes answer", {"\x1b[?1;2c"}, "-:0"},
      {"private parameters before a key's final", {"\x1b[?D"}, "-:0"},
      {"intermediate byte", {"\x1b[ D"}, "-:0"},
      {"unknown SS3 final", {"\x1bOx"}, "-:0"},
      {"unknown Linux-console key", {"\x1b[[Z"}, "-:0"},
      {"very long parameters", {"\x1b[" + std::string(200, '1') + "D"}, "-:37"},
      // Broken: the stray byte ends the sequence and is a key of its own.
      {"control byte inside CSI", {"\x1b[1\x01"}, "-:0 0001:65"},
      {"ESC inside CSI starts the next key", {"\x1b[\x1b[D"}, "-:0 -:37"},
      {"CR after ESC O", {"\x1bO\r"}, "-:0 000D:13"},
      {"UTF-8 after ESC [ [", {"\x1b[[\xc3\xa9"}, "-:0 00E9:0"},
  });
}

// The wait is an input: without it, a begun sequence stays begun however long.
TEST(ConsoleKeyDecoder, NothingCompletesWithoutTheWait) {
  ConsoleKeyDecoder decoder;
  ConsoleKey key;
  EXPECT_FALSE(decoder.Timeout(&key)) << "nothing begun, nothing to complete";
  // ESC may be a key or the start of a sequence, so it stays undecided until another byte or the
  // timeout comes.
  EXPECT_EQ(ConsoleKeyDecoder::Result::kMore, decoder.Feed(0x1b, &key));
  EXPECT_TRUE(decoder.Pending());
  EXPECT_EQ(ConsoleKeyDecoder::Result::kMore, decoder.Feed('[', &key));
  EXPECT_EQ(ConsoleKeyDecoder::Result::kMore, decoder.Feed('3', &key));
  // The final byte completes the sequence and is used up by it, hence kKey and not kKeyFeedAgain.
  EXPECT_EQ(ConsoleKeyDecoder::Result::kKey, decoder.Feed('~', &key));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ConsoleKey{0, kKeyDelete}), key);
  EXPECT_FALSE(decoder.Pending());
}

}  // namespace
