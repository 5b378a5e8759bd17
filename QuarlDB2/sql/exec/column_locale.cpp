/*
 * Turns the character set, collation and compare options of a column into what the dictionary
 * keeps. Names become numbers first, through the two lookup functions, and qrSqlColumnLocale then
 * checks the numbers and builds the descriptor. CREATE TABLE runs them in that order for each
 * column it defines.
 */
#include "sql/exec/column_locale.h"
#include "dictionary/index_descriptors.h"
#include "foundation/format.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllUtils.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlCondExpPredicates.h"

namespace qr {

int32_t qrSqlCodePageNamed(const std::string& name) {
  const int32_t id = qrCodePageByName(name);
  if (id < 0) throw Exception(Format("Invalid character set:%s", {name}));
  return id;
}

int32_t qrSqlLocaleNamed(const std::string& name) {
  const int32_t id = qrLocaleByName(name);
  if (id < 0) throw Exception(Format("Invalid collation name:%s", {name}));
  return id;
}

qrOwned<TqrLocaleDescriptor> qrSqlColumnLocale(int32_t locale, int32_t codePage, const TqrSqlCompareFlags* flags) {
  qrOwned<TqrLocaleDescriptor> descriptor;
  // Null tells the caller that the column has nothing of its own to store.
  if (locale == 0 && codePage == 0 && flags == nullptr) return descriptor;
  // 2048 is the system default: no locale of the column's own.
  if (locale != 0 && locale != 2048 && !qrIsValidLocale(static_cast<uint32_t>(locale)))
    throw EqrSqlProxyException("Invalid locale id:%d", {locale});
  if (codePage != 0 && !qrIsValidCodePage(static_cast<uint32_t>(codePage)))
    throw EqrSqlProxyException("Invalid code page id:%d", {codePage});
  descriptor.reset(create<TqrLocaleDescriptor>());
  // Locale 2048 with code page 1252 still gives a descriptor, but one holding only the code page.
  if (locale != 0 && locale != 2048) descriptor->SetLocale(static_cast<uint32_t>(locale));
  if (codePage != 0) descriptor->SetOverrideCodePage(static_cast<uint16_t>(codePage));
  // The option positions 0 to 4 follow the same order as LocaleFlags in CreateTableOptions.
  if (flags) {
    descriptor->SetOption(0, flags->IgnoreSymbols);
    descriptor->SetOption(1, flags->IgnoreNonSpace);
    descriptor->SetOption(2, flags->IgnoreWidth);
    descriptor->SetOption(3, flags->IgnoreKanaType);
    descriptor->SetOption(4, flags->UseStringSort);
  }
  return descriptor;
}

}  // namespace qr
