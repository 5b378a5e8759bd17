/*
 * Converts between Variant values and the little-endian bytes a field keeps in a record buffer.
 * Writing runs through WriteNative, which switches on the field type, brings the variant to an
 * integer, float, date or text, checks it and stores it. qrVariantToFieldFmt calls it on the
 * caller's buffer; qrVariantToBytesFmt builds strings and byte arrays itself and calls it for the
 * fixed-size types on a vector it has sized. The Rules argument separates these two routes where
 * they read text differently. Reading is the one switch in qrFieldToVariant, which mirrors the
 * stored forms. Failures leave as exceptions, and no state is kept between calls.
 */
#include "foundation/value_conversion.h"
#include "foundation/consistency_check.h"
#include "foundation/decimal_number.h"
#include "foundation/extended.h"
#include "foundation/little_endian.h"
#include "foundation/locale_table.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include <cfloat>
#include <cmath>
#include <cstring>

namespace qr {
namespace {

constexpr const char* kModule = "value_conversion";
using T = TqrFieldType;

// ------------------------------------------------------------ errors

[[noreturn]] void OutOfRange(std::string_view valueText) {
  // Takes the value as finished text, so that numbers beyond int64, such as a large UInt64 or a
  // long decimal, can be reported in full.
  throw Exception(Format("Value out of range for the target column type: %s", {valueText}));
}
[[noreturn]] void InvalidChar() { throw EqrBaseException("Invalid char format (length must be exactly 1)"); }
[[noreturn]] void TooWide(size_t length, size_t room) { throw Exception(qrTooWideMessage(length, room)); }
[[noreturn]] void TooWideForRoom(size_t room) {
  throw Exception(Format("Source string data is too wide for the target field (%d)", {static_cast<int64_t>(room)}));
}
[[noreturn]] void ZeroTimestamp() { throw Exception("0 (zero) is not a valid timestamp"); }

// Both bounds are inclusive. The limits in use run from INT32_MIN to UINT32_MAX, so int64 holds
// them and the comparison is exact. With raiseError false the caller gets the answer and must act
// on it.
bool CheckRange(bool raiseError, int64_t value, int64_t min, int64_t max) {
  if (value >= min && value <= max) return true;
  if (raiseError) OutOfRange(std::to_string(value));
  return false;
}

// ------------------------------------------------------------ strings

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c < 0xDC00; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c < 0xE000; }

// Where a cut after `units` code units would land without splitting a pair.
size_t CharBoundary(std::u16string_view text, size_t units) {
  // Returning here for a cut at or past the end also keeps text[units] below within the text.
  if (units >= text.size()) return text.size();
  // Stepping back one unit is enough, because a pair is two units long. With a high surrogate at
  // index 2 and its low one at index 3, a cut after 3 units becomes a cut after 2.
  if (units > 0 && IsHighSurrogate(text[units - 1]) && IsLowSurrogate(text[units])) --units;
  return units;
}

// The longest run of whole characters from the start of text whose bytes in
// the code page fit room.  Encoded lengths grow with the prefix, so a binary
// search over character starts finds it.
std::string ConvertFitting(std::u16string_view text, uint32_t codePage, size_t room) {
  // The whole text is encoded first, so text that fits needs no search. This return also takes the
  // empty text, which means the search below has at least one character to work on.
  std::string all = qrWideStringToString(text, codePage);
  if (all.size() <= room) return all;
  std::vector<size_t> starts;  // starts[c] = units in the first c characters
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    // A surrogate without its partner counts as a character of its own, so the loop advances on
    // malformed text too.
    i += (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) ? 2 : 1;
  }
  // The extra entry is the end of the text. It makes starts.size() - 1 the number of characters
  // and lets the substr below use starts[mid] as a prefix length.
  starts.push_back(text.size());
  // Zero characters fit, and the full count is known not to from the test above. Take "aéb" in a
  // code page that needs two bytes for é, with room 2: the total is 4 bytes and hi starts at 3.
  // mid 1 encodes to 1 byte, so lo becomes 1; mid 2 encodes to 3 bytes, so hi becomes 2; the loop
  // ends with "a".
  size_t lo = 0, hi = starts.size() - 1;  // fits(lo) holds, fits(hi) does not
  std::string best;
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    std::string enc = qrWideStringToString(text.substr(0, starts[mid]), codePage);
    if (enc.size() <= room) {
      lo = mid;
      // Keeps the encoding of the longest prefix found to fit, so it need not be encoded again
      // after the loop.
      best = std::move(enc);
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? std::string() : best;
}

// The text a string field takes from a variant: a byte array gives its bytes
// as a byte string; trailing blanks go when the field is blank-padded.
std::u16string FieldText(const Variant& value, int length) {
  // The bytes are widened with the ANSI code page whatever the field's own code page is; the
  // caller encodes the resulting text for the field afterwards.
  std::u16string text = value.IsArray() ? qrStringToWideString(qrVarArrayToString(value), qrCP_ACP)
                                        : value.AsWideString();
  // A length above 0 marks a blank-padded field, whose trailing blanks carry no data: PadBlanks
  // adds them again on reading. With length 0 trailing blanks are kept. Trimming comes before the
  // width checks, so "AB" followed by many blanks still fits a two-character field.
  if (length > 0) {
    size_t end = text.find_last_not_of(u' ');
    // Text made of blanks alone finds no other character and becomes empty.
    text.resize(end == std::u16string::npos ? 0 : end + 1);
  }
  return text;
}

// The bytes a byte-string field stores for text (without terminator or
// length byte), at most room of them.
std::string ByteStringBytes(std::u16string_view text, uint32_t codePage, size_t room, bool truncate) {
  // The ANSI code page takes this shorter way because its cut can be made on the encoded bytes. In
  // other code pages a byte cut could fall inside a character, so truncation there goes through
  // ConvertFitting.
  if (codePage == qrCP_ACP) {
    std::string bytes = qrWideStringToString(text, qrCP_ACP);
    if (bytes.size() > room) {
      if (!truncate) TooWide(bytes.size(), room);
      // The default code page has one byte per character: a byte cut is a
      // character cut.
      bytes.resize(room);
    }
    return bytes;
  }
  if (!truncate) {
    std::string bytes = qrWideStringToString(text, codePage);
    if (bytes.size() > room) TooWideForRoom(room);
    return bytes;
  }
  return ConvertFitting(text, codePage, room);
}

}  // namespace

