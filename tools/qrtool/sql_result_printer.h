// The result sets of `qrtool sql`: a cursor's rows as CSV (RFC 4180, LF) or
// as aligned columns, each value spelled as the command documents it.
// Reads the cursor from its beginning; changes nothing.
#pragma once

#include "contract/cursor_contract.h"
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include <string>
#include <vector>

namespace qrtool {

struct SqlPrintOptions {
  bool column = false;  // aligned columns instead of CSV
  bool header = true;
  std::string null;     // how a null value shows
};

// A value's text: integers in decimal, TRUE/FALSE, floating numbers in
// their shortest text that reads back, currency with at most 4 decimals,
// BCD with `decimals`, ISO dates and times (milliseconds when not 0),
// texts in UTF-8, bytes as X'0A1F', a GUID braced in upper case.  Null
// values are the caller's.
std::string SqlValueText(qr::TqrFieldType type, int32_t decimals, const qr::Variant& value);
// Every row of the cursor, in the options' format, appended to out.
void PrintCursor(qr::TqrAbstractCursor& cursor, const SqlPrintOptions& options, std::string& out);

}  // namespace qrtool
