// packer_zip: entry name patterns, read as unzip and zip -d read them.
//
// A name and a pattern are both taken as characters: one UTF-8 sequence, or
// a byte that begins none (then that byte alone), so that '?' takes a whole
// "é" and still a single 8-bit byte. The bytes go through the name escapes of
// platform/text.h, which map them one to one (a byte that is no UTF-8 to a
// lone surrogate that no UTF-8 sequence gives), so two names match alike
// exactly when their bytes do. Without regard to case a literal character
// matches when both lower alike (TextToLower), and a set takes a character
// when it, its lower or its upper form is in it: the set's ranges stay as
// written, since lowering "[Y-~]" to "[y-~]" would leave out the "b" that
// the exact match takes.
//
// Matching is the usual one pass with one resume point per '*': every token
// but '*' takes exactly one character, so resuming from the last '*' is
// enough, and a name is matched in time proportional to its length times the
// pattern's, never exponentially.
#include <string>
#include <string_view>
#include <vector>

#include "modules/packer_zip/packer_zip.h"
#include "platform/text.h"

namespace {

constexpr char32_t kBackslash = U'\\';

// A name's characters: code points, lone surrogates for bytes that are no
// UTF-8, '\' for the text's stand-in U+F05C.
std::u32string Characters(const std::u16string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out += static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u == 0xF05C) {
      out += kBackslash;
    } else {
      out += static_cast<char32_t>(u);
    }
  }
  return out;
}

std::u32string Characters(std::string_view bytes) { return Characters(TextFromNameBytes(bytes)); }

// The characters in lower or upper case, each in its place (a character
// whose case form is not one code unit stays as it is).
std::u32string Cased(const std::u32string& chars, bool upper) {
  std::u32string out = chars;
  for (char32_t& ch : out) {
    if (ch >= 0x10000 || (ch >= 0xD800 && ch <= 0xDFFF) || ch == kBackslash) continue;
    const std::u16string one(1, static_cast<char16_t>(ch));
    const std::u16string cased = upper ? TextToUpper(one) : TextToLower(one);
    if (cased.size() == 1 && !(cased[0] >= 0xD800 && cased[0] <= 0xDFFF)) ch = cased[0];
  }
  return out;
}

struct Token {
  enum Kind { kLiteral, kAny, kStar, kSet } kind = kLiteral;
  char32_t literal = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // of a set, inclusive

  // The character as it stands, lowered and raised (all three the same for
  // an exact match; a literal is lowered already then).
  bool Takes(char32_t ch, char32_t lower, char32_t upper) const {
    switch (kind) {
      case kLiteral:
        return lower == literal;
      case kAny:
        return true;
      case kSet: {
        bool in = false;
        for (const auto& [from, to] : ranges)
          in = in || (ch >= from && ch <= to) || (lower >= from && lower <= to) || (upper >= from && upper <= to);
        return in != negated;
      }
      case kStar:
        break;
    }
    return false;
  }
};

// The pattern's tokens; false for a pattern that can match nothing (a '['
// without its ']', a '\' at the end), as unzip then matches nothing.
bool Tokens(const std::u32string& p, std::vector<Token>* out) {
  for (size_t i = 0; i < p.size(); ++i) {
    Token t;
    if (p[i] == kBackslash) {
      if (++i == p.size()) return false;
      t.literal = p[i];
    } else if (p[i] == U'*') {
      t.kind = Token::kStar;
      // A run of '*' is one '*'.
      if (!out->empty() && out->back().kind == Token::kStar) continue;
    } else if (p[i] == U'?') {
      t.kind = Token::kAny;
    } else if (p[i] == U'[') {
      t.kind = Token::kSet;
      size_t j = i + 1;
      if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
        t.negated = true;
        ++j;
      }
      bool closed = false;
      while (j < p.size()) {
        if (p[j] == U']') {
          closed = true;
          break;
        }
        char32_t from = p[j];
        if (from == kBackslash) {
          if (++j == p.size()) return false;
          from = p[j];
        }
        char32_t to = from;
        // "a-z" is a range; a '-' before the closing ']' is itself.
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
          j += 2;
          to = p[j];
          if (to == kBackslash) {
            if (++j == p.size()) return false;
            to = p[j];
          }
        }
        t.ranges.emplace_back(from, to);
        ++j;
      }
      if (!closed) return false;
      i = j;
    } else {
      t.literal = p[i];
    }
    out->push_back(std::move(t));
  }
  return true;
}

}  // namespace

bool ZIP_NameIsPattern(std::string_view Pattern) {
  return Pattern.find_first_of("*?[\\") != std::string_view::npos;
}

bool ZIP_NamePatternMatches(std::string_view Name, std::string_view Pattern, int32_t CaseSensitive) {
  const bool ignoreCase = CaseSensitive != 1;
  std::vector<Token> tokens;
  if (!Tokens(Characters(Pattern), &tokens)) return false;
  const std::u32string name = Characters(Name);
  const std::u32string lower = ignoreCase ? Cased(name, false) : name;
  const std::u32string upper = ignoreCase ? Cased(name, true) : name;
  if (ignoreCase)
    for (Token& t : tokens)
      if (t.kind == Token::kLiteral) t.literal = Cased(std::u32string(1, t.literal), false)[0];
  size_t p = 0, n = 0;
  size_t resumeP = std::u32string::npos, resumeN = 0;
  while (n < name.size()) {
    if (p < tokens.size() && tokens[p].kind == Token::kStar) {
      resumeP = ++p;
      resumeN = n;
      continue;
    }
    if (p < tokens.size() && tokens[p].Takes(name[n], lower[n], upper[n])) {
      ++p;
      ++n;
      continue;
    }
    if (resumeP == std::u32string::npos) return false;
    p = resumeP;
    n = ++resumeN;
  }
  while (p < tokens.size() && tokens[p].kind == Token::kStar) ++p;
  return p == tokens.size();
}

bool ZIP_EntryNamePatternMatches(const ZipEntry& Entry, std::string_view Pattern, int32_t CaseSensitive) {
  if (ZIP_NamePatternMatches(Entry.NameBytes, Pattern, CaseSensitive)) return true;
  // An 8-bit name also answers to the UTF-8 of the text it decodes to.
  const std::string decoded = TextToNameBytes(Entry.Filename);
  return decoded != Entry.NameBytes && ZIP_NamePatternMatches(decoded, Pattern, CaseSensitive);
}