// Exported so that other code can word the refusal in the same way; TooWide above builds its
// exception from it.
std::string qrTooWideMessage(size_t length, size_t room) {
  return Format("Source string data is too wide (%d) for the target field (%d)",
                {static_cast<int64_t>(length), static_cast<int64_t>(room)});
}

namespace {

void StringToField(T type, uint32_t codePage, int length, const Variant& value, uint8_t* buf, size_t size,
                   bool truncate) {
  // The text is taken and trimmed before the buffer is touched, so a failure in that step leaves
  // the old field contents in place.
  std::u16string text = FieldText(value, length);
  if (qrFieldTypeTraits(type).wide) {
    QR_CHECK(size >= 2, kModule);
    // The zero fill supplies the terminator and clears what is left of a longer old value. It runs
    // before the width check, so a refused text leaves the field zeroed.
    std::memset(buf, 0, size);
    // Two bytes stay reserved for the terminating zero unit. A 10-byte field has room for 8 bytes,
    // which is four UTF-16 units; a text of five units is refused, or cut to four when truncate is
    // set.
    size_t room = size - 2;
    // The message counts characters (UTF-16 units), as the column's declared
    // length does, not the bytes they take.
    if (text.size() * 2 > room && !truncate) TooWide(text.size(), room / 2);
    // Without truncate the text is known to fit by now, and CharBoundary returns its full length.
    // The call changes something only for a cut that would split a surrogate pair.
    size_t units = CharBoundary(text, room / 2);
    for (size_t i = 0; i < units; ++i) qrStoreLE<uint16_t>(buf + 2 * i, text[i]);
    return;
  }
  QR_CHECK(size >= 1, kModule);
  std::memset(buf, 0, size);
  if (type == T::qrtShortString) {
    // The length byte counts at most 255.
    size_t room = std::min<size_t>(size - 1, 255);
    // One byte is set aside for the count, so a field of 11 bytes stores at most 10 and one of 300
    // bytes at most 255. That limit is what lets the size fit the length byte below.
    std::string bytes = ByteStringBytes(text, codePage, room, truncate);
    buf[0] = static_cast<uint8_t>(bytes.size());
    std::memcpy(buf + 1, bytes.data(), bytes.size());
    return;
  }
  // Passing size - 1 as the room keeps the last byte out of reach of the copy, so the zero written
  // by memset ends the string.
  std::string bytes = ByteStringBytes(text, codePage, size - 1, truncate);
  std::memcpy(buf, bytes.data(), bytes.size());
}

// Counts UTF-16 units and does not shorten: "AB" with length 4 gains two blanks, while text
// already at or over the length comes back as it is.
std::u16string PadBlanks(std::u16string text, int length) {
  if (length > 0 && text.size() < static_cast<size_t>(length)) text.append(static_cast<size_t>(length) - text.size(), u' ');
  return text;
}

// ------------------------------------------------------------ numbers

// The variant as a floating-point value cut towards zero, exactly for the
// kinds that hold exact values.
int64_t TruncatedInteger(const Variant& value) {
  // The fraction is cut off before the callers check the range, so 255.9 becomes 255 and fits a
  // byte field, while 256.0 is refused there. Kinds without a case of their own, text among them,
  // go through AsDouble.
  switch (value.VarType()) {
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64:
      return value.AsInt64();
    case varUInt64: {
      uint64_t u = value.AsUInt64();
      // A UInt64 above INT64_MAX would turn negative in the cast below, and the later range check
      // would then see the wrong number.
      if (u > static_cast<uint64_t>(INT64_MAX)) OutOfRange(std::to_string(u));
      return static_cast<int64_t>(u);
    }
    case varCurrency:
      // A currency is an integer scaled to four decimals, and C++ division cuts towards zero:
      // -1.99 is held as -19900 and gives -1.
      return value.AsCurrency().Value / qrCurrencyScale;
    case varFMTBcd: {
      DecimalNumber d;
      int64_t v;
      if (!qrBcdToDecimal(value.AsBcd(), d)) throw EBcdOverflowException("BCD overflow");
      if (!DecimalTruncToInt64(d, v)) OutOfRange(qrBcdToStr(value.AsBcd()));
      return v;
    }
    default: {
      double d = value.AsDouble();
      // The bound is 2^63, the first double above INT64_MAX. Converting such a value, an infinity
      // or a NaN to int64_t is undefined behaviour, so the test must come before the cast. Because
      // of fabs, -2^63 is refused as well.
      if (!std::isfinite(d) || std::fabs(d) >= 9223372036854775808.0) OutOfRange(FloatToStr(d));
      return static_cast<int64_t>(std::trunc(d));
    }
  }
}

// The counterpart of TruncatedInteger for 64-bit fields. Floats and dates are cut towards zero in
// the same way, but one that is too large raises a variant overflow instead of the column range
// message. Kinds not listed, such as text and decimals, are left to the variant's own AsInt64.
int64_t Int64FieldValue(const Variant& value) {
  switch (value.VarType()) {
    case varSingle: case varDouble: case varDate: {
      double d = value.AsDouble();
      if (!std::isfinite(d) || std::fabs(d) >= 9223372036854775808.0) VarOverflowError(value.VarType(), varInt64);
      return static_cast<int64_t>(std::trunc(d));
    }
    case varCurrency:
      return value.AsCurrency().Value / qrCurrencyScale;
    default:
      return value.AsInt64();
  }
}

bool IsNumberForFloat(const Variant& value) { return value.IsNumeric() || value.VarType() == varDate; }

// The format settings come into play only for a value that is not a number, and only under
// Rules::Field. The byte-array route passes useFormat as false and leaves text to AsDouble.
double FloatFieldValue(const TFormatSettings& fs, const Variant& value, bool useFormat) {
  if (!useFormat || IsNumberForFloat(value)) return value.AsDouble();
  return StrToFloat(value.AsString(), fs);
}

// Text and dates answer false even when they stand for zero, so the date-time case refuses a plain
// number 0 but not a date value of 0.
bool IsZeroNumber(const Variant& value) {
  switch (value.VarType()) {
    case varShortInt: case varByte: case varSmallint: case varWord: case varInteger:
    case varLongWord: case varInt64: case varUInt64: case varSingle: case varDouble:
    case varCurrency: case varFMTBcd:
      return !value.AsBoolean();
    default:
      return false;
  }
}

void StoreFloat(T type, const Variant& value, double d, uint8_t* buf) {
  if (type == T::qrtSingle) {
    // Converting a finite double beyond the float range is undefined behaviour, so it raises
    // first. Infinities and NaN have float forms and pass through. The variant is a parameter only
    // so that its type can be named in the error.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) VarOverflowError(value.VarType(), varSingle);
    qrStoreLE<float>(buf, static_cast<float>(d));
  } else if (type == T::qrtDouble) {
    qrStoreLE<double>(buf, d);
  } else {
    qrDoubleToExtended(d, buf);
  }
}

// Goes from text to a scaled integer through a decimal, without a double in between, so that a
// fraction such as 0.1 picks up no binary rounding. With "." as the separator, "12.5" gives 125000
// units, four decimals being kept.
Currency TextToCurrency(const TFormatSettings& fs, const std::string& text) {
  DecimalNumber d;
  if (!ParseDecimalText(text, fs.DecimalSeparator, d))
    throw EConvertError(Format("'%s' is not a valid floating point value", {text}));
  int64_t units;
  if (!DecimalToScaledInt64(d, 4, units)) throw EqrBcdOverflow(qrErrOutOfRange, "BCD overflow");
  return Currency{units};
}

TTimeStamp ToTimeStamp(TDateTime dt) { return DateTimeToTimeStamp(dt); }

// ------------------------------------------------------------ shared writer

// The field conversion reads texts with the format settings; the byte-array
// conversion reads dates and times as ISO literals, floats through the
// variant's own conversion, and gives BCD values straight to the currency check.
enum class Rules { Field, Bytes };

// A one-byte character: one character of text in the code page (a byte
// string's own byte under the ANSI code page), or its code as an Integer.
uint8_t NativeChar(const Variant& value, uint32_t codePage) {
  // Two checks are needed here: the text must be a single UTF-16 unit, and that unit must encode
  // to a single byte. A character that takes two bytes in the code page passes the first and fails
  // the second.
  if (codePage != qrCP_ACP) {
    std::u16string text = value.AsWideString();
    if (text.size() != 1) InvalidChar();
    std::string bytes = qrWideStringToString(text, codePage);
    if (bytes.size() != 1) InvalidChar();
    return static_cast<uint8_t>(bytes[0]);
  }
  if (value.IsText()) {
    std::string bytes = value.AsString();
    if (bytes.size() != 1) InvalidChar();
    return static_cast<uint8_t>(bytes[0]);
  }
  // Among the number kinds just varInteger is taken as a character code, so 65 stores the byte 65.
  // Other integer kinds fall through to InvalidChar, as does a code outside 0 to 255.
  if (value.VarType() == varInteger) {
    int32_t code = value.AsInteger();
    if (code < 0 || code > 255) InvalidChar();
    return static_cast<uint8_t>(code);
  }
  InvalidChar();
}

void WriteNative(const TFormatSettings& fs, T type, uint32_t codePage, int precision, int length, const Variant& value,
                 uint8_t* buf, size_t size, bool truncate, Rules rules) {
  const bool iso = rules == Rules::Bytes;
  // A decimal's own length check answers with its overflow error.
  size_t native = qrNativeValueSize(type, precision);
  // A native size of 0 means a string, byte array, BLOB or interval. Those skip this check and are
  // bounded, or rejected, in their own cases.
  if (native && type != T::qrtFmtBCD) QR_CHECK(size >= native, kModule);
  switch (type) {
    case T::qrtBoolean:
      buf[0] = value.AsBoolean() ? 1 : 0;
      break;
    case T::qrtChar:
      buf[0] = NativeChar(value, codePage);
      break;
    case T::qrtWideChar: {
      std::u16string text = value.AsWideString();
      if (text.size() != 1) InvalidChar();
      qrStoreLE<uint16_t>(buf, text[0]);
      break;
    }
    case T::qrtByte: {
      // The integer cases share this pattern: cut to a whole number, check against the field's
      // range, then narrow. The check is called with true, so it throws rather than returning
      // false, and the cast after it cannot wrap. The order matters, since a value narrowed first
      // would pass.
      int64_t v = TruncatedInteger(value);
      qrCheckByteRange(true, v);
      buf[0] = static_cast<uint8_t>(v);
      break;
    }
    case T::qrtWord16: {
      int64_t v = TruncatedInteger(value);
      qrCheckWordRange(true, v);
      qrStoreLE<uint16_t>(buf, static_cast<uint16_t>(v));
      break;
    }
    case T::qrtWord32: {
      int64_t v = TruncatedInteger(value);
      qrCheckDWordRange(true, v);
      qrStoreLE<uint32_t>(buf, static_cast<uint32_t>(v));
      break;
    }
    case T::qrtInt8: {
      int64_t v = TruncatedInteger(value);
      qrCheckShortIntRange(true, v);
      buf[0] = static_cast<uint8_t>(static_cast<int8_t>(v));
      break;
    }
    case T::qrtInt16: {
      int64_t v = TruncatedInteger(value);
      qrCheckSmallIntRange(true, v);
      qrStoreLE<int16_t>(buf, static_cast<int16_t>(v));
      break;
    }
    case T::qrtInt32: {
      // An Integer already has the field's width and is read directly; the range check then
      // matters for the other kinds.
      int64_t v = value.VarType() == varInteger ? value.AsInteger() : TruncatedInteger(value);
      qrCheckIntegerRange(true, v);
      qrStoreLE<int32_t>(buf, static_cast<int32_t>(v));
      break;
    }
    case T::qrtInt64:
      // Int64FieldValue raises on overflow itself, so no range check follows as it does for the
      // narrower types.
      qrStoreLE<int64_t>(buf, Int64FieldValue(value));
      break;
    case T::qrtAutoInc:
    case T::qrtRecRev:
      qrStoreLE<uint32_t>(buf, static_cast<uint32_t>(value.AsInteger()));
      break;
    case T::qrtSingle:
    case T::qrtDouble:
    case T::qrtExtended:
      StoreFloat(type, value, FloatFieldValue(fs, value, rules == Rules::Field), buf);
      break;
    case T::qrtCurrency:
      qrStoreLE<int64_t>(buf, value.AsCurrency().Value);
      break;
    case T::qrtDate: {
      TDateTime dt;
      if (value.IsText())
        dt = iso ? qrVariantToIsoDate(value) : StrToDateTime(value.AsString(), fs);
      else
        dt = value.AsDateTime();
      // Stores the day number alone; a time of day in the value is dropped. The time case below
      // does the opposite and keeps only the milliseconds of the day.
      qrStoreLE<int32_t>(buf, ToTimeStamp(dt).Date);
      break;
    }
    case T::qrtTime: {
      TDateTime dt;
      if (iso && value.IsText())
        dt = qrVariantToIsoTime(value);
      else if (!iso && value.VarType() == varOleStr)
        dt = StrToDateTime(value.AsString(), fs);
      else
        dt = value.AsDateTime();
      qrStoreLE<int32_t>(buf, ToTimeStamp(dt).Time);
      break;
    }
    case T::qrtDateTime: {
      TDateTime dt;
      // The order of these tests decides how a value is read: text first, by ISO or by fs, then
      // the refusal of a numeric zero, then the general conversion. ZeroTimestamp does not return,
      // so dt is set whenever the store below is reached.
      if (iso && value.IsText())
        dt = qrVariantToIsoTimeStamp(value);
      else if (!iso && value.VarType() == varOleStr)
        dt = StrToDateTime(value.AsString(), fs);
      else if (IsZeroNumber(value))
        ZeroTimestamp();
      else
        dt = value.AsDateTime();
      // Date and time are joined into one millisecond count. One second past midnight on
      // 0001-01-02, which is day 2, is stored as 2 x 86400000 + 1000 = 172801000.
      qrStoreLE<double>(buf, TimeStampToMSecs(ToTimeStamp(dt)));
      break;
    }
    case T::qrtNullString:
    case T::qrtBlobMemo:
    case T::qrtShortString:
    case T::qrtWideString:
    case T::qrtBlobWideMemo:
      StringToField(type, codePage, length, value, buf, size, truncate);
      break;
    case T::qrtByteArray: {
      // An array shorter than the field is followed by zeros: 3 bytes in an 8-byte field leave 5
      // zero bytes. A value that is not an array leaves the whole field zero. The size tests keep
      // memset and memcpy from being called for an empty field.
      if (size) std::memset(buf, 0, size);
      if (value.IsArray()) {
        const std::vector<uint8_t>& bytes = value.Bytes();
        if (bytes.size() > size && !truncate) TooWide(bytes.size(), size);
        if (size && !bytes.empty()) std::memcpy(buf, bytes.data(), std::min(bytes.size(), size));
      }
      break;
    }
    case T::qrtGuid:
      qrTextToGuid(value.AsString(), buf);
      break;
    case T::qrtBCD: {
      // For decimals, length carries the scale. Text under the field rules is first read with fs
      // into a currency; anything else goes to the precision and scale check unchanged.
      Currency c = value.IsText() && !iso
                       ? qrVariantToCurrencyChecked(Variant(TextToCurrency(fs, value.AsString())), precision, length)
                       : qrVariantToCurrencyChecked(value, precision, length);
      qrStoreLE<int64_t>(buf, c.Value);
      break;
    }
    case T::qrtFmtBCD:
      qrVariantToBcd(value, precision, length, size, buf);
      break;
    case T::qrtInterval:
    case T::qrtBlob:
    case T::qrtBlobGraphic:
      // These types have no native form to write. qrVariantToBytesFmt deals with them before it
      // would call this function, so they arrive here only through the field conversion.
      qrAssertionFailed(kModule, __LINE__);
  }
}

// Removes one pair of quotes, and only when both are there. The size test keeps a lone quote from
// counting as both the opening and the closing one.
std::string_view StripQuotes(std::string_view t) {
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') return t.substr(1, t.size() - 2);
  return t;
}

bool IsoDateParts(std::string_view t, TDateTime& out) {
  // The length is tested first, which makes the indexing of t[4] and t[7] valid. The layout alone
  // is not enough: "2024-02-30" has the right shape and is turned down by TryEncodeDate.
  return t.size() == 10 && t[4] == '-' && t[7] == '-' &&
         TryEncodeDate(qrParseDigits(t, 1, 4), qrParseDigits(t, 6, 2), qrParseDigits(t, 9, 2), out);
}

bool IsoTimeParts(std::string_view t, TDateTime& out) {
  // Without milliseconds the literal has 8 characters, with them 12, so exactly three fraction
  // digits are accepted: "12:30:45.250" passes and "12:30:45.25" does not.
  if (!(t.size() == 8 || t.size() == 12) || t[2] != ':' || t[5] != ':') return false;
  if (t.size() == 12 && t[8] != '.') return false;
  int ms = t.size() == 12 ? qrParseDigits(t, 10, 3) : 0;
  return TryEncodeTime(qrParseDigits(t, 1, 2), qrParseDigits(t, 4, 2), qrParseDigits(t, 7, 2), ms, out);
}

bool IsoTimeStampParts(std::string_view t, TDateTime& out) {
  // The two lengths are a 10-character date, one blank, and a time of 8 or 12 characters. Once
  // they hold, both substr calls below stay within the text.
  if (!(t.size() == 19 || t.size() == 23) || t[10] != ' ') return false;
  TDateTime date, time;
  if (!IsoDateParts(t.substr(0, 10), date) || !IsoTimeParts(t.substr(11), time)) return false;
  out = qrComposeDateTime(date, time);
  return true;
}

}  // namespace

