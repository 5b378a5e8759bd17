// Type rules that the expression nodes share: the classes of field types
// their typing rules name, the numeric and string promotions, and the two
// 31 x 31 field-type matrices (which type may join which, and what results)
// that CASE and COALESCE follow.
//
// Invariants:
//  1. Pure functions of their arguments: no state, no locale, no context.
//  2. An ordinal outside the enumeration belongs to no class, joins nothing
//     and promotes to the first type.
#pragma once

#include "foundation/qrsdTypes.h"

namespace qr {

// qrtChar, qrtWideChar, qrtBlobMemo, qrtShortString, qrtNullString,
// qrtWideString, qrtBlobWideMemo.
bool qrSqlIsStringType(TqrFieldType t);
// The string types with qrtBlob and qrtBlobGraphic.
bool qrSqlIsTextOrBlobType(TqrFieldType t);
// qrtByte .. qrtAutoInc, qrtRecRev.
bool qrSqlIsIntegerType(TqrFieldType t);
// qrtByte .. qrtCurrency, qrtRecRev, qrtBCD, qrtFmtBCD.
bool qrSqlIsNumericType(TqrFieldType t);
// qrtDate, qrtTime, qrtDateTime.
bool qrSqlIsDateTimeType(TqrFieldType t);

// Two integer types give qrtInt64 (equal ones too), equal types themselves,
// one integer type the other type, two other types qrtExtended.
TqrFieldType qrSqlPromoteNumeric(TqrFieldType a, TqrFieldType b);
// The wider of two string types by the string promotion table; a pair the
// table does not list gives a.
TqrFieldType qrSqlPromoteString(TqrFieldType a, TqrFieldType b);
// Numeric promotion for two numbers, string promotion for two texts, else a.
TqrFieldType qrSqlPromoteTypes(TqrFieldType a, TqrFieldType b);

// Whether a value of type `joining` may join results of type `sofar`.
bool qrSqlCanJoinTypes(TqrFieldType sofar, TqrFieldType joining);
// The type that results when a value of type `joining` joins `sofar`.
TqrFieldType qrSqlJoinedType(TqrFieldType sofar, TqrFieldType joining);

}  // namespace qr
