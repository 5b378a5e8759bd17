#include "storage/crash_point.h"
#include "foundation/sync_point.h"
#include <cstdlib>
#include <unistd.h>

namespace qr {

void qrCrashPoint(std::string_view point) {
  QR_SYNC_POINT(point);
  const char* at = std::getenv("QR_CRASH_AT");
  if (at && point == at) _exit(3);
}

}  // namespace qr
