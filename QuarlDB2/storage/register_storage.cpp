// Start and end of the table-storage subsystem.
#include "storage/register_storage.h"

#include "storage/flush_thread.h"

namespace qr {

void qrRegisterStorage() { qrStartFlushThread(); }

void qrUnregisterStorage() { qrStopFlushThread(); }

}  // namespace qr
