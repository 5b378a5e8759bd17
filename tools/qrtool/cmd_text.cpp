// ident-make, ident-check, cp-encode, cp-decode, locale, locale-by-name,
// locale-acp, cpname, elfhash, wcompare: identifiers, code pages, locales
// and collation.  Texts on the command line and in the output are UTF-8.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/locale_services.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "foundation/class_info.h"
#include "foundation/hex.h"
#include "foundation/locale_table.h"
#include "qrtool.h"

namespace qrtool {
namespace {

// Accepts 0 to 4294967295 and leaves value untouched on failure. The wider long long lets the
// range check see a number that is too large before the cast could cut it.
bool ParseUInt32(const std::string& text, uint32_t& value) {
  long long v;
  if (!ParseIntIn(text, 0, 0xFFFFFFFFll, v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// Puts back together, with single blanks, what the shell split: {"1252", "63", "61"} from 1 gives
// "63 61". A from at or past the end gives an empty text.
std::string Join(const Args& a, size_t from) {
  std::string s;
  for (size_t i = from; i < a.size(); ++i) {
    if (i > from) s += ' ';
    s += a[i];
  }
  return s;
}

// A known LCID, or a usage error naming the argument.
bool ParseLcid(const char* command, const std::string& text, uint32_t& lcid, int& status) {
  // Only the form of the number is tested here. Whether the locale exists is left to the callers,
  // because they answer it differently: locale and locale-acp with a failure, wcompare with a bad
  // argument.
  if (!ParseUInt32(text, lcid)) {
    status = BadArgument(command, "LCID " + Quoted(text) + " is not a number (decimal or 0x-hexadecimal)");
    return false;
  }
  return true;
}

// A code page the engine converts, or a usage error naming the argument.
bool ParseCodePage(const char* command, const std::string& text, uint32_t& cp, int& status) {
  // cp is examined only after it was parsed. status is written only on the way to false; the
  // callers leave it uninitialized and may read it in that case alone.
  if (!ParseUInt32(text, cp) || !qr::qrIsValidCodePage(cp)) {
    status = BadArgument(command, "CODEPAGE " + Quoted(text) + " is not a code page the engine converts (see cpname)");
    return false;
  }
  return true;
}

int IdentMake(const Args& a) {
  if (a.size() != 1) return Usage("ident-make");
  std::printf("%s\n", Escape(qr::qrMakeIdentifier(a[0])).c_str());
  return 0;
}

int IdentCheck(const Args& a) {
  long long code;
  if (a.size() != 2) return Usage("ident-check");
  if (!ParseIntIn(a[0], INT32_MIN, INT32_MAX, code))
    return BadArgument("ident-check", "CODE " + Quoted(a[0]) + " is not a 32-bit result code");
  // The library answers the code it was given, so with code 0 only the
  // pending reason tells a refusal from a valid name.
  qr::EqrBaseException::SetPendingError(0, "");
  const int32_t r = qr::qrCheckIdentifier(a[1], static_cast<int32_t>(code), false, false);
  // Must be read straight after the check, before another call can set a pending error of its own.
  // It is empty for a valid name because it was cleared above.
  const std::string reason = qr::EqrBaseException::GetPendingError().second;
  if (r == 0 && reason.empty()) {
    std::printf("ok\n");
    return 0;
  }
  if (r != 0) {
    // The exception is built only for its message text and is not thrown.
    std::printf("%s\n", Escape(qr::EqrBaseException(r).Message()).c_str());
  } else {
    // No code to raise: the reason alone, without the origin marker.
    const size_t marker = reason.find(qr::qrOriginMarker);
    // Everything up to and including the marker is dropped, so a reason of the form ORIGIN,
    // marker, TEXT prints just TEXT; one without a marker is printed whole.
    const std::string why = marker == std::string::npos ? reason : reason.substr(marker + qr::qrOriginMarker.size());
    std::printf("not a valid identifier.%s\n", Escape(why).c_str());
  }
  return 1;
}

int CpEncode(const Args& a) {
  uint32_t cp;
  int status;
  if (a.size() != 2) return Usage("cp-encode");
  if (!ParseCodePage("cp-encode", a[0], cp, status)) return status;
  // The text goes from UTF-8 through wide characters to the code page. For café, code page 1252
  // gives four bytes, the last E9, while 65001 gives five, ending in C3 A9.
  std::string bytes = qr::qrWideStringToString(qr::qrUtf8ToWide(a[1]), cp);
  std::printf("%s\n", qr::qrBytesToHex(bytes, " ").c_str());
  return 0;
}

int CpDecode(const Args& a) {
  uint32_t cp;
  int status;
  if (a.size() < 2) return Usage("cp-decode");
  if (!ParseCodePage("cp-decode", a[0], cp, status)) return status;
  std::string bytes;
  // The bytes may come as one quoted argument or as many; joining them first makes both the same.
  // An odd or non-hex digit refuses the whole input, so nothing is decoded in part.
  if (!qr::qrHexToBytes(Join(a, 1), bytes))
    return BadArgument("cp-decode", "HEXBYTES " + Quoted(Join(a, 1)) + " are not pairs of hex digits");
  // The decoded text can hold control characters, so it is escaped before it reaches the terminal.
  std::printf("%s\n", Escape(qr::qrWideToUtf8(qr::qrStringToWideString(bytes, cp))).c_str());
  return 0;
}

int Locale(const Args& a) {
  uint32_t lcid;
  int status;
  if (a.size() != 1) return Usage("locale");
  if (!ParseLcid("locale", a[0], lcid, status)) return status;
  // A well-formed number that is not in the table is a failed lookup, not a usage error, and must
  // be sorted out before the name is asked for.
  if (!qr::qrIsValidLocale(lcid)) return Failure("locale " + Escape(a[0]), "no such LCID in the locale table");
  std::printf("%s\n", qr::qrWideToUtf8(qr::qrLocaleName(lcid)).c_str());
  return 0;
}

// "en-US" and "en_US" as well as the English name: the locale whose ICU id
// it is, the default sort order first.
int32_t LocaleByIcuName(std::string name) {
  // The table writes ICU ids with an underscore, so en-US becomes en_US before the comparison.
  // name is a copy, and the caller's text keeps its hyphens.
  for (char& c : name)
    if (c == '-') c = '_';
  int32_t found = -1;
  // The bits of an LCID from 16 up hold the sort order, and the smallest one wins wherever it
  // stands in the table: for de_DE, 0x0407 has 0 there and 0x10407, the phone book order, has 1,
  // so 0x0407 is chosen. Among equals the first stays. Entries without an ICU id are skipped
  // before the name comparison, which needs one.
  for (const qr::TqrLocaleNameMapping& m : qr::qrLocaleNameMappings())
    if (m.IcuLocale && qr::qrSameText(name, m.IcuLocale) && qr::qrIsValidLocale(m.Locale) &&
        (found < 0 || (m.Locale >> 16) < (static_cast<uint32_t>(found) >> 16)))
      found = static_cast<int32_t>(m.Locale);
  return found;
}

int LocaleByName(const Args& a) {
  if (a.empty()) return Usage("locale-by-name");
  // A name of several words works without quotes, as the arguments are joined with blanks.
  const std::string name = Join(a, 0);
  int32_t lcid = qr::qrLocaleByName(name);
  // The English name has precedence; the ICU form is tried only when that lookup gives a negative
  // number.
  if (lcid < 0) lcid = LocaleByIcuName(name);
  if (lcid < 0) return Failure("locale " + Quoted(name), "no locale of that name");
  // Printed in decimal, so en-US gives 1033, which is 0x0409. The other commands take either form.
  std::printf("%d\n", lcid);
  return 0;
}

int LocaleAcp(const Args& a) {
  uint32_t lcid;
  int status;
  if (a.size() != 1) return Usage("locale-acp");
  if (!ParseLcid("locale-acp", a[0], lcid, status)) return status;
  // Tested first because 0 is a regular answer of the code page lookup and could not tell an
  // unknown locale from one without an ANSI code page.
  if (!qr::qrIsValidLocale(lcid)) return Failure("locale " + Escape(a[0]), "no such LCID in the locale table");
  std::printf("%u\n", qr::qrLocaleAnsiCodePage(lcid));
  return 0;
}

int CpName(const Args& a) {
  uint32_t cp;
  if (a.size() != 1) return Usage("cpname");
  // ParseCodePage is not used because it treats both cases alike: here text that is no number is a
  // bad argument, while a number the engine does not convert is a failed lookup.
  if (!ParseUInt32(a[0], cp)) return BadArgument("cpname", "CODEPAGE " + Quoted(a[0]) + " is not a number");
  if (!qr::qrIsValidCodePage(cp))
    return Failure("code page " + Escape(a[0]), "not one the engine converts byte strings with");
  std::printf("%s\n", qr::qrWideToUtf8(qr::qrCodePageName(cp)).c_str());
  return 0;
}

int ElfHash(const Args& a) {
  if (a.size() != 1) return Usage("elfhash");
  // Printed without leading zeros, so the number of digits varies with the hash.
  std::printf("%X\n", qr::qrElfHash(a[0].data(), a[0].size()));
  return 0;
}

int WCompare(const Args& a) {
  uint32_t lcid, flags;
  int status;
  if (a.size() != 4) return Usage("wcompare");
  if (!ParseLcid("wcompare", a[0], lcid, status)) return status;
  if (!qr::qrIsValidLocale(lcid)) return BadArgument("wcompare", "LCID " + Quoted(a[0]) + " is not a known locale");
  if (!ParseUInt32(a[1], flags)) return BadArgument("wcompare", "FLAGS " + Quoted(a[1]) + " is not a number");
  // Follows the convention of the Windows CompareStringW: 1 for less, 2 for equal, 3 for greater
  // and 0 for an error. The 0 must be caught before the subtraction below, which would otherwise
  // print -2.
  const int r = qr::qrCompareStringW(lcid, flags, qr::qrUtf8ToWide(a[2]), qr::qrUtf8ToWide(a[3]));
  if (r == 0)
    return BadArgument("wcompare", "FLAGS " + Quoted(a[1]) + " holds bits that are not comparison flags (" +
                                        std::strerror(errno) + ")");
  // Shifts 1, 2, 3 to -1, 0, 1. With flag 1, ignore case, abc and ABC compare as equal, so 2
  // becomes 0.
  std::printf("%d\n", r - 2);
  return 0;
}

}  // namespace

// The handlers above are local to this source, so this list is the only way to reach them, and a
// new command needs an entry here. The usage text of an entry describes checks made in its
// handler, such as the range of CODE or the exit status 1, and has to change along with them.
const std::vector<Command>& TextCommands() {
  static const std::vector<Command> commands = {
      {"ident-make", "a valid identifier made from any text", "qrtool ident-make \"my field\"", "TEXT",
       "  TEXT  any text; cut to 128 characters, characters outside the identifier set and\n"
       "        leading or trailing blanks become '_'\n",
       IdentMake},
      {"ident-check", "checks an identifier: ok, or the refusal with its reason (exit 1)",
       "qrtool ident-check 10003 Name_1", "CODE TEXT",
       "  CODE  the result code a refusal carries; 0 checks all the same and reports\n"
       "        the reason without a code\n"
       "  TEXT  the identifier to check (reserved names starting with '$' are refused)\n",
       IdentCheck},
      {"cp-encode", "the bytes of a text in a code page, in hex", "qrtool cp-encode 1252 café", "CODEPAGE TEXT",
       "  CODEPAGE  a code page number that cpname knows (1252, 850, 65001, ...)\n"
       "  TEXT      UTF-8 text, as the terminal gives it\n",
       CpEncode},
      {"cp-decode", "the text of bytes in a code page", "qrtool cp-decode 1252 63 61 66 e9",
       "CODEPAGE HEXBYTES...",
       "  CODEPAGE  a code page number that cpname knows\n"
       "  HEXBYTES  the bytes as pairs of hex digits, blanks allowed between pairs; control\n"
       "            characters in the result are shown as \\xNN\n",
       CpDecode},
      {"locale", "the name of a locale", "qrtool locale 0x0409", "LCID",
       "  LCID  a Windows locale id, decimal or 0x-hexadecimal; an id the engine's table\n"
       "        does not hold exits 1\n",
       Locale},
      {"locale-by-name", "the LCID of a locale, from its English name or its ICU/BCP 47 name",
       "qrtool locale-by-name en-US", "NAME",
       "  NAME  the name as `qrtool locale` prints it (\"English (United States)\", case\n"
       "        ignored), or the ICU/BCP 47 name (en-US, en_US); an unknown name exits 1\n",
       LocaleByName},
      {"locale-acp", "the default ANSI code page of a locale", "qrtool locale-acp 0x0419", "LCID",
       "  LCID  a locale id the engine's table holds; the answer 0 means the locale's text\n"
       "        only Unicode holds\n",
       LocaleAcp},
      {"cpname", "the name of a code page", "qrtool cpname 1252", "CODEPAGE",
       "  CODEPAGE  a code page number; one the engine does not convert byte strings with\n"
       "            (1200, UTF-16, is not a byte code page) exits 1\n",
       CpName},
      {"elfhash", "the ELF hash of a text's bytes, in hex", "qrtool elfhash Customers", "TEXT",
       "  TEXT  hashed as its UTF-8 bytes\n", ElfHash},
      {"wcompare", "compares two texts as a locale sorts them: -1, 0 or 1", "qrtool wcompare 0x0409 1 abc ABC",
       "LCID FLAGS A B",
       "  LCID   a locale id the engine's table holds\n"
       "  FLAGS  the sum of comparison flags (decimal or 0x-hexadecimal), 0 for none:\n"
       "         0x1 ignore case, 0x2 ignore accents, 0x4 ignore symbols,\n"
       "         0x10 linguistic ignore case, 0x20 linguistic ignore diacritics,\n"
       "         0x1000 string sort (hyphen and apostrophe sort as symbols),\n"
       "         0x10000 ignore kana type, 0x20000 ignore width, 0x8000000 linguistic casing\n"
       "  A, B   the two texts, UTF-8\n",
       WCompare},
  };
  return commands;
}

}  // namespace qrtool
