// Internal consistency checks of the storage modules.
//
// A failed check names the module and the line and raises; it never aborts
// the process.  It guards states that correct callers never reach, so it
// carries no error code.
#pragma once

#include "foundation/platform_exceptions.h"

namespace qr {

QR_DECLARE_EXCEPTION(EStorageAssertionFailed, Exception);

[[noreturn]] void qrStorageAssertionFailed(const char* module, int line, const char* condition);

}  // namespace qr

#define QR_STORAGE_CHECK(cond, module) \
  do {                                 \
    if (!(cond)) ::qr::qrStorageAssertionFailed(module, __LINE__, #cond); \
  } while (0)
