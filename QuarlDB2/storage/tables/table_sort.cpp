// Rebuilding a table in key order.
#include "storage/tables/table_sort.h"
#include "dictionary/default_value_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "foundation/qrllErrors.h"
#include <vector>

namespace qr {

int32_t qrCheckSortableKey(TqrBaseTableDescriptor& table, const TqrIndexDescriptor& index) {
  auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index.GetKeyDescriptor());
  if (!key || key->GetKeyFieldCount() == 0) return qrErrNotSupported;
  TqrFieldsDescriptor* fields = table.GetFieldsDescriptor();
  for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i) {
    const int32_t n = key->GetKeyField(i)->GetFieldNumber();
    if (!fields || n < 0 || n >= fields->Count()) return qrErrNotSupported;
    if (qrBlobFieldTypes & qrFieldTypeBit(fields->GetField(n)->GetFieldType())) return qrErrNotSupported;
  }
  return 0;
}

int32_t qrPutAllRecords(TqrTableHarness& table, TqrBaseTransaction* t, TqrBaseSortEngine& sort) {
  TqrBaseRecordEngine& records = table.Records();
  if (sort.RecordLength() != records.GetRecordLength()) return qrErrInvalidParameter;
  std::vector<uint8_t> record(static_cast<size_t>(records.GetRecordLength()));
  int64_t ref = 0;
  for (;;) {
    records.GetNextRecord(t, ref, ref, record.data());
    if (ref == 0) return 0;
    if (int32_t r = sort.Put(record.data())) return r;
  }
}

int32_t qrReplaceAllRecords(TqrTableHarness& table, TqrBaseTransaction* t, TqrBaseSortEngine& sort) {
  TqrBaseRecordEngine& records = table.Records();
  if (sort.RecordLength() != records.GetRecordLength()) return qrErrInvalidParameter;
  std::vector<uint8_t> record(static_cast<size_t>(records.GetRecordLength()));
  for (int64_t ref = 0;;) {
    records.GetNextRecord(t, ref, ref, nullptr);
    if (ref == 0) break;
    table.DeleteRecord(t, ref);
  }
  // Which slot an insert takes depends on the engine's free lists, so the
  // slots are taken first by blank records and then filled in physical
  // order: the file's order becomes the key order whatever its history.
  // The slots' RefNrs are the only memory that grows with the table.
  table.Dictionary().GetFieldsDescriptor()->InitRecord(record.data());
  const int64_t count = sort.TotalCount();
  for (int64_t i = 0; i < count; ++i) {
    int64_t ref = 0;
    records.InsertRecord(t, ref, record.data());
  }
  std::vector<int64_t> slots;
  slots.reserve(static_cast<size_t>(count));
  for (int64_t ref = 0;;) {
    records.GetNextRecord(t, ref, ref, nullptr);
    if (ref == 0) break;
    slots.push_back(ref);
  }
  size_t filled = 0;
  int32_t r;
  while ((r = sort.GetNext(record.data())) == 0) {
    if (filled < slots.size())
      table.FillPlaceholder(t, slots[filled++], record.data());
    else
      (void)table.InsertRecord(t, record.data());
  }
  // Fewer records than were put (some already delivered): the blanks left go.
  for (size_t i = filled; i < slots.size(); ++i) records.DeleteRecord(t, slots[i]);
  return r == qrErrEndOfTable ? 0 : r;
}

}  // namespace qr
