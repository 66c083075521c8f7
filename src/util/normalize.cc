// Copyright (c) corvane developers.

#include "util/normalize.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::internal {

namespace {

// The only bytes treated as whitespace. Non-ASCII spaces (U+00A0, U+3000,
// ...) are ordinary characters: they are neither collapsed nor trimmed.
constexpr bool IsWhitespace(unsigned char c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D);
}

// ASCII fold, indexed by byte 0x00..0x7F: 'A'..'Z' map to 'a'..'z', every
// other byte to itself.
constexpr std::array<unsigned char, 128> MakeAsciiFold() {
  std::array<unsigned char, 128> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  }
  return table;
}
constexpr std::array<unsigned char, 128> kAsciiFold = MakeAsciiFold();

// Latin-1 capital fold for U+00C0..U+00DE, encoded 0xC3 0x80..0xC3 0x9E.
// Indexed by (second byte - 0x80); holds the lower-case code point, which is
// the capital plus 0x20, except U+00D7 (multiplication sign), which is not a
// letter and maps to itself. U+00DF (sharp s) and later are not folded.
constexpr unsigned char kLatin1FoldFirst = 0x80;  // second byte of U+00C0
constexpr unsigned char kLatin1FoldLast = 0x9E;   // second byte of U+00DE
constexpr std::size_t kLatin1FoldSize = kLatin1FoldLast - kLatin1FoldFirst + 1;

constexpr std::array<char32_t, kLatin1FoldSize> MakeLatin1Fold() {
  std::array<char32_t, kLatin1FoldSize> table{};
  for (std::size_t k = 0; k < kLatin1FoldSize; ++k) {
    const char32_t capital = 0x00C0 + static_cast<char32_t>(k);
    table[k] = capital == 0x00D7 ? capital : capital + 0x20;
  }
  return table;
}
constexpr std::array<char32_t, kLatin1FoldSize> kLatin1Fold = MakeLatin1Fold();
static_assert(kLatin1Fold.size() == 31, "U+00C0..U+00DE");

// One compatibility mapping: the UTF-8 encoding of a single code point
// (2 or 3 bytes) and its ASCII replacement (1 to 3 bytes).
struct CompatRow {
  unsigned char source[4];
  std::size_t source_len;
  char replacement[4];
  std::size_t replacement_len;
};

constexpr std::size_t kCompatRowCount = 135;

// Fixed-size row list filled at compile time. Adding more than
// kCompatRowCount rows indexes past `rows`, which fails constant evaluation.
struct CompatTable {
  CompatRow rows[kCompatRowCount];
  std::size_t size;

