// The built-in scalar functions and their registration.
#include "sql/eval/qrsqlBuiltinFunctions.h"
#include "contract/server_contract.h"
#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/locale_services.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/variant_ops.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/sql_type_rules.h"
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <uuid/uuid.h>

namespace qr {

namespace {

using FT = TqrFieldType;

// ---------------------------------------------------------------------------
// Argument checks

[[noreturn]] void RaiseFunctionError(const char* format, std::string_view name) {
  // The format must hold one %s, which receives the SQL function name. Being noreturn, it lets a
  // check end with this call and the code after it rely on the check having passed.
  throw Exception(Format(format, {std::string(name)}));
}

// Stops at the first Null and gives false for an empty list. An unassigned value counts as Null
// here too.
bool AnyNull(const TqrSqlCallArguments& args) {
  for (const TqrSqlCallArgument& a : args)
    if (a.Value.IsEmptyOrNull()) return true;
  return false;
}

// Looks at the declared type of the argument, not at the value it carries. Callers test for Null
// first, so a Null of a text type gives Null instead of this error.
void CheckNumeric(const TqrSqlCallArgument& a, std::string_view name) {
  if (!qrSqlIsNumericType(a.DataType)) RaiseFunctionError("The %s function only accepts numeric argument values", name);
}

// Applies to the argument before it is rounded, so FLOOR(2147483647.5) is refused although its
// floor would fit. In exchange, any accepted value still fits 32 bits after ceiling or floor.
void CheckIntegerRange(long double x, std::string_view name) {
  // Written as a negated "inside" test so that NaN, which fails every comparison, is refused as
  // well.
  if (!(x >= -2147483648.0L && x <= 2147483647.0L))
    RaiseFunctionError("The %s function only accepts argument values in the INTEGER range", name);
}

// The value as a floating number, of any numeric kind.
long double Real(const Variant& v) {
  // 64-bit integers skip the double step, which would lose digits above 2^53: 9007199254740993
  // would become 9007199254740992 where long double is wider than double.
  if (v.VarType() == varInt64) return static_cast<long double>(v.AsInt64());
  // Unsigned values need their own branch, because reading one above 9223372036854775807 as signed
  // would turn it negative.
  if (v.VarType() == varUInt64) return static_cast<long double>(v.AsUInt64());
  return static_cast<long double>(v.AsDouble());
}

// A result the floating-point unit could not give a number for.
double Finite(double r) {
  // Catches both infinity and NaN, so the floating functions need no domain checks of their own:
  // LN(0) gives minus infinity, LN(-1) gives NaN and EXP(1000) overflows, and each raises here.
  if (!std::isfinite(r)) throw Exception("Invalid floating point operation");
  return r;
}

// The integer a floating value rounds to with ties to even, refused beyond
// the 64-bit range instead of wrapping.
int64_t RoundToEven(long double x) {
  // nearbyint follows the current rounding mode, which is ties to even unless the process changes
  // it: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
  const long double r = std::nearbyint(x);
  // The upper bound is exclusive because 2^63 itself does not fit int64_t, while the lower bound
  // -2^63 does. The test must come before the cast, since converting an out-of-range value is
  // undefined, and its negated form refuses NaN too.
  if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L))
    throw Exception("Invalid floating point operation");
  return static_cast<int64_t>(r);
}

// Walks from the calling field to its statement and on to the database. A call evaluated outside a
// statement yields null, so each user of this must test the result before using it.
TqrSqlDatabaseProxy* DatabaseOf(TqrSqlFieldRef* caller) {
  if (caller == nullptr || caller->OwningStatement() == nullptr) return nullptr;
  return caller->OwningStatement()->Database();
}

// Zero-padded year, month and day, for example 2024-03-07. The time part of the value is ignored.
std::string IsoDateText(TDateTime d) {
  int y, m, day;
  DecodeDate(d, y, m, day);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, day);
  return buf;
}

// Always shows three digits of milliseconds, so 9:05:03 and 7 ms reads 09:05:03.007. The day part
// is ignored.
std::string IsoTimeText(TDateTime d) {
  int h, mi, s, ms;
  DecodeTime(d, h, mi, s, ms);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", h, mi, s, ms);
  return buf;
}

