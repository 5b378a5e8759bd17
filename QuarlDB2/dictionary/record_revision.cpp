// Record revisions (see record_revision.h).
#include "dictionary/record_revision.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"

namespace qr {

int32_t qrRecordRevisionField(const TqrFieldsDescriptor& fields) {
  int32_t number = -1;
  return fields.FindRecRevField(number) ? number : -1;
}

uint32_t qrGetRecordRevision(const TqrFieldsDescriptor& fields, int32_t field, const uint8_t* record) {
  // The null flag is tested before the bytes are read, so whatever lies under a null field counts
  // as 0.
  if (field < 0 || fields.IsFieldNull(field, record)) return 0;
  return qrGetLE32(fields.GetFieldPointer(field, record));
}

void qrInitRecordRevision(const TqrFieldsDescriptor& fields, int32_t field, uint8_t* record) {
  // A revision the writer supplied is kept, even a nonzero one.
  if (field < 0 || !record || !fields.IsFieldNull(field, record)) return;
  fields.SetFieldNull(field, record, false);
  qrPutLE32(fields.GetFieldPointer(field, record), 0);
}

int32_t qrCheckRecordRevision(const TqrFieldsDescriptor& fields, int32_t field, const uint8_t* stored,
                              uint8_t* record) {
  if (field < 0 || !stored || !record) return 0;
  const uint32_t revision = qrGetRecordRevision(fields, field, stored);
  // On a mismatch the record is left untouched. With 7 stored, a record carrying 7 goes on to hold
  // 8, while one carrying 6 fails.
  if (qrGetRecordRevision(fields, field, record) != revision) return qrErrRecordChanged;
  // A null revision matches a stored 0, so the flag must be cleared or the new 1 would still read
  // as 0.
  fields.SetFieldNull(field, record, false);
  // Wraps after 2^32 changes: only equality is ever asked.
  qrPutLE32(fields.GetFieldPointer(field, record), revision + 1);
  return 0;
}

// Construct it before qrCheckRecordRevision, which overwrites the revision; fields is held by
// reference and must outlive the keeper.
TqrRecordRevisionKeeper::TqrRecordRevisionKeeper(const TqrFieldsDescriptor& fields, int32_t field,
                                                 const uint8_t* record)
    : fields_(fields), field_(field) {
  if (field_ < 0 || !record) return;
  null_ = fields_.IsFieldNull(field_, record);
  if (!null_) value_ = qrGetLE32(fields_.GetFieldPointer(field_, record));
}

void TqrRecordRevisionKeeper::Restore(uint8_t* record) const {
  if (field_ < 0 || !record) return;
  fields_.SetFieldNull(field_, record, false);
  qrPutLE32(fields_.GetFieldPointer(field_, record), value_);
  // A null revision comes back null over zeroed bytes, because value_ stayed 0.
  if (null_) fields_.SetFieldNull(field_, record, true);
}

}  // namespace qr
