// Copyright (c) corvane developers.

#include "util/normalize.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::internal {
namespace {

using Mode = NormalizationMode;
using namespace std::string_literals;  // "..."s keeps embedded NUL bytes

// Pins the output of Normalize byte for byte: NONE copies, WHITESPACE trims the ends and collapses
// runs to one space, ASCII also lowers A to Z, and UNICODE also folds a fixed list of characters
// beyond ASCII. Hand-written cases run through RunCases, while a sweep over code points builds its
// inputs with Utf8 and takes its expectations from ExpectedUnicodeFold. Results are mostly
// compared in their Hex form, so that control bytes and malformed UTF-8 stay readable in a
// failure. The tests share no mutable state and can run in any order.
constexpr Mode kAllModes[] = {Mode::NONE, Mode::WHITESPACE, Mode::ASCII,
                              Mode::UNICODE};
// The modes that share the trimming and collapsing rules; NONE is left out because it keeps
// whitespace as written.
constexpr Mode kNormalizingModes[] = {Mode::WHITESPACE, Mode::ASCII,
                                      Mode::UNICODE};

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// newly added mode. The "?" covers values outside the enum.
const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::NONE: return "NONE";
    case Mode::WHITESPACE: return "WHITESPACE";
    case Mode::ASCII: return "ASCII";
    case Mode::UNICODE: return "UNICODE";
  }
  return "?";
}

// Printable form of arbitrary bytes, for failure messages.
std::string Hex(const std::string& bytes) {
  std::string out = "[";
  // Two digits and the terminating NUL need three bytes.
  char buf[4];
  for (char c : bytes) {
    // Where char is signed, 0xC3 would otherwise be widened to a negative int and print as
    // FFFFFFC3, cut to FFF by the buffer.
    std::snprintf(buf, sizeof(buf), "%02X", static_cast<unsigned char>(c));
    // The text starts as "[" with length 1, so the separator is left out only before the first
    // byte.
    if (out.size() > 1) out += ' ';
    out += buf;
  }
  return out + "]";
}

// Encodes by range alone and does not reject surrogates: U+D800 becomes ED A0 80. The sweep over
// all three-byte groups relies on that.
std::string Utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes carry 5 and 6 bits. U+00BD gives 0xC0 | 2 = C2 and 0x80 | 0x3D = BD.
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits. U+FF21 gives EF, BC and A1.
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Four bytes carry 3, 6, 6 and 6 bits. U+1F600 would give F0 9F 98 80.
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

struct Case {
  const char* what;
  // A std::string rather than a char pointer, so that inputs can hold NUL bytes; such rows need
  // the s suffix, as a plain literal would end at the first NUL.
  std::string input;
  Mode mode;
  std::string expected;
};

// Hex gives different text for different bytes, so comparing the printed forms is as strict as
// comparing the strings. A failing row does not stop the rows after it.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Normalize(c.input, c.mode)), Hex(c.expected))
        << c.what << " (mode " << ModeName(c.mode) << ", input "
        << Hex(c.input) << ")";
  }
}