// The text TOSTRING gives for a value of the argument's type.
std::u16string ValueText(const TqrSqlCallArgument& a) {
  const Variant& v = a.Value;
  // Null becomes a visible text rather than a Null result. This is how TOSTRING departs from the
  // other functions: it calls here without a Null test, whereas TOSTRINGLEN filters Nulls out
  // beforehand.
  if (v.IsEmptyOrNull()) return u"<null>";
  if (v.IsArray()) {
    // Binary values are written as upper-case hexadecimal in brackets, high half of each byte
    // first: the bytes 10 and 255 give [0AFF], and an empty array gives [].
    static const char* kDigits = "0123456789ABCDEF";
    std::u16string text = u"[";
    for (uint8_t b : v.Bytes()) {
      text += char16_t(kDigits[b >> 4]);
      text += char16_t(kDigits[b & 15]);
    }
    return text + u"]";
  }
  if (v.VarType() == varDate) {
    // The variant only says that it holds a date, so the declared argument type decides whether
    // the date, the time or both are shown. Under another declared type the text is empty.
    switch (a.DataType) {
      case FT::qrtDate: return qrUtf8ToWide(IsoDateText(v.AsDateTime()));
      case FT::qrtTime: return qrUtf8ToWide(IsoTimeText(v.AsDateTime()));
      case FT::qrtDateTime: return qrUtf8ToWide(IsoDateText(v.AsDateTime()) + " " + IsoTimeText(v.AsDateTime()));
      default: return std::u16string();
    }
  }
  // Text, numbers and other remaining kinds rely on the variant's own conversion.
  return v.AsWideString();
}

