/*
 * Translates the layout rows of a table into the engine's data dictionary and, when a stored
 * dictionary is given, a mapping from it. DefinePayrollTable drives the helpers in a fixed order,
 * storage, then fields, then indices, because an index finds its key columns among the fields
 * already added. One block code, chosen per table, goes to both the data file and the indices. The
 * block size check then runs whether or not the ID was known.
 */
#include "payroll/core/table_defs.h"

#include "dictionary/qrsdDataDictionary.h"
#include "framework/vxPrompts.h"
#include "framework/uQuarlDM.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include <cstdint>

namespace payroll {

namespace {

// The storage engine of records, BLOBs and the auto-increment counter.
constexpr const char* kStorageEngine = "ux0pPdsccau";
constexpr const char* kTableEncryption = "WrenCrypt";

// Records and BLOBs both go to file 0, the file sized here, so one block code governs the two.
void SetUpStorage(qr::TqrDataDictionary& d, uint8_t blockCode) {
  qr::TqrFileDescriptor* file = d.GetFilesDescriptor()->GetFile(0);
  file->SetDescription("Data/DataDict File");
  file->SetBlockSize(blockCode);
  file->SetInitialSize(4);
  file->SetGrowSize(1);
  d.SetEncryptionEngine(kTableEncryption);
  d.CreateAutoIncDescriptor(&qr::TqrBaseAutoIncDescriptor::StaticClass())->SetAutoIncEngine(kStorageEngine);
  qr::TqrBaseRecordDescriptor* record = d.CreateRecordDescriptor(&qr::TqrBaseRecordDescriptor::StaticClass());
  record->SetRecordEngine(kStorageEngine);
  record->SetFileNumber(0);
  // The cast holds because the same call asks for this very class; change the two together.
  auto* blob = static_cast<qr::TqrHeapBlobDescriptor*>(d.CreateBlobDescriptor(&qr::TqrHeapBlobDescriptor::StaticClass()));
  blob->SetBlobEngine(kStorageEngine);
  blob->SetFileNumber(0);
  blob->CreateHeapDescriptor()->CreateBlockHeapDescriptor();
}

void AddIndex(qr::TqrDataDictionary& d, const IndexDef& def, uint8_t blockCode) {
  qr::TqrFieldsDescriptor* fields = d.GetFieldsDescriptor();
  qr::TqrIndexDescriptor* index = d.GetIndicesDescriptor()->AddIndexSimple(
      def.Name, 0, nullptr, &qr::TqrCompKeyDescriptor::StaticClass(), "", !def.Unique);
  // The index lives in the data file: it shares that file's block size and
  // keeps its description.
  if (qr::TqrFileDescriptor* file = index->GetFileDescriptor()) file->SetBlockSize(blockCode);
  auto* key = static_cast<qr::TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (const KeyFieldDef& k : def.Keys) {
    // The key is built from the field's position, not its name, so the fields must be in the
    // dictionary before the first index.
    const int32_t field = fields->FieldIndex(k.Field);
    if (k.Text)
      static_cast<qr::TqrExtTextKeyFieldDescriptor*>(
          key->AddKeyField(field, &qr::TqrExtTextKeyFieldDescriptor::StaticClass()))
          ->SetIgnoreCase(true);
    else
      key->AddKeyField(field);
  }
}

}  // namespace

qr::TqrFieldType EngineType(FieldType type) {
  using FT = qr::TqrFieldType;
  switch (type) {
    case FieldType::Boolean: return FT::qrtBoolean;
    case FieldType::Byte: return FT::qrtByte;
    case FieldType::Word16: return FT::qrtWord16;
    case FieldType::Word32: return FT::qrtWord32;
    case FieldType::Int32: return FT::qrtInt32;
    case FieldType::Single: return FT::qrtSingle;
    case FieldType::Double: return FT::qrtDouble;
    case FieldType::Extended: return FT::qrtExtended;
    case FieldType::DateTime: return FT::qrtDateTime;
    case FieldType::ShortString: return FT::qrtShortString;
    case FieldType::ByteArray: return FT::qrtByteArray;
  }
  // Reached only by a value outside the enumerators above. The switch has no default, so compilers
  // that warn of unhandled enumerators can point out a new FieldType.
  return FT::qrtByteArray;
}

void DefinePayrollTable(const std::string& tableId, qr::TqrDataDictionary* dictionary,
                        qr::TqrDataDictionary* stored, qr::TqrTableMapperDescriptor* mapper) {
  if (!dictionary) {
    vx::Prompts().ShowMessage("Dictionary is NIL for table ID " + tableId + " - programming error");
    return;
  }
  // Cleared before the lookup, so an unknown ID can't leave an earlier table's fields behind.
  dictionary->Clear(false);
  if (const TableDef* table = FindTable(tableId)) {
    // The worker's record needs 8 KB blocks; the check below agrees.
    const uint8_t blockCode = table->Id == 'W' ? 1 : 0;
    SetUpStorage(*dictionary, blockCode);
    qr::TqrFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
    for (const FieldDef& f : table->Fields) fields->AddField(f.Name, "", EngineType(f.Type), f.Units, 0, false);
    for (const IndexDef& index : table->Indices) AddIndex(*dictionary, index, blockCode);
  }
  vx::CheckBlockSizes(dictionary, tableId);
  // Comes last because the mapping needs the finished layout as its target; without either object
  // it is skipped.
  if (stored && mapper) mapper->BuildDefaultMapping(*stored, *dictionary, qr::TqrDataLossAction::dlaFail);
}

}  // namespace payroll
