/*
 * Compares, maps and folds UTF-16 text by platform flags, and derives a locale's format settings,
 * all on top of ICU. Comparison goes through qrGetCollator, which checks the flags, builds a
 * collator once per locale and flag set and shares it under a lock, with the last one remembered
 * per thread. Mapping and folding run a fixed sequence of passes over a local copy and hand it
 * over only at the end. Refused flags or locales set errno to EINVAL, while the format settings
 * start from the defaults and replace only what ICU can supply.
 */
#include "foundation/locale_services.h"
#include "foundation/qrllWideString.h"
#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/udat.h>
#include <unicode/unistr.h>
#include <unicode/unum.h>
#include <unicode/ures.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unordered_map>
#include <utility>

namespace qr {
namespace {

// The flags each entry point accepts. A bit outside its mask makes the call fail with EINVAL
// instead of being ignored, so a newly supported flag has to be added here as well as handled
// below.
constexpr uint32_t kCompareFlags = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | LINGUISTIC_IGNORECASE |
                                   LINGUISTIC_IGNOREDIACRITIC | SORT_STRINGSORT | NORM_IGNOREKANATYPE |
                                   NORM_IGNOREWIDTH | NORM_LINGUISTIC_CASING;
constexpr uint32_t kMapFlags = LCMAP_LOWERCASE | LCMAP_UPPERCASE | LCMAP_BYTEREV | LCMAP_HIRAGANA | LCMAP_KATAKANA |
                               LCMAP_HALFWIDTH | LCMAP_FULLWIDTH | LCMAP_LINGUISTIC_CASING;
constexpr uint32_t kFoldFlags = MAP_FOLDCZONE | MAP_PRECOMPOSED | MAP_COMPOSITE | MAP_FOLDDIGITS | MAP_EXPAND_LIGATURES;

// ---- character mappings shared by comparison and mapping -------------------

template <class F>
std::u16string MapCodePoints(std::u16string_view s, F f) {
  // Walks s by code point, so a surrogate pair reaches f as one character and a lone surrogate as
  // itself. f may append any number of units and also sees what was written before, which
  // AppendComposingKana needs; the reserve is only a first estimate.
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    UChar32 c;
    U16_NEXT(s.data(), i, s.size(), c);
    f(c, out);
  }
  return out;
}

// Characters above U+FFFF are written as a surrogate pair: U+1F600 becomes D83D DE00.
void Append(std::u16string& out, UChar32 c) {
  if (c <= 0xFFFF) {
    out += static_cast<char16_t>(c);
  } else {
    out += U16_LEAD(c);
    out += U16_TRAIL(c);
  }
}

// The normalizers are shared instances that ICU owns; they are handed out by reference and must
// not be deleted.
const icu::Normalizer2& Nfc() {
  UErrorCode st = U_ZERO_ERROR;
  return *icu::Normalizer2::getNFCInstance(st);
}
const icu::Normalizer2& Nfd() {
  UErrorCode st = U_ZERO_ERROR;
  return *icu::Normalizer2::getNFDInstance(st);
}
const icu::Normalizer2& Nfkd() {
  UErrorCode st = U_ZERO_ERROR;
  return *icu::Normalizer2::getNFKDInstance(st);
}

// The single-character compatibility decomposition of c, or -1.
UChar32 SingleDecomposition(UChar32 c) {
  icu::UnicodeString d;
  // The raw decomposition goes one step only. Halfwidth U+FFA1 thus gives the ordinary letter
  // U+3131, where the full decomposition would go on to U+1100 and miss the character the width
  // tables are keyed by.
  if (!Nfkd().getRawDecomposition(c, d)) return -1;
  if (d.countChar32() != 1) return -1;
  return d.char32At(0);
}

int32_t DecompositionType(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE); }

// Wide and narrow forms of the compatibility zone, both ways.
struct WidthTables {
  std::unordered_map<UChar32, UChar32> toNarrow;  // wide/normal -> halfwidth
  std::unordered_map<UChar32, UChar32> toWide;    // normal/halfwidth -> fullwidth
  WidthTables() {
    // Only U+3000 and U+FF00 to U+FFEE are visited: when the counter reaches 0x3001 it jumps to
    // 0xFF00. The ideographic space U+3000 is the one wide form taken from outside the later
    // block, and pairs with the blank.
    for (UChar32 c = 0x3000; c <= 0xFFEE; ++c) {
      if (c == 0x3001) c = 0xFF00;
      int32_t t = DecompositionType(c);
      if (t != U_DT_WIDE && t != U_DT_NARROW) continue;
      UChar32 d = SingleDecomposition(c);
      if (d < 0) continue;
      // Both tables are keyed by the ordinary character: U+FF21 is wide and gives toWide[U+0041] =
      // U+FF21, U+FF76 is narrow and gives toNarrow[U+30AB] = U+FF76.
      if (t == U_DT_WIDE)
        toWide.emplace(d, c);
      else
        toNarrow.emplace(d, c);
    }
  }
};
const WidthTables& Widths() {
  // Built on first use; the initialisation of a local static is thread-safe, and the tables are
  // only read afterwards.
  static const WidthTables t;
  return t;
}