// ASCII case mapping of a text, every other character kept as it is.
std::u16string AsciiCase(std::u16string text, bool upper) {
  // The text was taken by value, so the caller's copy stays as it is. Upper and lower ASCII
  // letters lie 32 apart: 'a' is 97 and 'A' is 65.
  for (char16_t& c : text) {
    if (upper && c >= u'a' && c <= u'z') c = char16_t(c - 32);
    if (!upper && c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  }
  return text;
}

// Whole days are the integer part of a TDateTime and the time of day is its fraction. Truncation
// goes towards zero, so -1.25 gives -1, and CURRENT_TIME takes the absolute difference to get
// 0.25.
double DatePart(TDateTime t) { return std::trunc(t); }

// ---------------------------------------------------------------------------
// The intermediate classes: argument count and result description.

#define QR_SF_BASE(Cls, Count, Type, Rule, Size, Decimals)                                \
  class Cls : public TqrSqlBuiltinFunc {                                                  \
    QR_CLASS(Cls, TqrSqlBuiltinFunc)                                                      \
   public:                                                                                \
    Cls() : TqrSqlBuiltinFunc(Count, Type, Rule, Size, Decimals) {}                       \
    Cls(int32_t count, TqrFieldType type, uint8_t rule, int32_t size, int32_t decimals)   \
        : TqrSqlBuiltinFunc(count, type, rule, size, decimals) {}                         \
  };
// Forwards to the five-argument constructor of Base, which is why QR_SF_BASE defines two
// constructors. A class made here has only the default one, so it cannot serve as Base for another
// QR_SF_DERIVED. The result rule is fixed to the declared type.
#define QR_SF_DERIVED(Cls, Base, Count, Type, Size, Decimals)                            \
  class Cls : public Base {                                                              \
    QR_CLASS(Cls, Base)                                                                  \
   public:                                                                               \
    Cls() : Base(Count, Type, TqrSqlAbstractFunc::DeclaredType, Size, Decimals) {}        \
  };

constexpr uint8_t kDeclared = TqrSqlAbstractFunc::DeclaredType;

// The None, One and Two in the names match the argument count. The None classes double as bases
// for their One and Two forms, which change the count and, for text, raise the result size from
// 256 to 8192.
QR_SF_BASE(TsfOneAsFirst, 1, FT::qrtInt32, TqrSqlAbstractFunc::FirstArgumentType, 0, 0)
QR_SF_BASE(TsfTwoAsSecond, 2, FT::qrtInt32, TqrSqlAbstractFunc::SecondArgumentType, 0, 0)
QR_SF_BASE(TsfNoneBoolean, 0, FT::qrtBoolean, kDeclared, 0, 0)
QR_SF_DERIVED(TsfOneBoolean, TsfNoneBoolean, 1, FT::qrtBoolean, 0, 0)
QR_SF_DERIVED(TsfTwoBoolean, TsfNoneBoolean, 2, FT::qrtBoolean, 0, 0)
QR_SF_BASE(TsfNoneGuid, 0, FT::qrtGuid, kDeclared, 0, 0)
QR_SF_BASE(TsfNoneFloat, 0, FT::qrtDouble, kDeclared, 0, 5)
QR_SF_DERIVED(TsfOneFloat, TsfNoneFloat, 1, FT::qrtDouble, 0, 5)
QR_SF_DERIVED(TsfTwoFloat, TsfNoneFloat, 2, FT::qrtDouble, 0, 5)
QR_SF_BASE(TsfNoneString, 0, FT::qrtNullString, kDeclared, 256, 0)
QR_SF_DERIVED(TsfOneString, TsfNoneString, 1, FT::qrtNullString, 8192, 0)
QR_SF_DERIVED(TsfTwoString, TsfNoneString, 2, FT::qrtNullString, 8192, 0)
QR_SF_BASE(TsfNoneWord32, 0, FT::qrtWord32, kDeclared, 0, 0)
QR_SF_BASE(TsfNoneInt32, 0, FT::qrtInt32, kDeclared, 0, 0)
QR_SF_DERIVED(TsfOneInt32, TsfNoneInt32, 1, FT::qrtInt32, 0, 0)
QR_SF_BASE(TsfNoneInt64, 0, FT::qrtInt64, kDeclared, 0, 0)
QR_SF_BASE(TsfNoneChar, 0, FT::qrtChar, kDeclared, 1, 0)
QR_SF_DERIVED(TsfOneChar, TsfNoneChar, 1, FT::qrtChar, 1, 0)
QR_SF_BASE(TsfNoneWChar, 0, FT::qrtWideChar, kDeclared, 2, 0)
QR_SF_DERIVED(TsfOneWChar, TsfNoneWChar, 1, FT::qrtWideChar, 2, 0)
QR_SF_BASE(TsfNoneDate, 0, FT::qrtDate, kDeclared, 1, 0)
QR_SF_BASE(TsfNoneTime, 0, FT::qrtTime, kDeclared, 1, 0)
QR_SF_BASE(TsfNoneDateTime, 0, FT::qrtDateTime, kDeclared, 1, 0)

#undef QR_SF_BASE
#undef QR_SF_DERIVED

// A concrete function: its class, its base and the body of Evaluate (args,
// caller, result and context in scope).
#define QR_SF(Cls, Base, Body) QR_SF_WITH(Cls, Base, , Body)
// The same with further members (Extra) before Evaluate.
#define QR_SF_WITH(Cls, Base, Extra, Body)                                                                   \
  class Cls : public Base {                                                                                  \
    QR_CLASS(Cls, Base)                                                                                      \
   public:                                                                                                   \
    Extra                                                                                                    \
    void Evaluate(const TqrSqlCallArguments& args, TqrSqlFieldRef* caller, Variant& result,                  \
                  TqrSqlContext* context) override {                                                         \
      (void)args;                                                                                            \
      (void)caller;                                                                                          \
      (void)context;                                                                                         \
      Body                                                                                                   \
    }                                                                                                        \
  };

// One argument x through a floating function, after the numeric check.
#define QR_SF_FLOAT1(Cls, Text, Expr)            \
  QR_SF(Cls, TsfOneFloat, {                      \
    if (AnyNull(args)) {                         \
      result = Variant::Null();                  \
      return;                                    \
    }                                            \
    CheckNumeric(args[0], Text);                 \
    const double x = double(Real(args[0].Value)); \
    result = Finite(Expr);                       \
  })

QR_SF(TsfABS, TsfOneAsFirst, {
  if (AnyNull(args)) {
    // Leaving before CheckNumeric matters: the type check would otherwise reject a Null whose
    // declared type is not numeric.
    result = Variant::Null();
    return;
  }
  CheckNumeric(args[0], "ABS");
  result = double(std::fabs(Real(args[0].Value)));
})

QR_SF_FLOAT1(TsfARCTAN, "ARCTAN", std::atan(x))

QR_SF(TsfARCTAN2, TsfTwoFloat, {
  if (AnyNull(args)) {
    // A Null on either side is enough. Past this branch the argument order matters, as in
    // std::atan2: the first is y and the second is x, so ATAN2(1, -1) gives about 2.356.
    result = Variant::Null();
    return;
  }
  CheckNumeric(args[0], "ARCTAN2");
  CheckNumeric(args[1], "ARCTAN2");
  result = Finite(std::atan2(double(Real(args[0].Value)), double(Real(args[1].Value))));
})

QR_SF(TsfCEILING, TsfOneAsFirst, {
  if (AnyNull(args)) {
    // For other values the range check runs before the cast to int32_t, which would be undefined
    // outside that range. CEILING(-2.1) gives -2.
    result = Variant::Null();
    return;
  }
  CheckNumeric(args[0], "CEILING");
  const long double x = Real(args[0].Value);
  CheckIntegerRange(x, "CEILING");
  result = static_cast<int32_t>(std::ceil(x));
})

QR_SF(TsfCHR, TsfOneChar, {
  if (AnyNull(args)) {
    // For other values the code must be at least 1, and its low eight bits pick the character: 321
    // & 255 is 65, so CHR(321) gives 'A'.
    result = Variant::Null();
    return;
  }
  const int64_t code = args[0].Value.AsInt64();
  if (code < 1) RaiseFunctionError("The %s function does not accept 0 as an argument.", "CHR");
  result = std::string(1, static_cast<char>(code & 0xFF));
})

QR_SF(TsfCURRENTDATE, TsfNoneDate, { result = Variant::FromDateTime(DatePart(context->Timestamp)); })

QR_SF(TsfCURRENTTIME, TsfNoneTime,
      { result = Variant::FromDateTime(std::fabs(context->Timestamp - DatePart(context->Timestamp))); })

QR_SF(TsfCURRENTDATETIME, TsfNoneDateTime, { result = Variant::FromDateTime(context->Timestamp); })

QR_SF(TsfCURRENTUSER, TsfNoneString, {
  TqrSqlDatabaseProxy* database = DatabaseOf(caller);
  // Without a database there is no session, so no user.
  if (database == nullptr) {
    result = Variant::Null();
    return;
  }
  result = Variant(std::string(database->GetCurrentUser())).AsWideString();
})

QR_SF_FLOAT1(TsfCOS, "COS", std::cos(x))

QR_SF(TsfDELETING, TsfNoneBoolean, { result = context->RecordState == 3; })

QR_SF(TsfEQUIVALENT, TsfTwoBoolean, {
  const Variant& a = args[0].Value;
  const Variant& b = args[1].Value;
  if (a.IsEmptyOrNull()) {
    // Two Nulls are equivalent, so this is true when both are Null. Unlike an SQL comparison, the
    // function never answers Null.
    result = b.IsEmptyOrNull();
    return;
  }
  if (b.IsEmptyOrNull()) {
    // One Null against a real value is a plain false. Only two real values reach VariantEquals,
    // where the first argument's locale takes precedence and the second's is the fallback.
    result = false;
    return;
  }
  result = VariantEquals(a, b, args[0].Locale ? args[0].Locale : args[1].Locale);
})

QR_SF(TsfEXCEPTIONMESSAGE, TsfNoneString, {
  if (context->ErrorMessage.empty())
    throw Exception("The ERROR_MESSAGE function may only be called from within a CATCH phrase");
  result = qrUtf8ToWide(context->ErrorMessage);
})

QR_SF_FLOAT1(TsfEXP, "EXP", std::exp(x))

QR_SF(TsfFLOOR, TsfOneAsFirst, {
  if (AnyNull(args)) {
    // For other values rounding goes down, not towards zero: FLOOR(-2.1) gives -3. The argument
    // must lie in the INTEGER range although the result is handed over as a double.
    result = Variant::Null();
    return;
  }
  CheckNumeric(args[0], "FLOOR");
  const long double x = Real(args[0].Value);
  CheckIntegerRange(x, "FLOOR");
  result = double(std::floor(x));
})

QR_SF(TsfIDENTITY, TsfNoneWord32, {
  TqrSqlDatabaseProxy* database = DatabaseOf(caller);
  if (database == nullptr) {
    // Without a database there is no last value to ask for. Otherwise the database writes straight
    // into result.
    result = Variant::Null();
    return;
  }
  database->GetLastAutoInc(result);
})

QR_SF(TsfINSERTING, TsfNoneBoolean, { result = context->RecordState == 1; })

QR_SF_FLOAT1(TsfLOG, "LN", std::log(x))

QR_SF_WITH(TsfLOWER, TsfOneAsFirst, bool IsColumnTransparent() const override { return true; }, {
  if (AnyNull(args)) {
    // For other values the argument's locale drives the mapping. Without a locale only A to Z
    // change, and accented letters stay as they are.
    result = Variant::Null();
    return;
  }
  const std::u16string text = args[0].Value.AsWideString();
  result = args[0].Locale ? qrWideLCMapStringW(text, args[0].Locale, LCMAP_LOWERCASE) : AsciiCase(text, false);
})

QR_SF(TsfMOD, TsfTwoAsSecond, {
  if (AnyNull(args)) {
    // For other values both arguments are first rounded to integers, ties to even, so MOD(7.5, 3)
    // computes 8 % 3 and gives 2. The sign follows the first argument: MOD(-7, 3) gives -1. A
    // divisor such as 0.4 rounds to 0 and raises the division error.
    result = Variant::Null();
    return;
  }
  CheckNumeric(args[0], "MOD");
  CheckNumeric(args[1], "MOD");
  const int64_t a = RoundToEven(Real(args[0].Value));
  const int64_t b = RoundToEven(Real(args[1].Value));
  if (b == 0) throw EDivByZero("Division by zero");
  // INT64_MIN mod -1 is 0; the division itself would overflow.
  result = b == -1 ? int64_t(0) : a % b;
})

QR_SF(TsfNCHR, TsfOneWChar, {
  if (AnyNull(args)) {
    // For other values the range test precedes the narrowing to 16 bits. Zero is allowed, unlike
    // in CHR, and the result is one UTF-16 unit, so a character above 65535 cannot come from a
    // single call.
    result = Variant::Null();
    return;
  }
  const long double x = Real(args[0].Value);
  if (!(x >= 0 && x <= 65535))
    RaiseFunctionError("The %s function only accepts argument values in the WORD range", "NCHR");
  result = std::u16string(1, static_cast<char16_t>(args[0].Value.AsInt64()));
})

QR_SF(TsfNEWGUID, TsfNoneGuid, {
  uuid_t id;
  uuid_generate_random(id);
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id[0],
                id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14],
                id[15]);
  result = qrUtf8ToWide(text);
})

