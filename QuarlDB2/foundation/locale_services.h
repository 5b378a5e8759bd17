// The engine's national-language services: string comparison, case and kana
// mapping and Unicode folding for an LCID, done with ICU.
//
// Engine modules were written against the system calls CompareString,
// LCMapString and FoldString, whose flags are stored in dictionaries
// (CompareString flags of locale descriptors, mapping flags of full-text
// filters).  These functions take the same flags and answer the same way:
// CompareString answers 1 (less), 2 (equal) or 3 (greater), every function
// answers 0 on failure and leaves the reason in errno (EINVAL for an unknown
// locale or bad flags).
//
// Invariants:
//   - results depend only on the arguments and the process default LCID
//     (never on the machine's locale);
//   - collators are built once per (locale, flags) and never changed after,
//     so one collator serves every thread.
#pragma once

#include "foundation/format.h"
#include "foundation/locale_table.h"
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qr {

// CompareString flags.
constexpr uint32_t NORM_IGNORECASE = 0x00000001;
constexpr uint32_t NORM_IGNORENONSPACE = 0x00000002;
constexpr uint32_t NORM_IGNORESYMBOLS = 0x00000004;
constexpr uint32_t LINGUISTIC_IGNORECASE = 0x00000010;
constexpr uint32_t LINGUISTIC_IGNOREDIACRITIC = 0x00000020;
constexpr uint32_t SORT_STRINGSORT = 0x00001000;
constexpr uint32_t NORM_IGNOREKANATYPE = 0x00010000;
constexpr uint32_t NORM_IGNOREWIDTH = 0x00020000;
constexpr uint32_t NORM_LINGUISTIC_CASING = 0x08000000;

// CompareString answers.
constexpr int CSTR_LESS_THAN = 1;
constexpr int CSTR_EQUAL = 2;
constexpr int CSTR_GREATER_THAN = 3;

// LCMapString flags.
constexpr uint32_t LCMAP_LOWERCASE = 0x00000100;
constexpr uint32_t LCMAP_UPPERCASE = 0x00000200;
constexpr uint32_t LCMAP_SORTKEY = 0x00000400;
constexpr uint32_t LCMAP_BYTEREV = 0x00000800;
constexpr uint32_t LCMAP_HIRAGANA = 0x00100000;
constexpr uint32_t LCMAP_KATAKANA = 0x00200000;
constexpr uint32_t LCMAP_HALFWIDTH = 0x00400000;
constexpr uint32_t LCMAP_FULLWIDTH = 0x00800000;
constexpr uint32_t LCMAP_LINGUISTIC_CASING = 0x01000000;

// FoldString flags.
constexpr uint32_t MAP_FOLDCZONE = 0x00000010;
constexpr uint32_t MAP_PRECOMPOSED = 0x00000020;
constexpr uint32_t MAP_COMPOSITE = 0x00000040;
constexpr uint32_t MAP_FOLDDIGITS = 0x00000080;
constexpr uint32_t MAP_EXPAND_LIGATURES = 0x00002000;

// A collator for one locale and one set of CompareString flags, shareable
// between threads.  Building one costs far more than a comparison: hold it
// where the same locale and flags compare many strings.
class TqrCollator {
 public:
  virtual ~TqrCollator() = default;
  // 1, 2 or 3 as CompareString answers.
  virtual int Compare(std::u16string_view a, std::u16string_view b) const = 0;
};

// The collator of (lcid, flags), or nullptr with errno EINVAL for an unknown
// locale or flags outside the CompareString flags above.  Collators are kept
// for the life of the process.
std::shared_ptr<const TqrCollator> qrGetCollator(LCID lcid, uint32_t flags);

// CompareString on wide text: 1, 2 or 3, or 0 with errno set.
int qrCompareStringW(LCID lcid, uint32_t flags, std::u16string_view a, std::u16string_view b);
// CompareString on byte strings in the locale's ANSI code page.
int qrCompareStringA(LCID lcid, uint32_t flags, std::string_view a, std::string_view b);

// LCMapString on wide text (no sort keys): true with the result in `out`,
// false with errno set (unknown locale, LCMAP_SORTKEY, or flags that
// contradict each other).
bool qrLCMapStringW(LCID lcid, uint32_t flags, std::u16string_view source, std::u16string& out);

// FoldString: true with the result in `out`, false with errno EINVAL for
// flags that contradict each other or are unknown.
bool qrFoldStringW(uint32_t flags, std::u16string_view source, std::u16string& out);

// The format settings of a locale, built from ICU's data for it: separators,
// date and time forms in the platform's notation, month and day names, the
// currency form.  Texts are byte strings in the locale's ANSI code page (the
// default code page for Unicode-only locales).  An unknown locale gives the
// default settings; so does 0x0409, whose settings are the project's.
TFormatSettings qrBuildFormatSettings(LCID lcid);

}  // namespace qr
