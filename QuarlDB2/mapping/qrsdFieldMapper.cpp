// Boolean and integer converters.
#include "mapping/qrsdFieldMapper.h"
#include "dictionary/field_descriptors.h"
#include "foundation/little_endian.h"
#include "mapping/mapper_routines.h"
#include "mapping/qrsdFieldMapperDescriptor.h"
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

namespace qr {

namespace {

using FT = TqrFieldType;
// The answer of the checking (Fit = false) routines. Each of them returns it before the first
// write, so a refused value leaves the target bytes as they were.
constexpr int32_t kLoss = qrErrInvalidFieldTransformation;
// The largest magnitude whose product with `qrErrInvalidFieldType` (10000) fits a signed 64-bit integer.
constexpr int64_t kCurrencyIntLimit = std::numeric_limits<int64_t>::max() / 10000;

using mapper_routines::BestFit;

// Valid only in routines that ResolveInteger installs together with an instance, which it puts
// into method.Context. The stateless routines ignore their context and must not call this.
const TqrScalarTargetMapper& ScalarSelf(const void* context) { return *static_cast<const TqrScalarTargetMapper*>(context); }

// ---- integer targets ------------------------------------------------------------

template <class T>
struct Range {
  // The limits are held as int64_t for every T so that ToInteger compares signed with signed. With
  // an unsigned limit, a negative source would be converted to a huge positive number and pass for
  // too large instead of too small.
  static constexpr int64_t Min = static_cast<int64_t>(std::numeric_limits<T>::min());
  static constexpr int64_t Max = static_cast<int64_t>(std::numeric_limits<T>::max());
};

// Every source value fits int64 (the widest unsigned source is 32-bit).
template <class S, class T, bool Fit>
int32_t ToInteger(const void*, const uint8_t* source, uint8_t* target) {
  // Widen first, then compare, then narrow. An int16_t of -5 going to uint8_t is a loss when
  // checking and 0 when fitting; 300 becomes 255. When S and T are the same type the range test
  // cannot fail, and qrIsByteCopyRoutine relies on that.
  const int64_t v = static_cast<int64_t>(qrLoadLE<S>(source));
  if (v < Range<T>::Min || v > Range<T>::Max) {
    if (!Fit) return kLoss;
    qrStoreLE<T>(target, static_cast<T>(v < Range<T>::Min ? Range<T>::Min : Range<T>::Max));
    return 0;
  }
  qrStoreLE<T>(target, static_cast<T>(v));
  return 0;
}

template <class S, class T>
TqrFieldMapMethod::Routine IntegerRoutine(bool fit) {
  // Turns the run-time flag into a template argument once, when the pair is resolved, so the
  // routine run for each value has no mode to look up.
  return fit ? &ToInteger<S, T, true> : &ToInteger<S, T, false>;
}

template <class S>
TqrFieldMapMethod::Routine IntegerTargetRoutine(FT target, bool fit) {
  switch (target) {
    case FT::qrtInt8: return IntegerRoutine<S, int8_t>(fit);
    case FT::qrtInt16: return IntegerRoutine<S, int16_t>(fit);
    case FT::qrtInt32: return IntegerRoutine<S, int32_t>(fit);
    case FT::qrtInt64: return IntegerRoutine<S, int64_t>(fit);
    case FT::qrtByte: return IntegerRoutine<S, uint8_t>(fit);
    case FT::qrtWord16: return IntegerRoutine<S, uint16_t>(fit);
    // The default is reached only by the three unsigned 32-bit types, because ResolveInteger calls
    // this function for integer targets alone.
    default: return IntegerRoutine<S, uint32_t>(fit);  // Word32, AutoInc, RecRev
  }
}

// ---- Boolean, floating point, currency, byte array ----------------------------

template <class S, bool Fit>
int32_t ToBoolean(const void*, const uint8_t* source, uint8_t* target) {
  const S v = qrLoadLE<S>(source);
  // A checking mapping takes just 0 and 1; 2 or -1 is refused. A best-fit mapping makes true of
  // whatever is not zero. True is stored as 0xFF in both cases, which the Boolean source routines
  // below have to allow for.
  if (!Fit && v != 0 && v != 1) return kLoss;
  *target = v == 0 ? 0x00 : 0xFF;
  return 0;
}

// The x87 extended form of an integer, exact for every 64-bit value.
void StoreExtended(uint8_t* target, bool negative, uint64_t magnitude) {
  uint64_t mantissa = 0;
  uint16_t signExp = 0;
  // Zero must skip this block: it has no leading one bit, and the shift would be 64, which is
  // undefined for a 64-bit value. Its mantissa and exponent both stay 0.
  if (magnitude != 0) {
    const int shift = std::countl_zero(magnitude);
    mantissa = magnitude << shift;
    // The mantissa is shifted until its top bit is set, and the exponent makes up for the shift.
    // For 5 the shift is 61, the mantissa 0xA000000000000000 and the exponent 16383 + 63 - 61 =
    // 16385, that is 1.25 x 2^2.
    signExp = static_cast<uint16_t>(16383 + 63 - shift);
  }
  if (negative) signExp = static_cast<uint16_t>(signExp | 0x8000);
  // Ten bytes are written in all: the mantissa first, then the 16-bit word with the sign in its
  // top bit.
  qrPutLE64(target, mantissa);
  qrPutLE16(target + 8, signExp);
}

template <class S>
int32_t ToSingle(const void*, const uint8_t* source, uint8_t* target) {
  // Rounding is not treated as a loss, so there is no checking variant. Integers beyond 2^24 may
  // change: 16777217 is stored as 16777216.
  qrStoreLE<float>(target, static_cast<float>(qrLoadLE<S>(source)));
  return 0;
}

template <class S>
int32_t ToDouble(const void*, const uint8_t* source, uint8_t* target) {
  // Exact for sources up to 32 bits. An int64_t beyond 2^53 may be rounded without notice, as in
  // ToSingle: 9007199254740993 becomes 9007199254740992.
  qrStoreLE<double>(target, static_cast<double>(qrLoadLE<S>(source)));
  return 0;
}

template <class S>
int32_t ToExtended(const void*, const uint8_t* source, uint8_t* target) {
  const int64_t v = static_cast<int64_t>(qrLoadLE<S>(source));
  // The subtraction is done unsigned because the smallest int64_t has no positive counterpart;
  // negating it as a signed value would overflow. Here it gives 2^63 as it should.
  const uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  StoreExtended(target, v < 0, magnitude);
  return 0;
}

template <class S, bool Fit>
int32_t ToCurrency(const void*, const uint8_t* source, uint8_t* target) {
  int64_t v = static_cast<int64_t>(qrLoadLE<S>(source));
  // The test comes before the multiplication, so the product below cannot overflow. Best fit stops
  // at 922337203685477 whole units in either direction; sources of 32 bits or less never get near
  // that limit.
  if (v > kCurrencyIntLimit || v < -kCurrencyIntLimit) {
    if (!Fit) return kLoss;
    v = v > 0 ? kCurrencyIntLimit : -kCurrencyIntLimit;
  }
  qrStoreLE<int64_t>(target, v * 10000);
  return 0;
}

template <class S>
int32_t ToByteArray(const void*, const uint8_t* source, uint8_t* target) {
  // Copies the stored little-endian bytes unconverted. There is no size check here; ResolveInteger
  // has already refused arrays with fewer units than S has bytes.
  std::memcpy(target, source, sizeof(S));
  return 0;
}

// ---- BCD -------------------------------------------------------------------------

// The field's largest magnitude, x 10000, within what 8 bytes hold.
int64_t BcdLimit(int32_t units, int32_t decimals) {
  // The clamps keep the arithmetic in range: at most 20 digits and 4 further factors of ten make
  // 10^24, which fits 128 bits but not 64.
  if (units < 0) units = 0;
  if (units > 20) units = 20;
  if (decimals < 0) decimals = 0;
  if (decimals > 4) decimals = 4;
  __int128 nines = 1;
  for (int i = 0; i < units; ++i) nines *= 10;
  nines -= 1;
  // Brings the limit to four decimals whatever the field's own number. With 5 units and 2
  // decimals, 99999 is multiplied by 100 to 9999900, which stands for 999.99. With 0 units the
  // limit is 0 and only zero fits.
  for (int i = decimals; i < 4; ++i) nines *= 10;
  const __int128 cap = static_cast<__int128>(kCurrencyIntLimit) * 10000;
  return static_cast<int64_t>(nines < cap ? nines : cap);
}

// Integer digits of the widest value of S.
template <class S>
constexpr int WidestDigits() {
  // Counts without the sign: 255 has 3 digits, 65535 has 5 and 4294967295 has 10. The last case
  // does not hold for 64-bit types, so the caller tests sizeof(S) < 8 first.
  return sizeof(S) == 1 ? 3 : sizeof(S) == 2 ? 5 : 10;
}

template <class S>
int32_t ToBcdDirect(const void*, const uint8_t* source, uint8_t* target) {
  // Needs no limit test: it is chosen only when the field has room for the widest value of S, and
  // 4294967295 x 10000 is far inside 64 bits.
  qrStoreLE<int64_t>(target, static_cast<int64_t>(qrLoadLE<S>(source)) * 10000);
  return 0;
}

template <class S, bool Fit>
int32_t ToBcd(const void* context, const uint8_t* source, uint8_t* target) {
  const TqrScalarTargetMapper& self = ScalarSelf(context);
  const int64_t limit = BcdLimit(self.TargetUnits, self.TargetDecimals);
  // Multiplied in 128 bits, since a large int64_t times 10000 would overflow 64 bits before it
  // could be compared with the limit.
  const __int128 scaled = static_cast<__int128>(static_cast<int64_t>(qrLoadLE<S>(source))) * 10000;
  if (scaled > limit || scaled < -static_cast<__int128>(limit)) {
    if (!Fit) return kLoss;
    // Best fit stores the field's own largest value: 1000 in a field of 5 units and 2 decimals
    // becomes 9999900, that is 999.99.
    qrStoreLE<int64_t>(target, scaled > 0 ? limit : -limit);
    return 0;
  }
  qrStoreLE<int64_t>(target, static_cast<int64_t>(scaled));
  return 0;
}

// ---- text --------------------------------------------------------------------------

struct Text {
  // The longest text is that of the smallest int64_t, 20 characters with its sign. The text has no
  // terminating zero; length tells where it ends.
  char chars[24];
  int32_t length;
};

template <class S>
Text DecimalText(const uint8_t* source) {
  Text t;
  // The error code is not looked at because the buffer holds every int64_t text, so the conversion
  // cannot run out of room.
  auto r = std::to_chars(t.chars, t.chars + sizeof t.chars, static_cast<int64_t>(qrLoadLE<S>(source)));
  t.length = static_cast<int32_t>(r.ptr - t.chars);
  return t;
}

// Text targets of every scalar converter: an 8-bit target takes the bytes as
// they are, a wide one the text widened through the ANSI code page (decimal
// texts are ASCII, so that is a zero high byte).
enum class TextTarget { Short, Null, Wide };

int32_t TextCapacity(TextTarget kind, int32_t length) {
  // One character's room goes to the length byte or the terminator. A field of 8 bytes holds 7
  // characters as Short or Null and 3 as Wide.
  return kind == TextTarget::Wide ? length / 2 - 1 : length - 1;
}

int32_t StoreText(TextTarget kind, int32_t fieldLength, const Text& text, bool fit, uint8_t* target) {
  const int32_t capacity = TextCapacity(kind, fieldLength);
  int32_t n = text.length;
  // Best fit keeps the leading characters, so the number itself changes: 12345 in a ShortString of
  // 4 bytes is stored as "123".
  if (n > capacity) {
    if (!fit) return kLoss;
    n = capacity < 0 ? 0 : capacity;
  }
  switch (kind) {
    case TextTarget::Short:
      target[0] = static_cast<uint8_t>(n);
      std::memcpy(target + 1, text.chars, static_cast<size_t>(n));
      break;
    case TextTarget::Null:
      std::memcpy(target, text.chars, static_cast<size_t>(n));
      target[n] = 0;
      break;
    case TextTarget::Wide:
      for (int32_t i = 0; i < n; ++i) qrPutLE16(target + 2 * i, static_cast<uint8_t>(text.chars[i]));
      qrPutLE16(target + 2 * n, 0);
      break;
  }
  return 0;
}

template <class S, TextTarget Kind, bool Fit>
int32_t ToText(const void* context, const uint8_t* source, uint8_t* target) {
  return StoreText(Kind, ScalarSelf(context).TargetLength, DecimalText<S>(source), Fit, target);
}

// The text of the widest value: the smallest for signed types, the largest
// for unsigned ones.
template <class S>
int32_t SampleLength() {
  // The sign makes the smallest signed value the longest: "-128" has 4 characters, while an
  // unsigned byte needs 3 for "255".
  const int64_t widest = std::is_signed_v<S> ? static_cast<int64_t>(std::numeric_limits<S>::min())
                                             : static_cast<int64_t>(std::numeric_limits<S>::max());
  char buffer[24];
  return static_cast<int32_t>(std::to_chars(buffer, buffer + sizeof buffer, widest).ptr - buffer);
}

template <class S, TextTarget Kind>
TqrFieldMapMethod::Routine TextRoutine(int32_t fieldLength, bool fit) {
  // When even the widest value fits, a checking mapping gets the fitting routine too, as nothing
  // can be cut. An int16_t needs 6 characters for "-32768", so a ShortString of 7 bytes takes this
  // way and one of 6 bytes keeps the check.
  if (fit || SampleLength<S>() <= TextCapacity(Kind, fieldLength)) return &ToText<S, Kind, true>;
  return &ToText<S, Kind, false>;
}

template <class S, bool Wide, bool Fit>
int32_t ToChar(const void*, const uint8_t* source, uint8_t* target) {
  const int64_t v = static_cast<int64_t>(qrLoadLE<S>(source));
  char c;
  // Only 0 to 9 can be given whole in one character. Otherwise best fit stores the first character
  // of the decimal text: '4' for 42, '-' for -7.
  if (v >= 0 && v <= 9) {
    c = static_cast<char>('0' + v);
  } else {
    if (!Fit) return kLoss;
    c = DecimalText<S>(source).chars[0];
  }
  if (Wide)
    qrPutLE16(target, static_cast<uint8_t>(c));
  else
    *target = static_cast<uint8_t>(c);
  return 0;
}

// ---- Boolean source ------------------------------------------------------------------

int32_t BoolCopy(const void*, const uint8_t* s, uint8_t* t) {
  *t = *s;
  return 0;
}
// The byte is read unsigned here, so a true stored as 0xFF arrives as 255 in the 16-bit and 32-bit
// signed targets, whereas BoolInt64 and the floating-point routines read it signed.
template <class T>
int32_t BoolZeroExtend(const void*, const uint8_t* s, uint8_t* t) {
  qrStoreLE<T>(t, static_cast<T>(*s));
  return 0;
}
int32_t BoolInt64(const void*, const uint8_t* s, uint8_t* t) {
  // The cast to int8_t extends the sign: 0xFF becomes -1, while a true stored as 1 stays 1.
  qrStoreLE<int64_t>(t, static_cast<int8_t>(*s));
  return 0;
}
int32_t BoolSingle(const void*, const uint8_t* s, uint8_t* t) {
  qrStoreLE<float>(t, static_cast<int8_t>(*s));
  return 0;
}
int32_t BoolDouble(const void*, const uint8_t* s, uint8_t* t) {
  qrStoreLE<double>(t, static_cast<int8_t>(*s));
  return 0;
}
int32_t BoolExtended(const void*, const uint8_t* s, uint8_t* t) {
  const int v = static_cast<int8_t>(*s);
  // StoreExtended wants sign and magnitude apart, so 0xFF is passed as negative with magnitude 1.
  // Negating v cannot overflow, because an int holds the 128 that comes from 0x80.
  StoreExtended(t, v < 0, static_cast<uint64_t>(v < 0 ? -v : v));
  return 0;
}
int32_t BoolScaled(const void*, const uint8_t* s, uint8_t* t) {
  // Serves Currency and BCD alike, as both hold the value times 10000: 0xFF is stored as -10000,
  // that is -1.
  qrStoreLE<int64_t>(t, int64_t{static_cast<int8_t>(*s)} * 10000);
  return 0;
}
template <class T>
int32_t BoolAbsolute(const void*, const uint8_t* s, uint8_t* t) {
  // Unsigned targets cannot hold -1, so the sign is dropped: 0xFF and 1 both give 1.
  const int v = static_cast<int8_t>(*s);
  qrStoreLE<T>(t, static_cast<T>(v < 0 ? -v : v));
  return 0;
}
// Unlike BoolCopy this evens out the value: a true stored as 1 also becomes 0xFF. Only the first
// byte of the array is written.
int32_t BoolByteArray(const void*, const uint8_t* s, uint8_t* t) {
  *t = *s ? 0xFF : 0x00;
  return 0;
}
int32_t BoolChar(const void*, const uint8_t* s, uint8_t* t) {
  *t = *s ? '1' : '0';
  return 0;
}
int32_t BoolWideChar(const void*, const uint8_t* s, uint8_t* t) {
  qrPutLE16(t, *s ? u'1' : u'0');
  return 0;
}
// The length byte is always 1, followed by the digit, so two bytes are written; BoolWideString
// writes four with its terminator.
int32_t BoolShortString(const void*, const uint8_t* s, uint8_t* t) {
  t[0] = 1;
  t[1] = *s ? '1' : '0';
  return 0;
}
int32_t BoolNullString(const void*, const uint8_t* s, uint8_t* t) {
  t[0] = *s ? '1' : '0';
  t[1] = 0;
  return 0;
}
int32_t BoolWideString(const void*, const uint8_t* s, uint8_t* t) {
  qrPutLE16(t, *s ? u'1' : u'0');
  qrPutLE16(t + 2, 0);
  return 0;
}

// There is no best-fit choice because no Boolean routine ever reports a loss. A null answer means
// the target type is not supported, and leaves the caller's method without a routine.
TqrFieldMapMethod::Routine BooleanRoutine(FT target) {
  switch (target) {
    case FT::qrtBoolean:
    case FT::qrtByte:
    case FT::qrtInt8: return &BoolCopy;
    case FT::qrtInt16: return &BoolZeroExtend<int16_t>;
    case FT::qrtInt32: return &BoolZeroExtend<int32_t>;
    case FT::qrtInt64: return &BoolInt64;
    case FT::qrtSingle: return &BoolSingle;
    case FT::qrtDouble: return &BoolDouble;
    case FT::qrtExtended: return &BoolExtended;
    case FT::qrtCurrency:
    case FT::qrtBCD: return &BoolScaled;
    case FT::qrtWord16: return &BoolAbsolute<uint16_t>;
    case FT::qrtWord32:
    case FT::qrtAutoInc:
    case FT::qrtRecRev: return &BoolAbsolute<uint32_t>;
    case FT::qrtByteArray: return &BoolByteArray;
    case FT::qrtChar: return &BoolChar;
    case FT::qrtWideChar: return &BoolWideChar;
    case FT::qrtShortString: return &BoolShortString;
    case FT::qrtNullString: return &BoolNullString;
    case FT::qrtWideString: return &BoolWideString;
    default: return nullptr;
  }
}

// ---- resolving ---------------------------------------------------------------------

bool IsSourceOf(FT source, FT a, FT b = FT::qrtFmtBCD, FT c = FT::qrtFmtBCD) {
  return source == a || source == b || source == c;
}

// Installs the routine for (S, target) and answers the instance it runs on
// (null for stateless routines); declines with an empty method.
template <class Cls, class S>
TqrBaseFieldMapper* ResolveInteger(TqrFieldDescriptor& targetField, const TqrFieldMapperDescriptor* descriptor,
                                   TqrFieldMapMethod& method) {
  // A null result has two meanings. With method.Code set, the pair is mapped by a stateless
  // routine; with method.Code still empty, the pair was declined. Callers have to look at the
  // method, not at the returned pointer alone.
  const FT target = targetField.FieldType();
  const bool fit = BestFit(descriptor);
  TqrFieldMapMethod::Routine routine = nullptr;
  bool needsInstance = false;
  switch (target) {
    case FT::qrtInt8:
    case FT::qrtInt16:
    case FT::qrtInt32:
    case FT::qrtInt64:
    case FT::qrtByte:
    case FT::qrtWord16:
    case FT::qrtWord32:
    case FT::qrtAutoInc:
    case FT::qrtRecRev: routine = IntegerTargetRoutine<S>(target, fit); break;
    case FT::qrtBoolean: routine = fit ? &ToBoolean<S, true> : &ToBoolean<S, false>; break;
    case FT::qrtSingle: routine = &ToSingle<S>; break;
    case FT::qrtDouble: routine = &ToDouble<S>; break;
    case FT::qrtExtended: routine = &ToExtended<S>; break;
    case FT::qrtCurrency: routine = fit ? &ToCurrency<S, true> : &ToCurrency<S, false>; break;
    case FT::qrtByteArray:
      // Too short an array declines the pair even for best fit, as part of an integer's bytes
      // would be a different number. An int32_t needs at least 4 units.
      if (targetField.fdUnits < static_cast<int32_t>(sizeof(S))) return nullptr;
      routine = &ToByteArray<S>;
      break;
    case FT::qrtBCD:
      needsInstance = true;
      // Compares the field's whole digits with those of the widest source value. An int32_t needs
      // 10: 12 units with 2 decimals take the direct routine, 11 units with 2 decimals the one
      // that tests the limit.
      if (sizeof(S) < 8 && targetField.fdUnits - targetField.fdDecPl >= WidestDigits<S>())
        routine = &ToBcdDirect<S>;
      else
        routine = fit ? &ToBcd<S, true> : &ToBcd<S, false>;
      break;
    case FT::qrtChar:
      needsInstance = true;
      routine = fit ? &ToChar<S, false, true> : &ToChar<S, false, false>;
      break;
    case FT::qrtWideChar:
      needsInstance = true;
      routine = fit ? &ToChar<S, true, true> : &ToChar<S, true, false>;
      break;
    case FT::qrtShortString:
      needsInstance = true;
      routine = TextRoutine<S, TextTarget::Short>(targetField.fdLength, fit);
      break;
    case FT::qrtNullString:
      needsInstance = true;
      routine = TextRoutine<S, TextTarget::Null>(targetField.fdLength, fit);
      break;
    case FT::qrtWideString:
      needsInstance = true;
      routine = TextRoutine<S, TextTarget::Wide>(targetField.fdLength, fit);
      break;
    default: return nullptr;
  }
  if (!needsInstance) {
    method.Code = routine;
    return nullptr;
  }
  // The same instance is returned and stored as the method's context. It has to outlive every use
  // of the method, since the text and limit-testing BCD routines read the field's length, units
  // and decimals from it.
  Cls* instance = create<Cls>(targetField.fdLength, targetField.fdUnits, targetField.fdDecPl);
  method.Code = routine;
  method.Context = instance;
  return instance;
}

}  // namespace

// This list has to agree with the switches in BooleanRoutine and ResolveInteger. A type named only
// here would be registered and then declined on resolving; one named only there would never be
// registered by qrRegisterIntegerMappers.
bool qrIsNumericOrTextTarget(TqrFieldType type) {
  switch (type) {
    case FT::qrtBoolean:
    case FT::qrtChar:
    case FT::qrtWideChar:
    case FT::qrtByte:
    case FT::qrtWord16:
    case FT::qrtWord32:
    case FT::qrtInt8:
    case FT::qrtInt16:
    case FT::qrtInt32:
    case FT::qrtInt64:
    case FT::qrtAutoInc:
    case FT::qrtRecRev:
    case FT::qrtSingle:
    case FT::qrtDouble:
    case FT::qrtExtended:
    case FT::qrtCurrency:
    case FT::qrtBCD:
    case FT::qrtByteArray:
    case FT::qrtShortString:
    case FT::qrtNullString:
    case FT::qrtWideString: return true;
    default: return false;
  }
}

TqrBaseFieldMapper* TqrBooleanMapper::ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor*,
                                                     TqrFieldDescriptor& targetField, TqrAbstractCursor*,
                                                     const TqrFieldMapperDescriptor*, TqrFieldMapMethod& method) {
  // Cleared before the tests, so a declined pair never leaves an earlier routine in the method.
  method.Clear();
  if (sourceField.FieldType() != FT::qrtBoolean || targetField.fdLength <= 0) return nullptr;
  method.Code = BooleanRoutine(targetField.FieldType());
  return nullptr;
}

