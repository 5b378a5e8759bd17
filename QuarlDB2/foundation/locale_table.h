// The engine's own tables of locales and code pages.
//
// A locale is named by its Windows locale identifier (LCID): bits 0-9 the
// primary language, bits 10-15 the sublanguage, bits 16-19 the sort order.
// Stored dictionaries and key descriptors carry these numbers, so the engine
// keeps its own table of them and maps each to an ICU locale id; nothing here
// asks the machine's locale.  Byte-string code pages are Windows code page
// numbers, each mapped to the ICU converter that holds the same table.
//
// Invariants:
//   - the tables are constant; the only mutable state is the process default
//     LCID (0x0409 unless the program sets another), read and written
//     atomically;
//   - 0 (neutral), 0x0400 (user default) and 0x0800 (system default) stand
//     for the default LCID wherever an LCID is resolved.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qr {

using LCID = uint32_t;

constexpr LCID qrLOCALE_NEUTRAL = 0x0000;
constexpr LCID qrLOCALE_INVARIANT = 0x007F;
constexpr LCID qrLOCALE_USER_DEFAULT = 0x0400;
constexpr LCID qrLOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID qrDefaultLCID = 0x0409;

// One entry of the built-in locale table: the LCID, its English name (as the
// locale list shows it), the ICU locale id with which collation, case mapping
// and format settings are done, and the locale's default ANSI code page
// (0 for locales whose text only Unicode holds).
struct TqrLocaleNameMapping {
  LCID Locale;
  const char* Name;
  const char* IcuLocale;
  uint16_t AnsiCodePage;
};

// The whole built-in table, in the order it was written.
std::span<const TqrLocaleNameMapping> qrLocaleNameMappings();

// The process default LCID.  Setting 0 restores 0x0409; an LCID the table
// does not know is refused (false) and the default stays.
LCID qrGetDefaultLCID();
bool qrSetDefaultLCID(LCID lcid);

// As the system's ConvertDefaultLocale: 0, 0x0400 and 0x0800 give the
// default LCID; a primary language with the neutral sublanguage gets the
// default sublanguage (0x0007 -> 0x0407); anything else is unchanged.
LCID qrConvertDefaultLocale(LCID lcid);

// The table entry of an LCID: the exact entry (sort order included), else
// the entry of its language identifier with the default sort order; nullptr
// when the locale is unknown.  The default-locale aliases are resolved first.
const TqrLocaleNameMapping* qrFindLocale(LCID lcid);
// Only the exact entry.
const TqrLocaleNameMapping* qrFindLocaleExact(LCID lcid);

// The default ANSI code page of a locale: from its table entry, else from the
// table of primary languages; 0 when unknown or when the locale is
// Unicode-only.
uint16_t qrLocaleDefaultAnsiCodePage(LCID lcid);

// One entry of the built-in code-page table: number, short descriptive name
// (as the code-page list shows it) and the ICU converter name.
struct TqrCodePageMapping {
  uint32_t CodePage;
  const char* Name;
  const char* IcuName;
};

std::span<const TqrCodePageMapping> qrCodePageMappings();
const TqrCodePageMapping* qrFindCodePage(uint32_t codePage);

}  // namespace qr
