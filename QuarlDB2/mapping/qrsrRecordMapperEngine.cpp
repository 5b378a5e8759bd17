// The record mapper engine.
#include "mapping/qrsrRecordMapperEngine.h"
#include "dictionary/field_descriptors.h"
#include "mapping/mapper_services.h"
#include "mapping/qrsrFieldMapperEngine.h"
#include <algorithm>
#include <cstring>

namespace qr {

// Maps records through a list of field engines that Create sets up once. Create makes engines for
// the descriptor's mappings and for some unmapped fields, then looks for two shortcuts: a typed
// list that avoids virtual calls, and a copy of the whole record. MapRecord tries the whole copy
// first, then the typed list, then the virtual calls. BeginMapping and EndMapping reach the
// engines in list order, and FreeAll takes down what Create built, also when Create fails halfway.
void TqrRecordMapperEngine::Create(TqrBaseRecordMapperDescriptor* descriptor, TqrAbstractCursor* sourceCursor,
                                   TqrAbstractCursor* targetCursor) {
  if (!descriptor->Is<TqrRecordMapperDescriptor>())
    throw EqrRecordMapperEngineException(qrErrUnsupportedEngine, "Unknown %s engine: \"%s\"",
                                         {"RecordMapper", qrDescriptorToEngineName(descriptor->ClassName())});
  auto* d = static_cast<TqrRecordMapperDescriptor*>(descriptor);
  try {
    for (int32_t i = 0; i < d->Count(); ++i)
      engines_.emplace_back(
          qrOwned<TqrBaseFieldMapperEngine>(TqrBaseFieldMapperEngine::CreateForDescriptor(d->GetMapping(i), sourceCursor, targetCursor)));
    TqrFieldsDescriptor& target = qrCursorFields(targetCursor);
    std::vector<int32_t> unmapped;
    for (int32_t f = 0; f < target.Count(); ++f)
      if (!d->FindMapping(target.GetField(f)->GetName())) unmapped.push_back(f);
    // Makes the engine order follow the names, not the field positions; names that compare equal
    // stay in field order.
    std::stable_sort(unmapped.begin(), unmapped.end(), [&](int32_t a, int32_t b) {
      return CompareText(target.GetField(a)->GetName(), target.GetField(b)->GetName()) < 0;
    });
    for (int32_t f : unmapped) {
      TqrFieldDescriptor* field = target.GetField(f);
      if (!((d->FillUnmappedFields && qrFieldHasDefault(target, f)) ||
            TqrBaseFieldMapperEngine::HasSpecialEngine(field->FieldType())))
        continue;
      // The empty source name gives an engine without a converter, which can only write a default
      // or run its special engine.
      qrOwned<TqrFieldMapperDescriptor> own(
          qrNewFieldMapperDescriptor(nullptr, "", field->GetName(), TqrDataLossAction::dlaFail));
      own->UseDefaults = d->FillUnmappedFields;
      // Stored before its engine is made, so that the descriptor outlives the engine even if a
      // later step throws.
      ownDescriptors_.push_back(std::move(own));
      engines_.emplace_back(qrOwned<TqrBaseFieldMapperEngine>(
          TqrBaseFieldMapperEngine::CreateForDescriptor(ownDescriptors_.back().get(), sourceCursor, targetCursor)));
    }
  } catch (...) {
    FreeAll();
    throw;
  }
  for (const qrOwned<TqrBaseFieldMapperEngine>& e : engines_) {
    // Asks for the exact class, since the pointer is cast and called directly. One engine of
    // another class empties plain_, and the sizes then differ, which is how MapRecord knows that
    // it needs the virtual calls.
    if (&e->ClassType() != &TqrFieldMapperEngine::StaticClass()) {
      plain_.clear();
      break;
    }
    plain_.push_back(static_cast<TqrFieldMapperEngine*>(e.get()));
  }
  TqrFieldsDescriptor& target = qrCursorFields(targetCursor);
  // A whole copy overwrites the full target record, so the engine count must equal the field
  // count: with 5 target fields and 4 engines, one field has to keep what the caller put there.
  if (plain_.size() == engines_.size() && plain_.size() == static_cast<size_t>(target.Count()) && sourceCursor) {
    TqrFieldsDescriptor& source = qrCursorFields(sourceCursor);
    bool same = source.Count() == target.Count() && source.GetRecordLength() == target.GetRecordLength() &&
                source.GetDataLength() == target.GetDataLength();
    // CopiesInPlace also compares field numbers, which matters because the null bits are copied
    // along with the data.
    for (TqrFieldMapperEngine* e : plain_) same = same && e->CopiesInPlace();
    if (same) {
      wholeCopy_ = &target;
      recordLength_ = static_cast<size_t>(target.GetRecordLength());
      nullBitmapOffset_ = target.GetDataLength();
    }
  }
}

int32_t TqrRecordMapperEngine::CopyWhole(const uint8_t* sourceRecord, uint8_t* targetRecord) const {
  const TqrFieldsDescriptor& f = *wholeCopy_;
  std::memcpy(targetRecord, sourceRecord, recordLength_);
  const int32_t count = f.Count();
  const uint8_t* bits = targetRecord + nullBitmapOffset_;
  // The copy also brought the bytes the source holds under its null fields, so those fields are
  // set null again to end up as a field copy leaves them. A bitmap byte of 0 skips eight fields at
  // once; with 10 fields, the second pass stops after field 9.
  for (int32_t i = 0; i < count; i += 8) {
    if (bits[i >> 3] == 0) continue;
    for (int32_t n = i; n < count && n < i + 8; ++n)
      if (f.IsFieldNullFast(n, targetRecord)) f.SetFieldNull(n, targetRecord, true);
  }
  return 0;
}

// The pointers in plain_ are borrowed from engines_, so they are dropped before the engines are
// freed.
void TqrRecordMapperEngine::FreeAll() {
  wholeCopy_ = nullptr;
  plain_.clear();
  // Last made, first freed: an engine before the descriptor it was made for.
  while (!engines_.empty()) engines_.pop_back();
  while (!ownDescriptors_.empty()) ownDescriptors_.pop_back();
}

void TqrRecordMapperEngine::BeforeDestruction() {
  FreeAll();
  TqrBaseRecordMapperEngine::BeforeDestruction();
}

void TqrRecordMapperEngine::BeginMapping() {
  for (const qrOwned<TqrBaseFieldMapperEngine>& e : engines_) e->BeginMapping();
}

void TqrRecordMapperEngine::EndMapping() {
  for (const qrOwned<TqrBaseFieldMapperEngine>& e : engines_) e->EndMapping();
}

// On a nonzero result from an engine the target record is partly filled, as the fields before it
// have already been written.
int32_t TqrRecordMapperEngine::MapRecord(const uint8_t* sourceRecord, uint8_t* targetRecord) {
  if (wholeCopy_) return CopyWhole(sourceRecord, targetRecord);
  // Also true when there are no engines at all; the loop then does nothing and the record counts
  // as mapped.
  if (plain_.size() == engines_.size()) {
    for (TqrFieldMapperEngine* e : plain_)
      if (int32_t r = e->Map(sourceRecord, targetRecord)) return r;
    return 0;
  }
  for (const qrOwned<TqrBaseFieldMapperEngine>& e : engines_)
    if (int32_t r = e->MapField(sourceRecord, targetRecord)) return r;
  return 0;
}

}  // namespace qr