  // Appends the row mapping code point `cp` (U+0080..U+FFFF) to `ascii`, a
  // string literal of 1 to 3 characters.
  constexpr void Add(char32_t cp, const char* ascii) {
    CompatRow row{};
    if (cp < 0x800) {
      row.source[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      row.source[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      row.source_len = 2;
    } else {
      row.source[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      row.source[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      row.source[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      row.source_len = 3;
    }
    while (ascii[row.replacement_len] != '\0') {
      row.replacement[row.replacement_len] = ascii[row.replacement_len];
      ++row.replacement_len;
    }
    rows[size++] = row;
  }

  // Same, for a single replacement character.
  constexpr void Add(char32_t cp, char ascii) {
    const char text[2] = {ascii, '\0'};
    Add(cp, text);
  }
};

// The rows in lookup order. The first matching row wins, so the order is
// part of the behaviour; keep it as listed.
constexpr CompatTable MakeCompatTable() {
  CompatTable t{};

  // Superscript two, three, one (Latin-1 block): 3 rows.
  t.Add(0x00B2, '2');
  t.Add(0x00B3, '3');
  t.Add(0x00B9, '1');

  // Vulgar fractions one quarter, one half, three quarters: 3 rows.
  t.Add(0x00BC, "1/4");
  t.Add(0x00BD, "1/2");
  t.Add(0x00BE, "3/4");

  // Superscript digits 0 and 4..9: 7 rows. U+2071..U+2073 are not digits
  // (superscript i and two unassigned points) and are left alone.
  t.Add(0x2070, '0');
  for (char32_t cp = 0x2074; cp <= 0x2079; ++cp) {
    t.Add(cp, static_cast<char>('4' + (cp - 0x2074)));
  }

  // Superscript signs, parentheses and letter n: 6 rows.
  t.Add(0x207A, '+');
  t.Add(0x207B, '-');
  t.Add(0x207C, '=');
  t.Add(0x207D, '(');
  t.Add(0x207E, ')');
  t.Add(0x207F, 'n');

  // Subscript digits 0..9: 10 rows.
  for (char32_t cp = 0x2080; cp <= 0x2089; ++cp) {
    t.Add(cp, static_cast<char>('0' + (cp - 0x2080)));
  }

  // Subscript signs and parentheses: 5 rows.
  t.Add(0x208A, '+');
  t.Add(0x208B, '-');
  t.Add(0x208C, '=');
  t.Add(0x208D, '(');
  t.Add(0x208E, ')');

  // Latin ligatures ff, fi, fl, ffi, ffl, long s t, s t: 7 rows.
  t.Add(0xFB00, "ff");
  t.Add(0xFB01, "fi");
  t.Add(0xFB02, "fl");
  t.Add(0xFB03, "ffi");
  t.Add(0xFB04, "ffl");
  t.Add(0xFB05, "st");
  t.Add(0xFB06, "st");

  // Full-width forms U+FF01..U+FF5E: the ASCII character at cp - 0xFEE0
  // ('!'..'~'), with the full-width capitals giving lower-case letters
  // directly, since replacements are not folded again: 94 rows.
  for (char32_t cp = 0xFF01; cp <= 0xFF5E; ++cp) {
    t.Add(cp, static_cast<char>(kAsciiFold[cp - 0xFEE0]));
  }

  return t;
}
constexpr CompatTable kCompat = MakeCompatTable();
static_assert(kCompat.size == kCompatRowCount,
              "compatibility table must have exactly 135 rows");

// Returns the first compatibility row whose source is a prefix of
// `text[i..]`, or nullptr.
const CompatRow* FindCompatRow(std::string_view text, std::size_t i) {
  const std::size_t left = text.size() - i;
  for (const CompatRow& row : kCompat.rows) {
    if (row.source_len <= left &&
        std::memcmp(row.source, text.data() + i, row.source_len) == 0) {
      return &row;
    }
  }
  return nullptr;
}

// Length of the UTF-8 group that starts with lead byte `c` (>= 0x80).
// Continuation bytes and 0xF8..0xFF stand alone.
std::size_t GroupLength(unsigned char c) {
  if (c >= 0xC0 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF7) return 4;
  return 1;
}

}  // namespace

std::string Normalize(std::string_view text, NormalizationMode mode) {
  if (mode == NormalizationMode::NONE) return std::string(text);
  if (text.empty()) return std::string();

  const bool fold_ascii = mode == NormalizationMode::ASCII ||
                          mode == NormalizationMode::UNICODE;
  const bool fold_unicode = mode == NormalizationMode::UNICODE;

  std::string out;
  out.reserve(text.size());  // may still grow: a fraction becomes 3 bytes
  // True at the start and after whitespace, so leading whitespace is dropped
  // and each run of whitespace yields a single space.
  bool after_space = true;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);

    if (IsWhitespace(c)) {
      if (!after_space) out.push_back(' ');
      after_space = true;
      ++i;
      continue;
    }

    if (c < 0x80) {
      out.push_back(static_cast<char>(fold_ascii ? kAsciiFold[c] : c));
      after_space = false;
      ++i;
      continue;
    }

    after_space = false;

    if (fold_unicode) {
      // Compatibility characters. The replacement is final: it is appended
      // as is and not scanned again.
      if (const CompatRow* row = FindCompatRow(text, i)) {
        out.append(row->replacement, row->replacement_len);
        i += row->source_len;
        continue;
      }
      // Latin-1 capitals: same lead byte, second byte moved up by 0x20.
      if (c == 0xC3 && i + 1 < n) {
        const unsigned char b = static_cast<unsigned char>(text[i + 1]);
        if (b >= kLatin1FoldFirst && b <= kLatin1FoldLast) {
          const char32_t capital = 0x00C0 + (b - kLatin1FoldFirst);
          const char32_t lower = kLatin1Fold[b - kLatin1FoldFirst];
          if (lower != capital) {
            out.push_back(static_cast<char>(0xC3));
            out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
            i += 2;
            continue;
          }
        }
      }
    }

    // Anything else is copied as one group sized by its lead byte, cut
    // short at the end of the input. The following bytes are not checked:
    // whatever they are (even whitespace or ASCII letters), they are copied
    // unchanged, so malformed text passes through without error.
    std::size_t len = GroupLength(c);
    if (len > n - i) len = n - i;
    out.append(text.data() + i, len);
    i += len;
  }

  // Drop the trailing space. This also removes raw 0x20 bytes that were
  // copied inside a truncated group at the end.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace corvane::internal

namespace corvane {

namespace {

constexpr std::string_view kModeNames[] = {"none", "whitespace", "ascii",
                                           "unicode"};

}  // namespace

std::string_view NormalizationModeName(NormalizationMode mode) {
  return kModeNames[static_cast<int>(mode)];
}

bool ParseNormalizationModeName(std::string_view name, NormalizationMode* mode) {
  for (int i = 0; i < 4; ++i) {
    if (name == kModeNames[i]) {
      *mode = static_cast<NormalizationMode>(i);
      return true;
    }
  }
  return false;
}

}  // namespace corvane
