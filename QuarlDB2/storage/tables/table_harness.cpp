/*
 * Binds one table file's engines together: streams, dictionary, BLOBs, records and auto-increment,
 * with a child harness for each nested table that has storage, sharing the same file. Creating and
 * opening build these in the same order, and a transaction passed to the engine makers means the
 * table is being made, none that it is being opened. Record changes reach the record engine and
 * then the attached extensions; a refused insert or update is undone in reverse, while a refused
 * delete is left to the caller's rollback. One before-image buffer per harness serves updates and
 * deletes, so each such call overwrites what the last one left there. Checks and digests walk the
 * records through the same engine.
 */
#include "storage/tables/table_harness.h"
#include "dictionary/table_names.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/reader_writer.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/tables/record_append_session.h"
#include <algorithm>
#include <functional>
#include <new>
#include <string_view>

namespace qr {

namespace {

// Drops the folder and the last extension: "data/orders.v1.tab" gives "orders.v1". A name whose
// only dot comes first, such as ".orders", is kept whole, since cutting there would leave nothing.
std::string BaseNameOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// Ends the transaction with a rollback unless it was committed.
struct TransactionScope {
  explicit TransactionScope(qrOwned<TqrTableTransaction> transaction) : t(std::move(transaction)) {}
  // Every open level is rolled back, not just the innermost. Exceptions stop here because one
  // leaving a destructor, perhaps while another is in flight, would end the program.
  ~TransactionScope() {
    try {
      while (t && t->LevelCount() > 0) t->Rollback();
    } catch (...) {
      // A rollback that fails leaves nothing to undo here.
    }
  }
  // Commits level by level down to zero, so the destructor's loop then finds nothing to undo. If a
  // commit throws, the levels still open are rolled back there.
  void Commit() {
    while (t->LevelCount() > 0) t->Commit();
  }
  qrOwned<TqrTableTransaction> t;
};

// The dictionary a nested table's engines and cursors see: the root's, with
// the nested table's layout (its items keep their ids, so its engines tag
// their blocks as before) in place of the root's own.
qrOwned<TqrServerDataDict> NestedDictionary(const TqrServerDataDict& root, const TqrBaseTableDescriptor& nested,
                                            const std::string& name) {
  qrOwned<TqrServerDataDict> view(qrNewItem<TqrServerDataDict>());
  view->Assign(root);
  qrOwned<TqrMemoryStream> stream(create<TqrMemoryStream>());
  {
    qrOwned<TqrWriter> writer(create<TqrWriter>(stream.get()));
    nested.WriteTo(*writer, qrDictionaryOwnVersion);
    // The writer buffers, so without the flush the stream could be read back short.
    writer->FlushBuffer();
  }
  stream->SetPosition(0);
  qrOwned<TqrReader> reader(create<TqrReader>(stream.get()));
  // The qualified call reads only the table layout that the nested descriptor wrote, and bypasses
  // any override in the full dictionary. What the dictionary holds beyond that layout stays as
  // Assign copied it from the root.
  view->TqrBaseTableDescriptor::ReadFrom(*reader);
  view->SetBaseName(name);
  view->MakeReadOnly();
  return view;
}

}  // namespace

// The dictionary is checked and its file count tested before the file is created, so a refusal at
// that stage leaves no file behind. Everything stored afterwards goes through one transaction.
qrOwned<TqrTableHarness> TqrTableHarness::Create(TqrTableFolder& folder, const std::string& name,
                                                 qrOwned<TqrServerDataDict> dictionary, const TqrPassPhrases& keys,
                                                 const Prepare& prepare, bool scratch, bool inMemory) {
  dictionary->SetBaseName(BaseNameOf(name));
  dictionary->CheckValid(false);
  // An older dictionary reads back with a default BLOB and AutoInc descriptor it did not
  // have: without them now, the engines made below would not be those every later open
  // makes, and the table would not open again (`qrErrObjectNotFound` (8712)).
  if (dictionary->GetVersion() < 3) dictionary->TakeStoredForm();
  TqrFilesDescriptor* files = dictionary->GetFilesDescriptor();
  if (files->Count() != 1)
    throw EqrBaseSubEngineException(qrErrNotSupported, "A harness table keeps its records in one file, not %d",
                                    {files->Count()});
  TqrTableFileOptions options;
  options.SizeCode = files->GetFile(0)->GetBlockSize();
  options.EncryptionEngine = dictionary->GetEncryptionEngine();
  options.Keys = keys;
  options.Scratch = scratch;
  // Keeping the table in memory is honoured only for a scratch table; for any other the request is
  // dropped.
  options.InMemory = scratch && inMemory;
  TqrBaseStreamDescriptor* stream = dictionary->GetStreamDescriptor();
  options.StreamEngine = stream ? stream->GetStreamEngine() : std::string(qrDefaultEngineName);

  qrOwned<TqrTableHarness> table(qr::create<TqrTableHarness>());
  table->folder_ = &folder;
  table->file_ = folder.CreateTableFile(name, options);
  table->access_.reset(qr::create<TqrBlockAccess>(table->file_, 0, BaseNameOf(name), nullptr));
  table->dictionary_ = std::move(dictionary);
  // Declared after the table, so on an exception it is destroyed first and rolls back while the
  // table's engines still exist.
  TransactionScope scope(folder.StartTransaction());
  table->streams_ = TqrBaseStreamEngine::CreateEngine(stream, table->access_.get(), scope.t.get());
  table->dictionary_->SaveToTableFile(*table->streams_, scope.t.get());
  table->MakeEngines(scope.t.get());
  table->MakeNested(scope.t.get());
  // Runs inside the creating transaction: what the caller adds here is committed with the table,
  // and an exception from it takes the stored contents back too.
  if (prepare) prepare(*table, scope.t.get());
  scope.Commit();
  return table;
}

qrOwned<TqrTableHarness> TqrTableHarness::Open(TqrTableFolder& folder, const std::string& name,
                                               const TqrPassPhrases* keys) {
  qrOwned<TqrTableHarness> table(qr::create<TqrTableHarness>());
  table->folder_ = &folder;
  try {
    table->file_ = folder.OpenTableFile(name, keys);
    table->access_.reset(qr::create<TqrBlockAccess>(table->file_, 0, BaseNameOf(name), nullptr));
    // Made without a descriptor because the descriptor sits in the dictionary, which can only be
    // read through this very engine. It is supplied once the dictionary is loaded.
    table->streams_ = TqrBaseStreamEngine::CreateEngine(nullptr, table->access_.get(), nullptr);
    table->dictionary_.reset(qrNewItem<TqrServerDataDict>());
    // Never committed: opening only reads, so the scope's rollback at the end of the block is the
    // normal way out.
    TransactionScope scope(folder.StartTransaction());
    table->dictionary_->LoadFromTableFile(*table->streams_, scope.t.get());
    table->streams_->SetDescriptor(table->dictionary_->GetStreamDescriptor());
    table->MakeEngines(nullptr);
    table->MakeNested(nullptr);
  } catch (...) {
    // The file goes with the failed open: left in the folder, every later
    // open of the table would find it busy and fail another way.
    try {
      // Remembered before the harness is destroyed. The engines and block access must be gone
      // before the folder closes the file under them.
      TqrBaseFile* file = table->file_;
      table.reset();
      if (file) folder.CloseTableFile(file);
    } catch (...) {
      // The open's own failure is the one to report.
    }
    // Must stay inside the handler, since it rethrows the exception being handled. The inner try
    // has ended by now, so that is again the failure of the open.
    qrRaiseTableFileError(folder.PathOf(name));
  }
  return table;
}

// The BLOB engine may come back null, and later code tests for it; a table without a record engine
// is refused.
void TqrTableHarness::MakeEngines(TqrBaseTransaction* t) {
  const TqrBlockAccessList accesses{access_.get()};
  blobs_ = TqrBaseBlobEngine::CreateEngine(*dictionary_, accesses, t);
  records_ = TqrBaseRecordEngine::CreateEngine(*dictionary_, accesses, t);
  if (!records_) throw EqrBaseSubEngineException(qrErrNotSupported, "The table has no record descriptor");
  autoInc_ = TqrBaseAutoIncEngine::CreateEngine(*dictionary_, accesses, t);
  // Sized once to the record length, so the before-image reads below can write a whole record
  // without checking.
  oldRecord_.assign(records_->GetRecordLength(), 0);
}

void TqrTableHarness::MakeNested(TqrBaseTransaction* t) {
  TqrTablesDescriptor* tables = dictionary_->GetTablesDescriptor();
  if (!tables) return;
  // Nested tables at every depth hang from the root's block access: the root passes its own, a
  // nested table passes on the one it was given. A grandchild's header is therefore looked up in
  // the root's file header, not in its parent's.
  TqrBlockAccess* main = parent_ ? access_->MainAccess : access_.get();
  for (int32_t i = 0; i < tables->Count(); ++i) {
    TqrNestedTableDescriptor* descriptor = tables->GetTableAt(i);
    // A file made when nested tables held no records has no header block
    // for them: its root opens as before, the nested table has no engines.
    if (!t && !HasChildHeader(*main, static_cast<int32_t>(descriptor->GetID()))) {
      // Only the name is kept, so a caller can tell a nested table without storage from one that
      // does not exist.
      withoutStorage_.push_back(descriptor->GetName());
      continue;
    }
    qrOwned<TqrTableHarness> child(qr::create<TqrTableHarness>());
    child->folder_ = folder_;
    child->file_ = file_;
    child->parent_ = this;
    child->nestedName_ = descriptor->GetName();
    // The parent's base name is itself qualified, so names grow with depth: the root's, then the
    // child's, then the grandchild's, joined by the separator.
    const std::string qualified = dictionary_->GetBaseName() + qrChildNameSeparator + descriptor->GetName();
    child->access_.reset(
        qr::create<TqrBlockAccess>(file_, static_cast<int32_t>(descriptor->GetID()), qualified, main));
    child->dictionary_ = NestedDictionary(*dictionary_, *descriptor, qualified);
    child->MakeEngines(t);
    child->MakeNested(t);
    // Added only once its engines and its own nested tables stand; an exception before this
    // destroys the half-made child.
    nested_.push_back(std::move(child));
  }
}

// Ids outside 1 to qrOverflowOwnerId - 1 are turned away before the header is opened. A header
// that is not a Tqr2xFileHeaderAccess counts as having no child headers.
bool TqrTableHarness::HasChildHeader(TqrBlockAccess& main, int32_t ownerId) {
  if (ownerId <= 0 || ownerId >= qrOverflowOwnerId) return false;
  qrOwned<TqrBaseFileHeaderAccess> header = main.OpenHeader(nullptr, false);
  auto* v2 = dynamic_cast<Tqr2xFileHeaderAccess*>(header.get());
  return v2 && v2->FindChildHeaderBlock(ownerId) != 0;
}

// Knows only the direct nested tables of this harness. Those deeper down are recorded by their own
// parent, and not at all where that parent has no storage.
bool TqrTableHarness::NestedWithoutStorage(std::string_view name) const {
  for (const std::string& n : withoutStorage_)
    if (qrSameText(n, name)) return true;
  return false;
}

// Takes one name per round, down from this harness: a path of two names finds the grandchild. One
// unknown step gives null, whatever follows it.
TqrTableHarness* TqrTableHarness::FindNested(std::string_view path) const {
  const TqrTableHarness* at = this;
  while (!path.empty()) {
    const size_t colon = path.find(qrChildNameSeparator);
    const std::string_view step = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    const TqrTableHarness* next = nullptr;
    for (const auto& n : at->nested_)
      if (qrSameText(n->nestedName_, step)) next = n.get();
    if (!next) return nullptr;
    at = next;
  }
  // Still at the start only when the path was empty, because each completed step moves to a child;
  // a harness does not find itself.
  return at == this ? nullptr : const_cast<TqrTableHarness*>(at);
}

// Children and extensions are dropped from the back, last attached first, because a later
// extension may use an earlier one, as the full-text one uses the indices.
void TqrTableHarness::BeforeDestruction() {
  // A nested table's access reaches this table's: it goes first.
  while (!nested_.empty()) nested_.pop_back();
  while (!extensions_.empty()) extensions_.pop_back();
  // The engines were made on the dictionary and the block access, so those two go last.
  autoInc_.reset();
  records_.reset();
  blobs_.reset();
  streams_.reset();
  dictionary_.reset();
  access_.reset();
  TqrObject::BeforeDestruction();
}

void TqrTableHarness::AddExtension(qrOwned<TqrTableExtension> extension) {
  // The position in this list is the order in which extensions hear of changes, so one that
  // depends on another must be added after it.
  extensions_.push_back(std::move(extension));
}

void TqrTableHarness::RemoveExtension(TqrTableExtension* extension) {
  for (auto it = extensions_.begin(); it != extensions_.end(); ++it) {
    if (it->get() != extension) continue;
    // Held here while the entry is erased, so the extension is destroyed on return, when the list
    // no longer contains it. A pointer that is not in the list changes nothing.
    qrOwned<TqrTableExtension> gone = std::move(*it);
    extensions_.erase(it);
    return;
  }
}

// The extensions hear of a change in order; when one refuses, those before
// it hear of the opposite change and the record engine takes it back, then
// the refusal is raised.
template <class Tell, class Untell, class UndoRecord>
void TqrTableHarness::Notify(Tell tell, Untell untell, UndoRecord undoRecord) {
  // Counts the extensions that accepted. If the third of three refuses, told is 2, and entries 1
  // and 0 are told the opposite, in that order; the refusing one is not, so it must leave no
  // half-made change of its own.
  size_t told = 0;
  try {
    for (; told < extensions_.size(); ++told) tell(*extensions_[told]);
  } catch (...) {
    while (told > 0) untell(*extensions_[--told]);
    // The record goes last, as it came first: the extensions take their entries back while it is
    // still in place.
    undoRecord();
    throw;
  }
}

int64_t TqrTableHarness::InsertRecord(TqrBaseTransaction* t, const uint8_t* record, const TqrTableExtension* skip) {
  int64_t refNr = 0;
  // The record engine assigns the reference, which the extensions need, so it has to run before
  // they are told.
  records_->InsertRecord(t, refNr, record);
  TellInserted(t, refNr, record, skip);
  return refNr;
}

int64_t TqrTableHarness::AppendRecord(TqrRecordAppendSession& run, const uint8_t* record,
                                      const TqrTableExtension* skip) {
  // A session on another table's engine would store the record there while this table's extensions
  // indexed it here.
  QR_CHECK(&run.Engine() == records_.get(), "table_harness");
  const int64_t refNr = run.Append(record);
  TellInserted(run.Transaction(), refNr, record, skip);
  return refNr;
}

void TqrTableHarness::TellInserted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record,
                                   const TqrTableExtension* skip) {
  Notify([&](TqrTableExtension& e) {
           // The skipped extension is left out of both directions: it never heard of the
           // insertion, so it must not be told of a deletion. A null skip leaves nobody out.
           if (&e != skip) e.RecordInserted(t, refNr, record);
         },
         [&](TqrTableExtension& e) {
           if (&e != skip) e.RecordDeleted(t, refNr, record);
         },
         [&] { records_->DeleteRecord(t, refNr); });
}

