// Floating-point and currency converters.
#include "mapping/float_mappers.h"
#include "dictionary/field_descriptors.h"
#include "foundation/extended.h"
#include "foundation/little_endian.h"
#include "foundation/numeric_text.h"
#include "mapping/qrsdFieldMapperDescriptor.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qr {

namespace {

using namespace mapper_routines;
using FT = TqrFieldType;
// What the checking variants (Fit = false) return when the target cannot take the value unchanged;
// 0 means the value was stored.
constexpr int32_t kFloatLoss = qrErrInvalidFieldTransformation;
// 2^63 exactly. The largest int64_t, 2^63 - 1, has no double of its own and rounds up to this, so
// range tests use >= against it.
constexpr double kTwo63 = 9223372036854775808.0;
// Currency is kept symmetric: its smallest value is minus this one, not the smallest int64_t.
constexpr int64_t kLargestCurrency = std::numeric_limits<int64_t>::max();
// A fraction of at most this much counts as none for integer targets.
constexpr double kIntegralTolerance = 1e-16;
// Slightly narrower than what float itself can hold (about 3.4028e38 and 1.4e-45), so a value in
// the gap counts as out of range.
constexpr double kSingleLargest = 3.4e38, kSingleSmallest = 1.5e-45;
// The upper bound lies below the largest double (about 1.797e308); the lower literal rounds to the
// smallest positive double.
constexpr double kDoubleLargest = 1.7e308, kDoubleSmallest = 5e-324;

// ---- the three floating-point sources -------------------------------------------

struct SingleSource {
  // The templates below take a source type S and rely on these same four members in each: byte
  // size, Boolean tolerance, reading as double, and the zero test.
  static constexpr int Size = 4;
  static constexpr double Tolerance = 1e-4;
  static double Get(const uint8_t* p) { return qrLoadLE<float>(p); }
  // The raw bytes are passed along for ExtendedSource, which cannot tell zero from the double
  // alone.
  static bool IsZero(const uint8_t*, double x) { return x == 0; }
};
struct DoubleSource {
  static constexpr int Size = 8;
  static constexpr double Tolerance = 1e-12;
  static double Get(const uint8_t* p) { return qrLoadLE<double>(p); }
  static bool IsZero(const uint8_t*, double x) { return x == 0; }
};
struct ExtendedSource {
  static constexpr int Size = qrExtendedSize;
  static constexpr double Tolerance = 1e-16;
  static double Get(const uint8_t* p) { return qrExtendedToDouble(p); }
  // A value below double's range reads as zero: only a zero mantissa is 0.
  static bool IsZero(const uint8_t* p, double) { return qrGetLE64(p) == 0; }
};

// The allowed difference is relative for large values but never below tolerance itself. Both uses
// here compare with 0 or 1, where it is simply tolerance: a Single of 1.00005 equals 1, one of
// 1.001 does not. Not-a-number equals nothing.
bool Same(double a, double b, double tolerance) {
  return std::fabs(a - b) <= std::max(std::min(std::fabs(a), std::fabs(b)) * tolerance, tolerance);
}

// The tolerance matters only next to zero: from 1 upwards neighbouring doubles are at least
// 2.2e-16 apart, so a fraction there is either none or too large. 1e-17 passes; 2.9999999999 does
// not, because the distance is taken from the truncated value, 2.
bool Integral(double x) { return std::fabs(x - std::trunc(x)) <= kIntegralTolerance; }

// Values near 0 give false and everything else gives true, not-a-number included. Checking accepts
// only values near 0 or 1, so 2.0 is refused there while best fit calls it true.
template <class S, bool Fit>
int32_t FloatToBoolean(const void*, const uint8_t* source, uint8_t* target) {
  const double x = S::Get(source);
  if (Same(x, 0, S::Tolerance)) {
    *target = 0x00;
    return 0;
  }
  *target = 0xFF;
  // The target byte is already 0xFF here, even when the result is a refusal.
  return Fit || Same(x, 1, S::Tolerance) ? 0 : kFloatLoss;
}

// Range is tested on the double before the cast, because casting an out-of-range double to an
// integer is undefined in C++. For int8_t, 127.4 is already above the highest value: best fit
// stores 127 and checking refuses. 2.5 is in range and best fit rounds it to 2.
template <class S, class T, bool Fit>
int32_t FloatToInteger(const void*, const uint8_t* source, uint8_t* target) {
  const double x = S::Get(source);
  constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
  // For int64_t this rounds up to 2^63, so x > highest would let 2^63 itself through; the extra
  // comparison with kTwo63 below catches it.
  constexpr double highest = static_cast<double>(std::numeric_limits<T>::max());
  // Not-a-number fails every comparison and takes the smallest value.
  if (!(x >= lowest)) {
    if (!Fit) return kFloatLoss;
    qrStoreLE<T>(target, std::numeric_limits<T>::min());
  } else if (x > highest || x >= kTwo63) {
    if (!Fit) return kFloatLoss;
    qrStoreLE<T>(target, std::numeric_limits<T>::max());
  } else {
    if (!Fit && !Integral(x)) return kFloatLoss;
    // nearbyint follows the current rounding mode, by default nearest with halves to even: 2.5
    // gives 2 and 3.5 gives 4. The bounds are whole numbers, so rounding cannot leave the range
    // just tested.
    qrStoreLE<T>(target, static_cast<T>(std::nearbyint(x)));
  }
  return 0;
}

// Scales to ten-thousandths first and tests the scaled value, so 1.5 becomes 15000, while 1e15
// becomes 1e19, which is beyond 2^63 and is clamped or refused.
template <class S, bool Fit>
int32_t FloatToCurrency(const void*, const uint8_t* source, uint8_t* target) {
  // The bounds are +-(2^63 - 1); between doubles that is >= 2^63 and <= -2^63.
  const double e = S::Get(source) * 10000.0;
  int64_t v;
  // Not-a-number goes to the largest value here, whereas FloatToInteger sends it to the smallest.
  if (std::isnan(e) || e >= kTwo63) {
    if (!Fit) return kFloatLoss;
    v = kLargestCurrency;
  } else if (e <= -kTwo63) {
    if (!Fit) return kFloatLoss;
    v = -kLargestCurrency;
  } else {
    if (!Fit && !Integral(e)) return kFloatLoss;
    // The largest double below 2^63 is 2^63 - 1024, so every value reaching this cast fits.
    v = static_cast<int64_t>(std::nearbyint(e));
  }
  qrStoreLE<int64_t>(target, v);
  return 0;
}

// Precision lost in narrowing is accepted in both modes; only the magnitude is judged. Best fit
// turns infinities into the bound of the same sign and not-a-number into the positive one.
template <class S, bool Fit>
int32_t FloatToSingle(const void*, const uint8_t* source, uint8_t* target) {
  const double x = S::Get(source);
  const double m = std::fabs(x);
  if (m <= kSingleLargest) {
    // A true zero is exempt, as it lies below the smallest magnitude too. An Extended too small
    // for double reads as 0 but fails IsZero, so checking refuses it while best fit stores 0.
    if (!Fit && !S::IsZero(source, x) && !(m >= kSingleSmallest)) return kFloatLoss;
    qrStoreLE<float>(target, static_cast<float>(x));
    return 0;
  }
  if (!Fit) return kFloatLoss;
  qrStoreLE<float>(target, static_cast<float>(x < 0 ? -kSingleLargest : kSingleLargest));
  return 0;
}

// Used for Extended sources alone. The magnitude has already gone through double when it is
// tested, so the lower bound catches the non-zero values that became 0 on reading.
template <bool Fit>
int32_t ExtendedToDouble(const void*, const uint8_t* source, uint8_t* target) {
  const double x = ExtendedSource::Get(source);
  const double m = std::fabs(x);
  if (m <= kDoubleLargest) {
    if (!Fit && !ExtendedSource::IsZero(source, x) && !(m >= kDoubleSmallest)) return kFloatLoss;
    qrStoreLE<double>(target, x);
    return 0;
  }
  if (!Fit) return kFloatLoss;
  qrStoreLE<double>(target, x < 0 ? -kDoubleLargest : kDoubleLargest);
  return 0;
}

// Every float has an exact double, so there is no loss to check and no Fit variant.
int32_t SingleToDouble(const void*, const uint8_t* source, uint8_t* target) {
  qrStoreLE<double>(target, SingleSource::Get(source));
  return 0;
}

// FloatChoice selects this for Single and Double sources; Extended to Extended is a byte copy
// instead.
template <class S>
int32_t FloatToExtended(const void*, const uint8_t* source, uint8_t* target) {
  qrDoubleToExtended(S::Get(source), target);
  return 0;
}

// ---- BCD targets ----------------------------------------------------------------

uint64_t Pow10(int n) {
  uint64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// The field's digits: its scale (0..4) and what one unit of its last
// decimal is in the stored value (10^(4 - scale)).
struct BcdShape {
  // For a field of 5 units and 2 decimals: Scale 2, Unit 100, Largest 99999, which stands for
  // 999.99.
  int Scale;
  uint64_t Unit;
  // 128 bits, since up to 20 nines are computed, more than 64 bits can hold.
  unsigned __int128 Largest;  // in units of the last decimal
};

// Units and decimals outside the supported ranges are clamped, not refused. Zero units leave
// Largest at 0, so every non-zero magnitude is then beyond the field.
BcdShape ShapeOf(const TqrTextTargetMapper& self) {
  BcdShape s;
  s.Scale = std::clamp(self.TargetDecimals, 0, 4);
  s.Unit = Pow10(4 - s.Scale);
  unsigned __int128 nines = 1;
  for (int i = std::clamp(self.TargetUnits, 0, 20); i > 0; --i) nines *= 10;
  nines -= 1;
  // What the 8-byte form holds.
  const unsigned __int128 cap = static_cast<uint64_t>(kLargestCurrency) / s.Unit;
  s.Largest = std::min(nines, cap);
  return s;
}

// Writes sign and magnitude (in units of the field's last decimal) into the
// 8-byte target.  overflow or a magnitude beyond the field: best fit clamps,
// checking refuses; lost (a non-zero digit beyond the scale was cut):
// checking refuses.
int32_t StoreBcd(const BcdShape& shape, bool negative, unsigned __int128 magnitude, bool lost, bool overflow, bool fit,
                 uint8_t* target) {
  // Overflow means the magnitude could not be built, so its value is ignored. This test comes
  // before the one for lost digits, and a clamped value is stored whatever was cut.
  if (overflow || magnitude > shape.Largest) {
    if (!fit) return kFloatLoss;
    magnitude = shape.Largest;
  } else if (lost && !fit) {
    return kFloatLoss;
  }
  // With 2 decimals, -12.34 arrives as magnitude 1234 and is stored as -123400. Largest is capped
  // at int64_t's maximum divided by Unit, so neither the product nor its negation can overflow.
  const int64_t stored = static_cast<int64_t>(magnitude * shape.Unit);
  qrStoreLE<int64_t>(target, negative ? -stored : stored);
  return 0;
}

// Through the exact decimal of the value's 15 significant digits, so that no
// exponent text and no binary rounding is in the way.
template <class S, bool Fit>
int32_t FloatToBcd(const void* context, const uint8_t* source, uint8_t* target) {
  const BcdShape shape = ShapeOf(Self(context));
  const double x = S::Get(source);
  // Infinities and not-a-number have no decimal digits, so they go straight to the overflow path;
  // not-a-number counts as positive.
  if (!std::isfinite(x)) return StoreBcd(shape, x < 0, 0, false, true, Fit, target);
  DecimalNumber d;
  DecimalFromDouble(x, d);
  d.Normalize();
  unsigned __int128 magnitude = 0;
  // Starts as true for a non-zero Extended that reads as 0: its digits are gone before the
  // conversion begins.
  bool lost = x == 0 && !S::IsZero(source, x);
  bool overflow = false;
  // How many places the digits move to become units of the field's last decimal. With 2 decimals,
  // 12.5 is 125 with exponent -1, so shift is 1 and the magnitude 1250.
  const int shift = d.exponent + shape.Scale;
  if (shift >= 0) {
    // Up to 30 digits fit easily in 128 bits. Anything longer is far beyond Largest, so the digits
    // need not be built.
    if (static_cast<int>(d.digits.size()) + shift > 30) {
      overflow = true;
    } else {
      for (char c : d.digits) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
      for (int i = 0; i < shift; ++i) magnitude *= 10;
    }
  } else {
    // Normalized digits end with a non-zero one, and it is among the cut.
    const int keep = static_cast<int>(d.digits.size()) + shift;
    for (int i = 0; i < keep; ++i)
      magnitude = magnitude * 10 + static_cast<unsigned>(d.digits[static_cast<size_t>(i)] - '0');
    lost = lost || !d.digits.empty();
  }
  return StoreBcd(shape, d.negative, magnitude, lost, overflow, Fit, target);
}

// ---- text targets ---------------------------------------------------------------

template <class S, bool Fit>
int32_t FloatToText(const void* context, const uint8_t* source, uint8_t* target) {
  // The instance carries the target's separator and length rules, which is why this routine is
  // chosen with an instance.
  const TqrTextTargetMapper& self = Self(context);
  return self.StoreText(qrFloatNumberText(S::Get(source), self.DecimalSeparator), Fit, target);
}

// Char and WideChar: a whole value 0..9 gives its digit; otherwise best fit
// takes the first character of the text.
template <class S, bool Fit>
int32_t FloatToChar(const void* context, const uint8_t* source, uint8_t* target) {
  const TqrTextTargetMapper& self = Self(context);
  const double x = S::Get(source);
  // An exact test without tolerance. Negative zero passes it and gives the digit 0.
  if (x >= 0 && x <= 9 && x == std::trunc(x)) {
    const char16_t digit[1] = {static_cast<char16_t>(u'0' + static_cast<int>(x))};
    // One digit is stored in best-fit mode by both variants; the value itself was already proved
    // exact.
    return self.StoreText(std::u16string_view(digit, 1), true, target);
  }
  if (!Fit) return kFloatLoss;
  return self.StoreText(qrFloatNumberText(x, self.DecimalSeparator), true, target);
}

// ---- currency sources -------------------------------------------------------------

int64_t LoadCurrency(const uint8_t* p) { return qrLoadLE<int64_t>(p); }

// Stored values are exact integers, so unlike FloatToBoolean no tolerance is used: 0.0001 is true
// in best fit and refused in checking.
template <bool Fit>
int32_t CurrencyToBoolean(const void*, const uint8_t* source, uint8_t* target) {
  const int64_t v = LoadCurrency(source);
  if (v == 0) {
    *target = 0x00;
    return 0;
  }
  *target = 0xFF;
  return Fit || v == qrCurrencyScale ? 0 : kFloatLoss;
}

// v / 10000 rounded to the nearest integer, halves to even.
int64_t RoundCurrency(int64_t v) {
  // Division truncates toward zero and the remainder takes v's sign, so at most one of the two
  // corrections applies. 25000 gives 2, 35000 gives 4 and -35000 gives -4. Staying in integers
  // keeps large values exact.
  int64_t q = v / qrCurrencyScale;
  const int64_t r = v % qrCurrencyScale;
  const int64_t half = qrCurrencyScale / 2;
  if (r > half || (r == half && (q & 1))) ++q;
  if (r < -half || (r == -half && (q & 1))) --q;
  return q;
}

template <class T, bool Fit>
int32_t CurrencyToInteger(const void*, const uint8_t* source, uint8_t* target) {
  const int64_t v = LoadCurrency(source);
  // Skipped for int64_t: v / 10000 always fits there, and the scaled bounds would overflow.
  if constexpr (sizeof(T) < 8) {
    constexpr int64_t lowest = static_cast<int64_t>(std::numeric_limits<T>::min()) * qrCurrencyScale;
    constexpr int64_t highest = static_cast<int64_t>(std::numeric_limits<T>::max()) * qrCurrencyScale;
    // Compared before rounding, so 127.4 into int8_t (1274000 against 1270000) is out of range
    // although it would round to 127.
    if (v < lowest || v > highest) {
      if (!Fit) return kFloatLoss;
      qrStoreLE<T>(target, v < lowest ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max());
      return 0;
    }
  }
  // A remainder means decimals that an integer cannot hold; best fit rounds them instead.
  if (!Fit && v % qrCurrencyScale != 0) return kFloatLoss;
  qrStoreLE<T>(target, static_cast<T>(RoundCurrency(v)));
  return 0;
}

// The stored value below the smallest currency becomes the smallest.
int32_t CurrencyToCurrency(const void*, const uint8_t* source, uint8_t* target) {
  const int64_t v = LoadCurrency(source);
  // The smallest int64_t has no positive counterpart; moving it up by one keeps the symmetric
  // range of FloatToCurrency and StoreBcd.
  qrStoreLE<int64_t>(target, v == std::numeric_limits<int64_t>::min() ? -kLargestCurrency : v);
  return 0;
}

template <bool Fit>
int32_t CurrencyToBcd(const void* context, const uint8_t* source, uint8_t* target) {
  const BcdShape shape = ShapeOf(Self(context));
  const int64_t v = LoadCurrency(source);
  // Negated as unsigned, because the smallest int64_t cannot be negated as signed; it gives 2^63.
  const uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // 12.3456 is stored as 123456; with 2 decimals the quotient is 1234 and the remainder 56 marks
  // lost digits. Overflow is always false, since StoreBcd compares the magnitude itself.
  return StoreBcd(shape, v < 0, magnitude / shape.Unit, magnitude % shape.Unit != 0, false, Fit, target);
}

// The nearest double to v / 10000; exact division below 2^53.
double CurrencyValue(int64_t v) {
  constexpr int64_t exact = int64_t{1} << 53;
  // Within 2^53, about 900 billion in value, v converts to double without rounding, so the
  // division is the only rounding step.
  if (v > -exact && v < exact) return static_cast<double>(v) / static_cast<double>(qrCurrencyScale);
  return qrCurrencyToDouble(Currency{v});
}

// A currency stays below 1e15 in value, far inside float's range, so no bounds are tested; digits
// float cannot hold are rounded in both modes.
int32_t CurrencyToSingle(const void*, const uint8_t* source, uint8_t* target) {
  qrStoreLE<float>(target, static_cast<float>(CurrencyValue(LoadCurrency(source))));
  return 0;
}
int32_t CurrencyToDouble(const void*, const uint8_t* source, uint8_t* target) {
  qrStoreLE<double>(target, CurrencyValue(LoadCurrency(source)));
  return 0;
}
int32_t CurrencyToExtended(const void*, const uint8_t* source, uint8_t* target) {
  qrDoubleToExtended(CurrencyValue(LoadCurrency(source)), target);
  return 0;
}

template <bool Fit>
int32_t CurrencyToText(const void* context, const uint8_t* source, uint8_t* target) {
  const TqrTextTargetMapper& self = Self(context);
  return self.StoreText(qrCurrencyNumberText(LoadCurrency(source), self.DecimalSeparator), Fit, target);
}

template <bool Fit>
int32_t CurrencyToChar(const void* context, const uint8_t* source, uint8_t* target) {
  const TqrTextTargetMapper& self = Self(context);
  const int64_t v = LoadCurrency(source);
  // Works on the scaled value: 70000 is exactly 7 and gives the digit 7, while 75000 has a
  // remainder and takes the path below.
  if (v >= 0 && v <= 9 * qrCurrencyScale && v % qrCurrencyScale == 0) {
    const char16_t digit[1] = {static_cast<char16_t>(u'0' + v / qrCurrencyScale)};
    return self.StoreText(std::u16string_view(digit, 1), true, target);
  }
  if (!Fit) return kFloatLoss;
  return self.StoreText(qrCurrencyNumberText(v, self.DecimalSeparator), true, target);
}

// ---- resolving ---------------------------------------------------------------------

template <class S>
Choice FloatChoice(FT source, TqrFieldDescriptor& target, bool fit) {
  // The true after a routine asks for a mapper instance, which the routine reads through its
  // context for units, decimals or separator. The other routines ignore their context. An empty
  // choice means the pair is not supported.
  switch (target.FieldType()) {
    case FT::qrtBoolean:
      return {QR_PICK_ROUTINE(fit, FloatToBoolean, S, )};
    case FT::qrtInt8:
      return {QR_PICK_ROUTINE(fit, FloatToInteger, S, int8_t, )};
    case FT::qrtInt16:
      return {QR_PICK_ROUTINE(fit, FloatToInteger, S, int16_t, )};
    case FT::qrtInt32:
      return {QR_PICK_ROUTINE(fit, FloatToInteger, S, int32_t, )};
    case FT::qrtInt64:
      return {QR_PICK_ROUTINE(fit, FloatToInteger, S, int64_t, )};
    case FT::qrtByte:
      return {QR_PICK_ROUTINE(fit, FloatToInteger, S, uint8_t, )};
    case FT::qrtWord16:
      return {QR_PICK_ROUTINE(fit, FloatToInteger, S, uint16_t, )};
    case FT::qrtWord32:
    case FT::qrtAutoInc:
    case FT::qrtRecRev:
      return {QR_PICK_ROUTINE(fit, FloatToInteger, S, uint32_t, )};
    case FT::qrtCurrency:
      return {QR_PICK_ROUTINE(fit, FloatToCurrency, S, )};
    case FT::qrtBCD:
      return {QR_PICK_ROUTINE(fit, FloatToBcd, S, ), true};
    case FT::qrtSingle:
      // Equal types copy their bytes, so infinities and not-a-number pass unchanged even in
      // checking mode.
      return {source == FT::qrtSingle ? &CopyBytes<4> : QR_PICK_ROUTINE(fit, FloatToSingle, S, )};
    case FT::qrtDouble:
      if (source == FT::qrtSingle) return {&SingleToDouble};
      if (source == FT::qrtDouble) return {&CopyBytes<8>};
      return {QR_PICK_ROUTINE(fit, ExtendedToDouble, )};
    case FT::qrtExtended:
      return {source == FT::qrtExtended ? &CopyBytes<qrExtendedSize> : &FloatToExtended<S>};
    case FT::qrtByteArray:
      // A shorter array cannot hold the value, so the pair is rejected when it is resolved. In a
      // longer one only the first S::Size bytes are written.
      if (target.fdUnits < S::Size) return {};
      return {&CopyBytes<S::Size>};
    case FT::qrtChar:
    case FT::qrtWideChar:
      return {QR_PICK_ROUTINE(fit, FloatToChar, S, ), true};
    case FT::qrtShortString:
    case FT::qrtNullString:
    case FT::qrtWideString:
      return {QR_PICK_ROUTINE(fit, FloatToText, S, ), true};
    default:
      return {};
  }
}

Choice CurrencyChoice(TqrFieldDescriptor& target, bool fit) {
  switch (target.FieldType()) {
    case FT::qrtBoolean:
      return {QR_PICK_ROUTINE(fit, CurrencyToBoolean, )};
    case FT::qrtInt8:
      return {QR_PICK_ROUTINE(fit, CurrencyToInteger, int8_t, )};
    case FT::qrtInt16:
      return {QR_PICK_ROUTINE(fit, CurrencyToInteger, int16_t, )};
    case FT::qrtInt32:
      return {QR_PICK_ROUTINE(fit, CurrencyToInteger, int32_t, )};
    case FT::qrtInt64:
      return {QR_PICK_ROUTINE(fit, CurrencyToInteger, int64_t, )};
    case FT::qrtByte:
      return {QR_PICK_ROUTINE(fit, CurrencyToInteger, uint8_t, )};
    case FT::qrtWord16:
      return {QR_PICK_ROUTINE(fit, CurrencyToInteger, uint16_t, )};
    case FT::qrtWord32:
    case FT::qrtAutoInc:
    case FT::qrtRecRev:
      return {QR_PICK_ROUTINE(fit, CurrencyToInteger, uint32_t, )};
    case FT::qrtCurrency:
      return {&CurrencyToCurrency};
    case FT::qrtBCD:
      // An 8-byte value has at most 19 digits, so a field this wide needs no clamping to its
      // units.
      if (target.fdUnits >= 20) return {&CurrencyToCurrency};
      return {QR_PICK_ROUTINE(fit, CurrencyToBcd, ), true};
    case FT::qrtSingle:
      return {&CurrencyToSingle};
    case FT::qrtDouble:
      return {&CurrencyToDouble};
    case FT::qrtExtended:
      return {&CurrencyToExtended};
    case FT::qrtByteArray:
      if (target.fdUnits < 8) return {};
      return {&CopyBytes<8>};
    case FT::qrtChar:
    case FT::qrtWideChar:
      return {QR_PICK_ROUTINE(fit, CurrencyToChar, ), true};
    case FT::qrtShortString:
    case FT::qrtNullString:
    case FT::qrtWideString:
      return {QR_PICK_ROUTINE(fit, CurrencyToText, ), true};
    default:
      return {};
  }
}

}  // namespace

// S and Type must name the same format: S decides how bytes are read, Type which pairs are plain
// copies. A null result is not a failure in itself, as routines without an instance return it too;
// method.Code tells whether a routine was found.
#define QR_RESOLVE_FLOAT(Cls, S, Type)                                                                             \
  TqrBaseFieldMapper* Cls::ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor*,                     \
                                          TqrFieldDescriptor& targetField, TqrAbstractCursor*,                     \
                                          const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method) { \
    method.Clear();                                                                                                \
    if (sourceField.FieldType() != Type) return nullptr;                                                           \
    return Install<Cls>(FloatChoice<S>(Type, targetField, BestFit(descriptor)), targetField, method);              \
  }