// Expected UNICODE-mode result for one code point written alone, as listed
// in the folding rules, or nullopt when the character is left as it is.
std::optional<std::string> ExpectedUnicodeFold(char32_t cp) {
  // Latin-1 capitals lie 0x20 below their small letters, so U+00C0 becomes U+00E0. U+00D7 is the
  // multiplication sign; the same shift would turn it into the division sign U+00F7.
  if (cp >= 0x00C0 && cp <= 0x00DE && cp != 0x00D7) return Utf8(cp + 0x20);
  // Superscript 1, 2 and 3 sit in Latin-1, apart from the other superscripts, which is why nothing
  // is listed for U+2071 to U+2073. Fractions and ligatures expand to several characters, and both
  // U+FB05 and U+FB06 become "st".
  switch (cp) {
    case 0x00B2: return "2";
    case 0x00B3: return "3";
    case 0x00B9: return "1";
    case 0x00BC: return "1/4";
    case 0x00BD: return "1/2";
    case 0x00BE: return "3/4";
    case 0x2070: return "0";
    case 0x2074: return "4";
    case 0x2075: return "5";
    case 0x2076: return "6";
    case 0x2077: return "7";
    case 0x2078: return "8";
    case 0x2079: return "9";
    case 0x207A: return "+";
    case 0x207B: return "-";
    case 0x207C: return "=";
    case 0x207D: return "(";
    case 0x207E: return ")";
    case 0x207F: return "n";
    case 0x2080: return "0";
    case 0x2081: return "1";
    case 0x2082: return "2";
    case 0x2083: return "3";
    case 0x2084: return "4";
    case 0x2085: return "5";
    case 0x2086: return "6";
    case 0x2087: return "7";
    case 0x2088: return "8";
    case 0x2089: return "9";
    case 0x208A: return "+";
    case 0x208B: return "-";
    case 0x208C: return "=";
    case 0x208D: return "(";
    case 0x208E: return ")";
    case 0xFB00: return "ff";
    case 0xFB01: return "fi";
    case 0xFB02: return "fl";
    case 0xFB03: return "ffi";
    case 0xFB04: return "ffl";
    case 0xFB05: return "st";
    case 0xFB06: return "st";
  }
  // Has to come before the wider range below, which contains these capitals and would return them
  // in upper case: 0xFF21 - 0xFEE0 is 0x41, 'A'.
  if (cp >= 0xFF21 && cp <= 0xFF3A) {
    return std::string(1, static_cast<char>('a' + (cp - 0xFF21)));
  }
  // The full-width forms follow the order of printable ASCII at a fixed distance: 0xFF01 becomes
  // 0x21, '!', and 0xFF5E becomes 0x7E, '~'.
  if (cp >= 0xFF01 && cp <= 0xFF5E) {
    return std::string(1, static_cast<char>(cp - 0xFEE0));
  }
  return std::nullopt;
}

TEST(NormalizeTest, NoneModeCopiesExactBytes) {
  // Covers what the other modes would change, such as whitespace and foldable characters, and also
  // a NUL byte and sequences cut short.
  const std::string inputs[] = {
      ""s,
      "  Hello \t\n  World  "s,
      " \t\r\n\v\f"s,
      "A\0B"s,
      "\xC3\x80\xEF\xBC\xA1\xC2\xBD\xEF\xAC\x81"s,  // À Ａ ½ ﬁ
      "x\xC3 "s,
      "\x80\xFF\xF0\x9F"s,
  };
  for (const std::string& input : inputs) {
    EXPECT_EQ(Hex(Normalize(input, Mode::NONE)), Hex(input));
  }
}

TEST(NormalizeTest, WhitespaceTrimAndCollapse) {
  // Whitespace here is the space and the bytes 0x09 to 0x0D, nothing else. Some literals are split
  // after a hex escape because the next letter is itself a hex digit: written in one piece, \x08a
  // would be read as a single escape.
  std::vector<Case> cases = {
      {"empty text", "", Mode::WHITESPACE, ""},
      {"empty text", "", Mode::ASCII, ""},
      {"empty text", "", Mode::UNICODE, ""},
      {"mixed runs", "  Hello \t\n  World  ", Mode::WHITESPACE, "Hello World"},
      {"mixed runs", "  Hello \t\n  World  ", Mode::ASCII, "hello world"},
      {"mixed runs", "  Hello \t\n  World  ", Mode::UNICODE, "hello world"},
      {"every whitespace byte separates", "a\tb\nc\vd\fe\rf g", Mode::WHITESPACE,
       "a b c d e f g"},
      {"single inner space kept", "a b", Mode::WHITESPACE, "a b"},
      {"single character", "x", Mode::WHITESPACE, "x"},
      {"single leading space", " x", Mode::WHITESPACE, "x"},
      {"single trailing tab", "x\t", Mode::WHITESPACE, "x"},
      {"0x08 and 0x0E are not whitespace", "\x08" "a\x0E", Mode::WHITESPACE,
       "\x08" "a\x0E"},
      {"NUL is not whitespace", "a\0 \0b"s, Mode::ASCII, "a\0 \0b"s},
      {"0x1F and 0x7F are not whitespace", "\x1F \x7F", Mode::ASCII,
       "\x1F \x7F"},
      {"U+00A0 is not whitespace", "a\xC2\xA0" "b", Mode::UNICODE,
       "a\xC2\xA0" "b"},
      {"U+00A0 at both ends is kept", "\xC2\xA0" "a\xC2\xA0", Mode::UNICODE,
       "\xC2\xA0" "a\xC2\xA0"},
      {"U+00A0 run is not collapsed", "A\xC2\xA0\xC2\xA0" "B", Mode::ASCII,
       "a\xC2\xA0\xC2\xA0" "b"},
      {"U+00A0 between spaces", "a \xC2\xA0 b", Mode::WHITESPACE,
       "a \xC2\xA0 b"},
      {"U+3000 is not whitespace", " \xE3\x80\x80 ", Mode::UNICODE,
       "\xE3\x80\x80"},
  };
  // Text of whitespace alone has to end up empty, not as the one space a run inside a text
  // collapses to.
  for (Mode mode : kNormalizingModes) {
    cases.push_back({"whitespace only", " \t\n\v\f\r  ", mode, ""});
    cases.push_back({"single space", " ", mode, ""});
  }
  RunCases(cases);
}