// ------------------------------------------------------------ public

size_t qrNativeValueSize(TqrFieldType type, int precision) {
  if (type == T::qrtFmtBCD) return qrFmtBcdSize(precision);
  // A BLOB's number and an interval are no native values.
  if (qrFieldCategory(type) == TqrFieldCategory::Blob || type == T::qrtInterval) return 0;
  return qrFieldTypeTraits(type).fixedSize;
}

Variant qrFieldToVariant(TqrFieldType type, uint32_t codePage, size_t size, const void* buffer, int length) {
  const auto* buf = static_cast<const uint8_t*>(buffer);
  // The precision of 1 is a placeholder. It affects only qrtFmtBCD, which is left out of the check
  // here and tested in its own case against the precision found in the stored bytes.
  size_t native = qrNativeValueSize(type, 1);
  if (native && type != T::qrtFmtBCD) QR_CHECK(size >= native, kModule);
  switch (type) {
    case T::qrtBoolean: return Variant(buf[0] != 0);
    case T::qrtChar: {
      std::u16string w = qrStringToWideString(std::string_view(reinterpret_cast<const char*>(buf), 1), codePage);
      // Under the ANSI code page the result is a one-character text. Under other code pages it is
      // the character's code as a 16-bit number, or 0 when the byte is zero or decodes to nothing.
      if (codePage == qrCP_ACP) return Variant(w);
      return Variant(static_cast<uint16_t>(buf[0] == 0 || w.empty() ? 0 : w[0]));
    }
    case T::qrtWideChar: return Variant(std::u16string(1, static_cast<char16_t>(qrLoadLE<uint16_t>(buf))));
    case T::qrtByte: return Variant(buf[0]);
    case T::qrtWord16: return Variant(qrLoadLE<uint16_t>(buf));
    case T::qrtInt8: return Variant(static_cast<int8_t>(buf[0]));
    case T::qrtInt16: return Variant(qrLoadLE<int16_t>(buf));
    case T::qrtInt32: return Variant(qrLoadLE<int32_t>(buf));
    case T::qrtInt64: return Variant(qrLoadLE<int64_t>(buf));
    case T::qrtWord32:
    case T::qrtAutoInc:
    case T::qrtRecRev: {
      uint32_t v = qrLoadLE<uint32_t>(buf);
      // 2147483647 still comes back as an Integer; from 2147483648 on the value no longer fits a
      // signed 32-bit integer and becomes a double, which holds 32-bit numbers exactly.
      if (v < 0x80000000u) return Variant(static_cast<int32_t>(v));
      return Variant(static_cast<double>(v));
    }
    case T::qrtSingle: return Variant(static_cast<double>(qrLoadLE<float>(buf)));
    case T::qrtDouble: return Variant(qrLoadLE<double>(buf));
    case T::qrtExtended: return Variant(qrExtendedToDouble(buf));
    case T::qrtCurrency:
    case T::qrtBCD: return Variant(Currency{qrLoadLE<int64_t>(buf)});
    // Subtracting qrDateDelta moves the stored day number to the day count of TDateTime. The
    // widening to double comes first, so extreme stored numbers do not overflow an integer.
    case T::qrtDate: return Variant::FromDateTime(static_cast<double>(qrLoadLE<int32_t>(buf)) - qrDateDelta);
    // A TDateTime holds time as a fraction of a day: 43200000 milliseconds, which is noon, gives
    // 0.5.
    case T::qrtTime: return Variant::FromDateTime(static_cast<double>(qrLoadLE<int32_t>(buf)) / qrMSecsPerDay);
    case T::qrtDateTime: {
      double ms = qrLoadLE<double>(buf);
      TDateTime dt;
      // The stored double may hold bit patterns that are no date at all, so the conversion is
      // tried and a failure is reported with the number itself.
      if (!TryMSecsToDateTime(ms, dt)) throw EConvertError(Format("'%s' is not a valid timestamp", {FloatToStr(ms)}));
      return Variant::FromDateTime(dt);
    }
    case T::qrtBlob:
    case T::qrtBlobGraphic:
    // With size 0 the buffer pointer is not used at all, and the result is an empty array. The
    // final 1 is the lower bound of the array.
    case T::qrtByteArray: return Variant::FromBytes(size ? std::vector<uint8_t>(buf, buf + size) : std::vector<uint8_t>(), 1);
    case T::qrtNullString:
    case T::qrtBlobMemo:
    case T::qrtShortString: {
      size_t n;
      const uint8_t* p = buf;
      if (type == T::qrtShortString) {
        QR_CHECK(size >= 1, kModule);
        // The stored count is not relied on beyond the field: a count byte of 200 in an 11-byte
        // field reads 10 characters' bytes, not 200.
        n = std::min<size_t>(buf[0], size - 1);
        p = buf + 1;
      } else {
        const void* zero = size ? std::memchr(buf, 0, size) : nullptr;
        // A field without a zero byte is read to its full size, so a missing terminator does not
        // carry the read past the buffer.
        n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - buf) : size;
      }
      return Variant(PadBlanks(qrStringToWideString(std::string_view(reinterpret_cast<const char*>(p), n), codePage),
                               length));
    }
    case T::qrtWideString:
    case T::qrtBlobWideMemo: {
      std::u16string w;
      // The i + 1 test leaves an odd last byte unread: a size of 7 gives units at offsets 0, 2 and
      // 4. Reading also stops at the first zero unit.
      for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(qrLoadLE<uint16_t>(buf + i));
        if (!c) break;
        w += c;
      }
      return Variant(PadBlanks(std::move(w), length));
    }
    case T::qrtGuid: return Variant(qrStringToWideString(qrGuidToText(buf), qrCP_ACP));
    case T::qrtFmtBCD: {
      // Stored bytes are input: the precision must fit both the type and
      // the bytes that are really there.
      QR_CHECK(size >= 2, kModule);
      TBcd b;
      b.Precision = buf[0];
      b.SignSpecialPlaces = buf[1];
      if (b.Precision < 1 || b.Precision > 64 || size < qrFmtBcdSize(b.Precision))
        throw EqrBcdOverflow(qrErrOutOfRange, "BCD overflow");
      // Two digits share a byte, so a precision of 5 copies 3 bytes. The limits just tested bound
      // this copy on both sides: 64 digits take 32 bytes of Fraction, and the size test covers the
      // source.
      std::memcpy(b.Fraction, buf + 2, (b.Precision + 1) / 2);
      DecimalNumber check;
      // Decoding serves purely as a test that the stored digits and sign form a number. The
      // decimal itself is dropped and the variant is built from b.
      if (!qrBcdToDecimal(b, check)) throw EqrBcdOverflow(qrErrOutOfRange, "BCD overflow");
      return qrBcdToVariant(b);
    }
    case T::qrtInterval:
      break;
  }
  qrAssertionFailed(kModule, __LINE__);
}

