// Converters whose source is a Single, Double, Extended, Currency or BCD
// field, into the 21 numeric and text targets of the integer converters.
//
// The scheme is the integer converters': the routine is chosen once per
// mapping, best fit (dlaBestFit: clamps, rounds, cuts) or checking (`qrErrInvalidFieldTransformation` (10002)
// when the value cannot be represented).  What differs:
//   - rounding to an integer goes to the nearest, halves to even; Boolean
//     targets compare with a tolerance (1E-4 Single, 1E-12 Double, 1E-16
//     Extended), integer and currency targets accept a fraction of at most
//     1E-16 as none;
//   - Extended values are held as double in memory (the 10-byte form through
//     the foundation's codec); Extended to Extended copies the bytes;
//   - bounds are compared before any integer conversion; best fit into
//     Single or Double keeps the sign (-1E39 gives -3.4E38);
//   - float to BCD goes through the exact decimal of the value's 15 digits,
//     Currency to BCD through the exact stored value: digits beyond the
//     field's scale are cut (checking: `qrErrInvalidFieldTransformation` (10002)), a magnitude beyond the field
//     is clamped to its largest (checking: `qrErrInvalidFieldTransformation` (10002));
//   - texts are those of mapper_texts.h in the target field's locale, and a
//     checking routine always checks the text it made.
#pragma once

#include "mapping/mapper_texts.h"

namespace qr {

QR_TEXT_TARGET_MAPPER_CLASS(TqrSingleMapper);
QR_TEXT_TARGET_MAPPER_CLASS(TqrDoubleMapper);
QR_TEXT_TARGET_MAPPER_CLASS(TqrExtendedMapper);
// Currency and BCD sources (both the value x 10000 in 8 bytes).
QR_TEXT_TARGET_MAPPER_CLASS(TqrCurrencyMapper);

// Registers the four classes in their cells.
void qrRegisterFloatMappers();

}  // namespace qr