// Composes a kana and a following voiced sound mark, as the wide forms hold
// them as one character.
void AppendComposingKana(std::u16string& out, UChar32 c) {
  // U+3099 and U+309A are the combining voiced and semi-voiced marks. After U+30AB the mark U+3099
  // turns the last unit written into U+30AC; where the pair has no composed form, composePair
  // answers a negative value and the mark is appended by itself.
  if ((c == 0x3099 || c == 0x309A) && !out.empty()) {
    UChar32 composed = Nfc().composePair(out.back(), c);
    if (composed >= 0) {
      out.back() = static_cast<char16_t>(composed);
      return;
    }
  }
  Append(out, c);
}

std::u16string ToFullWidth(std::u16string_view s) {
  const auto& w = Widths();
  return MapCodePoints(s, [&](UChar32 c, std::u16string& out) {
    // A halfwidth form first goes back to its ordinary character. For katakana that is already the
    // wide form, so toWide has no entry and the character passes as it is: U+FF76 U+FF9E becomes
    // U+30AB, then U+30AC once the mark is composed. A plain "A" is found in toWide and becomes
    // U+FF21.
    if (DecompositionType(c) == U_DT_NARROW) {
      UChar32 d = SingleDecomposition(c);
      if (d >= 0) c = d;
    }
    auto it = w.toWide.find(c);
    AppendComposingKana(out, it != w.toWide.end() ? it->second : c);
  });
}

std::u16string ToHalfWidth(std::u16string_view s) {
  const auto& w = Widths();
  return MapCodePoints(s, [&](UChar32 c, std::u16string& out) {
    // Fullwidth forms are reduced first, so U+FF21 comes out as "A" even though toNarrow has no
    // entry for it.
    if (DecompositionType(c) == U_DT_WIDE) {
      UChar32 d = SingleDecomposition(c);
      if (d >= 0) c = d;
    }
    auto it = w.toNarrow.find(c);
    if (it != w.toNarrow.end()) {
      Append(out, it->second);
      return;
    }
    // A voiced kana has no halfwidth form of its own: its base and the mark.
    icu::UnicodeString d;
    // U+30AC decomposes into U+30AB and U+3099 and is written as U+FF76 U+FF9E, so the text can
    // grow. Unless both parts have a narrow form, the character stays whole.
    if (c >= 0x30A0 && c <= 0x30FF && Nfd().getRawDecomposition(c, d) && d.length() == 2) {
      auto base = w.toNarrow.find(d.charAt(0));
      auto mark = w.toNarrow.find(d.charAt(1));
      if (base != w.toNarrow.end() && mark != w.toNarrow.end()) {
        Append(out, base->second);
        Append(out, mark->second);
        return;
      }
    }
    Append(out, c);
  });
}

// Every wide or narrow form to its ordinary character, for comparisons that
// ignore width.
std::u16string FoldWidth(std::u16string_view s) {
  // Unlike ToFullWidth this leaves ordinary characters alone: U+FF21 and "A" both end as "A", and
  // halfwidth kana with a separate mark ends as the same single character as the wide spelling.
  return MapCodePoints(s, [](UChar32 c, std::u16string& out) {
    int32_t t = DecompositionType(c);
    if (t == U_DT_WIDE || t == U_DT_NARROW) {
      UChar32 d = SingleDecomposition(c);
      if (d >= 0) c = d;
    }
    AppendComposingKana(out, c);
  });
}

std::u16string ToHiragana(std::u16string_view s) {
  return MapCodePoints(s, [](UChar32 c, std::u16string& out) {
    // The two kana blocks lie 0x60 apart: U+30A2 becomes U+3042. Katakana from U+30F7 on, apart
    // from the iteration marks U+30FD and U+30FE, have no hiragana at that distance and are kept.
    if ((c >= 0x30A1 && c <= 0x30F6) || c == 0x30FD || c == 0x30FE) c -= 0x60;
    Append(out, c);
  });
}

std::u16string ToKatakana(std::u16string_view s) {
  return MapCodePoints(s, [](UChar32 c, std::u16string& out) {
    // The reverse shift, over exactly the characters that ToHiragana produces, so the two ranges
    // must be changed together.
    if ((c >= 0x3041 && c <= 0x3096) || c == 0x309D || c == 0x309E) c += 0x60;
    Append(out, c);
  });
}