QR_SF(TsfODD, TsfOneBoolean, {
  if (AnyNull(args)) {
    // For other values the lowest bit is tested instead of the remainder, because -3 % 2 is -1 in
    // C++ while -3 & 1 is 1.
    result = Variant::Null();
    return;
  }
  result = (args[0].Value.AsInt64() & 1) != 0;
})

QR_SF(TsfORD, TsfOneInt32, {
  if (AnyNull(args)) {
    // Only a Null gets a Null back. An empty text has length 0 and raises, as does a longer one;
    // the length is counted in UTF-16 units for wide text and in bytes otherwise.
    result = Variant::Null();
    return;
  }
  const Variant& v = args[0].Value;
  if (!v.IsText()) throw Exception("Error in argument to ORD standard function. String type expected");
  const bool one = v.VarType() == varOleStr ? v.AsWideString().size() == 1 : v.AsString().size() == 1;
  if (!one) throw Exception("Error in argument to ORD standard function. A string with length 1 expected");
  result = static_cast<uint8_t>(v.AsString()[0]);
})

QR_SF(TsfPI, TsfNoneFloat, { result = 3.1415926535897932385; })

QR_SF(TsfPOWER, TsfTwoFloat, {
  if (AnyNull(args)) {
    // For other values the power is computed in single precision, giving about seven significant
    // digits. A result beyond roughly 3.4e38 becomes infinite and is raised by Finite, so
    // POWER(10, 39) fails although a double could hold it.
    result = Variant::Null();
    return;
  }
  CheckNumeric(args[0], "POWER");
  CheckNumeric(args[1], "POWER");
  const float x = static_cast<float>(Real(args[0].Value));
  const float y = static_cast<float>(Real(args[1].Value));
  result = Finite(static_cast<double>(std::pow(x, y)));
})

