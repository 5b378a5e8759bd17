// Aggregates: the accumulators, the DISTINCT filter and the aggregate
// node's life cycle (prepare, start a group, accumulate rows, read the
// result).
#include "foundation/bcd.h"
#include "foundation/consistency_check.h"
#include "foundation/decimal_number.h"
#include "foundation/format.h"
#include "foundation/locale_services.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrsdConst.h"
#include "foundation/variant_ops.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/sql_aggregates.h"
#include "sql/tree/sql_type_rules.h"
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace qr {

namespace {

[[noreturn]] void RaiseAggNotImplemented() { throw Exception("Not implemented"); }
[[noreturn]] void RaiseAggOverflow() { throw EIntOverflow("Integer overflow"); }

// Caps the fraction digits a decimal sum keeps. Totals are limited to 38 digits in all, so a sum
// at scale 30 has eight left before the point.
constexpr int32_t kMaxDecimalScale = 30;
// The size a LIST result announces, in characters.
constexpr int32_t kListUnits = 4 * 1024;

// Needs n from 0 to 38: 10^38 is the greatest power of ten a signed 128-bit integer holds. A zero
// or negative n gives 1.
__int128 Pow10(int32_t n) {
  __int128 r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// a * 10^n, refusing what leaves 38 digits.
__int128 ScaleUp(__int128 a, int32_t n) {
  static const __int128 kLimit = Pow10(38);
  for (; n > 0; --n) {
    a *= 10;
    if (a >= kLimit || a <= -kLimit) RaiseAggOverflow();
  }
  return a;
}

__int128 CheckedAdd128(__int128 a, __int128 b) {
  static const __int128 kLimit = Pow10(38);
  __int128 r = a + b;
  if (r >= kLimit || r <= -kLimit) RaiseAggOverflow();
  return r;
}

// Turns units / 10^scale into BCD by peeling decimal digits off the low end: 12345 at scale 4
// becomes the digits "12345" with exponent -4, that is 1.2345.
TBcd ScaledToBcd(__int128 units, int32_t scale) {
  DecimalNumber d;
  d.negative = units < 0;
  // The sign is taken off in unsigned arithmetic, because the smallest signed 128-bit value has no
  // positive counterpart.
  unsigned __int128 u = d.negative ? -(unsigned __int128)units : (unsigned __int128)units;
  // The body runs at least once, so zero still yields the digit "0" instead of an empty digit
  // string.
  do {
    d.digits.insert(d.digits.begin(), char('0' + int(u % 10)));
    u /= 10;
  } while (u);
  d.exponent = -scale;
  d.Normalize();
  return qrDecimalToBcd(d);
}

// Dates count as their day numbers (MED and STD over dates).
bool IsNumberValue(const Variant& v) {
  // Booleans are kept out by name, so a truth value does not enter a sum, median or deviation as a
  // number.
  return (v.IsNumeric() && v.VarType() != varBoolean) || v.VarType() == varDate;
}

// Blanks and control characters at both ends go, carriage returns and line
// feeds stay.
std::u16string TrimListItem(const std::u16string& s) {
  // Trimming stops at the first character that stays, so blanks behind a kept line feed survive:
  // of "\t a \n " the tab and the outer blanks go, which leaves "a \n".
  auto drop = [](char16_t c) { return c <= u' ' && c != u'\r' && c != u'\n'; };
  size_t b = 0, e = s.size();
  while (b < e && drop(s[b])) ++b;
  while (e > b && drop(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

// ---------------------------------------------------------------------------
// Accumulators

void TAggCounter::GetMax(Variant&) { RaiseAggNotImplemented(); }
// The readers of the base class raise, so an accumulator answers just the result it overrides.
// TqrSqlAggregate::GetValue has to pick the reader that matches the Kind the counter was made for.
void TAggCounter::GetMin(Variant&) { RaiseAggNotImplemented(); }
void TAggCounter::GetSum(Variant&) { RaiseAggNotImplemented(); }
void TAggCounter::GetAvg(Variant&) { RaiseAggNotImplemented(); }
void TAggCounter::GetMedian(Variant&) { RaiseAggNotImplemented(); }
void TAggCounter::GetStdDev(Variant&) { RaiseAggNotImplemented(); }
void TAggCounter::GetList(std::u16string&) { RaiseAggNotImplemented(); }
// An accumulator fed by rows instead of values has to bring its own AddRow. AddRows builds on it,
// so it raises here too unless n is 0.
void TAggCounter::AddRow() { throw Exception("Should not get here"); }
void TAggCounter::AddRows(uint64_t n) {
  for (; n > 0; --n) AddRow();
}
// BeforeDestruction calls Reset, so an accumulator without a Reset of its own would raise there as
// well as at the start of a group.
void TAggCounter::Reset() { RaiseAggNotImplemented(); }
// Every accumulator's own Reset releases what it keeps.
void TAggCounter::BeforeDestruction() { Reset(); }

void TAggCounterMin::Add(const Variant& value) {
  // The first value of a group is taken without a comparison, so whatever Value still holds from
  // earlier does not matter. On a tie the earlier value stays. The comparison follows the locale
  // the counter was created with, which decides the order of texts.
  if (Count++ == 0 || VariantCompare(value, Value, Locale) < 0) Value = value;
}
// Count tells an empty group from one with values; Value alone could not, as it may be a leftover.
void TAggCounterMin::GetMin(Variant& value) { value = Count ? Value : Variant::Null(); }

void TAggCounterMax::Add(const Variant& value) {
  if (Count++ == 0 || VariantCompare(value, Value, Locale) > 0) Value = value;
}
void TAggCounterMax::GetMax(Variant& value) { value = Count ? Value : Variant::Null(); }

// Adds in the most exact form the values so far allow, and Kind says which field holds the total:
// Integer64, Scaled with Scale, or Real. A total moves from integer to scaled decimal to floating
// and does not move back. Example: integer 1 gives Integer64 = 1, Currency 2.5 turns it into
// Scaled = 35000 at scale 4, and Double 0.25 then gives Real = 3.75. A value that is no number
// returns false and leaves the total alone.
bool TAggSum::Add(const Variant& value) {
  if (!IsNumberValue(value)) return false;
  TVarType vt = value.VarType();
  if (vt == varSingle || vt == varDouble || vt == varDate) {
    double d = value.AsDouble();
    // The running total must be carried over into Real before Kind changes, since its old field is
    // not read again afterwards.
    switch (Kind) {
      case kNone: Real = d; break;
      case kInteger: Real = double(Integer64) + d; break;
      case kFixed:
      case kDecimal: Real = double(Scaled) / double(Pow10(Scale)) + d; break;
      case kFloating: Real += d; break;
    }
    Kind = kFloating;
    return true;
  }
  // Once the total is floating, exact values join it as doubles too, so this test has to come
  // before the exact branches below.
  if (Kind == kFloating) {
    Real += value.AsDouble();
    return true;
  }
  if (vt == varCurrency || vt == varFMTBcd) {
    __int128 units = 0;
    // Currency counts in units of 1/10000, hence the fixed scale of 4 for it.
    int32_t scale = 4;
    if (vt == varCurrency) {
      units = value.AsCurrency().Value;
    } else {
      // Stays set for the rest of the sum, so a later Currency value does not turn a decimal
      // result back into Currency.
      SawDecimal = true;
      DecimalNumber d;
      if (!qrBcdToDecimal(value.AsBcd(), d)) RaiseAggOverflow();
      d.Normalize();
      // The scale is the number of fraction digits this value really has: 0.125 has exponent -3
      // and gives 3. A positive exponent, as in 12 * 10^2, is clamped to 0.
      scale = std::clamp(-d.exponent, 0, kMaxDecimalScale);
      if (!DecimalToScaledInt128(d, scale, units)) RaiseAggOverflow();
    }
    if (Kind == kNone) {
      Scaled = 0;
      Scale = scale;
    } else if (Kind == kInteger) {
      // The integer total is brought to the new value's scale first, so that both count in the
      // same units: 7 becomes 70000 at scale 4.
      Scaled = ScaleUp(Integer64, scale);
      Scale = scale;
    }
    // Whichever side has fewer places is scaled up, so no digit is dropped. Adding 0.125 (125 at
    // scale 3) to 1.5000 (15000 at scale 4) makes the units 1250 and the total 16250, that is
    // 1.6250.
    if (scale > Scale) {
      Scaled = ScaleUp(Scaled, scale - Scale);
      Scale = scale;
    } else if (scale < Scale) {
      units = ScaleUp(units, Scale - scale);
    }
    Scaled = CheckedAdd128(Scaled, units);
    Kind = SawDecimal ? kDecimal : kFixed;
    return true;
  }
  // An integer kind (64-bit unsigned values beyond Int64 overflow).
  if (vt == varUInt64 && value.AsUInt64() > uint64_t(INT64_MAX)) RaiseAggOverflow();
  int64_t i = value.AsInt64();
  // An integer total stays 64 bits wide and raises when it overflows, instead of moving on to a
  // wider form. After a decimal value, integers are scaled and join the 128-bit total instead.
  if (Kind == kNone || Kind == kInteger) {
    if (Kind == kNone) Integer64 = 0;
    if (__builtin_add_overflow(Integer64, i, &Integer64)) RaiseAggOverflow();
    Kind = kInteger;
  } else {
    Scaled = CheckedAdd128(Scaled, ScaleUp(i, Scale));
  }
  return true;
}

Variant TAggSum::Value() const {
  switch (Kind) {
    case kNone: return Variant::Null();
    case kInteger: return Variant(Integer64);
    case kFixed:
      // A pure Currency total comes back as Currency while its units fit 64 bits; a larger one is
      // returned as BCD with the same digits.
      if (Scale == 4 && Scaled >= INT64_MIN && Scaled <= INT64_MAX) return Variant(Currency{int64_t(Scaled)});
      return Variant(ScaledToBcd(Scaled, Scale));
    case kDecimal: return Variant(ScaledToBcd(Scaled, Scale));
    case kFloating: return Variant(Real);
  }
  return Variant::Null();
}

Variant TAggSum::Average(int64_t count) const {
  // Also keeps the divisions below from dividing by zero.
  if (Kind == kNone || count <= 0) return Variant::Null();
  switch (Kind) {
    // Integer division cuts toward zero: 7 over 2 rows gives 3, and -7 gives -3.
    case kInteger: return Variant(Integer64 / count);
    case kFixed:
    case kDecimal: {
      // Two more places, then rounded half away from zero.
      __int128 q = ScaleUp(Scaled, 1) / count;
      // The quotient carries one digit more than Scale, and that digit decides the rounding. For
      // 2.00 over 3 rows, Scaled 200 becomes 2000, 2000 / 3 is 666, and (666 + 5) / 10 is 67, that
      // is 0.67.
      q = q >= 0 ? (q + 5) / 10 : (q - 5) / 10;
      if (Kind == kFixed && Scale == 4 && q >= INT64_MIN && q <= INT64_MAX) return Variant(Currency{int64_t(q)});
      return Variant(ScaledToBcd(q, Scale));
    }
    default: return Variant(Real / double(count));
  }
}

void TAggCounterSum::Add(const Variant& value) {
  Sum.Add(value);
  ++Count;
}
void TAggCounterSum::Reset() {
  Count = 0;
  Sum.Clear();
}
// NULL comes out for an empty group, and also when no value was a number, because the sum's Kind
// is then still kNone.
void TAggCounterSum::GetSum(Variant& value) { value = Count ? Sum.Value() : Variant::Null(); }

void TAggCounterAvg::Add(const Variant& value) {
  Sum.Add(value);
  ++Count;
}
void TAggCounterAvg::Reset() {
  Count = 0;
  Sum.Clear();
}
void TAggCounterAvg::GetAvg(Variant& value) { value = Sum.Average(Count); }

void TAggCounterMed::Add(const Variant& value) {
  ++Count;
  if (IsNumberValue(value)) Values.push_back(value.AsDouble());
}
void TAggCounterMed::Reset() {
  Count = 0;
  Values.clear();
}
void TAggCounterMed::GetMedian(Variant& value) {
  if (Values.empty()) {
    value = Variant::Null();
    return;
  }
  // Sorting a copy leaves the kept values in arrival order, and the result can be read again or
  // more rows added afterwards.
  std::vector<double> sorted(Values);
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
    // NaN first, as the engine's order has it.
    if (std::isnan(a)) return !std::isnan(b);
    return !std::isnan(b) && a < b;
  });
  size_t n = sorted.size();
  // An odd count takes the middle value, an even one the mean of the two middle ones: 1, 2, 3, 10
  // gives (2 + 3) / 2 = 2.5.
  value = Variant(n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2);
}

void TAggCounterStd::Add(const Variant& value) {
  ++Count;
  if (!IsNumberValue(value)) return;
  double d = value.AsDouble();
  // Sum and Values grow together, so Sum divided by the size of Values is the mean when the result
  // is read.
  Sum += d;
  Values.push_back(d);
}
void TAggCounterStd::Reset() {
  Count = 0;
  Sum = 0;
  Values.clear();
}
void TAggCounterStd::GetStdDev(Variant& value) {
  if (Values.empty()) {
    value = Variant::Null();
    return;
  }
  // One value has no spread, and the divisor n - 1 below would be zero for it.
  if (Values.size() == 1) {
    value = Variant(0.0);
    return;
  }
  // The mean of the numbers kept (a non-number counted in Count is no value).
  double mean = Sum / double(Values.size()), squares = 0;
  for (double d : Values) squares += (d - mean) * (d - mean);
  // This is the sample deviation, with divisor n - 1. For 2, 4, 6 the mean is 4, the squares add
  // up to 8, 8 / 2 is 4 and the result is 2.
  value = Variant(std::sqrt(squares / double(Values.size() - 1)));
}

// LIST sorts with this one fixed collator, asked to ignore case, whatever the locale of the
// argument is.
TAggCounterList::TAggCounterList() : collator_(qrGetCollator(0x0409, NORM_IGNORECASE)) {}

// Keeps Items sorted and free of equal entries at all times, with or without DISTINCT, because the
// search below relies on that order. Adding "b", "A" and "a" leaves "A, b": the spelling that came
// first stays.
void TAggCounterList::Add(const Variant& value) {
  ++Count;
  if (!value.IsText()) return;
  std::u16string item = TrimListItem(value.AsWideString());
  // Compare answers 1 for less and 2 for equal, not a negative number and zero, so its result must
  // not be tested by sign.
  auto less = [this](const std::u16string& a, const std::u16string& b) { return collator_->Compare(a, b) == 1; };
  auto at = std::lower_bound(Items.begin(), Items.end(), item, less);
  if (at != Items.end() && collator_->Compare(*at, item) == 2) return;
  Items.insert(at, std::move(item));
}
void TAggCounterList::Reset() {
  Count = 0;
  Items.clear();
}
void TAggCounterList::GetList(std::u16string& value) {
  value.clear();
  for (size_t i = 0; i < Items.size(); ++i) {
    if (i) value += u", ";
    value += Items[i];
  }
  // A list of one empty item is empty.
  if (value.find_first_not_of(u", ") == std::u16string::npos) value.clear();
}

// ---------------------------------------------------------------------------
// DISTINCT

uint32_t qrSqlHashBytes(const uint8_t* bytes, size_t count) {
  uint32_t h = 0;
  // The rotation makes the order of the bytes count. The bytes 0x61, 0x62 give 0x61, which rotates
  // to 0xC2, and xor 0x62 makes 0xA0. No bytes give 0.
  for (size_t i = 0; i < count; ++i) h = uint32_t(bytes[i]) ^ std::rotl(h, 1);
  return h;
}

// Values that VariantEquals holds equal must hash alike, or DISTINCT would look in the wrong
// bucket and count both. That is why numbers of different kinds all go through double: integer 1
// and Double 1.0 both give 0x3FF00000.
uint32_t qrSqlHashVariant(const Variant& value) {
  if (value.IsEmptyOrNull()) return 0;
  if (value.IsArray()) {
    const auto& b = value.Bytes();
    return qrSqlHashBytes(b.data(), b.size());
  }
  if (value.IsText()) {
    std::u16string w = value.AsWideString();
    uint32_t h = 0;
    for (char16_t c : w) h = uint32_t(c) ^ std::rotl(h, 1);
    return h;
  }
  if (value.IsNumeric() || value.VarType() == varDate || value.VarType() == varBoolean) {
    double d = value.AsDouble();
    if (d == 0) d = 0;  // -0 equals +0
    // NaN has many bit patterns; one fixed hash brings them to the same bucket.
    if (std::isnan(d)) return 0x7FF80000u;
    uint64_t bits = std::bit_cast<uint64_t>(d);
    return uint32_t(bits) ^ uint32_t(bits >> 32);
  }
  // Kinds without a rule share a single bucket, which costs time but not correctness, since the
  // equality test in Add decides.
  return 0;
}

namespace {

// The bucket of a hash: the rotate-and-xor hash keeps its entropy in the low
// bits of short texts, so it is mixed before the division.
size_t BucketOf(uint32_t hash, size_t buckets) {
  uint64_t h = hash * 0x9E3779B97F4A7C15ull;
  return size_t((h ^ (h >> 29)) % buckets);
}

}  // namespace

// Returns true when the value is new and remembers it in the same step, so asking twice about one
// value gives true, then false.
bool TqrSqlUniqueVariantList::Add(const Variant& value) {
  const uint32_t hash = qrSqlHashVariant(value);
  std::vector<Variant>& bucket = buckets_[BucketOf(hash, buckets_.size())];
  // A text never equals a number here: the generic comparison would read
  // the text as a number (or fail), and their hashes differ anyway.
  for (const Variant& v : bucket)
    if (v.IsText() == value.IsText() && VariantEquals(v, value)) return false;
  bucket.push_back(value);
  // Growth starts once the buckets hold more than two values on average. With 3 buckets, the
  // seventh distinct value makes 7 of them.
  if (++count_ > 2 * buckets_.size()) Grow();
  return true;
}

void TqrSqlUniqueVariantList::Grow() {
  // The bucket depends on the number of buckets, so each value is hashed again for the new size
  // before it is moved over. The size 2n + 1 stays odd.
  std::vector<std::vector<Variant>> bigger(buckets_.size() * 2 + 1);
  for (std::vector<Variant>& bucket : buckets_)
    for (Variant& v : bucket) bigger[BucketOf(qrSqlHashVariant(v), bigger.size())].push_back(std::move(v));
  buckets_.swap(bigger);
}

void TqrSqlUniqueVariantList::Clear() {
  // Swapping in a fresh table goes back to the starting size and frees what a large group had
  // grown; count_ must be zeroed with it, as Add decides on growth by it.
  std::vector<std::vector<Variant>>(kBuckets).swap(buckets_);
  count_ = 0;
}

// ---------------------------------------------------------------------------
// The aggregate node

TqrSqlAggregate::~TqrSqlAggregate() = default;

// Announces the result type, and GetValue converts SUM, AVG, MED and STD results to it, so a
// change here changes the values returned too. It is also the place where LIST refuses an argument
// that is not text.
TqrFieldType TqrSqlAggregate::GetDataType(TqrSqlContext* context) {
  using FT = TqrFieldType;
  if (Kind == Count) return FT::qrtInt64;
  if (!Argument) return FT::qrtDouble;
  FT t = Argument->GetDataType(context);
  if (Kind == List) {
    if (!qrSqlIsStringType(t))
      throw EqrSqlException(qrErrInvalidParameter, "The LIST aggregate function expects an argument of character type");
    return FT::qrtNullString;
  }
  // Relies on the integer types lying side by side in TqrFieldType, from qrtByte to qrtAutoInc.
  bool integer = uint8_t(t) >= uint8_t(FT::qrtByte) && uint8_t(t) <= uint8_t(FT::qrtAutoInc);
  switch (t) {
    case FT::qrtExtended:
    case FT::qrtCurrency:
    case FT::qrtBCD:
    case FT::qrtFmtBCD: return t;
    default: break;
  }
  if (Kind == Sum) {
    if (integer) return FT::qrtInt64;
    if (t == FT::qrtSingle || t == FT::qrtDouble) return FT::qrtDouble;
    return t;
  }
  if (Kind == Min || Kind == Max) return t;
  // AVG keeps an integer type (and truncates); MED and STD are fractions.
  if (integer) return Kind == Avg ? t : FT::qrtDouble;
  if (t == FT::qrtSingle || t == FT::qrtDouble) return t;
  return FT::qrtDouble;
}

int32_t TqrSqlAggregate::GetDecimals(TqrSqlContext* context) {
  if (Kind == Count || !Argument) return 0;
  return Argument->GetDecimals(context);
}

int32_t TqrSqlAggregate::GetUnits(TqrSqlContext* context) {
  if (Kind == List) return kListUnits;
  if (!Argument) return 0;
  if (Kind == Sum) {
    TqrFieldType t = GetDataType(context);
    // The sum announces 20 digits less its decimals, whatever the argument's own size: with 4
    // decimals that is 16.
    if (t == TqrFieldType::qrtBCD || t == TqrFieldType::qrtFmtBCD) return 20 - GetDecimals(context);
  }
  return Argument->GetUnits(context);
}

uint32_t TqrSqlAggregate::GetLocale(TqrSqlContext* context) { return Argument ? Argument->GetLocale(context) : 0; }

void TqrSqlAggregate::CheckType(TqrSqlContext* context, TqrFieldType type) {
  if (qrSqlIsNumericType(type) && type != TqrFieldType::qrtRecRev) return;
  TqrFieldType own = GetDataType(context);
  // Outside the numeric types the match must be exact, except that date and time types accept one
  // another.
  if (own == type || (qrSqlIsDateTimeType(own) && qrSqlIsDateTimeType(type))) return;
  RaiseTypeMismatch("");
}

bool TqrSqlAggregate::SupportsType(TqrFieldType type) const {
  // COUNT, MIN, MAX and LIST pass here; the text check for LIST is made in GetDataType.
  if (Kind != Sum && Kind != Avg && Kind != Med && Kind != Std) return true;
  return qrSqlIsNumericType(type) && type != TqrFieldType::qrtRecRev;
}

std::string TqrSqlAggregate::GetColumnName(bool qualified) const {
  std::string name = std::string(KindName(Kind)) + "(";
  if (Distinct) name += "DISTINCT ";
  if (Argument) {
    // The argument's own column name: a column's (qualified) name, else its
    // SQL text.
    TqrSqlFac* f = Argument->SingleFactor();
    // A negated column takes the other branch, so that its minus sign shows in the name.
    if (f && f->Is<TqrSqlFacColumn>() && !f->Negated) {
      auto* ref = static_cast<TqrSqlFieldRef*>(f->Operand());
      if (qualified && !ref->GetTableName().empty()) name += ref->GetTableName() + ".";
      name += ref->GetFieldName();
    } else {
      std::string text;
      for (char16_t c : Argument->ToString()) text.push_back(char(c & 0xFF));
      size_t b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
      if (b != std::string::npos) name += text.substr(b, e - b + 1);
    }
  }
  return name + ")";
}

void TqrSqlAggregate::CheckDistinctType(TqrSqlContext*, TqrFieldType type, uint32_t) {
  using FT = TqrFieldType;
  uint8_t code = uint8_t(type);
  // The range test relies on the order of TqrFieldType between qrtBlob and qrtByteArray. Codes
  // above 30 are refused as well, and the message leaves their type name blank instead of looking
  // it up.
  bool refused = type == FT::qrtInterval || (code >= uint8_t(FT::qrtBlob) && code <= uint8_t(FT::qrtByteArray)) ||
                 type == FT::qrtRecRev || type == FT::qrtBlobWideMemo || code > 30;
  if (!refused) return;
  std::string text;
  for (char16_t c : Argument->ToString()) text.push_back(char(c & 0xFF));
  size_t b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
  text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  std::string typeName = code > 30 ? std::string() : std::string(qrFieldTypeNames(type).sqlName);
  RaiseStatementError("The expression \"" + text + "\" has a data type (" + typeName +
                      "), which is not supported in DISTINCT operations");
}

namespace {

// The caller takes ownership of the counter. Just MIN and MAX are given the locale, as they
// compare values.
TAggCounter* NewCounter(uint8_t kind, uint32_t locale) {
  switch (kind) {
    case TqrSqlAggregate::Count: return create<TAggCounterCount>();
    case TqrSqlAggregate::Min: return create<TAggCounterMin>(locale);
    case TqrSqlAggregate::Max: return create<TAggCounterMax>(locale);
    case TqrSqlAggregate::Sum: return create<TAggCounterSum>();
    case TqrSqlAggregate::Avg: return create<TAggCounterAvg>();
    case TqrSqlAggregate::Med: return create<TAggCounterMed>();
    case TqrSqlAggregate::Std: return create<TAggCounterStd>();
    case TqrSqlAggregate::List: return create<TAggCounterList>();
    default: QR_CHECK(false, "QuarlDB2/qrSqlCondExp");
  }
  return nullptr;
}

}  // namespace

// Drops everything from an earlier preparation, both sources included, so the Prepare methods must
// set their source after this call and not before.
void TqrSqlAggregate::CreateCounter(uint32_t locale) {
  Counter.reset();
  Duplicates.reset();
  SourceExpression = nullptr;
  SourceField = nullptr;
  CounterLocale = locale;
  Counter.reset(NewCounter(Kind, locale));
}

// Makes a fresh counter, and a duplicate list if the node has one, of the same kind and locale as
// the node's own. An unprepared node gives an empty state.
TqrSqlAggregate::TGroupState TqrSqlAggregate::NewGroupState() const {
  TGroupState state;
  if (!Counter) return state;
  state.Counter.reset(NewCounter(Kind, CounterLocale));
  if (Duplicates) state.Duplicates = std::make_unique<TqrSqlUniqueVariantList>(Duplicates->Locale);
  return state;
}

// Lets several groups be built in turn on one node: swap a group's state in, accumulate its rows,
// then swap the same state again to put it back. The value source stays with the node, so the
// groups share it.
void TqrSqlAggregate::SwapGroupState(TGroupState& state) {
  Counter.swap(state.Counter);
  Duplicates.swap(state.Duplicates);
}

void TqrSqlAggregate::PrepareForExpression(TqrSqlSimpleExpression* expression, TqrSqlContext* context) {
  uint32_t locale = expression ? expression->GetLocale(context) : 0;
  CreateCounter(locale);
  SourceExpression = expression;
  // MIN and MAX give the same result with or without repeats, so they are spared the list and the
  // type check.
  if (Distinct && expression && Kind != Min && Kind != Max) {
    CheckDistinctType(context, expression->GetDataType(context), locale);
    Duplicates = std::make_unique<TqrSqlUniqueVariantList>(locale);
  }
}

void TqrSqlAggregate::PrepareForField(TqrSqlFieldProxy* field) {
  uint32_t locale = field ? field->GetLocaleId() : 0;
  CreateCounter(locale);
  SourceField = field;
  if (!Distinct || !field) return;
  using FT = TqrFieldType;
  TqrFieldType type = field->FieldType();
  uint8_t code = uint8_t(type);
  if (type == FT::qrtInterval || (code >= uint8_t(FT::qrtBlob) && code <= uint8_t(FT::qrtByteArray)) ||
      type == FT::qrtRecRev || type == FT::qrtBlobWideMemo || code > 30) {
    std::string typeName = type == FT::qrtInterval || code > 30 ? std::string() : std::string(qrFieldTypeNames(type).sqlName);
    // The node is put back to its unprepared state before the error is raised, so it keeps no
    // counter and no pointer to the refused field.
    Counter.reset();
    SourceField = nullptr;
    RaiseStatementError(Format("The column %s has a data type (%s), which is not supported in DISTINCT operations",
                               {field->GetName(), typeName}));
  }
  Duplicates = std::make_unique<TqrSqlUniqueVariantList>(locale);
}

// Has to run before the first row of each further group, or the totals and the remembered DISTINCT
// values carry over. The counter and its source stay in place.
void TqrSqlAggregate::StartGroup() {
  if (Counter) Counter->Reset();
  if (Duplicates) Duplicates->Clear();
}

void TqrSqlAggregate::AccumulateRow(TqrSqlContext* context) {
  if (!Counter) return;
  Variant value;
  if (SourceField) {
    SourceField->GetValue(value);
  } else if (SourceExpression) {
    SourceExpression->GetValue(context, value);
  } else {
    // Without a source there is no value to read, so just COUNT has something to do.
    if (Kind == Count) Counter->AddRow();
    return;
  }
  // NULL is dropped before the duplicate list and the counter see it. With DISTINCT, the rows 5,
  // NULL, 5, 7 give a COUNT of 2 and a SUM of 12.
  if (value.IsEmptyOrNull()) return;
  if (Duplicates && Kind != Min && Kind != Max && !Duplicates->Add(value)) return;
  if (Kind == Count)
    Counter->AddRow();
  else
    Counter->Add(value);
}

void TqrSqlAggregate::AccumulateRows(TqrSqlContext* context, uint64_t n) {
  if (!Counter) return;
  // COUNT(*) reads nothing of a row.
  if (Kind == Count && !SourceField && !SourceExpression) {
    Counter->AddRows(n);
    return;
  }
  // The loop does not move to another row itself; it reads the source n times through the same
  // context.
  for (; n > 0; --n) AccumulateRow(context);
}

void TqrSqlAggregate::GetValue(TqrSqlContext* context, Variant& value) {
  // An unprepared node answers integer 0 whatever its Kind, unlike a prepared one with an empty
  // group, where for instance MIN gives NULL.
  if (!Counter) {
    value = Variant(int32_t(0));
    return;
  }
  switch (Kind) {
    case Count: value = Variant(Counter->Count); return;
    case Min: Counter->GetMin(value); return;
    case Max: Counter->GetMax(value); return;
    case Sum: Counter->GetSum(value); break;
    case Avg: Counter->GetAvg(value); break;
    case Med: Counter->GetMedian(value); break;
    case Std: Counter->GetStdDev(value); break;
    case List: {
      std::u16string text;
      Counter->GetList(text);
      value = Variant(std::move(text));
      return;
    }
    default: QR_CHECK(false, "QuarlDB2/qrSqlCondExp"); return;
  }
  // NULL, as from an empty group, skips the conversions below and stays NULL.
  if (value.IsNull()) return;
  // The value in the kind its result type announces.
  switch (GetDataType(context)) {
    case TqrFieldType::qrtCurrency: value = Variant(value.AsCurrency()); break;
    case TqrFieldType::qrtBCD:
    case TqrFieldType::qrtFmtBCD:
      if (Kind == Avg) {
        // The quotient keeps the digits of the exact one up to its scale;
        // later ones are cut, as an exact number's always are.  A product
        // a hair away from a whole number (binary fractions) is that number.
        const double scale = std::pow(10.0, GetDecimals(context));
        double scaled = value.AsDouble() * scale;
        const double nearest = std::nearbyint(scaled);
        // With two decimals, 0.29 * 100 comes out just below 29 and a plain cut would give 0.28;
        // the tolerance makes it 29. A true fraction such as 267.5 is cut to 267, that is 2.67.
        // Above 1 the tolerance grows with the value, as the error of a double does.
        scaled = std::fabs(scaled - nearest) < 1e-9 * std::max(1.0, std::fabs(scaled)) ? nearest : std::trunc(scaled);
        value = Variant(scaled / scale);
      }
      // After the AVG step the value is a double, so AVG passes through this conversion; an exact
      // SUM that is already BCD is left as it is.
      if (value.VarType() != varFMTBcd) value = Variant(qrVariantToFmtBcd(value));
      break;
    case TqrFieldType::qrtSingle: value = Variant(value.AsSingle()); break;
    case TqrFieldType::qrtDouble:
    case TqrFieldType::qrtExtended:
      if (value.VarType() != varDouble) value = Variant(value.AsDouble());
      break;
    default: break;
  }
}

// Unlike StartGroup, this gives up the counter and the source too, so the node must be prepared
// again before it can accumulate.
void TqrSqlAggregate::ResetCounter() {
  Counter.reset();
  Duplicates.reset();
  SourceExpression = nullptr;
  SourceField = nullptr;
}

// ---------------------------------------------------------------------------
// The aggregate factor

void TqrSqlFacAgg::GetValue(TqrSqlContext* context, Variant& value) {
  Node->GetValue(context, value);
  // The minus applies to the finished result, not to the single values: the negated MIN of 2 and 5
  // is -2, whereas the MIN of the negated values would be -5.
  if (Negated) value = VariantNegate(value);
}
TqrFieldType TqrSqlFacAgg::GetDataType(TqrSqlContext* context) {
  TqrFieldType t = Node->GetDataType(context);
  // Widened because the negated value may not fit the original type: -5 has no place in an
  // unsigned byte.
  if (Negated && qrSqlIsIntegerType(t)) return TqrFieldType::qrtInt64;
  return t;
}
int32_t TqrSqlFacAgg::GetDecimals(TqrSqlContext* context) { return Node->GetDecimals(context); }
int32_t TqrSqlFacAgg::GetUnits(TqrSqlContext* context) { return Node->GetUnits(context); }
uint32_t TqrSqlFacAgg::GetLocale(TqrSqlContext* context) { return Node->GetLocale(context); }
void TqrSqlFacAgg::CheckType(TqrSqlContext* context, TqrFieldType type) { Node->CheckType(context, type); }

}  // namespace qr
