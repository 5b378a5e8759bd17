/*
 * Carries fields, field events and settings from one table to another, builds field objects from a
 * dictionary, and looks up indices and keys. CopyFieldsTo does the main work: it asks CopyFieldTo
 * for each field the edit table lacks, and that picks the object's class through NewFieldLike.
 * Field objects are created without an owner and then handed to a table with AddField.
 */
#include "framework/QRVXTabl.h"

#include "client/field_mappers.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/qrllMemoryManager.h"
#include <cstdint>

namespace vx {

namespace {

// A field object of the same class as `field`, unowned.
qr::TField* NewFieldLike(const qr::TField& field) {
  // The first match wins, so a derived class has to be tested before its base. A class not listed
  // here becomes a plain TField.
  if (field.Is<qr::TqrMemoField>()) return qr::create<qr::TqrMemoField>(nullptr);
  if (field.Is<qr::TMemoField>()) return qr::create<qr::TMemoField>(nullptr);
  if (field.Is<qr::TBlobField>()) return qr::create<qr::TBlobField>(nullptr);
  if (field.Is<qr::TqrKeyAsVariantField>()) return qr::create<qr::TqrKeyAsVariantField>(nullptr);
  if (field.Is<qr::TVariantField>()) return qr::create<qr::TVariantField>(nullptr);
  return qr::create<qr::TField>(nullptr);
}

}  // namespace

int32_t TQRVXTable::GetIndexNumber() {
  if (IndexName().empty()) return -1;
  std::vector<std::string> names;
  GetIndexNames(names);
  // The comparison is exact, including case. With the names A, B and C, an IndexName of B gives 1.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == IndexName()) return static_cast<int32_t>(i);
  return -1;
}

bool TQRVXTable::KeyExistsInIndex(const std::string& indexName, const std::vector<qr::Variant>& keyValues) {
  // The search runs on a second table, so this one keeps its record and index, and its own filter
  // or range does not narrow the search.
  qr::qrOwned<qr::TqrTable> probe(qr::create<qr::TqrTable>(nullptr));
  probe->SetSession(GetSession());
  probe->SetDatabase(GetDatabase());
  probe->SetTableName(TableName());
  probe->SetPassword(Password());
  probe->SetIndexName(indexName);
  probe->Open();
  const bool found = probe->FindKey(keyValues);
  probe->Close();
  return found;
}

qr::TField* TQRVXTable::CopyFieldTo(TQRVXTable& editTable, const qr::TField& field) {
  qr::TField* copy = NewFieldLike(field);
  copy->FieldName = field.FieldName;
  copy->DataType = field.DataType;
  copy->Size = field.Size;
  copy->Precision = field.Precision;
  copy->FieldKind = field.FieldKind;
  copy->DisplayLabel = field.DisplayLabel;
  editTable.AddField(copy);
  return copy;
}

void TQRVXTable::CopyFieldsTo(TQRVXTable& editTable) {
  editTable.Close();
  for (int32_t i = 0; i < FieldCount(); ++i) {
    const qr::TField& source = *Fields(i);
    // Fields are matched by name, so those already there are kept and a repeated call adds none.
    qr::TField* target = editTable.FindField(source.FieldName);
    if (!target) target = CopyFieldTo(editTable, source);
    // A handler is copied only when set: a field without one leaves the target's own handler in
    // place.
    if (source.OnChange) target->OnChange = source.OnChange;
    if (source.OnValidate) target->OnValidate = source.OnValidate;
  }
  editTable.Open();
}

void TQRVXTable::CopyPropsTo(TQRVXTable& editTable) const {
  editTable.AutoOpen = AutoOpen;
  editTable.AutoIncField = AutoIncField;
  editTable.AutoIncFieldIndex = AutoIncFieldIndex;
  editTable.DisplayName = DisplayName;
  editTable.TableNo = TableNo;
  editTable.TableType = TableType;
  editTable.IDFieldType = IDFieldType;
}

void AddPersistentFields(qr::TqrTable& table, qr::TqrDataDictionary& dictionary) {
  table.CheckInactive();
  qr::TqrFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  for (int32_t i = 0; i < fields.Count(); ++i) {
    qr::TqrFieldDescriptor& engineField = *fields.GetField(i);
    qr::TFieldType type = qr::ftUnknown;
    qr::TFieldAttributes attributes = 0;
    int32_t size = 0;
    qr::TqrBaseVclFieldMapper::GetFieldInfo(engineField, type, attributes, size);
    // A field without a platform type is left out, and the later ones move up: if the second of
    // three has none, the third gets position 1.
    if (type == qr::ftUnknown) continue;
    qr::TField* f;
    // Only the object's class is chosen here; DataType below keeps the exact type, so a graphic
    // stays ftGraphic within a TBlobField.
    switch (type) {
      case qr::ftMemo: case qr::ftFmtMemo: case qr::ftWideMemo: f = qr::create<qr::TqrMemoField>(nullptr); break;
      case qr::ftBlob: case qr::ftGraphic: case qr::ftTypedBinary: f = qr::create<qr::TBlobField>(nullptr); break;
      case qr::ftVariant: f = qr::create<qr::TVariantField>(nullptr); break;
      default: f = qr::create<qr::TField>(nullptr); break;
    }
    f->FieldName = engineField.GetName();
    f->DataType = type;
    f->Size = size;
    f->FieldKind = qr::fkData;
    table.AddField(f);
  }
}

}  // namespace vx
