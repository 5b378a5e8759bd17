// ident-make, ident-check, cp-encode, cp-decode, locale, locale-by-name,
// locale-acp, cpname, elfhash, wcompare: identifiers, code pages, locales
// and collation.  Texts on the command line and in the output are UTF-8.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/locale_services.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "foundation/hex.h"
#include "qrtool.h"

namespace qrtool {
namespace {

bool ParseUInt32(const std::string& text, uint32_t& value) {
  long long v;
  if (!ParseInt(text, v) || v < 0 || v > 0xFFFFFFFFll) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

std::string Join(const Args& a, size_t from) {
  std::string s;
  for (size_t i = from; i < a.size(); ++i) {
    if (i > from) s += ' ';
    s += a[i];
  }
  return s;
}

int IdentMake(const Args& a) {
  if (a.size() != 1) return Usage("ident-make");
  std::printf("%s\n", qr::qrMakeIdentifier(a[0]).c_str());
  return 0;
}

int IdentCheck(const Args& a) {
  long long code;
  if (a.size() != 2 || !ParseInt(a[0], code) || code < INT32_MIN || code > INT32_MAX) return Usage("ident-check");
  int32_t r = qr::qrCheckIdentifier(a[1], static_cast<int32_t>(code), false, false);
  if (r == 0)
    std::printf("ok\n");
  else
    std::printf("%s\n", qr::EqrBaseException(r).Message().c_str());
  return 0;
}

int CpEncode(const Args& a) {
  uint32_t cp;
  if (a.size() != 2 || !ParseUInt32(a[0], cp)) return Usage("cp-encode");
  std::string bytes = qr::qrWideStringToString(qr::qrUtf8ToWide(a[1]), cp);
  std::printf("%s\n", qr::qrBytesToHex(bytes, " ").c_str());
  return 0;
}

int CpDecode(const Args& a) {
  uint32_t cp;
  if (a.size() < 2 || !ParseUInt32(a[0], cp)) return Usage("cp-decode");
  std::string bytes;
  if (!qr::qrHexToBytes(Join(a, 1), bytes)) return Usage("cp-decode");
  std::printf("%s\n", qr::qrWideToUtf8(qr::qrStringToWideString(bytes, cp)).c_str());
  return 0;
}

int Locale(const Args& a) {
  uint32_t lcid;
  if (a.size() != 1 || !ParseUInt32(a[0], lcid)) return Usage("locale");
  std::printf("%s\n", qr::qrWideToUtf8(qr::qrLocaleName(lcid)).c_str());
  return 0;
}

int LocaleByName(const Args& a) {
  if (a.empty()) return Usage("locale-by-name");
  std::printf("%d\n", qr::qrLocaleByName(Join(a, 0)));
  return 0;
}

int LocaleAcp(const Args& a) {
  uint32_t lcid;
  if (a.size() != 1 || !ParseUInt32(a[0], lcid)) return Usage("locale-acp");
  std::printf("%u\n", qr::qrLocaleAnsiCodePage(lcid));
  return 0;
}

int CpName(const Args& a) {
  uint32_t cp;
  if (a.size() != 1 || !ParseUInt32(a[0], cp)) return Usage("cpname");
  std::printf("%s\n", qr::qrWideToUtf8(qr::qrCodePageName(cp)).c_str());
  return 0;
}

int ElfHash(const Args& a) {
  if (a.size() != 1) return Usage("elfhash");
  std::printf("%X\n", qr::qrElfHash(a[0].data(), a[0].size()));
  return 0;
}

int WCompare(const Args& a) {
  uint32_t lcid, flags;
  if (a.size() != 4 || !ParseUInt32(a[0], lcid) || !ParseUInt32(a[1], flags)) return Usage("wcompare");
  int r = qr::qrCompareStringW(lcid, flags, qr::qrUtf8ToWide(a[2]), qr::qrUtf8ToWide(a[3]));
  if (r == 0) {
    std::fprintf(stderr, "qrtool: no comparison for locale %s with flags %s: %s\n", a[0].c_str(), a[1].c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("%d\n", r - 2);
  return 0;
}

}  // namespace

const std::vector<Command>& TextCommands() {
  static const std::vector<Command> commands = {
      {"ident-make", "TEXT", IdentMake},
      {"ident-check", "CODE TEXT", IdentCheck},
      {"cp-encode", "CODEPAGE TEXT", CpEncode},
      {"cp-decode", "CODEPAGE HEXBYTES", CpDecode},
      {"locale", "LCID", Locale},
      {"locale-by-name", "NAME", LocaleByName},
      {"locale-acp", "LCID", LocaleAcp},
      {"cpname", "CODEPAGE", CpName},
      {"elfhash", "TEXT", ElfHash},
      {"wcompare", "LCID FLAGS A B", WCompare},
  };
  return commands;
}

}  // namespace qrtool
