// Copyright (c) corvane developers.
//
// Fuzzes Normalize in every mode with arbitrary bytes, valid UTF-8 or not.
//
// The output of WHITESPACE, ASCII and UNICODE is read back as Normalize
// reads its input: a byte below 0x80 is one character, a byte from 0x80 on
// leads a group whose length its value gives (two for 0xC0..0xDF, three
// for 0xE0..0xEF, four for 0xF0..0xF7, else one), cut short by the end.
// Normalize copies a group it does not fold whole, whatever its following
// bytes are (whitespace included), and writes nothing else that is not
// ASCII except the two-byte Latin-1 folds, so reading its output this way
// finds the pieces it wrote. Checked for every input:
//  - NONE returns the input unchanged;
//  - no output starts with a whitespace byte or ends with 0x20;
//  - outside groups, the only whitespace is a single 0x20 between two
//    other pieces (runs are collapsed), and with ASCII and UNICODE there is
//    no capital A-Z;
//  - with UNICODE no group is a character that mode folds: a Latin-1
//    capital or one of the compatibility characters;
//  - WHITESPACE and ASCII never lengthen the text; UNICODE lengthens it by
//    at most half (a two-byte vulgar fraction becomes three bytes);
//  - each mode is idempotent, and the modes nest: ASCII of WHITESPACE's
//    output is ASCII's output, UNICODE of ASCII's output UNICODE's;
//  - for pure ASCII input, the output equals a plain reference: the
//    whitespace-separated words joined by single spaces (lower-cased for
//    ASCII and UNICODE).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "util/normalize.h"

namespace corvane::fuzz {
namespace {

using Mode = NormalizationMode;

bool IsWhitespace(unsigned char c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D);
}

size_t GroupLength(unsigned char c) {
  if (c >= 0xC0 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF7) return 4;
  return 1;
}

const char* Name(Mode mode) {
  switch (mode) {
    case Mode::NONE: return "NONE";
    case Mode::WHITESPACE: return "WHITESPACE";
    case Mode::ASCII: return "ASCII";
    case Mode::UNICODE: return "UNICODE";
  }
  return "?";
}

// The code point of a complete, well-formed two- or three-byte group, or
// -1. An overlong form (a code point written with more bytes than it
// needs) is not well-formed: it is not the character, and is not folded.
long CodePoint(std::string_view group) {
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const auto* b = reinterpret_cast<const unsigned char*>(group.data());
  if (group.size() == 2 && b[0] >= 0xC0 && b[0] <= 0xDF &&
      continuation(b[1])) {
    const long cp = ((b[0] & 0x1F) << 6) | (b[1] & 0x3F);
    return cp >= 0x80 ? cp : -1;
  }
  if (group.size() == 3 && b[0] >= 0xE0 && b[0] <= 0xEF &&
      continuation(b[1]) && continuation(b[2])) {
    const long cp =
        ((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F);
    return cp >= 0x800 ? cp : -1;
  }
  return -1;
}

std::string HexCodePoint(long cp) {
  char text[16];
  std::snprintf(text, sizeof(text), "U+%04lX", cp);
  return text;
}

// The characters UNICODE folds (NormalizationMode's list): Latin-1
// capitals but the multiplication sign; superscript one, two, three;
// vulgar fractions; superscript and subscript digits, signs, parentheses
// and superscript n; the Latin ligatures; the full-width ASCII forms.
bool FoldedByUnicode(long cp) {
  return (cp >= 0x00C0 && cp <= 0x00DE && cp != 0x00D7) || cp == 0x00B2 ||
         cp == 0x00B3 || cp == 0x00B9 || (cp >= 0x00BC && cp <= 0x00BE) ||
         cp == 0x2070 || (cp >= 0x2074 && cp <= 0x208E) ||
         (cp >= 0xFB00 && cp <= 0xFB06) || (cp >= 0xFF01 && cp <= 0xFF5E);
}

void CheckShape(std::string_view input, std::string_view out, Mode mode) {
  // Built only for a failure message.
  auto context = [&] {
    return std::string(Name(mode)) + " of " + Hex(input) + " gave " + Hex(out);
  };
  if (!out.empty()) {
    FUZZ_CHECK(!IsWhitespace(static_cast<unsigned char>(out.front())),
               "leading whitespace: " + context());
    FUZZ_CHECK(out.back() != ' ', "trailing space: " + context());
  }
  const bool folds_ascii = mode == Mode::ASCII || mode == Mode::UNICODE;
  bool after_space = true;  // at the start, or right after a space
  for (size_t i = 0; i < out.size();) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      if (IsWhitespace(c)) {
        FUZZ_CHECK(c == ' ', "whitespace other than 0x20 at " +
                                 std::to_string(i) + ": " + context());
        FUZZ_CHECK(!after_space,
                   "space not between two pieces at " + std::to_string(i) +
                       ": " + context());
        after_space = true;
      } else {
        FUZZ_CHECK(!folds_ascii || c < 'A' || c > 'Z',
                   "capital at " + std::to_string(i) + ": " + context());
        after_space = false;
      }
      ++i;
      continue;
    }
    const size_t len = std::min(GroupLength(c), out.size() - i);
    if (mode == Mode::UNICODE) {
      const long cp = CodePoint(out.substr(i, len));
      FUZZ_CHECK(!FoldedByUnicode(cp), "unfolded " + HexCodePoint(cp) +
                                           " at " + std::to_string(i) + ": " +
                                           context());
    }
    after_space = false;
    i += len;
  }
  const size_t limit =
      mode == Mode::UNICODE ? input.size() + input.size() / 2 : input.size();
  FUZZ_CHECK(out.size() <= limit, "output too long: " + context());
}

