// Names of the platform's field types.
#include "client/platform_fields.h"
#include "foundation/class_info.h"

namespace qr {

namespace {

constexpr std::string_view kPlatformFieldTypeNames[qrPlatformFieldTypeCount] = {
    "ftUnknown",     "ftString",      "ftSmallint",   "ftInteger",  "ftWord",       "ftBoolean",      "ftFloat",
    "ftCurrency",    "ftBCD",         "ftDate",       "ftTime",     "ftDateTime",   "ftBytes",        "ftVarBytes",
    "ftAutoInc",     "ftBlob",        "ftMemo",       "ftGraphic",  "ftFmtMemo",    "ftParadoxOle",   "ftDBaseOle",
    "ftTypedBinary", "ftCursor",      "ftFixedChar",  "ftWideString", "ftLargeint", "ftADT",          "ftArray",
    "ftReference",   "ftDataSet",     "ftOraBlob",    "ftOraClob",  "ftVariant",    "ftInterface",    "ftIDispatch",
    "ftGuid",        "ftTimeStamp",   "ftFMTBcd",     "ftFixedWideChar", "ftWideMemo", "ftOraTimeStamp", "ftOraInterval"};

}  // namespace

std::string_view qrPlatformFieldTypeName(int type) {
  if (type < 0 || type >= qrPlatformFieldTypeCount) return {};
  return kPlatformFieldTypeNames[type];
}

std::optional<TFieldType> qrPlatformFieldTypeFromName(std::string_view name) {
  for (int i = 0; i < qrPlatformFieldTypeCount; ++i) {
    std::string_view n = kPlatformFieldTypeNames[i];
    if (qrSameText(n, name) || qrSameText(n.substr(2), name)) return static_cast<TFieldType>(i);
  }
  return std::nullopt;
}

}  // namespace qr
