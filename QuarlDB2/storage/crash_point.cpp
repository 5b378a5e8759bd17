/*
 * Checks a reached point against QR_CRASH_AT and ends the process on a match; one counter, shared
 * by the whole process, serves the counted form.
 */
#include "storage/crash_point.h"
#include "foundation/sync_point.h"
#include <atomic>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace qr {
namespace {

// Times the named point was reached in this process.
std::atomic<long> gCrashPointHits{0};

}  // namespace

void qrCrashPoint(std::string_view point) {
  QR_SYNC_POINT(point);
  const char* at = std::getenv("QR_CRASH_AT");
  if (!at) return;
  const std::string_view wanted(at);
  const size_t colon = wanted.rfind(':');
  if (colon == std::string_view::npos) {
    if (point == wanted) _exit(3);
    return;
  }
  if (point != wanted.substr(0, colon)) return;
  const long nth = std::strtol(std::string(wanted.substr(colon + 1)).c_str(), nullptr, 10);
  // With tables-synced:2 the first hit gives 0 + 1 and goes on, the second 1 + 1 == 2 and exits.
  if (gCrashPointHits.fetch_add(1) + 1 == nth) _exit(3);
}

}  // namespace qr