// The record already exists under refNr, so the engine sees an update, but the extensions are told
// of an insertion and must not have heard of the placeholder before.
void TqrTableHarness::FillPlaceholder(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) {
  records_->UpdateRecord(t, record, refNr, oldRecord_.data());
  Notify([&](TqrTableExtension& e) { e.RecordInserted(t, refNr, record); },
         [&](TqrTableExtension& e) { e.RecordDeleted(t, refNr, record); },
         [&] { records_->UpdateRecord(t, oldRecord_.data(), refNr, nullptr); });
}

void TqrTableHarness::UpdateRecord(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) {
  // Fills oldRecord_ with the bytes being replaced. The extensions get them as the old image, and
  // a refusal writes them back; that second update passes null so the buffer it reads from is not
  // overwritten.
  records_->UpdateRecord(t, record, refNr, oldRecord_.data());
  Notify([&](TqrTableExtension& e) { e.RecordUpdated(t, refNr, oldRecord_.data(), record); },
         [&](TqrTableExtension& e) { e.RecordUpdated(t, refNr, record, oldRecord_.data()); },
         [&] { records_->UpdateRecord(t, oldRecord_.data(), refNr, nullptr); });
}

void TqrTableHarness::DeleteRecord(TqrBaseTransaction* t, int64_t refNr) {
  // Read before the deletion, after which the image is gone, and spared when there is no extension
  // to use it.
  if (!extensions_.empty()) records_->ReadRecord(t, oldRecord_.data(), refNr);
  records_->DeleteRecord(t, refNr);
  // A deleted record comes back under a new RefNr, so a refused delete is
  // not undone here: the transaction must be rolled back.
  for (auto& e : extensions_) e->RecordDeleted(t, refNr, oldRecord_.data());
}