// The source types are variadic because one mapper can serve several field types with the same
// stored form. S decides how many bytes are read and whether they are signed, so it must match
// every type listed.
#define QR_RESOLVE_INTEGER(Cls, S, ...)                                                                            \
  TqrBaseFieldMapper* Cls::ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor*,                     \
                                          TqrFieldDescriptor& targetField, TqrAbstractCursor*,                     \
                                          const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method) { \
    method.Clear();                                                                                                \
    if (!IsSourceOf(sourceField.FieldType(), __VA_ARGS__)) return nullptr;                                         \
    return ResolveInteger<Cls, S>(targetField, descriptor, method);                                                \
  }

QR_RESOLVE_INTEGER(TqrInt8Mapper, int8_t, FT::qrtInt8)
QR_RESOLVE_INTEGER(TqrInt16Mapper, int16_t, FT::qrtInt16)
QR_RESOLVE_INTEGER(TqrInt32Mapper, int32_t, FT::qrtInt32)
QR_RESOLVE_INTEGER(TqrInt64Mapper, int64_t, FT::qrtInt64)
QR_RESOLVE_INTEGER(TqrByte8Mapper, uint8_t, FT::qrtByte)
QR_RESOLVE_INTEGER(TqrWord16Mapper, uint16_t, FT::qrtWord16)
QR_RESOLVE_INTEGER(TqrWord32Mapper, uint32_t, FT::qrtWord32, FT::qrtAutoInc, FT::qrtRecRev)

