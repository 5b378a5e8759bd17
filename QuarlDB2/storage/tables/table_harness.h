// A table kept in one file, for tools and tests until the server engine's
// table object takes its place: the file made from a dictionary or opened
// from its "DICT", the engines the dictionary names (stream, BLOB, record,
// auto-increment), and record changes inside transactions of the folder.
//
// Extensions (indices, later) join a table through TqrTableExtension: they
// hear of every record change made through the harness and add their own
// checks to Verify, so the tools need not know them.
//
// Owns: its dictionary, engines, block access and extensions (freed in
// reverse order); it borrows the folder, which owns the file object.
//
// Invariants:
//   1. The dictionary is validated before the file exists, so a table the
//      engines would refuse leaves no file behind.
//   2. Every engine works on the file's only block access (file 0).
//   3. A nested table (a nested-table descriptor of the dictionary) is a
//      harness of its own over the same file: its block access carries the
//      nested table's owner id and reaches the main table's header, so its
//      blocks and engine sections never mix with another table's.  Its
//      dictionary is a read-only copy of the root's with the nested layout
//      in place of the root's; nested tables live and die with their root.
#pragma once

#include "storage/table_folder.h"
#include "storage/tables/qrsdServerDataDict.h"
#include "storage/tables/qrsrRecordEngineBase.h"
#include "storage/tables/qrsrSubEngineBase.h"
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrRecordAppendSession;

class TqrTableExtension : public TqrObject {
  QR_CLASS(TqrTableExtension, TqrObject)
 public:
  virtual void RecordInserted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) {}
  virtual void RecordUpdated(TqrBaseTransaction* t, int64_t refNr, const uint8_t* oldRecord,
                             const uint8_t* newRecord) {}
  virtual void RecordDeleted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) {}
  // count records gone at once (record i at records + i * recordLength);
  // by default heard one by one.
  virtual void RecordsDeleted(TqrBaseTransaction* t, const int64_t* refNrs, const uint8_t* records,
                              size_t recordLength, size_t count) {
    for (size_t i = 0; i < count; ++i) RecordDeleted(t, refNrs[i], records + i * recordLength);
  }
  // Adds one line per fault found.
  virtual void Verify(TqrBaseTransaction* t, std::vector<std::string>& faults) {}
  // Whether RecordsEmptied can follow every record going at once; an
  // extension that cannot keeps the table's records going one by one.
  virtual bool CanEmpty() const { return false; }
  virtual void RecordsEmptied(TqrBaseTransaction* t) {}
};

class TqrTableHarness : public TqrObject {
  QR_CLASS(TqrTableHarness, TqrObject)
 public:
  // Creates the file name in the folder from the dictionary (taken over) in
  // one committed transaction; keys for an encrypted dictionary.  prepare,
  // when given, runs in that transaction once the engines exist, so that
  // extensions made there (an index header) are committed with the table.
  // scratch makes a work table's file that no crash needs: neither its
  // making nor any later change is journalled or synced.  inMemory (with
  // scratch) asks for a file whose blocks never go to disk, where the
  // cache can swap them to its temporary storage (TqrTableFileOptions).
  using Prepare = std::function<void(TqrTableHarness& table, TqrBaseTransaction* t)>;
  static qrOwned<TqrTableHarness> Create(TqrTableFolder& folder, const std::string& name,
                                         qrOwned<TqrServerDataDict> dictionary, const TqrPassPhrases& keys,
                                         const Prepare& prepare = {}, bool scratch = false, bool inMemory = false);
  // Opens the file and reads its dictionary.  A failure closes the file
  // again and names it (qrRaiseTableFileError).
  static qrOwned<TqrTableHarness> Open(TqrTableFolder& folder, const std::string& name,
                                       const TqrPassPhrases* keys = nullptr);
  void BeforeDestruction() override;

  TqrServerDataDict& Dictionary() const { return *dictionary_; }
  TqrBaseRecordEngine& Records() const { return *records_; }
  TqrBaseAutoIncEngine* AutoInc() const { return autoInc_.get(); }
  // Null when the dictionary has no BLOB descriptor.
  TqrBaseBlobEngine* Blobs() const { return blobs_.get(); }
  TqrBaseStreamEngine& Streams() const { return *streams_; }
  TqrBaseFile* File() const { return file_; }
  TqrBlockAccess& Access() const { return *access_; }
  qrOwned<TqrTableTransaction> StartTransaction() { return folder_->StartTransaction(); }