QR_SF(TsfRAND, TsfNoneFloat, {
  // One generator for the process, seeded once; calls from several
  // sessions take turns.
  static std::mutex lock;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> hold(lock);
  // The top 53 bits as a fraction: every value below 1, evenly spread.
  result = static_cast<double>(generator() >> 11) * 0x1.0p-53;
})

QR_SF(TsfBROUND, TsfOneAsFirst, {
  if (AnyNull(args)) {
    // For other values ties go to the even neighbour, so BROUND(2.5) gives 2 where ROUND(2.5)
    // gives 3. The result is a 64-bit integer, and values beyond that range raise.
    result = Variant::Null();
    return;
  }
  CheckNumeric(args[0], "BROUND");
  result = RoundToEven(Real(args[0].Value));
})

QR_SF(TsfROUND, TsfOneAsFirst, {
  if (AnyNull(args)) {
    // For other values halves move away from zero by adding 0.5 to the magnitude and truncating:
    // 2.5 becomes trunc(3.0) = 3, and -2.5 becomes -trunc(0.5 + 2.5) = -3. The result stays
    // floating, so no integer range applies.
    result = Variant::Null();
    return;
  }
  CheckNumeric(args[0], "ROUND");
  const long double x = Real(args[0].Value);
  result = double(x >= 0 ? std::trunc(x + 0.5L) : -std::trunc(0.5L - x));
})

