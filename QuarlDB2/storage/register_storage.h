// Start and end of the table-storage subsystem: what it registers in the
// engine's registries (encryption engines, header formats, journal engines,
// the temporary storage).  The process's flush thread is a row of its own,
// last in the engine's start-up list (startup/engine_startup.h), so that
// fixtures starting storage keep their commits' syncs to themselves.
// Nothing registers itself from a static initialiser.
#pragma once

namespace qr {

void qrRegisterStorage();
void qrUnregisterStorage();

}  // namespace qr
