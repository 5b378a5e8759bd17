// Start and end of the table-storage subsystem.
#include "storage/register_storage.h"
#include "storage/flush_thread.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"

namespace qr {

void qrRegisterStorage() {
  qrRegisterBlowfishRC4EncryptionEngines();
  qrStartFlushThread();
}

void qrUnregisterStorage() {
  qrStopFlushThread();
  qrUnregisterBlowfishRC4EncryptionEngines();
}

}  // namespace qr