// Simple case mapping: each character becomes one character of the same
// length, so sorted lists and fixed-width fields keep their lengths ("straße"
// stays six letters in upper case).  The locale's own rules (the dotted and
// dotless i) apply where they keep the length; elsewhere the character's
// simple mapping does.
std::u16string CaseMap(std::u16string_view s, const char* icuLocale, bool upper, bool& ok) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    UChar32 c;
    U16_NEXT(s.data(), i, s.size(), c);
    char16_t one[2], mapped[4];
    int32_t len = 0;
    // Each character is mapped on its own, so rules that look at neighbours do not apply: a
    // capital sigma becomes the ordinary small sigma even at the end of a word.
    U16_APPEND_UNSAFE(one, len, c);
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = upper ? u_strToUpper(mapped, 4, one, len, icuLocale, &st) : u_strToLower(mapped, 4, one, len, icuLocale, &st);
    // The locale's result is taken only at equal length. Lower-casing U+0130 outside the Turkic
    // locales gives two units for one, so the simple mapping below is used and yields a plain "i".
    if (U_SUCCESS(st) && n == len) {
      out.append(mapped, static_cast<size_t>(n));
      continue;
    }
    UChar32 m = upper ? u_toupper(c) : u_tolower(c);
    // A simple mapping that would need a different number of UTF-16 units is dropped too, and the
    // character stays unchanged.
    if (U16_LENGTH(m) != len) m = c;
    Append(out, m);
  }
  ok = true;
  return out;
}

std::u16string FoldCase(std::u16string_view s) {
  // The string aliases s without copying; ICU makes its own copy before it changes anything. This
  // is the full folding, which may lengthen the text (U+00DF becomes "ss"); that is fine here
  // because the result is only compared, never returned as a mapping.
  icu::UnicodeString u(false, s.data(), static_cast<int32_t>(s.size()));
  u.foldCase();
  return std::u16string(u.getBuffer(), static_cast<size_t>(u.length()));
}

// ---- collators --------------------------------------------------------------

struct UCollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};

// A configured ICU collator together with the foldings that its attributes do not express. It owns
// the collator and closes it on destruction. The fold switches are set once in the constructor,
// and Compare is const.
class IcuCollator final : public TqrCollator {
 public:
  IcuCollator(UCollator* c, uint32_t flags) : coll_(c) {
    // Case is folded only while accents count. When accents are ignored, MakeCollator already
    // settles case through the primary strength and the case level.
    foldCase_ = (flags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE)) != 0 &&
                (flags & (NORM_IGNORENONSPACE | LINGUISTIC_IGNOREDIACRITIC)) == 0;
    foldWidth_ = (flags & NORM_IGNOREWIDTH) != 0;
    foldKana_ = (flags & NORM_IGNOREKANATYPE) != 0;
  }

  int Compare(std::u16string_view a, std::u16string_view b) const override {
    if (foldCase_ || foldWidth_ || foldKana_) {
      std::u16string x = Prepare(a), y = Prepare(b);
      return Coll(x, y);
    }
    return Coll(a, b);
  }

 private:
  std::u16string Prepare(std::u16string_view s) const {
    std::u16string r(s);
    // Width goes first, because ToHiragana knows only the ordinary katakana: halfwidth U+FF71 must
    // become U+30A2 before it can become U+3042.
    if (foldWidth_) r = FoldWidth(r);
    if (foldKana_) r = ToHiragana(r);
    if (foldCase_) r = FoldCase(r);
    return r;
  }
  int Coll(std::u16string_view a, std::u16string_view b) const {
    UCollationResult r = ucol_strcoll(coll_.get(), a.data(), static_cast<int32_t>(a.size()), b.data(),
                                      static_cast<int32_t>(b.size()));
    // ICU's result is translated into the platform's CSTR_ constants, so callers must compare with
    // those and not with the sign of the number.
    return r == UCOL_LESS ? CSTR_LESS_THAN : r == UCOL_EQUAL ? CSTR_EQUAL : CSTR_GREATER_THAN;
  }

  std::unique_ptr<UCollator, UCollatorCloser> coll_;
  bool foldCase_, foldWidth_, foldKana_;
};

// Maps the CompareString flags onto collator attributes.  Case is ignored by
// folding both strings (so width and kana differences still count) unless
// accents are ignored too, where primary strength ignores both.  Word sort
// and string sort order alike: the collator has one ordering of symbols.
std::shared_ptr<const TqrCollator> MakeCollator(const char* icuLocale, uint32_t flags) {
  UErrorCode st = U_ZERO_ERROR;
  UCollator* c = ucol_open(icuLocale, &st);
  if (U_FAILURE(st) || !c) return nullptr;
  // Closes the collator on every early return; only the final release passes it on to IcuCollator.
  std::unique_ptr<UCollator, UCollatorCloser> guard(c);
  bool ignoreCase = (flags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE)) != 0;
  bool ignoreAccents = (flags & (NORM_IGNORENONSPACE | LINGUISTIC_IGNOREDIACRITIC)) != 0;
  // ICU calls do nothing once the status holds a failure, so the single check after the last
  // attribute covers them all. With normalization on, composed and decomposed spellings of a
  // letter compare equal.
  ucol_setAttribute(c, UCOL_NORMALIZATION_MODE, UCOL_ON, &st);
  if (ignoreAccents) {
    ucol_setAttribute(c, UCOL_STRENGTH, UCOL_PRIMARY, &st);
    // Primary strength drops accents and case together; the case level brings back case alone, for
    // callers that ignore accents but not case.
    ucol_setAttribute(c, UCOL_CASE_LEVEL, ignoreCase ? UCOL_OFF : UCOL_ON, &st);
  } else {
    // The fourth level tells katakana from hiragana where the locale's
    // rules put that difference there (Japanese); symbols ignored by shifting
    // would count again on it, so it is left out then.
    ucol_setAttribute(c, UCOL_STRENGTH, (flags & NORM_IGNORESYMBOLS) ? UCOL_TERTIARY : UCOL_QUATERNARY, &st);
  }
  if (flags & NORM_IGNORESYMBOLS) {
    // Shifted handling ignores the variable characters, and the maximum set here extends these
    // from spaces and punctuation to general symbols. Currency signs sort above that group and
    // still count.
    ucol_setAttribute(c, UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, &st);
    ucol_setMaxVariable(c, UCOL_REORDER_CODE_SYMBOL, &st);
  }
  if (U_FAILURE(st)) return nullptr;
  return std::make_shared<IcuCollator>(guard.release(), flags);
}

