#include "contract_seams.h"

#include <time.h>

#include <cmath>

#include "foundation/format.h"

namespace qr {

#ifdef QR_CONTRACT_OWN_ASSERTION
void qrAssertionFailed(std::string_view module, int line) {
  throw EAssertionFailed(Format("Assertion failed (%s, line %d)", {module, line}));
}
#endif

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
  return 25569.0 + localSecs / 86400.0;
}

std::string DateTimeText(double value) {
  double days = std::floor(value);
  auto secs = static_cast<time_t>((days - 25569.0) * 86400.0);
  tm d{};
  gmtime_r(&secs, &d);
  int64_t ms = std::llround((value - days) * 86400000.0);
  int h = static_cast<int>(ms / 3600000), m = static_cast<int>(ms / 60000 % 60), s = static_cast<int>(ms / 1000 % 60);
  return Format("%d/%d/%d %d:%.2d:%.2d %s",
                {d.tm_mon + 1, d.tm_mday, d.tm_year + 1900, h % 12 == 0 ? 12 : h % 12, m, s, h < 12 ? "AM" : "PM"});
}

void SetThreadCallback(ThreadCallback routine, void* object) {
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
