// Start and end of the table-storage subsystem: what it registers in the
// engine's registries and the process-wide objects it runs (the flush thread).
// Called once, in the engine's ordered start-up list and by test fixtures;
// nothing registers itself from a static initialiser.
#pragma once

namespace qr {

void qrRegisterStorage();
void qrUnregisterStorage();

}  // namespace qr
