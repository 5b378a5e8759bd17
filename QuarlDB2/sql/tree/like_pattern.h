// LIKE patterns compiled for matching: a fixed head before the first "%", a
// fixed tail after the last, and the floating pieces between, each with a
// mask that marks its "_" wildcards.  Matching anchors the head and the
// tail, then finds each piece at its first occurrence after the previous
// one: with fixed-length pieces that first occurrence always leaves the most
// room, so the forward scan needs no backtracking.
//
// Owns: its texts and pieces.
// Invariants:
//  1. Head, Tail and every piece hold the pattern's characters with escapes
//     removed; a mask has the same length as its text, "_" where any
//     character matches, and is empty when its text has no wildcard.
//  2. No piece is empty: consecutive "%" add nothing.
//  3. IGNORE CASE compares texts upper-cased by the same locale mapping, on
//     UTF-16, for the value and every part of the pattern.
#pragma once

#include "foundation/variant.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// One floating piece between two "%".
struct TqrSqlFloatPattern {
  std::u16string Text;
  std::u16string Mask;  // empty: no "_" in the piece
};

class TqrSqlLikePattern {
 public:
  // Compiles the pattern; the escape's first character (none when empty)
  // makes the character after it literal, and itself twice gives one
  // literal escape character.  locale: the LCID whose upper-case mapping
  // IGNORE CASE uses (0: the system default).
  TqrSqlLikePattern(std::u16string_view pattern, bool ignoreCase, std::u16string_view escape, uint32_t locale);

  // The text matches the whole pattern.  With IGNORE CASE the text is
  // upper-cased by `locale` first.
  bool MatchesText(std::u16string_view text, uint32_t locale) const;
  // A value: texts as they are, other kinds through their text; a byte
  // array raises "Type mismatch".
  bool Matches(const Variant& value, uint32_t locale) const;

  std::u16string Head, Tail, HeadMask, TailMask;
  std::vector<TqrSqlFloatPattern> Pieces;
  bool HeadOnly = false;
  bool MatchAll = false;
  bool IgnoreCase = false;
  bool Empty = true;  // the pattern text was empty
};

// The upper-case mapping IGNORE CASE applies (LCID 0: the system default).
std::u16string qrSqlUpperCase(std::u16string_view text, uint32_t locale);

}  // namespace qr