QR_RESOLVE_FLOAT(TqrSingleMapper, SingleSource, FT::qrtSingle)
QR_RESOLVE_FLOAT(TqrDoubleMapper, DoubleSource, FT::qrtDouble)
QR_RESOLVE_FLOAT(TqrExtendedMapper, ExtendedSource, FT::qrtExtended)

#undef QR_RESOLVE_FLOAT

TqrBaseFieldMapper* TqrCurrencyMapper::ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor*,
                                                      TqrFieldDescriptor& targetField, TqrAbstractCursor*,
                                                      const TqrFieldMapperDescriptor* descriptor,
                                                      TqrFieldMapMethod& method) {
  method.Clear();
  // Both types hold the value times 10000 in 8 bytes, so the same routines read either one.
  if (sourceField.FieldType() != FT::qrtCurrency && sourceField.FieldType() != FT::qrtBCD) return nullptr;
  return Install<TqrCurrencyMapper>(CurrencyChoice(targetField, BestFit(descriptor)), targetField, method);
}

// Walks the field types as consecutive numbers from 0. The targets registered here should match
// the cases of FloatChoice and CurrencyChoice: a type without a case resolves to no routine.
void qrRegisterFloatMappers() {
  for (int t = 0; t < qrFieldTypeCount; ++t) {
    const FT target = static_cast<FT>(t);
    if (!qrIsNumericOrTextTarget(target)) continue;
    qrRegisterFieldMapper<TqrSingleMapper>(FT::qrtSingle, target);
    qrRegisterFieldMapper<TqrDoubleMapper>(FT::qrtDouble, target);
    qrRegisterFieldMapper<TqrExtendedMapper>(FT::qrtExtended, target);
    qrRegisterFieldMapper<TqrCurrencyMapper>(FT::qrtCurrency, target);
    qrRegisterFieldMapper<TqrCurrencyMapper>(FT::qrtBCD, target);
  }
}

}  // namespace qr