class TsfROWSAFFECTED : public TsfNoneInt64 {
  QR_CLASS(TsfROWSAFFECTED, TsfNoneInt64)
 public:
  // Overrides the base's true: the count in the context can differ from one call to the next
  // although there are no arguments to tell the calls apart.
  bool IsDeterministic() const override { return false; }
  void Evaluate(const TqrSqlCallArguments&, TqrSqlFieldRef*, Variant& result, TqrSqlContext* context) override {
    result = int32_t(context->RowsAffected);
  }
};

// Works like ROWSAFFECTED but takes the read counter of the evaluation context, and is marked as
// not deterministic for the same reason.
class TsfROWSREAD : public TsfNoneInt64 {
  QR_CLASS(TsfROWSREAD, TsfNoneInt64)
 public:
  bool IsDeterministic() const override { return false; }
  void Evaluate(const TqrSqlCallArguments&, TqrSqlFieldRef*, Variant& result, TqrSqlContext* context) override {
    result = int32_t(context->RowsRead);
  }
};

// The angle is in radians, as for COS: SIN(90) gives about 0.894, not 1. The expression can use x
// because the macro declares it after the Null and numeric checks.
QR_SF_FLOAT1(TsfSIN, "SIN", std::sin(x))

QR_SF(TsfSQRT, TsfOneFloat, {
  if (AnyNull(args)) {
    // For other values the explicit test for negatives gives an error that names SQRT, ahead of
    // the general floating-point error Finite would raise. NaN passes that test and is caught by
    // Finite.
    result = Variant::Null();
    return;
  }
  CheckNumeric(args[0], "SQRT");
  const long double x = Real(args[0].Value);
  if (x < 0) RaiseFunctionError("The %s function only accepts argument values greater or equal to zero", "SQRT");
  result = Finite(std::sqrt(double(x)));
})

QR_SF(TsfTOSTRING, TsfOneString, { result = ValueText(args[0]); })

QR_SF(TsfTOSTRINGLEN, TsfTwoString, {
  if (AnyNull(args)) {
    // A Null value or a Null length ends here, so the "<null>" text never appears. Otherwise the
    // text is cut to the given number of UTF-16 units: a timestamp cut to 10 leaves just its date,
    // a length past the end keeps the whole text, and zero or less gives an empty one.
    result = Variant::Null();
    return;
  }
  const std::u16string text = ValueText(args[0]);
  const int64_t n = args[1].Value.AsInt64();
  result = n <= 0 ? std::u16string() : text.substr(0, static_cast<size_t>(std::min<int64_t>(n, int64_t(text.size()))));
})

