// Native field values and variants: the conversion between the bytes a field
// holds in a record buffer and a Variant, the range checks of the integer
// types, blank-padded strings in code pages, and the quoted ISO date and time
// literals.
//
// Native forms are little-endian and fixed per type (see qrNativeValueSize);
// strings are bounded by the field's size: byte strings end with a zero byte
// (a short string starts with its byte count), wide strings with a zero unit.
// A stored date is a day number counted from 1 for 0001-01-01, a time the
// milliseconds of the day, a date-time day number x 86400000 + milliseconds.
//
// Invariants: nothing is read or written outside [buffer, buffer + size); a
// string cut to fit its field is cut between characters, never inside a
// multi-byte character or a surrogate pair; integer values outside the
// field's range raise, they are never wrapped.  The buffer may be left
// zero-filled when a string conversion fails.
#pragma once

#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// The field at buffer (size bytes) as a variant.  Integers keep their width
// (32-bit unsigned values of 2^31 and more become a double), floating types
// give a double, currency and BCD a currency, dates and times a date, BLOBs
// and byte arrays a byte array with bounds 1..size, strings a wide string
// (blank-padded to `length` characters when length > 0), a GUID its braced
// text, a formatted decimal a decimal variant.
Variant qrFieldToVariant(TqrFieldType type, uint32_t codePage, size_t size, const void* buffer, int length);

// Writes the native form of value into buffer (size bytes).  precision is the
// precision of decimal fields, length the blank-padded length of strings and
// the scale of decimals; truncate lets strings and byte arrays that do not
// fit be cut instead of failing.  Texts are read with fs.
// The message of a text refused for its width: length and room in
// characters (bytes for a byte array), as the field conversions word it.
std::string qrTooWideMessage(size_t length, size_t room);

void qrVariantToFieldFmt(const TFormatSettings& fs, TqrFieldType type, uint32_t codePage, int precision, int length,
                         const Variant& value, void* buffer, size_t size, bool truncate);
// The same with the format settings of the calling thread's locale (the
// process default LCID, qrGetDefaultLCID) and without truncation.
void qrVariantToField(TqrFieldType type, uint32_t codePage, int precision, int length, const Variant& value,
                      void* buffer, size_t size);

// The native form of value in a byte array of the type's native size (strings
// and byte arrays: their own length).  Null gives an empty array.  Integers
// are range-checked as in qrVariantToField; dates and times given as text
// must be ISO literals.
std::vector<uint8_t> qrVariantToBytesFmt(const TFormatSettings& fs, TqrFieldType type, uint32_t codePage, int length,
                                         int precision, const Variant& value);
// The same with the format settings of the calling thread's locale.
std::vector<uint8_t> qrVariantToBytes(TqrFieldType type, uint32_t codePage, int length, int precision,
                                      const Variant& value);

// Bytes of a type's fixed native form; 0 for strings, BLOBs, byte arrays and
// intervals.  precision matters for qrtFmtBCD only.
size_t qrNativeValueSize(TqrFieldType type, int precision);

// Whether value fits the unsigned 8/16/32-bit or signed 8/16/32-bit range;
// when it does not and raiseError is true, raises Exception "Value out of
// range for the target column type: %d".
bool qrCheckByteRange(bool raiseError, int64_t value);
bool qrCheckWordRange(bool raiseError, int64_t value);
bool qrCheckDWordRange(bool raiseError, int64_t value);
bool qrCheckShortIntRange(bool raiseError, int64_t value);
bool qrCheckSmallIntRange(bool raiseError, int64_t value);
bool qrCheckIntegerRange(bool raiseError, int64_t value);

// ISO literals, optionally in single quotes: "YYYY-MM-DD", "hh:mm:ss[.zzz]",
// "YYYY-MM-DD hh:mm:ss[.zzz]".  The Is forms check; the To forms expect a
// valid text; the Variant forms check and raise Exception "Invalid date
// format %s", "Invalid time format %s" or "Invalid date/time format %s".
bool qrIsIsoDate(std::string_view text);
TDateTime qrIsoToDate(std::string_view text);
bool qrIsIsoTime(std::string_view text);
TDateTime qrIsoToTime(std::string_view text);
bool qrIsIsoTimeStamp(std::string_view text);
TDateTime qrIsoToTimeStamp(std::string_view text);
TDateTime qrVariantToIsoDate(const Variant& value);
TDateTime qrVariantToIsoTime(const Variant& value);
TDateTime qrVariantToIsoTimeStamp(const Variant& value);

// The first HighBound bytes of a byte array (never more than it holds).
std::string qrVarArrayToString(const Variant& value);
bool qrVarIsEmptyOrNull(const Variant& value);
// The decimal value of the digits among the count characters from position
// start (1-based); other characters are skipped.
int qrParseDigits(std::string_view text, int start, int count);

// A GUID's 16 stored bytes as the braced text "{XXXXXXXX-XXXX-XXXX-XXXX-
// XXXXXXXXXXXX}" (upper-case hex, always 38 characters) and back.  The text
// reader accepts either case; qrTextToGuid raises EConvertError "'%s' is not
// a valid GUID value", qrTryTextToGuid answers false and leaves g unchanged.
std::string qrGuidToText(const uint8_t* g);
bool qrTryTextToGuid(std::string_view text, uint8_t* g);
void qrTextToGuid(std::string_view text, uint8_t* g);

}  // namespace qr