// BLOBs go first because their numbers are found only in the record.
void TqrTableHarness::DeleteRecordAndBlobs(TqrBaseTransaction* t, int64_t refNr) {
  TqrFieldsDescriptor& fields = *dictionary_->GetFieldsDescriptor();
  std::vector<int32_t> blobFields;
  if (blobs_ && fields.GetBlobFields(&blobFields)) {
    // A buffer of its own, since DeleteRecord below uses oldRecord_ for its before-image.
    std::vector<uint8_t> record(records_->GetRecordLength());
    records_->ReadRecord(t, record.data(), refNr);
    for (int32_t n : blobFields) {
      const uint8_t* p = fields.GetFieldPointer(n, record.data());
      if (!p || fields.IsFieldNull(n, record.data())) continue;
      // The field holds the BLOB's number as eight little-endian bytes; zero means there is no
      // BLOB to delete.
      if (const uint64_t number = qrGetLE64(p)) blobs_->DeleteBlob(t, number);
    }
  }
  DeleteRecord(t, refNr);
}

// The caller supplies the images, so nothing is read back. All records are gone before the first
// extension hears of it, and nothing is undone on a refusal: as with a single delete, the
// transaction must be rolled back.
void TqrTableHarness::DeleteRecords(TqrBaseTransaction* t, const int64_t* refNrs, const uint8_t* records,
                                    size_t count) {
  for (size_t i = 0; i < count; ++i) records_->DeleteRecord(t, refNrs[i]);
  const size_t length = records_->GetRecordLength();
  for (auto& e : extensions_) e->RecordsDeleted(t, refNrs, records, length, count);
}

