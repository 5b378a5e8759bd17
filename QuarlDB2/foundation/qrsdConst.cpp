/*
 * Supplies the fixed display, constant and SQL names of field types, and the texts for lock kinds.
 * A field type's ordinal selects its row, and the caller gets a reference to constant data, so a
 * lookup allocates nothing and the result stays valid. The lock texts are plain arrays that
 * callers index themselves.
 */
#include "foundation/qrsdConst.h"

namespace qr {
namespace {

// Rows stand in the order of TqrFieldType, since only the position ties a row to its type. The two
// SQL names differ only for qrtNullString and qrtWideString. Both BCD rows say DECIMAL, so an SQL
// name alone does not identify a type.
constexpr TqrFieldTypeNames kNames[qrFieldTypeCount] = {
    {"qrtBoolean", "Boolean", "BOOLEAN", "BOOLEAN"},
    {"qrtChar", "Char", "SINGLECHAR", "SINGLECHAR"},
    {"qrtWideChar", "Wide Char", "NSINGLECHAR", "NSINGLECHAR"},
    {"qrtByte", "Byte", "BYTE", "BYTE"},
    {"qrtWord16", "Word16", "WORD", "WORD"},
    {"qrtWord32", "Word32", "DWORD", "DWORD"},
    {"qrtInt8", "Int8", "SHORTINT", "SHORTINT"},
    {"qrtInt16", "Int16", "SMALLINT", "SMALLINT"},
    {"qrtInt32", "Int32", "INTEGER", "INTEGER"},
    {"qrtInt64", "Int64", "BIGINT", "BIGINT"},
    {"qrtAutoInc", "AutoInc", "AUTOINC", "AUTOINC"},
    {"qrtSingle", "Single", "FLOAT", "FLOAT"},
    {"qrtDouble", "Double", "DOUBLE PRECISION", "DOUBLE PRECISION"},
    {"qrtExtended", "Extended", "EXTENDED", "EXTENDED"},
    {"qrtCurrency", "Currency", "MONEY", "MONEY"},
    {"qrtDate", "Date", "DATE", "DATE"},
    {"qrtTime", "Time", "TIME", "TIME"},
    {"qrtDateTime", "DateTime", "TIMESTAMP", "TIMESTAMP"},
    {"qrtInterval", "Interval", "", ""},
    {"qrtBLOB", "BLOB", "BINARY LARGE OBJECT", "BINARY LARGE OBJECT"},
    {"qrtBLOBMemo", "BLOB Memo", "CHARACTER LARGE OBJECT", "CHARACTER LARGE OBJECT"},
    {"qrtBLOBGraphic", "BLOB Graphic", "IMAGE", "IMAGE"},
    {"qrtByteArray", "Byte Array", "BYTEARRAY", "BYTEARRAY"},
    {"qrtShortString", "ShortString", "SHORTSTRING", "SHORTSTRING"},
    {"qrtNullString", "NullString", "CHARACTER", "CHARACTER VARYING"},
    {"qrtWideString", "WideString", "NATIONAL CHARACTER", "NATIONAL CHARACTER VARYING"},
    {"qrtRecRev", "RecRev", "RECREV", "RECREV"},
    {"qrtGUID", "GUID", "GUID", "GUID"},
    {"qrtBCD", "BCD", "DECIMAL", "DECIMAL"},
    {"qrtBLOBWideMemo", "BLOB Wide Memo", "NATIONAL CHARACTER LARGE OBJECT", "NATIONAL CHARACTER LARGE OBJECT"},
    {"qrtFmtBCD", "Formatted BCD", "DECIMAL", "DECIMAL"},
};

}  // namespace

// The remainder keeps the index inside the table: ordinal 31 wraps to row 0.
const TqrFieldTypeNames& qrFieldTypeNames(TqrFieldType t) { return kNames[static_cast<uint8_t>(t) % qrFieldTypeCount]; }

// Entry i + 1 here is entry i of the shorter array below.
const std::string_view qrLockKindNamesFull[5] = {"unknown", "record lock", "read lock", "write lock", "transaction"};
const std::string_view qrLockKindNames[3] = {"record lock", "read lock", "write lock"};

}  // namespace qr
