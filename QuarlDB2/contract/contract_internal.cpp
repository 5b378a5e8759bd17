/*
 * Reads the real-time clock and turns it into local time as a day count whose fraction is the time
 * of day.
 */
#include "contract/contract_internal.h"
#include <time.h>

namespace qr::contract_detail {

double NowDateTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  double localSecs = static_cast<double>(secs + local.tm_gmtoff) + ts.tv_nsec / 1e9;
  return 25569.0 + localSecs / 86400.0;  // 25569: 1970-01-01 as a TDateTime
}

}  // namespace qr::contract_detail