bool TqrTableHarness::CanEmptyRecords() const {
  // Emptying does not look into the records, so BLOBs they refer to would be left behind; a table
  // with a BLOB engine is therefore refused.
  if (blobs_ || !records_->CanEmptyRecords()) return false;
  for (const auto& e : extensions_)
    if (!e->CanEmpty()) return false;
  return true;
}

void TqrTableHarness::EmptyRecords(TqrBaseTransaction* t) {
  QR_CHECK(CanEmptyRecords(), "table_harness");
  // Extensions first, while the records are still there, the reverse of the order for an
  // insertion.
  for (auto& e : extensions_) e->RecordsEmptied(t);
  records_->EmptyRecords(t);
}

std::vector<std::string> TqrTableHarness::Verify(TqrBaseTransaction* t) {
  std::vector<std::string> faults;
  // Each part reports what it finds; one that stops on damage it does not
  // report itself still leaves a line and the others their turn.
  auto part = [&](const char* name, const std::function<void()>& check) {
    // Only the engine's own exceptions become a line in the list; others, such as running out of
    // memory, end the whole check.
    try {
      check();
    } catch (const EqrBaseException& e) {
      faults.push_back(std::string(name) + ": " + e.what());
    }
  };
  // This part assigns the list instead of adding to it, so it must run first; after any other part
  // it would wipe that part's findings.
  part("records", [&] { faults = records_->Verify(t); });
  if (blobs_) part("BLOBs", [&] { VerifyBlobs(t, faults); });
  for (auto& e : extensions_) part("extension", [&] { e->Verify(t, faults); });
  // Each level puts its name in front, so a fault two levels down reads "child: grandchild:
  // fault".
  for (auto& n : nested_)
    for (const std::string& f : n->Verify(t)) faults.push_back(n->nestedName_ + ": " + f);
  return faults;
}

