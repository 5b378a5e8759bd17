/*
 * Fills a local copy of a server table for editing and writes it back. Both load paths first
 * rebuild the copy with CreateAndOpenMemTable, so nothing of an earlier edit remains. The save
 * paths end in SaveRecordTo, which needs its target already in edit or insert state;
 * AppendRecordTo and SaveCurrentRecordTo put it there. The loads' own posts also set posted_, so
 * LoadData and the saves clear it as their last step.
 */
#include "framework/QREdTabl.h"

#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/table_descriptors.h"
#include "foundation/consistency_check.h"

namespace vx {

namespace {

constexpr int32_t kBlockReadSize = 0x40000;
constexpr const char* kEditModule = "MyComps/QREdTabl";

bool IsEditing(const qr::TDataSet& d) { return d.State() == qr::dsEdit || d.State() == qr::dsInsert; }

}  // namespace

// The flag is set after the base class has posted, so a post that throws leaves it as it was.
void TQREditTable::InternalPost() {
  TQRVXTable::InternalPost();
  posted_ = true;
}

void TQREditTable::PostIfEditing() {
  if (IsEditing(*this)) Post();
}

void TQREditTable::CreateAndOpenMemTable() {
  if (!GetDatabase()) qr::qrAssertionFailed(kEditModule, 158, "Table's Database property NOT assigned");
  if (!GetSession()) qr::qrAssertionFailed(kEditModule, 159, "Table's Session property NOT assigned");
  if (!GetDatabase()->GetActive())
    qr::qrAssertionFailed(kEditModule, 160, "Local Database is not active, call PrepareLocalDB!");
  if (!ServerTable) qr::qrAssertionFailed(kEditModule, 161, "Edit table's ServerTable NOT assigned");
  TQRVXTable& server = *ServerTable;
  // Dropping the filter moves the table; the bookmark keeps its record.
  const qr::TBookmark mark = server.GetBookmark();
  if (server.Filtered()) server.SetFiltered(false);
  if (!mark.empty()) server.GotoBookmark(mark);
  qr::qrOwned<qr::TqrDataDictionary> dictionary(qr::qrNewDataDictionary());
  qr::TqrAbstractCursor* cursor = server.EngineCursor();
  // Without a cursor, or with a descriptor of another class, source is null; the lines below count
  // on the assertion not returning.
  auto* source = cursor ? dynamic_cast<qr::TqrDataDictionary*>(cursor->GetTableDescriptor()) : nullptr;
  if (!source) qr::qrAssertionFailed(kEditModule, 170, "Server table is not open");
  dictionary->Assign(*source);
  qr::TqrFieldsDescriptor& fields = *dictionary->GetFieldsDescriptor();
  for (int32_t i = 0; i < fields.Count(); ++i) {
    qr::TqrFieldDescriptor& f = *fields.GetField(i);
    // The defaults are taken out of this method's own dictionary, not the one the server's cursor
    // holds.
    if ((f.GetName() == "DateAdded" || f.GetName() == "LastModified") && f.GetDefaultValueDescriptor())
      f.RemoveDefaultValue();
  }
  Close();
  // The name must be set before CreateTable, which reads it back: a server table Orders gives a
  // copy <Orders>.
  SetTableName("<" + server.TableName() + ">");
  GetDatabase()->CreateTable(true, TableName(), 0, dictionary.get(), Password());
  // This closes and reopens the copy, so its table must exist by now.
  server.CopyFieldsTo(*this);
  server.CopyPropsTo(*this);
  EmptyTable();
  if (!Active()) Open();
}

void TQREditTable::LoadRecordFrom(qr::TDataSet& source, qr::TDataSet* mirror) {
  if (mirror) mirror->Append();
  Append();
  for (int32_t i = 0; i < FieldCount(); ++i) {
    qr::TField& f = *Fields(i);
    // When the source has fewer fields, the copy's remaining fields keep what Append gave them:
    // with 5 against 3, positions 3 and 4.
    if (f.FieldKind != qr::fkData || i >= source.FieldCount()) continue;
    const qr::Variant value = source.Fields(i)->AsVariant();
    f.SetAsVariant(value);
    if (mirror && i < mirror->FieldCount()) mirror->Fields(i)->SetAsVariant(value);
  }
  Post();
  if (mirror) mirror->Post();
}

void TQREditTable::LoadWholeTableFrom(qr::TDataSet& source, qr::TDataSet* mirror) {
  source.First();
  source.SetBlockReadSize(kBlockReadSize);
  try {
    while (!source.Eof()) {
      LoadRecordFrom(source, mirror);
      source.Next();
    }
  } catch (...) {
    // The block size stays set on the source after the loop, so both the failing and the normal
    // exit put it back to 0.
    source.SetBlockReadSize(0);
    throw;
  }
  source.SetBlockReadSize(0);
}

void TQREditTable::LoadData() {
  CreateAndOpenMemTable();
  if (ServerTable->TableType == ttDetail)
    LoadWholeTableFrom(*ServerTable);
  else
    LoadCurrentRecordFrom(*ServerTable);
  posted_ = false;
}

void TQREditTable::LoadAppendRecord() {
  CreateAndOpenMemTable();
  Append();
  posted_ = false;
}

void TQREditTable::SaveRecordTo(qr::TDataSet& target) {
  if (!IsEditing(target)) return;
  TEditMode mode = target.State() == qr::dsInsert ? emAppend : emEdit;
  auto* stampedTarget = dynamic_cast<TQRVXTable*>(&target);
  for (int32_t i = 0; i < FieldCount() && i < target.FieldCount(); ++i) {
    qr::TField& f = *Fields(i);
    if (f.FieldKind != qr::fkData) continue;
    qr::TField& t = *target.Fields(i);
    if (f.FieldName != "LastModified" && f.FieldName != "DateAdded") {
      // In a new record the target numbers itself; when editing, the field is copied like the
      // others.
      if (mode == emAppend && t.DataType == qr::ftAutoInc) continue;
      t.SetAsVariant(f.AsVariant());
    } else if (stampedTarget) {
      qr::TDateTime stamp = 0;
      // The handler runs once for each stamp field met, and the mode it returns decides what is
      // written: emEdit stamps LastModified, emAppend stamps DateAdded, others neither.
      if (OnServerTimeStamp) OnServerTimeStamp(this, stamp, mode);
      if (stamp != 0) {
        if (mode == emEdit) {
          if (qr::TField* m = target.FindField("LastModified")) m->SetAsVariant(qr::Variant::FromDateTime(stamp));
        } else if (mode == emAppend) {
          if (qr::TField* a = target.FindField("DateAdded")) a->SetAsVariant(qr::Variant::FromDateTime(stamp));
        }
      }
    }
  }
  target.Post();
}

void TQREditTable::AppendRecordTo(qr::TDataSet& target) {
  PostIfEditing();
  target.Append();
  SaveRecordTo(target);
  posted_ = false;
}

void TQREditTable::SaveCurrentRecordTo(TQRVXTable& target) {
  PostIfEditing();
  target.Edit();
  SaveRecordTo(target);
  posted_ = false;
}

void TQREditTable::SaveDetailTableTo(qr::TDataSet& target) {
  PostIfEditing();
  target.First();
  // Bof and Eof are both true only when no record is left. The old records go before the first new
  // one is written, so a failure midway leaves the target incomplete unless the caller holds a
  // transaction, as SaveWithDetails does.
  while (!(target.Bof() && target.Eof())) {
    target.Delete();
    target.First();
  }
  First();
  SetBlockReadSize(kBlockReadSize);
  try {
    while (!Eof()) {
      AppendRecordTo(target);
      Next();
    }
  } catch (...) {
    SetBlockReadSize(0);
    throw;
  }
  SetBlockReadSize(0);
  posted_ = false;
}

}  // namespace vx
