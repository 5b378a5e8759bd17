/*
 * Turns a failed check into an EAssertionFailed exception whose message carries the module and
 * line.
 */
#include "foundation/consistency_check.h"
#include "foundation/format.h"

namespace qr {

void qrAssertionFailed(std::string_view module, int line, std::string_view text) {
  throw EAssertionFailed(
      Format("%s (%s, line %d)", {text.empty() ? std::string_view("Assertion failed") : text, module, line}));
}

}  // namespace qr