// Guards gCollators. Entries are never erased, so the map grows to one collator per locale and
// flag combination in use.
std::mutex gCollatorsLock;
std::map<std::pair<const TqrLocaleNameMapping*, uint32_t>, std::shared_ptr<const TqrCollator>> gCollators;

}  // namespace

std::shared_ptr<const TqrCollator> qrGetCollator(LCID lcid, uint32_t flags) {
  const TqrLocaleNameMapping* loc = qrFindLocale(lcid);
  // The check comes before the neutral flags are removed below, so an unknown bit is refused and
  // never reaches a cache key.
  if (!loc || (flags & ~kCompareFlags) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  // Flags that do not change the order share a collator.
  flags &= ~(SORT_STRINGSORT | NORM_LINGUISTIC_CASING);
  // Callers tend to compare many strings with one locale: the last collator
  // is kept per thread, away from the shared lock.
  thread_local std::pair<const TqrLocaleNameMapping*, uint32_t> lastKey{nullptr, 0};
  // Holds its own reference, so a hit needs neither the lock nor the map. A thread that alternates
  // between two locales misses each time and goes through the shared map.
  thread_local std::shared_ptr<const TqrCollator> last;
  if (last && lastKey.first == loc && lastKey.second == flags) return last;
  std::lock_guard<std::mutex> g(gCollatorsLock);
  auto& slot = gCollators[{loc, flags}];
  // Built while the lock is held, so two threads asking for the same key do not both open a
  // collator. A failed build leaves the slot null and the next call tries again.
  if (!slot) slot = MakeCollator(loc->IcuLocale, flags);
  if (!slot) {
    errno = EINVAL;
    return nullptr;
  }
  lastKey = {loc, flags};
  last = slot;
  return slot;
}

int qrCompareStringW(LCID lcid, uint32_t flags, std::u16string_view a, std::u16string_view b) {
  auto c = qrGetCollator(lcid, flags);
  // 0 marks a refused call, with errno set by qrGetCollator; it is not one of the three comparison
  // results.
  if (!c) return 0;
  return c->Compare(a, b);
}

int qrCompareStringA(LCID lcid, uint32_t flags, std::string_view a, std::string_view b) {
  auto c = qrGetCollator(lcid, flags);
  if (!c) return 0;
  // Both texts are read in the ANSI code page of the locale they are compared under, then compared
  // as wide strings.
  uint32_t cp = qrLocaleDefaultAnsiCodePage(lcid);
  return c->Compare(qrStringToWideString(a, cp), qrStringToWideString(b, cp));
}

bool qrLCMapStringW(LCID lcid, uint32_t flags, std::u16string_view source, std::u16string& out) {
  const TqrLocaleNameMapping* loc = qrFindLocale(lcid);
  // At least one real mapping is required, so linguistic casing alone is refused, and so are
  // opposite directions of case, kana or width in one call.
  bool bad = !loc || (flags & ~kMapFlags) != 0 || (flags & (kMapFlags & ~LCMAP_LINGUISTIC_CASING)) == 0 ||
             (flags & (LCMAP_LOWERCASE | LCMAP_UPPERCASE)) == (LCMAP_LOWERCASE | LCMAP_UPPERCASE) ||
             (flags & (LCMAP_HIRAGANA | LCMAP_KATAKANA)) == (LCMAP_HIRAGANA | LCMAP_KATAKANA) ||
             (flags & (LCMAP_HALFWIDTH | LCMAP_FULLWIDTH)) == (LCMAP_HALFWIDTH | LCMAP_FULLWIDTH);
  if (bad) {
    errno = EINVAL;
    return false;
  }
  // Works on a copy and assigns out only at the end: a refused call leaves out untouched, and
  // source may be a view of out.
  std::u16string r(source);
  // Kana is mapped before width, since the halfwidth table holds katakana only: with
  // LCMAP_KATAKANA and LCMAP_HALFWIDTH, U+3042 becomes U+30A2 and then U+FF71.
  if (flags & LCMAP_HIRAGANA) r = ToHiragana(r);
  if (flags & LCMAP_KATAKANA) r = ToKatakana(r);
  if (flags & LCMAP_HALFWIDTH) r = ToHalfWidth(r);
  if (flags & LCMAP_FULLWIDTH) r = ToFullWidth(r);
  if (flags & (LCMAP_LOWERCASE | LCMAP_UPPERCASE)) {
    bool ok = true;
    r = CaseMap(r, loc->IcuLocale, (flags & LCMAP_UPPERCASE) != 0, ok);
    if (!ok) {
      errno = EINVAL;
      return false;
    }
  }
  // Swapping comes last, because the passes above need real characters. U+0041 becomes 0x4100, and
  // the cast drops the bits that the shift moves above 16.
  if (flags & LCMAP_BYTEREV)
    for (char16_t& c : r) c = static_cast<char16_t>((c >> 8) | (c << 8));
  out = std::move(r);
  return true;
}

namespace {

// CJK compatibility ideographs, compatibility and small form variants, and halfwidth and fullwidth
// forms. Letter ligatures such as U+FB01 lie outside and change only with MAP_EXPAND_LIGATURES.
bool InCompatibilityZone(UChar32 c) {
  return (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFFEF);
}

// Ligatures of letters: the presentation forms and digraphs that decompose,
// and the few that Unicode keeps as letters of their own.
bool ExpandLigature(UChar32 c, std::u16string& out) {
  switch (c) {
    case 0x00C6: out += u"AE"; return true;
    case 0x00E6: out += u"ae"; return true;
    case 0x0152: out += u"OE"; return true;
    case 0x0153: out += u"oe"; return true;
    case 0x00DF: out += u"ss"; return true;
    default: break;
  }
  bool ligature = (c >= 0xFB00 && c <= 0xFB06) || (c >= 0x01C4 && c <= 0x01CC) || (c >= 0x01F1 && c <= 0x01F3) ||
                  c == 0x0132 || c == 0x0133;
  if (!ligature) return false;
  icu::UnicodeString d;
  // The full decomposition is appended, so U+FB03 gives "ffi", while U+01C4 gives D, Z and a
  // separate combining caron. When the result is false nothing has been appended and the caller
  // goes on with c.
  if (!Nfkd().getDecomposition(c, d)) return false;
  out.append(d.getBuffer(), static_cast<size_t>(d.length()));
  return true;
}

}  // namespace

bool qrFoldStringW(uint32_t flags, std::u16string_view source, std::u16string& out) {
  // Composing and decomposing exclude each other, and ligature expansion cannot be combined with
  // either. An empty flag set is an error, not a plain copy.
  bool bad = flags == 0 || (flags & ~kFoldFlags) != 0 ||
             (flags & (MAP_PRECOMPOSED | MAP_COMPOSITE)) == (MAP_PRECOMPOSED | MAP_COMPOSITE) ||
             ((flags & MAP_EXPAND_LIGATURES) && (flags & (MAP_PRECOMPOSED | MAP_COMPOSITE)));
  if (bad) {
    errno = EINVAL;
    return false;
  }
  std::u16string r(source);
  if (flags & (MAP_FOLDCZONE | MAP_FOLDDIGITS | MAP_EXPAND_LIGATURES)) {
    r = MapCodePoints(r, [flags](UChar32 c, std::u16string& o) {
      // Digits are tried first, and a character that becomes one skips the other folds.
      if ((flags & MAP_FOLDDIGITS) && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
        int32_t v = u_charDigitValue(c);
        if (v < 0) {
          double n = u_getNumericValue(c);
          // Characters with a numeric value that are not decimal digits fold only for whole values
          // from 0 to 9: superscript two gives "2" and the Roman numeral U+2163 gives "4", while
          // one half and the Roman numeral ten stay as they are.
          if (n >= 0 && n <= 9 && n == static_cast<int>(n)) v = static_cast<int>(n);
        }
        if (v >= 0 && v <= 9) {
          o += static_cast<char16_t>(u'0' + v);
          return;
        }
      }
      if ((flags & MAP_EXPAND_LIGATURES) && ExpandLigature(c, o)) return;
      if ((flags & MAP_FOLDCZONE) && InCompatibilityZone(c)) {
        icu::UnicodeString d;
        if (Nfkd().getDecomposition(c, d)) {
          UErrorCode st = U_ZERO_ERROR;
          // Recomposed after decomposing, so that an accented or voiced character comes out as one
          // character where Unicode has one.
          icu::UnicodeString n = Nfc().normalize(d, st);
          if (U_SUCCESS(st)) {
            o.append(n.getBuffer(), static_cast<size_t>(n.length()));
            return;
          }
        }
      }
      Append(o, c);
    });
  }
  // Runs over the whole text after the folds per character, so marks can join across them: U+FF76
  // U+FF9E folds to U+30AB U+3099, which MAP_PRECOMPOSED then joins into U+30AC.
  if (flags & (MAP_PRECOMPOSED | MAP_COMPOSITE)) {
    UErrorCode st = U_ZERO_ERROR;
    icu::UnicodeString u(false, r.data(), static_cast<int32_t>(r.size()));
    icu::UnicodeString n = ((flags & MAP_PRECOMPOSED) ? Nfc() : Nfd()).normalize(u, st);
    if (U_FAILURE(st)) {
      errno = EINVAL;
      return false;
    }
    r.assign(n.getBuffer(), static_cast<size_t>(n.length()));
  }
  out = std::move(r);
  return true;
}

}  // namespace qr