// Words separated by whitespace, joined by single spaces; for ASCII input.
std::string Reference(std::string_view input, bool fold) {
  std::string out;
  bool pending_space = false;
  for (char ch : input) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsWhitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += static_cast<char>(fold && c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  }
  return out;
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::internal::Normalize;
  using corvane::fuzz::Hex;
  using Mode = corvane::NormalizationMode;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  FUZZ_CHECK(Normalize(input, Mode::NONE) == input,
             "NONE changed " + Hex(input));

  const Mode modes[] = {Mode::WHITESPACE, Mode::ASCII, Mode::UNICODE};
  std::vector<std::string> outs;
  for (Mode mode : modes) {
    std::string out = Normalize(input, mode);
    corvane::fuzz::CheckShape(input, out, mode);
    const std::string again = Normalize(out, mode);
    FUZZ_CHECK(again == out, std::string(corvane::fuzz::Name(mode)) +
                                 " not idempotent on " + Hex(input) + ": " +
                                 Hex(out) + " then " + Hex(again));
    outs.push_back(std::move(out));
  }
  const std::string& whitespace = outs[0];
  const std::string& ascii = outs[1];
  const std::string& unicode = outs[2];
  FUZZ_CHECK(Normalize(whitespace, Mode::ASCII) == ascii,
             "ASCII of WHITESPACE's output differs for " + Hex(input));
  FUZZ_CHECK(Normalize(ascii, Mode::UNICODE) == unicode,
             "UNICODE of ASCII's output differs for " + Hex(input));

  bool pure_ascii = true;
  for (unsigned char c : input) pure_ascii = pure_ascii && c < 0x80;
  if (pure_ascii) {
    FUZZ_CHECK(whitespace == corvane::fuzz::Reference(input, false),
               "WHITESPACE of ASCII text " + Hex(input) + " gave " +
                   Hex(whitespace));
    const std::string folded = corvane::fuzz::Reference(input, true);
    FUZZ_CHECK(ascii == folded, "ASCII of ASCII text " + Hex(input) +
                                    " gave " + Hex(ascii));
    FUZZ_CHECK(unicode == folded, "UNICODE of ASCII text " + Hex(input) +
                                      " gave " + Hex(unicode));
  }
  return 0;
}