TEST(NormalizeTest, AsciiFold) {
  // The bytes @ and [ lie directly outside A to Z, and ` and { directly outside a to z, so a range
  // that is off by one shows up. The rows with UTF-8 characters check that the folds reserved for
  // UNICODE do not leak into the weaker modes.
  RunCases({
      {"WHITESPACE keeps case", "Hello WORLD", Mode::WHITESPACE, "Hello WORLD"},
      {"A..Z fold", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", Mode::ASCII,
       "abcdefghijklmnopqrstuvwxyz"},
      {"A..Z fold", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", Mode::UNICODE,
       "abcdefghijklmnopqrstuvwxyz"},
      {"neighbours of A..Z unchanged", "@[`{", Mode::ASCII, "@[`{"},
      {"lower case, digits, punctuation unchanged", "az09!~", Mode::ASCII,
       "az09!~"},
      {"ASCII mode leaves E-acute", "\xC3\x89t\xC3\x89", Mode::ASCII,
       "\xC3\x89t\xC3\x89"},
      {"ASCII mode leaves A-grave", "\xC3\x80", Mode::ASCII, "\xC3\x80"},
      {"ASCII mode leaves full-width A", "\xEF\xBC\xA1", Mode::ASCII,
       "\xEF\xBC\xA1"},
      {"WHITESPACE mode leaves full-width A", "\xEF\xBC\xA1", Mode::WHITESPACE,
       "\xEF\xBC\xA1"},
      {"ASCII mode leaves one half", "\xC2\xBD", Mode::ASCII, "\xC2\xBD"},
      {"ASCII mode leaves ligature fi", "\xEF\xAC\x81", Mode::ASCII,
       "\xEF\xAC\x81"},
  });
  // Every byte below 0x80 except whitespace, alone, in ASCII mode.
  for (int c = 0; c < 0x80; ++c) {
    // Built with a length of 1, so that byte 0 is tested as a one-byte text and not as an empty
    // one.
    const std::string in(1, static_cast<char>(c));
    const bool space = c == 0x20 || (c >= 0x09 && c <= 0x0D);
    // A lone whitespace byte is trimmed away; a capital moves up by 0x20, as 0x41 to 0x61; other
    // bytes stay.
    const std::string want =
        space ? "" : std::string(1, static_cast<char>(
                                        c >= 'A' && c <= 'Z' ? c + 0x20 : c));
    EXPECT_EQ(Hex(Normalize(in, Mode::ASCII)), Hex(want)) << "byte " << c;
    // The same byte without the case fold: WHITESPACE may drop it but never alter it.
    EXPECT_EQ(Hex(Normalize(in, Mode::WHITESPACE)), Hex(space ? "" : in))
        << "byte " << c;
  }
}