// ---- format settings ----------------------------------------------------------

namespace qr {
namespace {

struct UNumberFormatCloser {
  void operator()(UNumberFormat* f) const { unum_close(f); }
};
struct UDateFormatCloser {
  void operator()(UDateFormat* f) const { udat_close(f); }
};

std::u16string NumberSymbol(UNumberFormat* f, UNumberFormatSymbol sym) {
  char16_t buf[64];
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = unum_getSymbol(f, sym, buf, 64, &st);
  // An empty result stands for failure as well as for a missing symbol. The length is used and not
  // a terminator, so a symbol that exactly fills the buffer is still accepted.
  if (U_FAILURE(st) || n <= 0 || n > 64) return {};
  return std::u16string(buf, static_cast<size_t>(n));
}

std::u16string NumberPattern(UNumberFormat* f) {
  char16_t buf[256];
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = unum_toPattern(f, false, buf, 256, &st);
  if (U_FAILURE(st) || n <= 0 || n > 256) return {};
  return std::u16string(buf, static_cast<size_t>(n));
}

std::u16string DatePattern(const char* locale, UDateFormatStyle timeStyle, UDateFormatStyle dateStyle) {
  UErrorCode st = U_ZERO_ERROR;
  // ICU takes the time style before the date style; UDAT_NONE in one of them gives a pattern of
  // the other alone. The zone is named so that the host's own is not consulted.
  std::unique_ptr<UDateFormat, UDateFormatCloser> f(
      udat_open(timeStyle, dateStyle, locale, u"UTC", 3, nullptr, 0, &st));
  if (U_FAILURE(st)) return {};
  char16_t buf[256];
  int32_t n = udat_toPattern(f.get(), false, buf, 256, &st);
  if (U_FAILURE(st) || n <= 0 || n > 256) return {};
  return std::u16string(buf, static_cast<size_t>(n));
}

// ICU answers a locale it has no data for with its process default locale,
// which follows the machine's LANG; such a locale must not reach it.
bool IcuHasLocaleData(const char* locale) {
  UErrorCode st = U_ZERO_ERROR;
  UResourceBundle* rb = ures_open(nullptr, locale, &st);
  // Falling back to a parent locale, such as from a region to its language, still counts as having
  // data; only the fall to the default does not.
  bool has = U_SUCCESS(st) && st != U_USING_DEFAULT_WARNING;
  ures_close(rb);
  return has;
}

bool IsPatternLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// An ICU date pattern in the platform's notation: yyyy/yy, M..MMMM, d/dd,
// ddd/dddd for day names, h/hh and H/HH, mm, ss, AMPM; quoted text stays
// quoted; fields the platform has no letters for (eras, zones) are dropped.
// Years have four digits: a two-digit year in a stored or typed date is the
// ambiguity the platform's forms avoid.
std::u16string ToPlatformDatePattern(std::u16string_view p) {
  std::u16string out;
  for (size_t i = 0; i < p.size();) {
    char16_t c = p[i];
    if (c == u'\'') {
      size_t j = p.find(u'\'', i + 1);
      if (j == i + 1) {  // '' is a quote character
        out += u"\"'\"";
        i += 2;
        continue;
      }
      // A quote that is never closed takes the rest of the pattern, and the closing quote is added
      // below.
      if (j == std::u16string_view::npos) j = p.size() - 1;
      out.append(p.substr(i, j - i + 1));
      if (out.back() != u'\'') out += u'\'';
      i = j + 1;
      continue;
    }
    if (!IsPatternLetter(c)) {
      // Direction marks have no place in the platform's forms.
      if (u_charType(c) != U_FORMAT_CHAR) out += (c == 0x202F || c == 0x00A0) ? u' ' : c;
      ++i;
      continue;
    }
    // A run of one letter is one field, and its length picks the form: "dd.MM.yy" becomes
    // "dd.MM.yyyy", and "EEEE, d MMMM y" becomes "dddd, d MMMM yyyy". Runs longer than the
    // platform's longest form are cut to it.
    size_t n = 1;
    while (i + n < p.size() && p[i + n] == c) ++n;
    i += n;
    switch (c) {
      case u'y': case u'Y': case u'u': out += u"yyyy"; break;
      case u'M': case u'L': out.append(std::min<size_t>(n, 4), u'M'); break;
      case u'd': out.append(std::min<size_t>(n, 2), u'd'); break;
      case u'E': case u'c': case u'e': out += n >= 4 ? u"dddd" : u"ddd"; break;
      case u'h': case u'K': out.append(std::min<size_t>(n, 2), u'h'); break;
      case u'H': case u'k': out.append(std::min<size_t>(n, 2), u'H'); break;
      case u'm': out.append(std::min<size_t>(n, 2), u'm'); break;
      case u's': out.append(std::min<size_t>(n, 2), u's'); break;
      case u'S': out += u"zzz"; break;
      case u'a': case u'b': case u'B': out += u"AMPM"; break;
      default: break;
    }
  }
  // Dropping a field can leave separators at either end.
  while (!out.empty() && (out.back() == u' ' || out.back() == u',')) out.pop_back();
  while (!out.empty() && (out.front() == u' ' || out.front() == u',')) out.erase(out.begin());
  return out;
}

// The first separator after the first field of a pattern, or 0.
char16_t FirstSeparator(std::u16string_view p) {
  // Expects the ICU pattern, not the converted one: "dd.MM.yy" gives the full stop. Direction
  // marks after the first field are skipped, and quoted text there counts as no separator, which
  // Encoder::Char turns into the fallback.
  size_t i = 0;
  while (i < p.size() && !IsPatternLetter(p[i])) ++i;
  while (i < p.size() && IsPatternLetter(p[i])) ++i;
  while (i < p.size() && u_charType(p[i]) == U_FORMAT_CHAR) ++i;
  return i < p.size() && p[i] != u'\'' ? p[i] : 0;
}

class Encoder {
 public:
  explicit Encoder(uint32_t cp) : cp_(cp) {}
  std::string Text(std::u16string_view s) const { return qrWideStringToString(s, cp_); }
  // Tests by a round trip: text that returns changed from the code page cannot be stored in it.
  bool Holds(std::u16string_view s) const { return qrStringToWideString(Text(s), cp_) == s; }
  // One byte for a separator; a space the code page cannot hold becomes the
  // no-break space or the blank, anything else the fallback.
  char Char(char16_t c, char fallback) const {
    if (c == 0) return fallback;
    std::string b = Text(std::u16string_view(&c, 1));
    // A "?" is taken for the code page's substitute unless the input was itself a question mark;
    // characters of several bytes fail the size test.
    if (b.size() == 1 && (b[0] != '?' || c == u'?')) return b[0];
    if (u_charType(c) == U_SPACE_SEPARATOR) {
      b = Text(u"\u00a0");
      return b.size() == 1 && b[0] != '?' ? b[0] : ' ';
    }
    return fallback;
  }