#undef QR_RESOLVE_INTEGER

bool qrIsByteCopyRoutine(TqrFieldMapMethod::Routine routine) {
  // Routines are recognized by address. Both Fit variants are listed because with equal types
  // neither can clamp or refuse. The uint32_t pair also covers copies among Word32, AutoInc and
  // RecRev. A new copying routine goes unrecognized until it is added here.
  static const TqrFieldMapMethod::Routine copies[] = {
      &BoolCopy,
      &ToInteger<int8_t, int8_t, true>,     &ToInteger<int8_t, int8_t, false>,
      &ToInteger<int16_t, int16_t, true>,   &ToInteger<int16_t, int16_t, false>,
      &ToInteger<int32_t, int32_t, true>,   &ToInteger<int32_t, int32_t, false>,
      &ToInteger<int64_t, int64_t, true>,   &ToInteger<int64_t, int64_t, false>,
      &ToInteger<uint8_t, uint8_t, true>,   &ToInteger<uint8_t, uint8_t, false>,
      &ToInteger<uint16_t, uint16_t, true>, &ToInteger<uint16_t, uint16_t, false>,
      &ToInteger<uint32_t, uint32_t, true>, &ToInteger<uint32_t, uint32_t, false>,
      // Floating-point, date, time and GUID copies.
      &mapper_routines::CopyBytes<4>,       &mapper_routines::CopyBytes<8>,
      &mapper_routines::CopyBytes<10>,      &mapper_routines::CopyBytes<16>,
  };
  // An empty (null) routine answers false, since no entry of the table is null.
  for (auto c : copies)
    if (c == routine) return true;
  return false;
}