// Gathers each BLOB number the records refer to, labelled with its record and field, and lets the
// BLOB engine compare that list with what it stores.
void TqrTableHarness::VerifyBlobs(TqrBaseTransaction* t, std::vector<std::string>& faults) {
  TqrFieldsDescriptor& fields = *dictionary_->GetFieldsDescriptor();
  std::vector<int32_t> blobFields;
  fields.GetBlobFields(&blobFields);
  if (blobFields.empty()) return;
  std::vector<TqrBaseBlobEngine::TqrBlobToVerify> blobs;
  std::vector<uint8_t> record(records_->GetRecordLength());
  try {
    for (int64_t ref = 0;;) {
      // The reference is both the starting point and the result: 0 asks for the first record, and
      // 0 coming back means the end.
      records_->GetNextRecord(t, ref, ref, record.data());
      if (ref == 0) break;
      for (int32_t n : blobFields) {
        const uint8_t* p = fields.GetFieldPointer(n, record.data());
        if (!p || fields.IsFieldNull(n, record.data())) continue;
        if (const uint64_t number = qrGetLE64(p))
          blobs.push_back({Format("record %d field %s", {ref, fields.GetField(n)->GetName()}), number});
      }
    }
  } catch (const EqrBaseException& e) {
    // The record engine's own check reports where its records are damaged.
    faults.push_back("BLOB fields: the records cannot be read: " + e.GetErrorText());
  }
  // Runs even when the walk broke off, with the references gathered up to then.
  for (std::string& f : blobs_->VerifyBlobs(t, blobs)) faults.push_back(std::move(f));
}

