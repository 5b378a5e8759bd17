// Internal consistency checks of the storage modules.
#include "storage/storage_checks.h"

#include "foundation/format.h"

namespace qr {

void qrStorageAssertionFailed(const char* module, int line, const char* condition) {
  throw EStorageAssertionFailed(Format("Assertion failed: %s (%s, line %d)", {condition, module, line}));
}

}  // namespace qr
