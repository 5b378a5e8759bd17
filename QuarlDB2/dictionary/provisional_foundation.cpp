// Stand-ins for the foundation's identifier check and locale table, used
// until those land; the dictionary reaches them only through
// qrCheckDictionaryIdentifier and locale_support.h, so the switch is local.
#include <cstring>
#include <string>

#include "dictionary/dictionary_item.h"
#include "dictionary/locale_support.h"

namespace qr {

namespace {
bool IsIdentifierChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return c != 0 && std::strchr(" !#$%&()+-.@[]^_{}~", c) != nullptr;
}

struct LocaleRow {
  uint32_t lcid;
  uint32_t ansiCodePage;
};
const LocaleRow kLocales[] = {
    {0x0407, 1252}, {0x0409, 1252}, {0x040C, 1252}, {0x0410, 1252}, {0x0413, 1252}, {0x0415, 1250},
    {0x0419, 1251}, {0x041D, 1252}, {0x0809, 1252}, {0x080C, 1252}, {0x0C0A, 1252}, {0x10407, 1252},
};
const uint32_t kCodePages[] = {437, 850, 874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 65001};
}  // namespace

int32_t qrCheckDictionaryIdentifier(const std::string& name, int32_t code, bool allowEmpty, bool allowReserved) {
  std::string reason;
  if (name.empty()) {
    if (allowEmpty) return 0;
    reason = " Empty string is not allowed.";
  } else if (name.front() == ' ' || name.back() == ' ') {
    reason = " Leading/trailing spaces are not allowed.";
  } else if (name.size() > 128) {
    reason = " Maximum length of 128 characters has been exceeded.";
  } else {
    for (char c : name)
      if (!IsIdentifierChar(static_cast<unsigned char>(c))) {
        reason = std::string(" \"") + c + "\" is not a valid character.";
        break;
      }
    if (reason.empty() && !allowReserved && name.front() == '$') reason = " Reserved Identifier not allowed.";
  }
  if (reason.empty()) return 0;
  return EqrBaseException::ReturnPendingError(code, qrOriginMarker + reason);
}

uint32_t qrNormalizeLocale(uint32_t lcid) {
  if (lcid == 0 || lcid == qrLocaleSystemDefault || lcid == qrLocaleUserDefault) return 0x0409;
  if ((lcid & 0xFFFF) <= 0x3FF) return lcid | 0x400;  // a neutral sublanguage becomes the default one
  return lcid;
}

bool qrIsInstalledLocale(uint32_t lcid) { return qrLocaleAnsiCodePageOf(lcid) != 0; }

bool qrIsInstalledCodePage(uint32_t codePage) {
  for (uint32_t cp : kCodePages)
    if (cp == codePage) return true;
  return false;
}

uint32_t qrLocaleAnsiCodePageOf(uint32_t lcid) {
  for (const LocaleRow& r : kLocales)
    if (r.lcid == lcid) return r.ansiCodePage;
  return 0;
}

}  // namespace qr