TEST(NormalizeTest, UnicodeFold) {
  // A fold may change the length: one half is two bytes going in and the three bytes "1/2" coming
  // out. A replacement counts as ordinary text for whitespace, so in "a \t\xC2\xB2  b" the run
  // before the 2 and the run after it each leave one space.
  RunCases({
      {"full-width A", "\xEF\xBC\xA1", Mode::UNICODE, "a"},
      {"full-width a", "\xEF\xBD\x81", Mode::UNICODE, "a"},
      {"one half", "\xC2\xBD", Mode::UNICODE, "1/2"},
      {"ligature fi", "\xEF\xAC\x81", Mode::UNICODE, "fi"},
      {"superscript two", "\xC2\xB2", Mode::UNICODE, "2"},
      {"A-grave", "\xC3\x80", Mode::UNICODE, "\xC3\xA0"},
      {"thorn", "\xC3\x9E", Mode::UNICODE, "\xC3\xBE"},
      {"multiplication sign unchanged", "\xC3\x97", Mode::UNICODE, "\xC3\x97"},
      {"sharp s unchanged", "\xC3\x9F", Mode::UNICODE, "\xC3\x9F"},
      {"lower-case a-grave unchanged", "\xC3\xA0", Mode::UNICODE, "\xC3\xA0"},
      {"y-diaeresis unchanged", "\xC3\xBF", Mode::UNICODE, "\xC3\xBF"},
      {"fraction grows the text", "x\xC2\xBCy\xC2\xBE", Mode::UNICODE,
       "x1/4y3/4"},
      {"folds inside words", "CAF\xC3\x89 \xEF\xAC\x83" "X", Mode::UNICODE,
       "caf\xC3\xA9 ffix"},
      {"full-width text", "\xEF\xBC\xA8\xEF\xBD\x89\xEF\xBC\x81", Mode::UNICODE,
       "hi!"},
      {"replacement ends a whitespace run", "a \t\xC2\xB2  b", Mode::UNICODE,
       "a 2 b"},
      {"leading whitespace before a replacement", "  \xC2\xBD  ",
       Mode::UNICODE, "1/2"},
      {"ASCII folding still applies", "X\xC2\xB2Y", Mode::UNICODE, "x2y"},
      {"superscript n", "x\xE2\x81\xBF", Mode::UNICODE, "xn"},
      {"subscript expression", "\xE2\x82\x8D\xE2\x82\x81\xE2\x82\x8A"
       "\xE2\x82\x82\xE2\x82\x8E\xE2\x82\x8C\xE2\x82\x83", Mode::UNICODE,
       "(1+2)=3"},
      {"full-width space U+3000 is not in the table", "\xE3\x80\x80",
       Mode::UNICODE, "\xE3\x80\x80"},
      {"four-byte characters pass through", "A\xF0\x9F\x98\x80" "B",
       Mode::UNICODE, "a\xF0\x9F\x98\x80" "b"},
  });
}

// Every code point of U+0080..U+FFFF (surrogates included, as raw three-byte
// groups), written alone and between two letters: UNICODE mode folds exactly
// the listed characters, and the other modes never touch them. This checks
// each of the 135 compatibility rows and each Latin-1 capital, and catches
// folds that are not listed, such as U+00B4, U+2071 or U+FF5F.
TEST(NormalizeTest, EveryTwoAndThreeByteCodePoint) {
  int failures = 0;
  int folded = 0;
  // By ranges in ExpectedUnicodeFold: 6 in Latin-1, 13 from U+2070 to U+207F, 15 from U+2080 to
  // U+208E, 7 ligatures and 94 full-width forms, 135 together.
  int compat_rows = 0;
  // Ends after about 20 failures, so that a broken table does not flood the log with thousands of
  // lines.
  for (char32_t cp = 0x80; cp <= 0xFFFF && failures < 20; ++cp) {
    const std::string ch = Utf8(cp);
    const std::optional<std::string> fold = ExpectedUnicodeFold(cp);
    const std::string want = fold ? *fold : ch;
    if (fold) {
      ++folded;
      // Capitals fold by a shift and are counted apart. The range holds 31 code points, but U+00D7
      // has no fold and never gets here, which leaves 30.
      if (!(cp >= 0xC0 && cp <= 0xDE)) ++compat_rows;
    }
    const std::string got_alone = Normalize(ch, Mode::UNICODE);
    // The letters around it must still fold: if the character were taken as too many bytes, the B
    // after it would be swallowed and stay a capital.
    const std::string got_inside = Normalize("A" + ch + "B", Mode::UNICODE);
    if (got_alone != want || got_inside != "a" + want + "b") {
      // The cast makes the stream print a number, which std::hex then shows in the usual U+
      // notation.
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp)
                    << " gave " << Hex(got_alone) << " and "
                    << Hex(got_inside) << ", want " << Hex(want);
      ++failures;
    }
    // Nothing from U+0080 upwards is whitespace or an ASCII letter, so both modes have to return
    // the bytes as they came, surrogates included.
    for (Mode mode : {Mode::WHITESPACE, Mode::ASCII}) {
      if (Normalize(ch, mode) != ch) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp)
                      << " changed in mode " << ModeName(mode);
        ++failures;
      }
    }
  }
  // Guards the expectation list itself: 135 compatibility rows and the 30
  // Latin-1 capitals other than the multiplication sign.
  EXPECT_EQ(compat_rows, 135);
  EXPECT_EQ(folded, 135 + 30);
}