QR_SF_WITH(TsfUPPER, TsfOneAsFirst, bool IsColumnTransparent() const override { return true; }, {
  if (AnyNull(args)) {
    // The mirror of LOWER: for other values the locale decides the mapping, and without one only a
    // to z change.
    result = Variant::Null();
    return;
  }
  const std::u16string text = args[0].Value.AsWideString();
  result = args[0].Locale ? qrWideLCMapStringW(text, args[0].Locale, LCMAP_UPPERCASE) : AsciiCase(text, true);
})

QR_SF(TsfUPDATING, TsfNoneBoolean, { result = context->RecordState == 2; })

QR_SF_WITH(TsfOPTION, TsfOneString, bool IsColumnTransparent() const override { return true; }, {
  if (AnyNull(args)) {
    // A Null option name is answered before any session is looked up.
    result = Variant::Null();
    return;
  }
  TqrSqlDatabaseProxy* database = DatabaseOf(caller);
  TqrAbstractDatabase* server = database ? database->Database() : nullptr;
  TqrExtendableServerObject* session = server ? server->GetSession() : nullptr;
  std::string value;
  if (session == nullptr || session->OptionFindEffective(args[0].Value.AsString(), value) != 0) {
    // A missing database, server or session and a lookup that returns nonzero all end as Null, not
    // as an error. The session test comes first in the condition so the lookup never runs on a
    // null pointer, and value is read only after a zero return.
    result = Variant::Null();
    return;
  }
  result = Variant(value).AsWideString();
})

#undef QR_SF_FLOAT1
#undef QR_SF
#undef QR_SF_WITH

template <class T>
TqrSqlAbstractFunc* Make() {
  // Gives every function class a creator of one common signature, so a plain table can refer to
  // them all. Each call makes a new object.
  return create<T>();
}

// Pairs a name with a creator instead of an object. Aliases such as ATAN2 and ATN2 therefore share
// a class but get separate objects, and registering again never reuses an old one.
struct BuiltinEntry {
  const char16_t* Name;
  TqrSqlAbstractFunc* (*Make)();
};

// The registration order.
const BuiltinEntry kBuiltins[] = {
    {u"ABS", Make<TsfABS>},
    {u"ATAN", Make<TsfARCTAN>},
    {u"ATAN2", Make<TsfARCTAN2>},
    {u"ATN2", Make<TsfARCTAN2>},
    {u"CEILING", Make<TsfCEILING>},
    {u"CHR", Make<TsfCHR>},
    {u"CURRENT_DATE", Make<TsfCURRENTDATE>},
    {u"CURRENT_TIME", Make<TsfCURRENTTIME>},
    {u"LOCALTIME", Make<TsfCURRENTTIME>},
    {u"CURRENT_TIMESTAMP", Make<TsfCURRENTDATETIME>},
    {u"LOCALTIMESTAMP", Make<TsfCURRENTDATETIME>},
    {u"CURRENT_USER", Make<TsfCURRENTUSER>},
    {u"COS", Make<TsfCOS>},
    {u"DELETING", Make<TsfDELETING>},
    {u"EQUIVALENT", Make<TsfEQUIVALENT>},
    {u"ERROR_MESSAGE", Make<TsfEXCEPTIONMESSAGE>},
    {u"EXP", Make<TsfEXP>},
    {u"FLOOR", Make<TsfFLOOR>},
    {u"IDENTITY", Make<TsfIDENTITY>},
    {u"LASTAUTOINC", Make<TsfIDENTITY>},
    {u"INSERTING", Make<TsfINSERTING>},
    {u"LN", Make<TsfLOG>},
    {u"LOWER", Make<TsfLOWER>},
    {u"MOD", Make<TsfMOD>},
    {u"NCHR", Make<TsfNCHR>},
    {u"NEWGUID", Make<TsfNEWGUID>},
    {u"ODD", Make<TsfODD>},
    {u"ORD", Make<TsfORD>},
    {u"PI", Make<TsfPI>},
    {u"POWER", Make<TsfPOWER>},
    {u"RAND", Make<TsfRAND>},
    {u"BROUND", Make<TsfBROUND>},
    {u"ROUND", Make<TsfROUND>},
    {u"ROWSAFFECTED", Make<TsfROWSAFFECTED>},
    {u"ROWSREAD", Make<TsfROWSREAD>},
    {u"SESSION_USER", Make<TsfCURRENTUSER>},
    {u"SIN", Make<TsfSIN>},
    {u"SQRT", Make<TsfSQRT>},
    {u"TOSTRING", Make<TsfTOSTRING>},
    {u"TOSTRINGLEN", Make<TsfTOSTRINGLEN>},
    {u"UPPER", Make<TsfUPPER>},
    {u"UPDATING", Make<TsfUPDATING>},
    {u"USER", Make<TsfCURRENTUSER>},
    {u"OPTION", Make<TsfOPTION>},
};

}  // namespace

