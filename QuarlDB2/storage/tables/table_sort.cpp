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
  struct Feed {
    TqrBaseSortEngine* Sort;
    int32_t Code;
  } feed{&sort, 0};
  int64_t ref = 0;
  uint8_t* lent = nullptr;
  records.ScanForward(
      t, ref, &lent,
      [](void* data, intptr_t, uint8_t* record, uint32_t, uint32_t) -> int32_t {
        auto* f = static_cast<Feed*>(data);
        f->Code = f->Sort->Put(record);
        return f->Code != 0 ? 1 : 0;
      },
      &feed, 0, nullptr);
  return feed.Code;
}

namespace {

// Every record's slot taken by a blank, in physical order: the file's
// order becomes the key order whatever its history, since which slot an
// insert takes depends on the engine's free lists.  The slots' RefNrs are
// the only memory that grows with the table.
std::vector<int64_t> TakeSlots(TqrTableHarness& table, TqrBaseTransaction* t, int64_t count, uint8_t* blank) {
  TqrBaseRecordEngine& records = table.Records();
  table.Dictionary().GetFieldsDescriptor()->InitRecord(blank);
  for (int64_t i = 0; i < count; ++i) {
    int64_t ref = 0;
    records.InsertRecord(t, ref, blank);
  }
  std::vector<int64_t> slots;
  slots.reserve(static_cast<size_t>(count));
  for (int64_t ref = 0;;) {
    records.GetNextRecord(t, ref, ref, nullptr);
    if (ref == 0) break;
    slots.push_back(ref);
  }
  return slots;
}

// What the rewrite walk carries: the sorted records go straight into the
// slots, and the RefNrs the sort no longer fills are noted for deletion.
struct Rewrite {
  TqrBaseSortEngine* Sort;
  TqrBaseBulkBuilder* Keys;
  TqrBlockIndexTransaction* It;
  std::vector<int64_t> Left;
  bool Ended = false;
};

int32_t RewriteSlot(void* data, int64_t ref, uint8_t* place) {
  auto* w = static_cast<Rewrite*>(data);
  if (!w->Ended) {
    const int32_t r = w->Sort->GetNext(place);
    if (r == 0) return w->Keys ? w->Keys->AddRecord(ref, place, *w->It) : 0;
    if (r != qrErrEndOfTable) return r;
    w->Ended = true;
  }
  w->Left.push_back(ref);
  return 0;
}

// The sort's records written over the table's own, slot after slot in
// physical order: no block is freed or taken and no free chain moves.  More
// records than slots get blanks first, so the walk meets enough slots; the
// slots the sort leaves (fewer records) are deleted after the walk.
int32_t RewriteInPlace(TqrTableHarness& table, TqrBaseTransaction* t, TqrBaseSortEngine& sort, TqrBaseBulkBuilder* keys,
                       TqrBlockIndexTransaction* it, const TqrTableExtension* skip) {
  TqrBaseRecordEngine& records = table.Records();
  std::vector<uint8_t> record(static_cast<size_t>(records.GetRecordLength()));
  table.Dictionary().GetFieldsDescriptor()->InitRecord(record.data());
  for (int64_t n = records.GetRecordCount(t); n < sort.TotalCount(); ++n) {
    int64_t ref = 0;
    records.InsertRecord(t, ref, record.data());
  }
  Rewrite walk{&sort, keys, it, {}};
  if (const int32_t r = records.RewriteAllRecords(t, &RewriteSlot, &walk)) return r;
  for (const int64_t ref : walk.Left) records.DeleteRecord(t, ref);
  // Only when the table lost records since the sort counted them.
  int32_t r = 0;
  while (!walk.Ended && (r = sort.GetNext(record.data())) == 0) {
    const int64_t ref = table.InsertRecord(t, record.data(), skip);
    if (keys)
      if (const int32_t k = keys->AddRecord(ref, record.data(), *it)) return k;
  }
  return r == qrErrEndOfTable ? 0 : r;
}

int32_t ReplaceWithBulkIndices(TqrTableHarness& table, TqrBaseTransaction* t, TqrBaseSortEngine& sort,
                               TqrIndicesExtension& extension) {
  TqrBaseRecordEngine& records = table.Records();
  TqrSimpleIndicesEngine& indices = extension.Indices();
  TqrBlockIndexTransaction it(*t);
  for (int32_t i = 0; i < indices.GetIndexCount(); ++i) indices.GetIndexEngine(i)->Truncate(it);
  if (records.CanRewriteAllRecords()) {
    qrOwned<TqrBaseBulkBuilder> keys(indices.CreateBulkBuilder(it));
    if (keys) keys->ExpectRecords(sort.TotalCount());
    if (const int32_t r = RewriteInPlace(table, t, sort, keys.get(), &it, &extension)) return r;
    return keys ? keys->Finish() : 0;
  }
  for (int64_t ref = 0;;) {
    records.GetNextRecord(t, ref, ref, nullptr);
    if (ref == 0) break;
    records.DeleteRecord(t, ref);
  }
  std::vector<uint8_t> record(static_cast<size_t>(records.GetRecordLength()));
  const std::vector<int64_t> slots = TakeSlots(table, t, sort.TotalCount(), record.data());
  qrOwned<TqrBaseBulkBuilder> keys(indices.CreateBulkBuilder(it));
  size_t filled = 0;
  int32_t r;
  while ((r = sort.GetNext(record.data())) == 0) {
    int64_t ref;
    if (filled < slots.size()) {
      ref = slots[filled++];
      records.UpdateRecord(t, record.data(), ref, nullptr);
    } else {
      ref = table.InsertRecord(t, record.data(), &extension);
    }
    if (keys)
      if (const int32_t k = keys->AddRecord(ref, record.data(), it)) return k;
  }
  if (r != qrErrEndOfTable) return r;
  for (size_t i = filled; i < slots.size(); ++i) records.DeleteRecord(t, slots[i]);
  return keys ? keys->Finish() : 0;
}

}  // namespace

int32_t qrReplaceAllRecords(TqrTableHarness& table, TqrBaseTransaction* t, TqrBaseSortEngine& sort,
                            TqrIndicesExtension* indices) {
  TqrBaseRecordEngine& records = table.Records();
  if (sort.RecordLength() != records.GetRecordLength()) return qrErrInvalidParameter;
  if (indices && table.OnlyExtension(indices)) return ReplaceWithBulkIndices(table, t, sort, *indices);
  // Nothing hears of the records: they are simply rewritten where they lie.
  if (!table.HasExtensions() && records.CanRewriteAllRecords())
    return RewriteInPlace(table, t, sort, nullptr, nullptr, nullptr);
  std::vector<uint8_t> record(static_cast<size_t>(records.GetRecordLength()));
  for (int64_t ref = 0;;) {
    records.GetNextRecord(t, ref, ref, nullptr);
    if (ref == 0) break;
    table.DeleteRecord(t, ref);
  }
  const std::vector<int64_t> slots = TakeSlots(table, t, sort.TotalCount(), record.data());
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