 private:
  uint32_t cp_;
};

}  // namespace

TFormatSettings qrBuildFormatSettings(LCID lcid) {
  // Every later step overwrites a default only when ICU delivers a value, so a partial failure
  // still leaves a complete set.
  TFormatSettings fs = qrDefaultFormatSettings();
  const TqrLocaleNameMapping* loc = qrFindLocale(lcid);
  // Locales without data of their own get the default locale's settings.
  if (!loc || loc->Locale == qrDefaultLCID || !IcuHasLocaleData(loc->IcuLocale)) return fs;
  const char* id = loc->IcuLocale;
  // A locale whose ANSI code page is reported as 0 has its texts encoded in the default one.
  Encoder enc(qrLocaleDefaultAnsiCodePage(loc->Locale) ? qrLocaleDefaultAnsiCodePage(loc->Locale)
                                                        : qrDefaultAnsiCodePage);

  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<UNumberFormat, UNumberFormatCloser> num(unum_open(UNUM_DECIMAL, nullptr, 0, id, nullptr, &st));
  if (U_SUCCESS(st)) {
    std::u16string d = NumberSymbol(num.get(), UNUM_DECIMAL_SEPARATOR_SYMBOL);
    std::u16string t = NumberSymbol(num.get(), UNUM_GROUPING_SEPARATOR_SYMBOL);
    fs.DecimalSeparator = enc.Char(d.size() == 1 ? d[0] : 0, '.');
    fs.ThousandSeparator = enc.Char(t.size() == 1 ? t[0] : 0, ',');
  }
  // Follows the decimal separator just chosen, so that a list of numbers written with decimal
  // commas can still be split.
  fs.ListSeparator = fs.DecimalSeparator == ',' ? ';' : ',';

  // The status must be cleared before each new object, or a failure above would make ICU skip this
  // call too.
  st = U_ZERO_ERROR;
  std::unique_ptr<UNumberFormat, UNumberFormatCloser> cur(unum_open(UNUM_CURRENCY, nullptr, 0, id, nullptr, &st));
  if (U_SUCCESS(st)) {
    // A symbol the code page cannot hold is written as the currency's code.
    std::u16string sym = NumberSymbol(cur.get(), UNUM_CURRENCY_SYMBOL);
    // Direction marks are removed before the code page test; otherwise an invisible mark alone
    // could force the currency code.
    std::erase_if(sym, [](char16_t c) { return u_charType(c) == U_FORMAT_CHAR; });
    if (!sym.empty() && !enc.Holds(sym)) sym = NumberSymbol(cur.get(), UNUM_INTL_CURRENCY_SYMBOL);
    if (!sym.empty()) fs.CurrencyString = enc.Text(sym);
    int32_t decimals = unum_getAttribute(cur.get(), UNUM_MAX_FRACTION_DIGITS);
    if (decimals >= 0 && decimals <= 9) fs.CurrencyDecimals = static_cast<uint8_t>(decimals);
    std::u16string pat = NumberPattern(cur.get());
    // Keeps the positive half of the pattern; without a semicolon, find returns npos and the whole
    // pattern stays.
    pat = pat.substr(0, pat.find(u';'));
    size_t sign = pat.find(u'\u00a4');
    if (sign != std::u16string::npos) {
      // The sign's place against the first digit and the space next to it give the form. For a
      // pattern with the digits first, then a no-break space and the sign, prefix is false and
      // spaced true: 1 + 2 = 3, and kNeg[3] = 8. With the sign directly before the digits it is 0,
      // and kNeg[0] = 1.
      bool prefix = sign < pat.find_first_of(u"#0");
      bool spaced = prefix ? (sign + 1 < pat.size() && u_charType(pat[sign + 1]) == U_SPACE_SEPARATOR)
                           : (sign > 0 && u_charType(pat[sign - 1]) == U_SPACE_SEPARATOR);
      // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"; negative: "-$1", "-1$", "-$ 1", "-1 $".
      fs.CurrencyFormat = static_cast<uint8_t>((prefix ? 0 : 1) + (spaced ? 2 : 0));
      static constexpr uint8_t kNeg[4] = {1, 5, 9, 8};
      fs.NegCurrFormat = kNeg[fs.CurrencyFormat];
    }
  }

  std::u16string shortDate = DatePattern(id, UDAT_NONE, UDAT_SHORT);
  std::u16string longDate = DatePattern(id, UDAT_NONE, UDAT_FULL);
  std::u16string shortTime = DatePattern(id, UDAT_SHORT, UDAT_NONE);
  std::u16string longTime = DatePattern(id, UDAT_MEDIUM, UDAT_NONE);
  if (!shortDate.empty()) {
    fs.ShortDateFormat = enc.Text(ToPlatformDatePattern(shortDate));
    // Taken from the unconverted pattern, and as a single byte, because the separator fields are
    // plain chars.
    fs.DateSeparator = enc.Char(FirstSeparator(shortDate), '/');
  }
  if (!longDate.empty()) fs.LongDateFormat = enc.Text(ToPlatformDatePattern(longDate));
  if (!shortTime.empty()) {
    fs.ShortTimeFormat = enc.Text(ToPlatformDatePattern(shortTime));
    fs.TimeSeparator = enc.Char(FirstSeparator(shortTime), ':');
  }
  if (!longTime.empty()) fs.LongTimeFormat = enc.Text(ToPlatformDatePattern(longTime));

  st = U_ZERO_ERROR;
  std::unique_ptr<UDateFormat, UDateFormatCloser> df(
      udat_open(UDAT_SHORT, UDAT_SHORT, id, u"UTC", 3, nullptr, 0, &st));
  if (U_SUCCESS(st)) {
    // Writes target only for a non-empty name that fits the buffer, so each missing name keeps its
    // default.
    auto symbol = [&](UDateFormatSymbolType type, int32_t index, std::string& target) {
      char16_t buf[128];
      UErrorCode s2 = U_ZERO_ERROR;
      int32_t n = udat_getSymbols(df.get(), type, index, buf, 128, &s2);
      if (U_SUCCESS(s2) && n > 0 && n <= 128) target = enc.Text(std::u16string_view(buf, static_cast<size_t>(n)));
    };
    // Names as they stand alone (nominative), as the platform lists them.
    for (int i = 0; i < 12; ++i) {
      symbol(UDAT_STANDALONE_MONTHS, i, fs.LongMonthNames[i]);
      symbol(UDAT_STANDALONE_SHORT_MONTHS, i, fs.ShortMonthNames[i]);
    }
    for (int i = 0; i < 7; ++i) {
      // ICU numbers weekdays from 1 for Sunday, while the arrays start with Sunday at 0; months
      // start at 0 in both.
      symbol(UDAT_STANDALONE_WEEKDAYS, i + 1, fs.LongDayNames[i]);
      symbol(UDAT_STANDALONE_SHORT_WEEKDAYS, i + 1, fs.ShortDayNames[i]);
    }
    symbol(UDAT_AM_PMS, 0, fs.TimeAMString);
    symbol(UDAT_AM_PMS, 1, fs.TimePMString);
  }
  return fs;
}

}  // namespace qr
