// The indexed dataset: the index the cursor reads in, key searches and
// key ranges.
#include "client/qrdb.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/index_positions.h"
#include "foundation/class_info.h"
#include "foundation/qrllErrors.h"

namespace qr {

void TqrIndexDataSet::SwitchToChosenIndex() {
  if (indexName_.empty()) return;
  CheckResult(engineCursor_->SwitchToIndex(indexName_, -1, false));
}

void TqrIndexDataSet::SetIndexName(std::string_view name) {
  if (qrSameText(name, indexName_)) return;
  if (!Active()) {
    indexName_ = name;
    return;
  }
  CheckBrowseMode();
  // Checked on the open cursor first: an unknown index leaves the dataset
  // open on its old one.
  CheckResult(engineCursor_->SwitchToIndex(name, -1, false));
  indexName_ = name;
  Close();
  Open();
}

void TqrIndexDataSet::SetIndexFieldNames(std::string_view names) {
  CheckActive();
  const std::vector<TField*> wanted = KeyFieldList(names);
  for (const IndexDef& d : IndexDefs()) {
    if (d.Fields.size() != wanted.size()) continue;
    bool same = true;
    for (size_t i = 0; i < wanted.size() && same; ++i) same = qrSameText(d.Fields[i], wanted[i]->FieldName);
    if (same) {
      SetIndexName(d.Name);
      return;
    }
  }
  DatabaseError("No index for fields '" + std::string(names) + "'");
}

std::vector<TqrIndexDataSet::IndexDef> TqrIndexDataSet::IndexDefs() {
  CheckActive();
  std::vector<IndexDef> defs;
  TqrMainIndicesDescriptor* indices = tableDescriptor_->GetIndicesDescriptor();
  for (int32_t i = 0; indices && i < indices->Count(); ++i) {
    TqrIndexDescriptor* index = indices->GetIndex(i);
    IndexDef d;
    d.Name = index->GetName();
    d.Primary = i == 0;
    d.Unique = index->GetDuplicates() == 0;
    auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (int32_t k = 0; key && k < key->GetKeyFieldCount(); ++k) {
      TqrKeyFieldDescriptor* kf = key->GetKeyField(k);
      TqrFieldDescriptor* f = kf->GetFieldDescriptor();
      d.Fields.push_back(f ? f->GetName() : std::to_string(kf->GetFieldNumber()));
      if (!kf->GetAscending()) d.Descending = true;
      if (auto* text = dynamic_cast<TqrTextKeyFieldDescriptor*>(kf); text && text->GetIgnoreCase())
        d.CaseInsensitive = true;
    }
    defs.push_back(std::move(d));
  }
  return defs;
}

bool TqrIndexDataSet::GetKeyRecBuf(uint8_t*& buffer) {
  buffer = keyBuffer_;
  return buffer != nullptr;
}

int32_t TqrIndexDataSet::BuildKeyRecord(const std::vector<Variant>& values, std::vector<uint8_t>& record) {
  CheckBrowseMode();
  int32_t index = 0;
  CheckResult(engineCursor_->GetIndexID(index));
  TqrMainIndicesDescriptor* indices = tableDescriptor_->GetIndicesDescriptor();
  auto* key = indices && index >= 0 && index < indices->Count()
                  ? dynamic_cast<TqrCompKeyDescriptor*>(indices->GetIndex(index)->GetKeyDescriptor())
                  : nullptr;
  if (!key) CheckResult(qrErrNotSupported);
  if (values.empty() || static_cast<int32_t>(values.size()) > key->GetKeyFieldCount())
    DatabaseError("The key values do not fit the index's fields");
  record.assign(static_cast<size_t>(RecordBufferSize()), 0);
  fields_->InitRecord(record.data());
  keyBuffer_ = record.data();
  const TDataSetState old = SetTempState(dsSetKey);
  try {
    for (size_t i = 0; i < values.size(); ++i) {
      const int32_t n = key->GetKeyField(static_cast<int32_t>(i))->GetFieldNumber();
      TField* field = nullptr;
      for (int32_t f = 0; f < FieldCount() && !field; ++f)
        if (Fields(f)->FieldNo == n + 1) field = Fields(f);
      if (!field) CheckResult(qrErrNotSupported);
      if (values[i].IsEmptyOrNull()) field->Clear();
      else field->SetAsVariant(values[i]);
    }
  } catch (...) {
    RestoreState(old);
    keyBuffer_ = nullptr;
    throw;
  }
  RestoreState(old);
  keyBuffer_ = nullptr;
  return static_cast<int32_t>(values.size());
}

bool TqrIndexDataSet::FindKey(const std::vector<Variant>& values) {
  CheckBiDirectional();
  std::vector<uint8_t> record;
  const int32_t count = BuildKeyRecord(values, record);
  CursorPosChanged();
  // Reads the first record with the key and stays on it.
  const int32_t r = engineCursor_->RecordGetForKey(count, 0, false, record.data(), TempRecord(), true, true);
  if (r == qrErrRecordNotFound || r == qrErrNoCurrentRecord || r == qrErrEndOfTable) return false;
  CheckResult(r);
  DoBeforeScroll();
  Resync(rmExact | rmCenter);
  DoAfterScroll();
  return true;
}

void TqrIndexDataSet::FindNearest(const std::vector<Variant>& values, bool exclusive) {
  CheckBiDirectional();
  std::vector<uint8_t> record;
  const int32_t count = BuildKeyRecord(values, record);
  CursorPosChanged();
  const int32_t r = engineCursor_->SetToKey(
      exclusive ? TqrSearchKeyAction::skaGreater : TqrSearchKeyAction::skaGreaterEqual, count, 0, false,
      record.data());
  if (r != 0 && r != qrErrRecordNotFound && r != qrErrNoCurrentRecord && r != qrErrEndOfTable) CheckResult(r);
  // The search leaves the cursor just before the nearest record; past the
  // last key the dataset goes to its last record.
  const int32_t next = engineCursor_->RecordGetNext(qrltNoLock, TempRecord());
  if (next == qrErrEndOfTable) {
    Last();
    return;
  }
  CheckResult(next);
  DoBeforeScroll();
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

void TqrIndexDataSet::ApplyRange(const std::vector<Variant>* from, const std::vector<Variant>* to,
                                 bool fromExclusive, bool toExclusive) {
  std::vector<uint8_t> low, high;
  const int32_t lowCount = from ? BuildKeyRecord(*from, low) : 0;
  const int32_t highCount = to ? BuildKeyRecord(*to, high) : 0;
  CheckResult(engineCursor_->RangeSet(lowCount, 0, false, from ? low.data() : nullptr, !fromExclusive, highCount, 0,
                                      false, to ? high.data() : nullptr, !toExclusive));
  ResetLocateIndex();
  First();
}

void TqrIndexDataSet::CancelRange() {
  CheckBrowseMode();
  CheckResult(engineCursor_->RangeReset());
  First();
}

}  // namespace qr
