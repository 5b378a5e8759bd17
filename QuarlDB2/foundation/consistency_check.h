// Internal consistency checks: states that correct callers never reach.
//
// A failed check raises EAssertionFailed naming the module and the line; it
// never aborts the process and always runs (no NDEBUG switch), so a caller
// that breaks a contract gets an exception it can report.
#pragma once

#include "foundation/platform_exceptions.h"
#include <string_view>

namespace qr {

QR_DECLARE_EXCEPTION(EAssertionFailed, Exception);

// Raises EAssertionFailed "Assertion failed (<module>, line <line>)", or with
// `text` in place of "Assertion failed" when it is given.
[[noreturn]] void qrAssertionFailed(std::string_view module, int line, std::string_view text = {});

}  // namespace qr

// QR_CHECK(condition, "module"): raises EAssertionFailed when condition is false.
#define QR_CHECK(cond, module)                                   \
  do {                                                           \
    if (!(cond)) ::qr::qrAssertionFailed((module), __LINE__);    \
  } while (0)
