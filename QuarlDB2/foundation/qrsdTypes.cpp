/*
 * Translates field types to their enumeration names and back through one table in ordinal order.
 */
#include "foundation/qrsdTypes.h"
#include "foundation/class_info.h"

namespace qr {
namespace {

// A row moved here would change both directions of the translation.
constexpr std::string_view kEnumNames[qrFieldTypeCount] = {
    "qrtBoolean",  "qrtChar",     "qrtWideChar",     "qrtByte",         "qrtWord16",      "qrtWord32",
    "qrtInt8",     "qrtInt16",    "qrtInt32",        "qrtInt64",        "qrtAutoInc",     "qrtSingle",
    "qrtDouble",   "qrtExtended", "qrtCurrency",     "qrtDate",         "qrtTime",        "qrtDateTime",
    "qrtInterval", "qrtBlob",     "qrtBlobMemo",     "qrtBlobGraphic",  "qrtByteArray",   "qrtShortString",
    "qrtNullString", "qrtWideString", "qrtRecRev",   "qrtGuid",         "qrtBCD",         "qrtBlobWideMemo",
    "qrtFmtBCD"};

}  // namespace

std::string_view qrFieldTypeEnumName(TqrFieldType t) { return kEnumNames[static_cast<uint8_t>(t) % qrFieldTypeCount]; }

// Scans in ordinal order without regard to case, so the constant name "qrtBLOB" also finds
// qrtBlob, ordinal 19.
std::optional<TqrFieldType> qrFieldTypeFromEnumName(std::string_view name) {
  for (int i = 0; i < qrFieldTypeCount; ++i)
    if (qrSameText(kEnumNames[i], name)) return static_cast<TqrFieldType>(i);
  // An empty or unknown name ends here.
  return std::nullopt;
}

}  // namespace qr
