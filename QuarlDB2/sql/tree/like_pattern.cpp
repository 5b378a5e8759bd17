// LIKE patterns (see like_pattern.h).
#include "sql/tree/like_pattern.h"
#include "foundation/locale_services.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllWideString.h"
#include <cstddef>
#include <string>

namespace qr {

namespace {

// The system default locale of the locale mapping.
constexpr uint32_t kSystemDefaultLocale = 2048;

bool HasWildcard(std::u16string_view mask) { return mask.find(u'_') != std::u16string_view::npos; }

// The piece at position pos of text: "_" in the mask matches any character.
bool PieceMatchesAt(std::u16string_view piece, std::u16string_view mask, std::u16string_view text, size_t pos) {
  if (pos + piece.size() > text.size()) return false;
  if (mask.empty()) return text.compare(pos, piece.size(), piece) == 0;
  for (size_t i = 0; i < piece.size(); ++i)
    if (mask[i] != u'_' && text[pos + i] != piece[i]) return false;
  return true;
}

// First position from start where the piece ends within text[0, end); npos
// when none.  Answers the position just after the match.
size_t FindPiece(const TqrSqlFloatPattern& piece, std::u16string_view text, size_t start, size_t end) {
  size_t n = piece.Text.size();
  if (piece.Mask.empty()) {
    size_t at = text.substr(0, end).find(piece.Text, start);
    return at == std::u16string_view::npos ? at : at + n;
  }
  for (size_t p = start; p + n <= end; ++p)
    if (PieceMatchesAt(piece.Text, piece.Mask, text, p)) return p + n;
  return std::u16string_view::npos;
}

}  // namespace

std::u16string qrSqlUpperCase(std::u16string_view text, uint32_t locale) {
  if (text.empty()) return std::u16string();
  return qrWideLCMapStringW(text, locale ? locale : kSystemDefaultLocale, LCMAP_UPPERCASE);
}

TqrSqlLikePattern::TqrSqlLikePattern(std::u16string_view patternText, bool ignoreCase, std::u16string_view escape,
                                     uint32_t locale)
    : IgnoreCase(ignoreCase) {
  MatchAll = patternText == u"%";
  std::u16string pattern(patternText);
  std::u16string esc(escape.substr(0, escape.empty() ? 0 : 1));
  if (ignoreCase) {
    pattern = qrSqlUpperCase(pattern, locale);
    // The escape character is compared with the upper-cased pattern.
    esc = qrSqlUpperCase(esc, locale);
  }
  std::u16string mask = pattern;
  if (!esc.empty()) {
    char16_t e = esc[0];
    // From the last character down to the second: an escape character not
    // itself escaped makes the next one literal and leaves.
    for (size_t p = pattern.size(); p-- > 1;) {
      if (pattern[p - 1] != e) continue;
      if (p - 1 > 0 && pattern[p - 2] == e) continue;
      mask[p] = u' ';
      pattern.erase(p - 1, 1);
      mask.erase(p - 1, 1);
    }
  }
  Empty = pattern.empty();
  if (Empty) return;
  size_t first = mask.find(u'%');
  if (first == std::u16string::npos) {
    Head = pattern;
    HeadMask = mask;
    HeadOnly = true;
  } else {
    Head = pattern.substr(0, first);
    HeadMask = mask.substr(0, first);
    pattern.erase(0, first);
    mask.erase(0, first);
    size_t last = mask.rfind(u'%');
    Tail = pattern.substr(last + 1);
    TailMask = mask.substr(last + 1);
    pattern.erase(last + 1);
    mask.erase(last + 1);
    // What remains begins and ends with "%".
    size_t at = 0;
    while (at < mask.size()) {
      size_t next = mask.find(u'%', at + 1);
      if (next == std::u16string::npos) break;
      if (next > at + 1) {
        TqrSqlFloatPattern piece{pattern.substr(at + 1, next - at - 1), mask.substr(at + 1, next - at - 1)};
        if (!HasWildcard(piece.Mask)) piece.Mask.clear();
        Pieces.push_back(std::move(piece));
      }
      at = next;
    }
  }
  if (!HasWildcard(HeadMask)) HeadMask.clear();
  if (!HasWildcard(TailMask)) TailMask.clear();
}

bool TqrSqlLikePattern::MatchesText(std::u16string_view original, uint32_t locale) const {
  if (MatchAll) return true;
  std::u16string upper;
  std::u16string_view text = original;
  if (IgnoreCase) {
    upper = qrSqlUpperCase(original, locale);
    text = upper;
  }
  size_t n = text.size();
  if (n == 0) return Head.empty() && Tail.empty() && Pieces.empty();
  size_t c = 0;
  if (!Head.empty()) {
    if (!PieceMatchesAt(Head, HeadMask, text, 0)) return false;
    c = Head.size();
  }
  if (HeadOnly) return n == Head.size();
  size_t end = n;  // the pieces lie in [c, end)
  if (!Tail.empty()) {
    if (n < Tail.size()) return false;
    size_t t = n - Tail.size();
    if (t < c || !PieceMatchesAt(Tail, TailMask, text, t)) return false;
    end = t;
  }
  if (Pieces.empty()) return !Empty;
  for (const TqrSqlFloatPattern& piece : Pieces) {
    if (c > end || piece.Text.size() > end - c) return false;
    c = FindPiece(piece, text, c, end);
    if (c == std::u16string_view::npos) return false;
  }
  return true;
}

bool TqrSqlLikePattern::Matches(const Variant& value, uint32_t locale) const {
  if (MatchAll) return true;
  if (value.IsArray()) throw Exception("Type mismatch");
  if (value.VarType() == varOleStr) return MatchesText(value.AsWideString(), locale);
  return MatchesText(value.AsWideString(), locale);
}

}  // namespace qr
