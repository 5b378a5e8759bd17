// Record mapper descriptors and their stream.
#include "mapping/qrsdRecordMapperDescriptor.h"
#include "dictionary/field_descriptors.h"
#include "foundation/qrllMemoryManager.h"
#include <algorithm>
#include <string>
#include <vector>

namespace qr {

// The ident goes first because CreateFromReader must know the class before it can make the object
// that reads the rest.
void TqrBaseRecordMapperDescriptor::WriteToWriter(TqrWriter& writer, int32_t peerVersion) const {
  writer.WriteIdent(ClassName());
  SaveToWriter(writer, peerVersion);
}

// The new object stays with the owner until LoadFromReader has returned, so an exception while
// reading frees it together with the mappings it already took in.
TqrBaseRecordMapperDescriptor* TqrBaseRecordMapperDescriptor::CreateFromReader(TqrReader& reader) {
  const ClassInfo& cls = qrReadMapperClass<TqrBaseRecordMapperDescriptor>(reader, "RecordMapperDescriptor");
  qrOwned<TqrBaseRecordMapperDescriptor> d(static_cast<TqrBaseRecordMapperDescriptor*>(cls.factory()));
  d->LoadFromReader(reader);
  return d.release();
}

// Both settings are made while the list is empty, so the order and the duplicate rule hold from
// the first mapping on.
TqrRecordMapperDescriptor::TqrRecordMapperDescriptor() {
  mappings_.SetDuplicates(dupError);
  mappings_.SetSorted(true);
}

void TqrRecordMapperDescriptor::BeforeDestruction() {
  ClearFieldMappings();
  TqrBaseRecordMapperDescriptor::BeforeDestruction();
}

// Works from the end, so no remaining entry has to move. Each entry leaves the list before its
// descriptor is freed, so the list never holds a dangling pointer.
void TqrRecordMapperDescriptor::ClearFieldMappings() {
  while (mappings_.Count() > 0) {
    TqrObject* d = static_cast<TqrFieldMapperDescriptor*>(mappings_.Objects(mappings_.Count() - 1));
    mappings_.Delete(mappings_.Count() - 1);
    free(d);
  }
}

// The entry is placed by TargetFieldName as it is now; changing that field on the descriptor later
// does not move it, and FindMapping would go by the old position.
void TqrRecordMapperDescriptor::AddOwned(TqrFieldMapperDescriptor* descriptor) {
  qrOwned<TqrFieldMapperDescriptor> owned(descriptor);
  mappings_.AddObject(owned->TargetFieldName, owned.get());
  // Ownership passes to the list only after AddObject has returned; if it throws, the owner still
  // frees the descriptor.
  owned.release();
}

TqrFieldMapperDescriptor* TqrRecordMapperDescriptor::AddFieldMapping(std::string_view sourceFieldName,
                                                                     std::string_view targetFieldName,
                                                                     TqrDataLossAction action, const ClassInfo* cls) {
  // The pointer handed back is still owned by this object and becomes invalid after
  // ClearFieldMappings.
  TqrFieldMapperDescriptor* d = qrNewFieldMapperDescriptor(cls, sourceFieldName, targetFieldName, action);
  AddOwned(d);
  return d;
}

TqrFieldMapperDescriptor* TqrRecordMapperDescriptor::FindMapping(std::string_view targetFieldName) const {
  int32_t i = mappings_.IndexOf(targetFieldName);
  return i < 0 ? nullptr : GetMapping(i);
}

namespace {

std::vector<std::string> SortedFieldNames(const TqrFieldsDescriptor& fields) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < fields.Count(); ++i) names.push_back(fields.GetField(i)->GetName());
  // Must use the same comparison as the merge in MapFieldsByName; with another order the merge
  // would step past matching names.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
  return names;
}

}  // namespace

// Merges two sorted name lists in one pass. With source Id, Name, Zip and target Name, Phone, Id
// is skipped, Name is paired, Phone is skipped because Zip sorts after it, and the target list
// ends the loop. Existing mappings are kept, so a target that is already mapped raises the list's
// duplicate error, leaving the pairs added before it.
void TqrRecordMapperDescriptor::MapFieldsByName(const TqrFieldsDescriptor& source, const TqrFieldsDescriptor& target,
                                                TqrDataLossAction action) {
  const std::vector<std::string> s = SortedFieldNames(source);
  const std::vector<std::string> t = SortedFieldNames(target);
  size_t i = 0, j = 0;
  while (i < s.size() && j < t.size()) {
    int c = CompareText(s[i], t[j]);
    if (c < 0) {
      ++i;
    } else if (c > 0) {
      ++j;
    } else {
      // Both sides advance, so each list entry is used at most once.
      AddFieldMapping(s[i++], t[j++], action);
    }
  }
}

// No count is written; the list markers tell the reader where the mappings end.
void TqrRecordMapperDescriptor::SaveToWriter(TqrWriter& writer, int32_t peerVersion) const {
  writer.WriteInteger(int32_t{1});
  writer.WriteListBegin();
  for (int32_t i = 0; i < Count(); ++i) GetMapping(i)->WriteToWriter(writer, peerVersion);
  writer.WriteListEnd();
  writer.WriteBoolean(FillUnmappedFields);
}

// The version is checked before the old mappings are cleared, so an unsupported version leaves
// them as they were. A failure later in the list leaves only the mappings read so far, and
// FillUnmappedFields unchanged.
void TqrRecordMapperDescriptor::LoadFromReader(TqrReader& reader) {
  qrReadMapperVersion<ExceptionType>(reader);
  ClearFieldMappings();
  reader.ReadListBegin();
  while (!reader.EndOfList()) AddOwned(TqrFieldMapperDescriptor::CreateFromReader(reader));
  reader.ReadListEnd();
  FillUnmappedFields = reader.ReadBoolean();
}

}  // namespace qr