// ---------------------------------------------------------------------------
// Base

TqrSqlBuiltinFunc::TqrSqlBuiltinFunc(int32_t argumentCount, TqrFieldType resultType, uint8_t resultRule,
                                     int32_t resultSize, int32_t resultDecimals)
    : TqrSqlAbstractFunc(nullptr), ArgumentCount(argumentCount) {
  // These four fields are inherited, so they are assigned in the body; the initializer list can
  // set only the base and this class's own ArgumentCount.
  ResultType = resultType;
  ResultRule = resultRule;
  ResultSize = resultSize;
  ResultDecimals = resultDecimals;
}

// This and the following overrides raise instead of doing nothing, so a built-in wrongly treated
// as a tree node is noticed at once. ClassName() puts the class into the error.
void TqrSqlBuiltinFunc::Bind(bool, TqrSqlContext*) { RaiseNotImplemented(ClassName()); }
// There is no return statement here or in the other value-returning overrides below, so
// RaiseNotImplemented must never return.
int32_t TqrSqlBuiltinFunc::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*&, int32_t&, int32_t&) {
  RaiseNotImplemented(ClassName());
}
bool TqrSqlBuiltinFunc::Reduce() { RaiseNotImplemented(ClassName()); }
void TqrSqlBuiltinFunc::Assign(const TqrSqlNode&) { RaiseNotImplemented(ClassName()); }
TqrSqlNode* TqrSqlBuiltinFunc::Clone(TqrSqlNode*) const { RaiseNotImplemented(ClassName()); }
TqrSqlNode* TqrSqlBuiltinFunc::CreateNode(TqrSqlNode*) const { RaiseNotImplemented(ClassName()); }
bool TqrSqlBuiltinFunc::Equals(const TqrSqlNode&) const { RaiseNotImplemented(ClassName()); }
void TqrSqlBuiltinFunc::LoadFromReader(TqrSqlPSMReader&) { RaiseNotImplemented(ClassName()); }
void TqrSqlBuiltinFunc::SaveToWriter(TqrSqlPSMWriter&) const { RaiseNotImplemented(ClassName()); }
std::u16string TqrSqlBuiltinFunc::ToString() const { RaiseNotImplemented(ClassName()); }
void TqrSqlBuiltinFunc::Iterate(TqrSqlIterateProc, void*, void*, bool) { RaiseNotImplemented(ClassName()); }

// ---------------------------------------------------------------------------
// Registration

void qrRegisterBuiltinFunctions(TqrSqlDatabaseProxy* database) {
  // Must come first, as the next line uses the hub without a null test.
  qrCreateServerWideResolverHub();
  auto registerOne = qrServerWideResolverHub()->Internal()->GetRegisterCallback();
  // Every entry gets a fresh object, which passes to the internal storage along with its name.
  for (const BuiltinEntry& entry : kBuiltins) registerOne(database, entry.Name, entry.Make());
}

void qrUnregisterBuiltinFunctions(TqrSqlDatabaseProxy* database) {
  TqrServerWideResolverHub* hub = qrServerWideResolverHub();
  // With no hub there are no names to remove and nothing to free, so the call simply ends.
  if (hub == nullptr) return;
  auto unregisterOne = hub->Internal()->GetUnregisterCallback();
  // OPTION is recognised by its characters through a string view; comparing the pointers would not
  // be reliable.
  for (const BuiltinEntry& entry : kBuiltins)
    if (std::u16string_view(entry.Name) != u"OPTION") unregisterOne(database, entry.Name);
  // Comes last because the unregister callback belongs to the hub's storage and must still be
  // usable during the loop.
  qrFreeServerWideResolverHub();
}

}  // namespace qr
