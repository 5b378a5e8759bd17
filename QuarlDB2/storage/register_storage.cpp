// Start and end of the table-storage subsystem.
#include "storage/register_storage.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/qrseJournalEngine.h"
#include "storage/qrseTemporaryStorageChunked.h"

namespace qr {

// Registers the storage parts one after another, with the encryption engines first, and takes them
// away again at the end.
void qrRegisterStorage() {
  qrRegisterBlowfishRC4EncryptionEngines();
  qrRegisterHeaderFormats();
  qrRegisterJournalEngines();
  qrRegisterChunkedTempStorage();
}

// Goes through the parts in the reverse order of their registration.
void qrUnregisterStorage() {
  qrUnregisterChunkedTempStorage();
  qrUnregisterJournalEngines();
  qrUnregisterHeaderFormats();
  qrUnregisterBlowfishRC4EncryptionEngines();
}

}  // namespace qr
