/*
 * Converts between double and the 10-byte form by moving sign, exponent and mantissa bits. The
 * stored form is a little-endian 64-bit mantissa followed by 16 bits of sign and exponent. Unlike
 * a double, its mantissa holds the leading 1 explicitly in bit 63.
 */
#include "foundation/extended.h"
#include "foundation/little_endian.h"
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace qr {

void qrDoubleToExtended(double value, uint8_t out[qrExtendedSize]) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  uint16_t sign = static_cast<uint16_t>((bits >> 63) << 15);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  uint64_t mant;
  uint16_t e;
  if (exp == 0 && frac == 0) {
    mant = 0;
    e = 0;
  } else if (exp == 0x7FF) {
    e = 0x7FFF;
    mant = (uint64_t{1} << 63) | (frac << 11);
  } else if (exp == 0) {
    // Subnormal double: normalise, extended's range holds it as a normal value.
    int shift = 0;
    while (!(frac & (uint64_t{1} << 52))) {
      frac <<= 1;
      ++shift;
    }
    mant = frac << 11;
    // Each shift lowers the exponent by one. The smallest subnormal, 2^-1074, needs 52 shifts and
    // gets 15309, which is -1074 + 16383.
    e = static_cast<uint16_t>(1 - 1023 - shift + 16383);
  } else {
    mant = (uint64_t{1} << 63) | (frac << 11);
    e = static_cast<uint16_t>(exp - 1023 + 16383);
  }
  qrPutLE64(out, mant);
  qrPutLE16(out + 8, static_cast<uint16_t>(sign | e));
}

double qrExtendedToDouble(const uint8_t in[qrExtendedSize]) {
  const uint64_t mant = qrGetLE64(in);
  const uint16_t se = qrGetLE16(in + 8);
  bool neg = se & 0x8000;
  int e = se & 0x7FFF;
  double r;
  if (e == 0x7FFF) {
    // The shift drops the explicit leading bit, so only fraction bits tell a NaN from an infinity.
    r = (mant << 1) == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else if (mant == 0) {
    r = 0.0;
  } else {
    // ldexp of the mantissa split in two exact halves; the sum rounds once.
    double hi = static_cast<double>(mant >> 11 << 11);
    double lo = static_cast<double>(mant & 0x7FF);
    // The mantissa is used as an integer although 63 of its bits are fraction, hence the further
    // -63.
    int scale = e - 16383 - 63;
    if (e == 0) scale = 1 - 16383 - 63;  // denormal extended
    r = std::ldexp(hi + lo, scale);
  }
  return neg ? -r : r;
}

}  // namespace qr
