#include "foundation/platform_exceptions.h"
#include <cstring>

namespace qr {

std::string SysErrorMessage(int osError) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(osError, buf, sizeof buf);
  return s ? std::string(s) : std::string();
}

}  // namespace qr