// To be called only from inside a catch handler: the bare throw picks up the exception being
// handled, and with none the program would terminate.
void qrRaiseTableFileError(const std::string& fileName) {
  try {
    throw;
  } catch (const EqrBaseException& e) {
    // An error that already has a code and names the file passes unchanged, so the name is not
    // added again when several levels of opening use this.
    if (e.ErrorCode != 0 && std::string_view(e.what()).find(fileName) != std::string_view::npos) throw;
    // Keeps the original code, with qrErrCorruptFile standing in for zero; details and system
    // error are carried over by hand because this is a new exception.
    EqrBaseFileException named(e.ErrorCode ? e.ErrorCode : qrErrCorruptFile, "%s [%s]", {e.GetErrorText(), fileName});
    named.Details = e.Details;
    named.OSError = e.OSError;
    throw named;
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the file, so it keeps its type. This handler has to
    // precede the one for std::exception, which would otherwise catch it.
    throw;
  } catch (const EOutOfMemory&) {
    throw;
  } catch (const EAbort&) {
    throw;
  } catch (const std::exception& e) {
    throw EqrBaseFileException(qrErrCorruptFile, "%s %s [%s]", {qrOriginMarker, std::string(e.what()), fileName});
  }
}

// --- digests --------------------------------------------------------------------------------

void TqrRecordDigest::Add(int64_t refNr, const uint8_t* record, size_t length) {
  uint8_t ref[8];
  // Fixed byte order, so the digest does not depend on the machine. Mixed in ahead of the record,
  // the reference makes equal bytes under another reference count as a different record.
  qrPutLE64(ref, static_cast<uint64_t>(refNr));
  auto mix = [this](const uint8_t* p, size_t n) {
    // Each step works on the result of the last, so the order of bytes and of Add calls matters.
    // The unsigned product wraps by definition.
    for (size_t i = 0; i < n; ++i) hash_ = (hash_ ^ p[i]) * 1099511628211ull;
  };
  mix(ref, 8);
  mix(record, length);
  ++count_;
}

TqrRecordDigest qrTableDigest(TqrTableHarness& table, TqrBaseTransaction* t) {
  // By RefNr, which every record engine answers, not by block and slot.
  std::map<int64_t, std::vector<uint8_t>> records;
  std::vector<uint8_t> buffer(table.Records().GetRecordLength());
  int64_t ref = 0;
  for (;;) {
    table.Records().GetNextRecord(t, ref, ref, buffer.data());
    if (ref == 0) break;
    // Stores a copy, as the buffer is used again for the next record. The whole table is held in
    // memory at once.
    records.emplace(ref, buffer);
  }
  return qrMapDigest(records);
}

TqrRecordDigest qrMapDigest(const std::map<int64_t, std::vector<uint8_t>>& records) {
  TqrRecordDigest digest;
  // The map yields ascending references whatever order the records were added in, so a caller's
  // own map of expected records can be compared with a table's digest.
  for (const auto& [refNr, record] : records) digest.Add(refNr, record.data(), record.size());
  return digest;
}

}  // namespace qr
