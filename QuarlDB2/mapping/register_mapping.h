// Start and end of the table-mapping subsystem: the mapper descriptor
// classes of the three families, the record and field mapper engines, the
// AutoInc special engine and the cells of the converter matrix.  Called
// once, in the engine's ordered start-up list and by test fixtures, after
// the dictionary's registration.
#pragma once

namespace qr {

void qrRegisterMapping();
void qrUnregisterMapping();

}  // namespace qr
