// Edit copies: a table of its own in the local database that mirrors one
// record (or, for a detail table, every record) of a server table.  The
// edit frame loads the copy, the user edits it, and a save writes it back
// to the server table, stamping the audit times through OnServerTimeStamp.
//
// The copy is named "<" + the server table's name + ">" and lives in the
// copy's database, which must be the active local database; its fields are
// in the server table's order, so both copy field by field by position.
// Invariant: Posted() tells whether the copy was posted since it was last
// loaded or saved.
#pragma once

#include "foundation/datetime.h"
#include "framework/QRVXTabl.h"
#include <cstdint>
#include <functional>

namespace vx {

enum TEditMode : uint8_t { emNone, emView, emEdit, emAppend };
// Supplies the time stamp of a save (0: no stamp) and may change the mode.
using TServerTimeStamp = std::function<void(qr::TDataSet* sender, qr::TDateTime& dt, TEditMode& em)>;

class TQREditTable : public TQRVXTable {
  QR_CLASS(TQREditTable, TQRVXTable)
 public:
  explicit TQREditTable(qr::TComponent* owner = nullptr) : TQRVXTable(owner) {}

  TQRVXTable* ServerTable = nullptr;
  TServerTimeStamp OnServerTimeStamp;
  bool Posted() const { return posted_; }
  // The edit frame's own post after a load is no change of the user's.
  void ClearPosted() { posted_ = false; }

  // Creates, empties and opens the copy's table from the server table's
  // current dictionary (without the defaults of "DateAdded" and
  // "LastModified"); the server table loses its filter and keeps its record.
  void CreateAndOpenMemTable();
  // Appends one record holding the source's current values (data fields by
  // position) to the copy and, when given, to the mirror.
  void LoadRecordFrom(qr::TDataSet& source, qr::TDataSet* mirror = nullptr);
  void LoadCurrentRecordFrom(qr::TDataSet& source, qr::TDataSet* mirror = nullptr) { LoadRecordFrom(source, mirror); }
  // Every record of the source from its first.
  void LoadWholeTableFrom(qr::TDataSet& source, qr::TDataSet* mirror = nullptr);
  // A fresh copy of the server table's current record, or of the whole
  // table for a detail table.
  void LoadData();
  // A fresh copy appending one new record.
  void LoadAppendRecord();
  // Copies the current record into the target (in edit or insert state)
  // and posts the target: every data field by position (a new record keeps
  // the target's own auto-increment values), the stamps as the handler
  // gives them.  A target in neither state is left alone.
  void SaveRecordTo(qr::TDataSet& target);
  void AppendRecordTo(qr::TDataSet& target);
  void SaveCurrentRecordTo(TQRVXTable& target);
  // Deletes every record the target shows (its range or filter limits
  // that), then appends every record of the copy.
  void SaveDetailTableTo(qr::TDataSet& target);

 protected:
  void InternalPost() override;

 private:
  void PostIfEditing();
  bool posted_ = false;
};

}  // namespace vx