TEST(NormalizeTest, FullWidthFormsMapToAscii) {
  for (char32_t cp = 0xFF01; cp <= 0xFF5E; ++cp) {
    // Computes the expected character from the distance instead of asking ExpectedUnicodeFold, so
    // the two expectations do not depend on each other.
    char ascii = static_cast<char>(cp - 0xFEE0);
    // Full-width capitals are folded twice in effect: U+FF21 maps to 'A' and has to come out as
    // 'a'.
    if (ascii >= 'A' && ascii <= 'Z') ascii = static_cast<char>(ascii + 0x20);
    EXPECT_EQ(Hex(Normalize(Utf8(cp), Mode::UNICODE)),
              Hex(std::string(1, ascii)))
        << "U+" << std::hex << static_cast<uint32_t>(cp);
  }
  // The ends of the range are left alone.
  for (char32_t cp : {U'\uFF00', U'\uFF5F', U'\uFEFF'}) {
    // With the same subtraction U+FF00 would become a space and U+FF5F the control byte 0x7F, so a
    // range one too wide on either side fails here.
    const std::string ch = Utf8(cp);
    EXPECT_EQ(Hex(Normalize(ch, Mode::UNICODE)), Hex(ch))
        << "U+" << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(NormalizeTest, NotInTheTablePassesThrough) {
  // Neighbours of the listed characters.
  const char32_t untouched[] = {
      0x00A0, 0x00B0, 0x00B1, 0x00B4, 0x00B5, 0x00B8, 0x00BA, 0x00BB,
      0x00BF, 0x00D7, 0x00DF, 0x00E0, 0x00FF, 0x2071, 0x2072, 0x2073,
      0x206F, 0x208F, 0x2090, 0xFB07, 0xFB13,
  };
  // Even the weaker modes are checked, because these characters must survive everywhere; U+00A0,
  // for one, would disappear if a mode took it for whitespace.
  for (Mode mode : kAllModes) {
    for (char32_t cp : untouched) {
      const std::string ch = Utf8(cp);
      EXPECT_EQ(Hex(Normalize(ch, mode)), Hex(ch))
          << "U+" << std::hex << static_cast<uint32_t>(cp) << " mode "
          << ModeName(mode);
    }
  }
}

// Malformed UTF-8 is copied in groups sized by the lead byte; bytes inside a
// group are never folded and never count as whitespace.
TEST(NormalizeTest, MalformedInput) {
  // A group is two bytes for 0xC3, three for 0xE2 and four for 0xF0, or whatever is left if the
  // text ends sooner. Continuation bytes and bytes from 0xF8 up stand alone. So in "\xF0  AB" the
  // group takes both spaces and the A, and only the B is folded.
  std::vector<Case> cases = {
      {"lone 0xC3 at the end", "x\xC3", Mode::UNICODE, "x\xC3"},
      {"text that is only 0xC3", "\xC3", Mode::UNICODE, "\xC3"},
      {"0xC3 then A: A not folded", "\xC3" "A", Mode::UNICODE, "\xC3" "A"},
      {"0xC3 then A: A not folded", "\xC3" "A", Mode::ASCII, "\xC3" "A"},
      {"0xC3 A then B: B folded", "\xC3" "AB", Mode::ASCII, "\xC3" "Ab"},
      {"raw space in a group is trimmed at the end", "x\xC3 ", Mode::UNICODE,
       "x\xC3"},
      {"raw space in a group is trimmed at the end", "x\xC3 ",
       Mode::WHITESPACE, "x\xC3"},
      {"raw space does not set after-space", "a\xC3 \tb", Mode::UNICODE,
       "a\xC3  b"},
      {"raw space does not set after-space", "a\xC3 \tb", Mode::WHITESPACE,
       "a\xC3  b"},
      {"raw space inside is not collapsed", "\xC3 \xC3 x", Mode::ASCII,
       "\xC3 \xC3 x"},
      {"0xC3 with a tab swallows it", "\xC3\t", Mode::UNICODE, "\xC3\t"},
      {"continuation byte alone", "\x80", Mode::UNICODE, "\x80"},
      {"continuation byte then A", "\xBF" "A", Mode::ASCII, "\xBF" "a"},
      {"continuation byte resets after-space", "\x80  X", Mode::ASCII,
       "\x80 x"},
      {"continuation byte resets after-space", " \xBF\t\ty ", Mode::WHITESPACE,
       "\xBF y"},
      {"0xF8 stands alone", "\xF8" "A", Mode::ASCII, "\xF8" "a"},
      {"0xFF stands alone", "\xFF B", Mode::ASCII, "\xFF b"},
      {"0xF0 with two bytes left", "a\xF0\x9F", Mode::UNICODE, "a\xF0\x9F"},
      {"0xF0 with one byte left", "a\xF0", Mode::UNICODE, "a\xF0"},
      {"0xF0 with two ASCII bytes left", "x\xF0" "AB", Mode::ASCII,
       "x\xF0" "AB"},
      {"0xC3 with one ASCII byte left", "X\xC3" "A", Mode::UNICODE,
       "x\xC3" "A"},
      {"0xF0 swallows three ASCII bytes", "\xF0  AB", Mode::ASCII,
       "\xF0  Ab"},
      {"0xE2 swallows two ASCII bytes", "\xE2" "ABC", Mode::ASCII,
       "\xE2" "ABc"},
      {"0xC0 overlong form copied", "\xC0\xB2" "A", Mode::UNICODE,
       "\xC0\xB2" "a"},
      {"truncated full-width form", "x\xEF\xBC", Mode::UNICODE, "x\xEF\xBC"},
      {"full-width lead with wrong third byte", "\xEF\xBC" "A", Mode::UNICODE,
       "\xEF\xBC" "A"},
      {"truncated superscript two", "\xC2", Mode::UNICODE, "\xC2"},
      {"0xC3 swallows a following lead byte", "\xC3\xC3\x80" "A",
       Mode::UNICODE, "\xC3\xC3\x80" "a"},
  };
  // In "a\xC3 \tb" the space belongs to the group of 0xC3 and is not remembered as whitespace, so
  // the tab after it adds a second space. At the end of the text the rule differs: a final space
  // is removed even from a group, while the tab in "\xC3\t" stays.
  RunCases(cases);
}

// Only the bytes inside the view count: a character cut by the end of the
// view is not matched against the bytes that follow it in memory.
TEST(NormalizeTest, StopsAtEndOfView) {
  // Holds x, superscript two, full-width A and A-grave, which take 1, 2, 3 and 2 bytes, so each
  // length below cuts inside a character.
  const std::string buffer = "x\xC2\xB2\xEF\xBC\xA1\xC3\x80";
  const struct {
    std::size_t length;
    std::string expected;
  } cases[] = {
      {2, "x\xC2"},          // superscript two cut after 0xC2
      {4, "x2\xEF"},         // full-width A cut after one byte
      {5, "x2\xEF\xBC"},     // full-width A cut after two bytes
      {7, "x2a\xC3"},        // A-grave cut after 0xC3
  };
  for (const auto& c : cases) {
    // The byte that completes the cut character really follows in the buffer. With length 2, code
    // that read past the end would find 0xB2 and return "x2" instead of "x\xC2".
    const std::string_view view(buffer.data(), c.length);
    EXPECT_EQ(Hex(Normalize(view, Mode::UNICODE)), Hex(c.expected))
        << "view length " << c.length;
  }
}

}  // namespace
}  // namespace corvane::internal
