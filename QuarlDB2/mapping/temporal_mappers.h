// Converters whose source is a Time, Date, DateTime or GUID field.
//
// The three temporal classes serve the temporal types among themselves,
// byte arrays of at least 8 bytes and the three string types; the GUID class
// serves GUIDs, byte arrays of at least 16 bytes and strings of at least 38
// characters (its text's fixed length).  The scheme is the integer
// converters': best fit or checking, chosen once per mapping.
//
// Stored values: a Date is a signed 32-bit day number (1 is 0001-01-01,
// 693594 is 1899-12-30, the engine's zero point), a Time the milliseconds of
// the day, a DateTime the double day number x 86400000 + milliseconds, split
// back with integer arithmetic.  A value outside the valid range (days
// 1..3652059, 0..86399999 ms, not a number) is refused with `qrErrInvalidFieldTransformation` (10002) when
// checking and made null (result 1) in best fit; it never raises.
//
// Pairs that drop a part:
//   - Time to Date or DateTime and Date to Time exist only in best fit, and
//     write the missing part as the zero point (1899-12-30, 00:00:00);
//   - DateTime to Date drops the time of day (checking: it must be 0);
//     DateTime to Time drops the date (checking: the value must hold no
//     date, which no valid value does).
//
// Texts come from the target locale's format settings: Time its long time,
// Date its short date, DateTime the short date, and a blank and the long
// time unless hours, minutes and seconds are all 0.  A GUID's text is its
// braced registry form.
#pragma once

#include "mapping/mapper_texts.h"

namespace qr {

QR_TEXT_TARGET_MAPPER_CLASS(TqrTimeMapper);
QR_TEXT_TARGET_MAPPER_CLASS(TqrDateMapper);
QR_TEXT_TARGET_MAPPER_CLASS(TqrDateTimeMapper);
QR_TEXT_TARGET_MAPPER_CLASS(TqrGuidMapper);

// Registers the four classes in their cells.
void qrRegisterTemporalMappers();

}  // namespace qr
