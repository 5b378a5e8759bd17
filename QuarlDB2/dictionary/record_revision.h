// Record revisions: a table with a RecRev field counts the changes of each
// record in it, so that a client that read a record without locking it can
// tell at its write whether somebody changed the record since.
//
// The revision is an ordinary 4-byte field of the record (unsigned, little
// endian), so it needs no room of its own in stored files: a table without
// such a field reads and writes as before, and a null revision (a record
// stored before anybody stamped it) counts as 0.
//
// Both engines call these at their write steps: a new record starts at 0
// unless its writer gave a value; a modify must carry the revision the
// stored record has and stores the next one.
#pragma once

#include "dictionary/field_descriptors.h"
#include <cstdint>

namespace qr {

// The number of the table's first RecRev field, or -1 when it has none.
int32_t qrRecordRevisionField(const TqrFieldsDescriptor& fields);

// The revision a record holds: 0 when the field is null.
uint32_t qrGetRecordRevision(const TqrFieldsDescriptor& fields, int32_t field, const uint8_t* record);

// A new record: a null revision becomes 0 (a given one is kept).  Nothing
// when field is -1.
void qrInitRecordRevision(const TqrFieldsDescriptor& fields, int32_t field, uint8_t* record);

// A modify of stored into record: `qrErrRecordChanged` (10259) when their
// revisions differ (null counting as 0), else 0 with record's revision set
// to the stored one plus 1.  Always 0 when field is -1.
[[nodiscard]] int32_t qrCheckRecordRevision(const TqrFieldsDescriptor& fields, int32_t field,
                                            const uint8_t* stored, uint8_t* record);

// The revision bytes and null flag of a record, kept so that a write that
// fails after the revision moved on gives the caller back the revision it
// read: its retry must not look like somebody else's change.
class TqrRecordRevisionKeeper {
 public:
  TqrRecordRevisionKeeper(const TqrFieldsDescriptor& fields, int32_t field, const uint8_t* record);
  void Restore(uint8_t* record) const;

 private:
  const TqrFieldsDescriptor& fields_;
  int32_t field_;
  bool null_ = true;
  uint32_t value_ = 0;
};

}  // namespace qr