  // The first extension of class T, or null.
  template <class T>
  T* FindExtension() const {
    for (const auto& e : extensions_)
      if (auto* found = dynamic_cast<T*>(e.get())) return found;
    return nullptr;
  }
  // Takes the extension over.
  void AddExtension(qrOwned<TqrTableExtension> extension);
  // Frees an extension added before (nothing when it is not the table's).
  void RemoveExtension(TqrTableExtension* extension);
  bool HasExtensions() const { return !extensions_.empty(); }
  // Whether extension is the table's only one.
  bool OnlyExtension(const TqrTableExtension* extension) const {
    return extensions_.size() == 1 && extensions_.front().get() == extension;
  }
  // A change an extension refuses (a key violation) is undone in the
  // records and in the extensions that took it before the error is raised,
  // so the transaction may go on; one whose undo fails leaves the
  // transaction to be rolled back.
  // skip, when given, does not hear of the insert (a bulk builder takes the
  // record's keys in its place).
  int64_t InsertRecord(TqrBaseTransaction* t, const uint8_t* record, const TqrTableExtension* skip = nullptr);
  // InsertRecord for one record of an append run on this table's records
  // (the run's transaction): the extensions hear of it the same way.
  int64_t AppendRecord(TqrRecordAppendSession& run, const uint8_t* record, const TqrTableExtension* skip = nullptr);
  void UpdateRecord(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record);
  void DeleteRecord(TqrBaseTransaction* t, int64_t refNr);
  // DeleteRecord that also deletes the BLOBs the record holds, as a cursor
  // delete does; for callers that own no BLOB handler of their own (a
  // cursor's handler frees them itself and calls DeleteRecord).
  void DeleteRecordAndBlobs(TqrBaseTransaction* t, int64_t refNr);
  // Deletes count records whose contents the caller read in this
  // transaction (record i at records + i * the record length); the
  // extensions hear of them together.  Like DeleteRecord, a refusal leaves
  // the transaction to be rolled back.
  void DeleteRecords(TqrBaseTransaction* t, const int64_t* refNrs, const uint8_t* records, size_t count);
  // Whether EmptyRecords may run: the record engine and every extension
  // can drop everything at once and the table keeps no BLOBs.
  [[nodiscard]] bool CanEmptyRecords() const;
  // Every record, key and data block gone in one step inside the
  // transaction; the caller asked CanEmptyRecords first.
  void EmptyRecords(TqrBaseTransaction* t);
  // Stores the record over a placeholder: a record put in through
  // Records() directly, which no extension knows of; the extensions hear of
  // an insert.  A refusal puts the placeholder back before it is raised.
  void FillPlaceholder(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record);
  // Every structure's faults, one line each; empty when all hold: the
  // record engine's, every BLOB the records hold, the extensions', then
  // those of each nested table (its lines begin with its name and ": ").
  std::vector<std::string> Verify(TqrBaseTransaction* t);

  // The nested tables, in the dictionary's order.
  const std::vector<qrOwned<TqrTableHarness>>& Nested() const { return nested_; }
  // The nested table of a path of names separated by ":" (case ignored),
  // or null when there is none.
  TqrTableHarness* FindNested(std::string_view path) const;
  // Whether the nested table of the name (one step) is defined but has no
  // storage in the file: one made when nested tables kept no records.  A
  // copy of the table (pack) gives it its own.
  bool NestedWithoutStorage(std::string_view name) const;
  // The own name of a nested table; empty for a root table.
  const std::string& NestedName() const { return nestedName_; }
  bool IsNested() const { return parent_ != nullptr; }

 private:
  void VerifyBlobs(TqrBaseTransaction* t, std::vector<std::string>& faults);
  void MakeEngines(TqrBaseTransaction* t);
  // The nested tables of the dictionary with their engines; a transaction
  // makes their header blocks and engine sections (a new table).
  void MakeNested(TqrBaseTransaction* t);
  static bool HasChildHeader(TqrBlockAccess& main, int32_t ownerId);
  // The extensions hear of a stored record; a refusal takes it out again.
  void TellInserted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record, const TqrTableExtension* skip);
  template <class Tell, class Untell, class UndoRecord>
  void Notify(Tell tell, Untell untell, UndoRecord undoRecord);

  TqrTableFolder* folder_ = nullptr;
  TqrBaseFile* file_ = nullptr;
  qrOwned<TqrBlockAccess> access_;
  qrOwned<TqrServerDataDict> dictionary_;
  qrOwned<TqrBaseStreamEngine> streams_;
  qrOwned<TqrBaseBlobEngine> blobs_;
  qrOwned<TqrBaseRecordEngine> records_;
  qrOwned<TqrBaseAutoIncEngine> autoInc_;
  std::vector<qrOwned<TqrTableExtension>> extensions_;
  std::vector<uint8_t> oldRecord_;
  TqrTableHarness* parent_ = nullptr;
  std::string nestedName_;
  std::vector<qrOwned<TqrTableHarness>> nested_;
  std::vector<std::string> withoutStorage_;
};

// Raises the exception being handled again so that it names the table file
// and carries a code: an engine error whose message does not name the file
// gets the name added, anything else read from a damaged file (a dictionary
// stream that ends early or holds a value not allowed there) becomes `qrErrCorruptFile` (8962)
// with its text and the name.  Out of memory passes unchanged.  Call it
// only inside a catch block.
[[noreturn]] void qrRaiseTableFileError(const std::string& fileName);

// The digest of a table's content: FNV-1a (64 bits) over each record's RefNr
// (8 bytes, little-endian) and bytes, in ascending RefNr order, so a model
// and a file agree whatever order the file keeps its records in.
class TqrRecordDigest {
 public:
  void Add(int64_t refNr, const uint8_t* record, size_t length);
  uint64_t Value() const { return hash_; }
  uint64_t Count() const { return count_; }

 private:
  uint64_t hash_ = 14695981039346656037ull;
  uint64_t count_ = 0;
};

// The digest of every record the transaction sees.
TqrRecordDigest qrTableDigest(TqrTableHarness& table, TqrBaseTransaction* t);
// The digest of records held in a map (a model).
TqrRecordDigest qrMapDigest(const std::map<int64_t, std::vector<uint8_t>>& records);

}  // namespace qr
