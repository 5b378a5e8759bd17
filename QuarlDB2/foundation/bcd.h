// Packed BCD: the platform's decimal record TBcd, the stored form of
// formatted decimal fields, and the engine's exact conversions between
// decimal text, floating point, currency, variants and TBcd.
//
// Stored form of precision P (1..64) and scale S (0..63), (P + 1) div 2 + 2
// bytes: P; S with bit 6 "special" and bit 7 "negative"; then the P digits two
// per byte, high nibble first, the last S digits the fraction.  A stored value
// always has its field's P and S, so values are aligned at the decimal point.
// Conversions into it cut digits (never round) and report what was cut:
// flag 1 a non-zero digit did not fit before the point, flag 2 a non-zero
// digit beyond the scale was dropped.
//
// Invariants: nothing here uses binary floating point where the value must be
// exact; a TBcd with Precision 0 or above 64 is never read past its 32 digit
// bytes (it is refused); checked conversions raise EqrBcdOverflow (`qrErrOutOfRange` (9985),
// "BCD overflow"), the text conversions the platform's EBcdException family.
#pragma once

#include "foundation/numeric_text.h"
#include "foundation/platform_exceptions.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

class Variant;
struct DecimalNumber;

// The platform's variable-precision decimal: precision, sign/special/places
// byte, 32 bytes of packed digits.
struct TBcd {
  uint8_t Precision = 0;
  uint8_t SignSpecialPlaces = 0;
  uint8_t Fraction[32] = {};

  bool IsNegative() const { return (SignSpecialPlaces & 0x80) != 0; }
  int Places() const { return SignSpecialPlaces & 0x3F; }
  // Digit i (0 = most significant); i < 64.
  int Digit(int i) const { return (i % 2 == 0) ? Fraction[i / 2] >> 4 : Fraction[i / 2] & 0x0F; }
};
static_assert(sizeof(TBcd) == 34);

// The platform's BCD exceptions: "%s is not a valid BCD value" and "BCD overflow".
QR_DECLARE_EXCEPTION(EBcdException, Exception);
QR_DECLARE_EXCEPTION(EBcdOverflowException, EBcdException);

constexpr uint8_t qrBcdOverflowFlag = 1;
constexpr uint8_t qrBcdPrecisionLostFlag = 2;
constexpr size_t qrBcdBufferSize = 34;

// Bytes of the stored form of precision P.
constexpr size_t qrFmtBcdSize(int precision) { return static_cast<size_t>((precision + 1) / 2 + 2); }

// Source aligned at the decimal point into a zero-filled 34-byte buffer with P
// and S; answers the flags.  P outside 1..64, S above 63 or an invalid source
// raise EqrBcdOverflow.
uint8_t qrFmtBcdToBcd(const TBcd& source, uint8_t* buffer, int precision, int scale);
// Raises EqrBcdOverflow when the flags hold anything outside `allowed`.
void qrFmtBcdToBcdChecked(const TBcd& source, int precision, int scale, uint8_t allowed, uint8_t* buffer);
// The currency value as a TBcd of 32 digits with 4 decimals, then as above.
uint8_t qrCurrToBcd(uint8_t* buffer, int precision, int scale, Currency value);
// Raises EqrBcdOverflow on flags outside `allowed`; answers 0.
uint8_t qrCurrToBcdChecked(int precision, int scale, uint8_t allowed, Currency value, uint8_t* buffer);

// length must be at least qrFmtBcdSize(P), else EqrBcdOverflow and nothing is
// written.  Digits beyond the scale are cut silently, overflow raises; the
// first min(length, 34) bytes of the result go to buffer.
void qrVariantToBcd(const Variant& value, int precision, int scale, size_t length, uint8_t* buffer);
// The variant as a TBcd (the platform's decimal variant conversion).
TBcd qrVariantToFmtBcd(const Variant& value);
// A decimal variant holding value.
Variant qrBcdToVariant(const TBcd& value);
// The variant as currency for a currency field of precision P and scale S:
// rounded to S decimals (ties to even) when S < 4, refused with
// EqrBcdOverflow when its integer part needs more than P - S digits, when
// P <= S, or when the value or its rounding leaves the currency range.
Currency qrVariantToCurrencyChecked(const Variant& value, int precision, int scale);

// The engine's decimal routines, called by the key engines, the field
// converters, the client components and the SQL engine through this table.
struct TqrBcdRoutines {
  double (*BcdToDouble)(const TBcd&);
  int (*BcdCompare)(const TBcd&, const TBcd&);
  TBcd (*StrToBcd)(std::string_view);
  TBcd (*StrToBcdSep)(std::string_view, char);
  TBcd (*DoubleToBcd)(double);
  bool (*TryStrToBcd)(std::string_view, TBcd&);
  bool (*TryStrToBcdSep)(std::string_view, char, TBcd&);
  bool (*BcdToCurr)(const TBcd&, Currency&);
};
extern const TqrBcdRoutines qrBcdRoutines;

// Nearest double to the value.
double qrBcdToDouble(const TBcd& value);
// -1, 0, 1 by value; precision and places do not matter, -0 equals 0.
int qrBcdCompare(const TBcd& a, const TBcd& b);
// The current decimal separator; EBcdException "%s is not a valid BCD value".
TBcd qrStrToBcd(std::string_view text);
TBcd qrStrToBcdSep(std::string_view text, char separator);
// The platform's float text, then qrStrToBcd (so exponent texts fail).
TBcd qrDoubleToBcd(double value);
// Digits, "-" and the separator only; "" and "0" give a zero of precision 8
// with 2 places; "123.45" gives precision 5, places 2.
bool qrTryStrToBcd(std::string_view text, TBcd& out);
bool qrTryStrToBcdSep(std::string_view text, char separator, TBcd& out);
// Exact, rounded to 1/10000 (ties to even); false for precision 0 or when
// the value does not fit a currency.
bool qrBcdToCurr(const TBcd& value, Currency& out);
// Decimal text with the current decimal separator ("12", "-0.5", "0");
// EBcdOverflowException "BCD overflow" for precision 0 or above 64.
std::string qrBcdToStr(const TBcd& value);

// Exact bridges for the other conversions of the engine.
// False when the TBcd is invalid (precision 0 or above 64, a digit above 9).
bool qrBcdToDecimal(const TBcd& value, DecimalNumber& out);
// The shortest TBcd holding d; fraction digits beyond 64 digits in all (or
// beyond 63 places) are cut; EBcdOverflowException when the integer part has
// more than 64 digits.
TBcd qrDecimalToBcd(const DecimalNumber& d);
TBcd qrInt64ToBcd(int64_t value);
// 32 digits with 4 decimals, as the platform makes it.
TBcd qrCurrencyToBcd(Currency value);

}  // namespace qr
