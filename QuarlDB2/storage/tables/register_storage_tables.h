// Start and end of the table engines of storage: the sub-engine families, in
// the order their checks run, and the engines registered under the names a
// dictionary stores.  Called once, in the engine's ordered start-up list
// (after qrRegisterStorage) and by test fixtures; calls nest, so only the
// first registers and only the matching last unregister removes.
#pragma once

namespace qr {

void qrRegisterStorageTables();
void qrUnregisterStorageTables();

}  // namespace qr
