/*
 * Joins collected lock-conflict lines into one text, each ending in CR LF.
 */
#include "foundation/qrsrTypes.h"

namespace qr {

std::string TqrLockFailureReason::Text() const {
  std::string t;
  for (const auto& l : lines_) {
    t += l;
    t += "\r\n";
  }
  return t;
}

}  // namespace qr
