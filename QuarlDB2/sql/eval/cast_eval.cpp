// CAST: the conversion of a value to a column data type, by target type and
// by the kind of the incoming Variant, with the integer range checks, the
// decimal round trip through the engine's packed BCD, the SQL text forms of
// dates and numbers, and fixed CHAR padding.
//
// Invariants:
//  1. The result's kind agrees with the target type: integers of the
//     target's width (Double for the unsigned 32-bit ones), Double for
//     floating targets, Currency for decimals, Date for dates and times,
//     wide strings for texts.
//  2. Every conversion without a rule raises "Invalid cast" at the CAST
//     keyword; nothing is cut without the rule saying so.
#include "foundation/bcd.h"
#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/numeric_text.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrsdTypes.h"
#include "foundation/value_conversion.h"
#include "foundation/variant.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpFunctions.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/sql_type_rules.h"
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace qr {

namespace {

using CT = TqrFieldType;

// The widest fixed CHAR a CAST pads to.
constexpr int32_t kMaxPaddedChars = 1 << 20;

enum class CastKind { Integer, Floating, Date, Decimal, Text, Boolean, Other };

CastKind KindOf(const Variant& v) {
  switch (v.VarType()) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64: return CastKind::Integer;
    case varSingle:
    case varDouble:
    case varCurrency: return CastKind::Floating;
    case varDate: return CastKind::Date;
    case varFMTBcd: return CastKind::Decimal;
    case varString:
    case varOleStr: return CastKind::Text;
    case varBoolean: return CastKind::Boolean;
    default: return CastKind::Other;
  }
}

const TFormatSettings& CastFormat() {
  static const TFormatSettings fs = [] {
    TFormatSettings s;
    s.DecimalSeparator = '.';
    s.ThousandSeparator = ',';
    return s;
  }();
  return fs;
}

// A number in the general form, without the zero before the point of a
// value strictly between -1 and 1.
std::string CastNumberText(double d) {
  std::string s = FormatFloatGeneral(d, 15, 0, '.');
  if (s.rfind("0.", 0) == 0) return s.substr(1);
  if (s.rfind("-0.", 0) == 0) return "-" + s.substr(2);
  return s;
}

std::string TwoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string DateText(TDateTime t) {
  int y = 0, m = 0, d = 0;
  DecodeDate(t, y, m, d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

std::string ClockText(TDateTime t) {
  int h = 0, mi = 0, s = 0, ms = 0;
  DecodeTime(t, h, mi, s, ms);
  return TwoDigits(h) + ":" + TwoDigits(mi) + ":" + TwoDigits(s);
}

// A date-time as the SQL literal text it stands for.
std::string DateLiteralText(TDateTime t) {
  double whole = std::trunc(t);
  if (whole == 0) return "TIME'" + ClockText(t) + "'";
  if (t != whole) return "TIMESTAMP'" + DateText(t) + " " + ClockText(t) + "'";
  return "DATE'" + DateText(t) + "'";
}

// The value as a 64-bit integer, fractions cut toward zero; a floating value
// outside the range raises the foundation's overflow error.
int64_t TruncatedInteger(const Variant& v, CastKind kind) {
  switch (kind) {
    case CastKind::Integer: return v.AsInt64();
    case CastKind::Boolean: return v.AsBoolean() ? 1 : 0;
    case CastKind::Text: return StrToInt64(v.AsString());
    case CastKind::Floating:
      if (v.VarType() == varCurrency) return v.AsCurrency().Value / qrCurrencyScale;
      [[fallthrough]];
    case CastKind::Date:
    case CastKind::Decimal: return Variant(std::trunc(v.AsDouble())).AsInt64();
    default: return 0;
  }
}

double CastDouble(const Variant& v, CastKind kind) {
  switch (kind) {
    case CastKind::Boolean: return v.AsBoolean() ? 1 : 0;
    case CastKind::Text: return StrToFloat(v.AsString(), CastFormat());
    default: return v.AsDouble();
  }
}

// A text of plain decimal digits is read exactly: through a double, a value
// of sixteen significant digits or more came back a unit off in its last
// place.  Other texts (exponents) still read as a floating-point number.
bool CastCurrency(const Variant& v, CastKind kind, Currency& out) {
  if (kind == CastKind::Text) {
    std::string text = v.AsString();
    size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
    std::string_view digits;
    if (first != std::string::npos) digits = std::string_view(text).substr(first, last - first + 1);
    TBcd bcd;
    if (!digits.empty() && qrTryStrToBcdSep(digits, CastFormat().DecimalSeparator, bcd)) return qrBcdToCurr(bcd, out);
  }
  return qrTryDoubleToCurrency(CastDouble(v, kind), out);
}

void RangeError(const char* what, int64_t value) {
  throw Exception("Range error while casting: " + std::string(what) + " value out of range:" +
                  std::to_string(value));
}

}  // namespace

CT TqrSqlsfCast::ResolveType(TqrSqlContext* context) {
  if (Argument) Argument->GetDataType(context);
  return CT(TargetType);
}

void TqrSqlsfCast::CheckType(TqrSqlContext* context, CT type) {
  CT result = GetDataType(context);
  if (qrSqlIsTextOrBlobType(type) && qrSqlIsTextOrBlobType(result)) return;
  if (qrSqlIsDateTimeType(type) && qrSqlIsDateTimeType(result)) return;
  if (qrSqlIsNumericType(type) && qrSqlIsNumericType(result)) return;
  if (type != result) RaiseTypeMismatch("");
}

uint32_t TqrSqlsfCast::GetLocale(TqrSqlContext* context) {
  if (LocaleId > 0) return uint32_t(LocaleId);
  std::string name = GetLocaleName();
  if (!name.empty()) {
    int32_t id = qrLocaleByName(name);
    if (id > 0) return uint32_t(id);
  }
  return Argument ? Argument->GetLocale(context) : 0;
}

bool qrSqlCastToText(const Variant& in, TqrFieldType from, std::u16string& text) {
  const CastKind kind = KindOf(in);
  if ((from == CT::qrtBCD || from == CT::qrtFmtBCD) && kind != CastKind::Text) {
    text = Variant(FormatFloatGeneral(in.AsDouble(), 15, 0, '.')).AsWideString();
    return true;
  }
  switch (kind) {
    case CastKind::Integer: text = in.AsWideString(); return true;
    case CastKind::Floating:
    case CastKind::Decimal: text = Variant(CastNumberText(in.AsDouble())).AsWideString(); return true;
    case CastKind::Date: text = Variant(DateLiteralText(in.AsDouble())).AsWideString(); return true;
    case CastKind::Boolean: text = in.AsBoolean() ? u"TRUE" : u"FALSE"; return true;
    case CastKind::Text: text = in.AsWideString(); return true;
    default: return false;
  }
}

namespace {

bool IsNumberKind(CastKind kind) {
  return kind == CastKind::Integer || kind == CastKind::Floating || kind == CastKind::Date || kind == CastKind::Decimal;
}

// Numbers, texts and truth values are what a numeric target takes.
bool TakesNumber(CastKind kind) { return IsNumberKind(kind) || kind == CastKind::Text || kind == CastKind::Boolean; }

// Each conversion below returns false for an incoming kind its target has
// no rule for; the caller raises "Invalid cast" at the keyword.

bool CastToBoolean(const Variant& in, CastKind kind, Variant& value) {
  if (IsNumberKind(kind)) {
    value = Variant(in.AsDouble() != 0);
  } else if (kind == CastKind::Text) {
    std::string s = in.AsString();
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (s != "TRUE" && s != "FALSE") return false;
    value = Variant(s == "TRUE");
  } else if (kind == CastKind::Boolean) {
    value = in;
  } else {
    return false;
  }
  return true;
}

// The integer target's own width; the unsigned 32-bit ones go as Double.
Variant CastToInteger(CT target, int64_t v) {
  switch (target) {
    case CT::qrtByte:
      if (v < 0 || v > 255) RangeError("byte", v);
      return Variant(uint8_t(v));
    case CT::qrtWord16:
      if (v < 0 || v > 65535) RangeError("word", v);
      return Variant(uint16_t(v));
    case CT::qrtInt8:
      if (v < -128 || v > 127) RangeError("shortint", v);
      return Variant(int8_t(v));
    case CT::qrtInt16:
      if (v < -32768 || v > 32767) RangeError("smallint", v);
      return Variant(int16_t(v));
    case CT::qrtInt32:
      if (v < INT32_MIN || v > INT32_MAX) RangeError("integer", v);
      return Variant(int32_t(v));
    case CT::qrtInt64: return Variant(v);
    default:
      if (v < 0 || v > int64_t(UINT32_MAX)) RangeError("dword", v);
      return Variant(double(v));
  }
}

// The value through the packed BCD of the target's precision and scale and
// back, so that what the column would cut is cut here too.
Variant CastToDecimal(const Variant& in, CastKind kind, int32_t size, int32_t decimals) {
  Currency c;
  if (in.VarType() == varCurrency) {
    c = in.AsCurrency();
  } else if (kind == CastKind::Decimal) {
    if (!qrBcdToCurr(in.AsBcd(), c)) throw EqrBcdOverflow(qrErrOutOfRange, "BCD overflow");
  } else if (!CastCurrency(in, kind, c)) {
    throw EqrBcdOverflow(qrErrOutOfRange, "BCD overflow");
  }
  if (decimals >= size) TqrSqlNode::RaiseStatementError("DECIMAL precision must be greater than scale");
  uint8_t buffer[qrBcdBufferSize] = {};
  qrCurrToBcdChecked(size, decimals, qrBcdPrecisionLostFlag, c, buffer);
  TBcd bcd;
  std::memcpy(&bcd, buffer, sizeof bcd);
  Currency back;
  if (!qrBcdToCurr(bcd, back)) throw EqrBcdOverflow(qrErrOutOfRange, "BCD overflow");
  return Variant(back);
}

[[noreturn]] void RaiseNotTemporal(const std::string& text, const char* what) {
  TqrSqlNode::RaiseStatementError("Cast error: The string \"" + text + "\" does not represent a valid SQL " + what);
}

bool CastToDate(const Variant& in, CastKind kind, TDateTime& t) {
  if (kind == CastKind::Integer) {
    t = double(in.AsInt64());
  } else if (in.VarType() == varDouble || kind == CastKind::Date) {
    t = std::trunc(in.AsDouble());
  } else if (kind == CastKind::Text) {
    std::string s = in.AsString();
    if (!qrIsIsoDate(s)) RaiseNotTemporal(s, "date");
    t = std::trunc(qrIsoToDate(s));
  } else {
    return false;
  }
  return true;
}

bool CastToTime(const Variant& in, CastKind kind, TDateTime& t) {
  double d = 0;
  if (in.VarType() == varDouble || kind == CastKind::Date) {
    d = in.AsDouble();
  } else if (kind == CastKind::Text) {
    std::string s = in.AsString();
    if (!qrIsIsoTime(s)) RaiseNotTemporal(s, "time");
    d = qrIsoToTime(s);
  } else {
    return false;
  }
  t = std::fabs(d - std::trunc(d));
  return true;
}

bool CastToTimeStamp(const Variant& in, CastKind kind, const TqrSqlContext* context, TDateTime& t) {
  if (kind == CastKind::Integer || in.VarType() == varDouble) {
    t = in.AsDouble();
  } else if (kind == CastKind::Date) {
    t = in.AsDouble();
    // A pure time lies on the statement's date, so one statement
    // answers alike however long it runs.
    if (std::trunc(t) == 0 && context) t = qrComposeDateTime(std::trunc(context->Timestamp), t);
  } else if (kind == CastKind::Text) {
    std::string s = in.AsString();
    if (!qrIsIsoTimeStamp(s)) RaiseNotTemporal(s, "timestamp");
    t = qrIsoToTimeStamp(s);
  } else {
    return false;
  }
  return true;
}

bool CastToTemporal(CT target, const Variant& in, CastKind kind, const TqrSqlContext* context, Variant& value) {
  TDateTime t = 0;
  bool ruled = target == CT::qrtDate   ? CastToDate(in, kind, t)
               : target == CT::qrtTime ? CastToTime(in, kind, t)
                                       : CastToTimeStamp(in, kind, context, t);
  if (ruled) value = Variant::FromDateTime(t);
  return ruled;
}

}  // namespace

// The text target: a longer text is cut to the size, anything else that
// would be cut is an error; a fixed CHAR is padded to it.
bool TqrSqlsfCast::CastToText(TqrSqlContext* context, const Variant& in, Variant& value) {
  std::u16string text;
  if (!qrSqlCastToText(in, Argument->GetDataType(context), text)) return false;
  if (Size > 0 && int64_t(text.size()) > Size) {
    if (KindOf(in) != CastKind::Text)
      RaiseStatementError("Invalid cast" + CastToken.PositionText() + " string data truncation");
    text.resize(size_t(Size));
  }
  if (CT(TargetType) == CT::qrtNullString && Decimals > 0 && Size > 0) {
    // No text column is this wide; padding to it would only exhaust memory.
    if (Size > kMaxPaddedChars) return false;
    text.resize(size_t(Size), u' ');
  }
  value = Variant(std::move(text));
  return true;
}

void TqrSqlsfCast::ComputeValue(TqrSqlContext* context, Variant& value) {
  value = Variant::Null();
  if (!Argument) return;
  Variant in;
  Argument->GetValue(context, in);
  if (in.IsEmptyOrNull()) return;
  const CastKind kind = KindOf(in);
  const CT target = CT(TargetType);
  bool ruled = false;
  switch (target) {
    case CT::qrtBoolean: ruled = CastToBoolean(in, kind, value); break;
    case CT::qrtByte:
    case CT::qrtWord16:
    case CT::qrtWord32:
    case CT::qrtInt8:
    case CT::qrtInt16:
    case CT::qrtInt32:
    case CT::qrtInt64:
    case CT::qrtAutoInc:
    case CT::qrtRecRev:
      ruled = TakesNumber(kind);
      if (ruled) value = CastToInteger(target, TruncatedInteger(in, kind));
      break;
    case CT::qrtSingle:
    case CT::qrtDouble:
    case CT::qrtExtended:
      ruled = TakesNumber(kind);
      if (ruled) {
        double d = CastDouble(in, kind);
        value = Variant(target == CT::qrtSingle ? double(float(d)) : d);
      }
      break;
    case CT::qrtCurrency:
    case CT::qrtBCD:
    case CT::qrtFmtBCD:
      ruled = TakesNumber(kind);
      if (ruled) value = CastToDecimal(in, kind, Size, Decimals);
      break;
    case CT::qrtDate:
    case CT::qrtTime:
    case CT::qrtDateTime: ruled = CastToTemporal(target, in, kind, context, value); break;
    case CT::qrtBlob:
    case CT::qrtBlobGraphic: {
      CT from = Argument->GetDataType(context);
      ruled = from == CT::qrtBlob || from == CT::qrtBlobGraphic;
      if (ruled) value = in;
      break;
    }
    case CT::qrtGuid:
      ruled = in.VarType() == varOleStr;
      if (ruled) value = in;
      break;
    case CT::qrtChar:
    case CT::qrtWideChar:
    case CT::qrtBlobMemo:
    case CT::qrtShortString:
    case CT::qrtNullString:
    case CT::qrtWideString:
    case CT::qrtBlobWideMemo: ruled = CastToText(context, in, value); break;
    default: break;
  }
  if (!ruled) RaiseStatementError("Invalid cast" + CastToken.PositionText());
}

}  // namespace qr
