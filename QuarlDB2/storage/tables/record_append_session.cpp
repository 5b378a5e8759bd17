/*
 * Appends through the run's hold while there is one, and by a plain insert otherwise.
 */
#include "storage/tables/record_append_session.h"

namespace qr {

int64_t TqrRecordAppendSession::Append(const uint8_t* record) {
  int64_t refNr = 0;
  if (hold_)
    engine_.AppendRecord(transaction_, *hold_, refNr, record);
  else
    engine_.InsertRecord(transaction_, refNr, record);
  return refNr;
}

}  // namespace qr
