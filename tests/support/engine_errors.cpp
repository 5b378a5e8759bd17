/*
 * Turns the exception being handled into a test failure naming its class, message and converted
 * code, then returns that code so the caller can carry on.
 */
#include "tests/support/engine_errors.h"

namespace qr::test {

int32_t FailOnForeignException() {
  const std::exception_ptr current = std::current_exception();
  const int32_t code = qrConvertException(current);
  std::string what = "an exception that is no std::exception";
  // Rethrowing recovers the type from the pointer; anything outside std::exception keeps the
  // default text.
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    what = qrExceptionClassName(e) + ": " + e.what();
  } catch (...) {
  }
  ADD_FAILURE() << "not an engine exception (" << what << "), code " << code << " at the boundary";
  return code;
}

}  // namespace qr::test
