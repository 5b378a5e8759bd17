/*
 * Turns the system clock into a local day count, and keeps one callback slot per thread, which is
 * set, called and cleared on that same thread.
 */
#include "contract_seams.h"

#include <time.h>

#include <cmath>

#include "foundation/format.h"

namespace qr {

namespace contract_detail {
namespace {
struct CallbackSlot {
  ThreadCallback routine = nullptr;
  void* object = nullptr;
};
thread_local CallbackSlot tlsCallback;
}  // namespace

double NowDateTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  double localSecs = static_cast<double>(secs + local.tm_gmtoff) + ts.tv_nsec / 1e9;
  // Noon local time on 1970-01-01 gives 43200 / 86400 + 25569 = 25569.5.
  return 25569.0 + localSecs / 86400.0;
}

void SetThreadCallback(ThreadCallback routine, void* object) {
  // A null object marks the slot as free, so setting twice without a clear between trips this
  // check.
  QR_CHECK(tlsCallback.object == nullptr, "qrllSync");
  tlsCallback = {routine, object};
  QR_CHECK(tlsCallback.object != nullptr, "qrllSync");
}

void ClearThreadCallback() {
  QR_CHECK(tlsCallback.object != nullptr, "qrllSync");
  tlsCallback = {};
}

void CallThreadCallback() {
  if (tlsCallback.object && tlsCallback.routine) tlsCallback.routine(tlsCallback.object);
}

}  // namespace contract_detail
}  // namespace qr
