// The code page, collation and compare options a column definition or a
// table's defaults name, as the dictionary keeps them.
#pragma once

#include "foundation/component.h"
#include <cstdint>
#include <string>

namespace qr {

class TqrLocaleDescriptor;
class TqrSqlCompareFlags;

// The numbers of a character set and a collation given by name; an unknown
// name is refused ("Invalid character set:%s", "Invalid collation name:%s").
int32_t qrSqlCodePageNamed(const std::string& name);
int32_t qrSqlLocaleNamed(const std::string& name);

// The locale descriptor of a column with a locale, a code page or compare
// options (null without any); unknown numbers are refused before anything
// is made ("Invalid locale id:%d", "Invalid code page id:%d").
qrOwned<TqrLocaleDescriptor> qrSqlColumnLocale(int32_t locale, int32_t codePage, const TqrSqlCompareFlags* flags);

}  // namespace qr