void qrVariantToFieldFmt(const TFormatSettings& fs, TqrFieldType type, uint32_t codePage, int precision, int length,
                         const Variant& value, void* buffer, size_t size, bool truncate) {
  WriteNative(fs, type, codePage, precision, length, value, static_cast<uint8_t*>(buffer), size, truncate,
              Rules::Field);
}

void qrVariantToField(TqrFieldType type, uint32_t codePage, int precision, int length, const Variant& value,
                      void* buffer, size_t size) {
  // Threads have no locale of their own here: a thread's locale is the
  // process default LCID.
  qrVariantToFieldFmt(qrGetFormatSettings(qrGetDefaultLCID()), type, codePage, precision, length, value, buffer, size,
                      false);
}

std::vector<uint8_t> qrVariantToBytesFmt(const TFormatSettings& fs, TqrFieldType type, uint32_t codePage, int length,
                                         int precision, const Variant& value) {
  // Null is answered before the switch, so no conversion below has to deal with it, and the types
  // that would end in an assertion return an empty array for it too.
  if (value.IsNull()) return {};
  switch (type) {
    case T::qrtBlob:
      return {};
    case T::qrtBlobGraphic:
    case T::qrtInterval:
      qrAssertionFailed(kModule, __LINE__);
    case T::qrtByteArray:
      return value.IsArray() ? value.Bytes() : std::vector<uint8_t>();
    case T::qrtNullString:
    case T::qrtBlobMemo:
    case T::qrtShortString: {
      std::u16string text = FieldText(value, length);
      std::string bytes = qrWideStringToString(text, codePage);
      std::vector<uint8_t> out;
      if (type == T::qrtShortString) {
        // The count has to fit one byte, and here there is no field size or truncate flag to cut
        // by, so longer text is refused.
        if (bytes.size() > 255) TooWide(bytes.size(), 255);
        out.push_back(static_cast<uint8_t>(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
      } else {
        out.assign(bytes.begin(), bytes.end());
        // The terminator is part of the result: "AB" gives three bytes here, the last one zero. As
        // a short string it gives three as well, but with the count 2 in front and no terminator.
        out.push_back(0);
      }
      return out;
    }
    case T::qrtWideString:
    case T::qrtBlobWideMemo: {
      std::u16string text = FieldText(value, length);
      // Sized for one unit more than the text. The loop leaves that last unit at zero, where it
      // ends the string: "AB" gives 6 bytes.
      std::vector<uint8_t> out((text.size() + 1) * 2, 0);
      for (size_t i = 0; i < text.size(); ++i) qrStoreLE<uint16_t>(out.data() + 2 * i, text[i]);
      return out;
    }
    default: {
      std::vector<uint8_t> out(qrNativeValueSize(type, precision), 0);
      // precision and length change places between this function's parameters and WriteNative's.
      // Both are int, so a swapped call compiles without complaint.
      WriteNative(fs, type, codePage, precision, length, value, out.data(), out.size(), false, Rules::Bytes);
      return out;
    }
  }
}

// Takes length before precision, the reverse of qrVariantToField. Check the order when moving a
// call from one to the other.
std::vector<uint8_t> qrVariantToBytes(TqrFieldType type, uint32_t codePage, int length, int precision,
                                      const Variant& value) {
  return qrVariantToBytesFmt(qrGetFormatSettings(qrGetDefaultLCID()), type, codePage, length, precision, value);
}

bool qrCheckByteRange(bool raiseError, int64_t value) { return CheckRange(raiseError, value, 0, UINT8_MAX); }
bool qrCheckWordRange(bool raiseError, int64_t value) { return CheckRange(raiseError, value, 0, UINT16_MAX); }
bool qrCheckDWordRange(bool raiseError, int64_t value) { return CheckRange(raiseError, value, 0, UINT32_MAX); }
bool qrCheckShortIntRange(bool raiseError, int64_t value) { return CheckRange(raiseError, value, INT8_MIN, INT8_MAX); }
bool qrCheckSmallIntRange(bool raiseError, int64_t value) {
  return CheckRange(raiseError, value, INT16_MIN, INT16_MAX);
}
bool qrCheckIntegerRange(bool raiseError, int64_t value) {
  return CheckRange(raiseError, value, INT32_MIN, INT32_MAX);
}

// Positions start at 1, to match the literal layouts: in "2024-07-15" start 6 with count 2 gives
// 7. Positions outside the text are skipped like non-digits, and no digits at all give 0. There is
// no overflow check; the callers here ask for at most four digits.
int qrParseDigits(std::string_view text, int start, int count) {
  int value = 0;
  for (int i = start; i < start + count; ++i) {
    if (i < 1 || static_cast<size_t>(i) > text.size()) continue;
    char c = text[static_cast<size_t>(i) - 1];
    if (c >= '0' && c <= '9') value = value * 10 + (c - '0');
  }
  return value;
}

bool qrIsIsoDate(std::string_view text) {
  TDateTime d;
  return IsoDateParts(StripQuotes(text), d);
}

// Reads by position without checking the layout, so the caller should have asked qrIsIsoDate
// first, as qrVariantToIsoDate does.
TDateTime qrIsoToDate(std::string_view text) {
  std::string_view t = StripQuotes(text);
  return EncodeDate(qrParseDigits(t, 1, 4), qrParseDigits(t, 6, 2), qrParseDigits(t, 9, 2));
}

bool qrIsIsoTime(std::string_view text) {
  TDateTime d;
  return IsoTimeParts(StripQuotes(text), d);
}

TDateTime qrIsoToTime(std::string_view text) {
  std::string_view t = StripQuotes(text);
  return EncodeTime(qrParseDigits(t, 1, 2), qrParseDigits(t, 4, 2), qrParseDigits(t, 7, 2),
                    t.size() >= 12 ? qrParseDigits(t, 10, 3) : 0);
}

bool qrIsIsoTimeStamp(std::string_view text) {
  TDateTime d;
  return IsoTimeStampParts(StripQuotes(text), d);
}

TDateTime qrIsoToTimeStamp(std::string_view text) {
  std::string_view t = StripQuotes(text);
  // The quotes come off once, around the whole literal, before it is split. string_view::substr
  // throws when it starts past the end, so the time part is taken only from a text longer than 11
  // characters; otherwise an empty one is passed on.
  return qrComposeDateTime(qrIsoToDate(t.substr(0, 10)), qrIsoToTime(t.size() > 11 ? t.substr(11) : std::string_view()));
}

TDateTime qrVariantToIsoDate(const Variant& value) {
  std::string text = value.AsString();
  if (!qrIsIsoDate(text)) throw Exception(Format("Invalid date format %s", {text}));
  return qrIsoToDate(text);
}

TDateTime qrVariantToIsoTime(const Variant& value) {
  std::string text = value.AsString();
  if (!qrIsIsoTime(text)) throw Exception(Format("Invalid time format %s", {text}));
  return qrIsoToTime(text);
}

TDateTime qrVariantToIsoTimeStamp(const Variant& value) {
  std::string text = value.AsString();
  if (!qrIsIsoTimeStamp(text)) throw Exception(Format("Invalid date/time format %s", {text}));
  return qrIsoToTimeStamp(text);
}

std::string qrVarArrayToString(const Variant& value) {
  const std::vector<uint8_t>& bytes = value.Bytes();
  int high = value.VarArrayHighBound();
  // The upper bound is used as the byte count, which matches arrays whose lower bound is 1. A
  // bound of 0 or less gives an empty string; without that test a negative one would become a huge
  // size_t.
  size_t n = high <= 0 ? 0 : std::min(bytes.size(), static_cast<size_t>(high));
  return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

bool qrVarIsEmptyOrNull(const Variant& value) { return value.IsEmptyOrNull(); }

// ------------------------------------------------------------ GUID

std::string qrGuidToText(const uint8_t* g) {
  char buf[40];
  // The first three groups are little-endian numbers, the last eight bytes print in stored order.
  // Stored bytes 78 56 34 12 therefore show as 12345678. The text takes 38 characters and a
  // terminator, within the 40 of buf.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", qrLoadLE<uint32_t>(g),
                unsigned(qrLoadLE<uint16_t>(g + 4)), unsigned(qrLoadLE<uint16_t>(g + 6)), g[8], g[9], g[10], g[11], g[12],
                g[13], g[14], g[15]);
  return buf;
}

bool qrTryTextToGuid(std::string_view text, uint8_t* g) {
  static constexpr std::string_view layout = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (text.size() != layout.size()) return false;
  // The digits are collected here first and g is written after the loop, so a bad character leaves
  // g unchanged. The layout has 32 X places, which fill this array exactly.
  uint8_t nibbles[32];
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (layout[i] != 'X') {
      if (c != layout[i]) return false;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    // Setting bit 0x20 turns an upper-case letter into its lower-case form, so one formula serves
    // both cases: 'B' and 'b' give 11.
    nibbles[count++] = static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  auto value = [&](size_t at, size_t digits) {
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) v = v << 4 | nibbles[at + k];
    return v;
  };
  // The first 16 digits make up the three numbers, at digit offsets 0, 8 and 12; the remaining 16
  // make eight single bytes. This is the reverse of qrGuidToText.
  qrStoreLE<uint32_t>(g, value(0, 8));
  qrStoreLE<uint16_t>(g + 4, static_cast<uint16_t>(value(8, 4)));
  qrStoreLE<uint16_t>(g + 6, static_cast<uint16_t>(value(12, 4)));
  for (size_t k = 0; k < 8; ++k) g[8 + k] = static_cast<uint8_t>(value(16 + 2 * k, 2));
  return true;
}

void qrTextToGuid(std::string_view text, uint8_t* g) {
  if (!qrTryTextToGuid(text, g)) throw EConvertError(Format("'%s' is not a valid GUID value", {std::string(text)}));
}

}  // namespace qr