void qrRegisterIntegerMappers() {
  for (int t = 0; t < qrFieldTypeCount; ++t) {
    const FT target = static_cast<FT>(t);
    // Leaves out targets that the resolvers in this group would decline. Each type that passes is
    // registered for ten source types.
    if (!qrIsNumericOrTextTarget(target)) continue;
    qrRegisterFieldMapper<TqrBooleanMapper>(FT::qrtBoolean, target);
    qrRegisterFieldMapper<TqrInt8Mapper>(FT::qrtInt8, target);
    qrRegisterFieldMapper<TqrInt16Mapper>(FT::qrtInt16, target);
    qrRegisterFieldMapper<TqrInt32Mapper>(FT::qrtInt32, target);
    qrRegisterFieldMapper<TqrInt64Mapper>(FT::qrtInt64, target);
    qrRegisterFieldMapper<TqrByte8Mapper>(FT::qrtByte, target);
    qrRegisterFieldMapper<TqrWord16Mapper>(FT::qrtWord16, target);
    qrRegisterFieldMapper<TqrWord32Mapper>(FT::qrtWord32, target);
    // AutoInc and RecRev share the mapper of Word32, and each needs its own registration. The
    // source list given to QR_RESOLVE_INTEGER for TqrWord32Mapper must name the same three types,
    // or a registered pair would be declined.
    qrRegisterFieldMapper<TqrWord32Mapper>(FT::qrtAutoInc, target);
    qrRegisterFieldMapper<TqrWord32Mapper>(FT::qrtRecRev, target);
  }
}

}  // namespace qr
