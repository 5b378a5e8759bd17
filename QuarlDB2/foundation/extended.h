// The 10-byte x87 extended float, as table files and streams store it.
//
// Values are held as double in memory; the codec is portable bit arithmetic
// (no long double), so the stored bytes are the same on every build.
// Decoding rounds the 64-bit mantissa to nearest even; values beyond double's
// range become infinities, values below it zeros or subnormals.
#pragma once

#include <cstdint>

namespace qr {

constexpr int qrExtendedSize = 10;

void qrDoubleToExtended(double value, uint8_t out[qrExtendedSize]);
double qrExtendedToDouble(const uint8_t in[qrExtendedSize]);

}  // namespace qr
