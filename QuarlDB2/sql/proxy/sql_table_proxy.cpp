// The table proxy: one row source of a statement over one server cursor.
// It reads and writes the current record through its field proxies, moves,
// inserts (one at a time or in batches of up to 256), chooses indices and key
// ranges, and describes its indices to the optimizer.
#include "dictionary/index_descriptors.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdTypes.h"
#include "sql/proxy/qrsqlProxies.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

namespace qr {

namespace {

// Upper bound on buffered records. BeginBulkInsert sizes the batch stream from it, and
// InsertRecord flushes when the count reaches it.
constexpr int32_t kBulkLimit = 256;

bool IsTextKeyType(TqrFieldType t) {
  const TqrFieldCategory c = qrFieldCategory(t);
  return c == TqrFieldCategory::Character || c == TqrFieldCategory::String;
}

// AddIndex silently skips columns of these types, so an index can end up with fewer segments than
// the columns it was asked for.
bool IsLeftOutOfKey(TqrFieldType t) { return qrIsBlobFieldType(t) || t == TqrFieldType::qrtByteArray; }

// The value of a key segment the caller gave none for.
const Variant kNoValue;

// Gives null both for a missing index and for one whose key is not composite. Callers treat the
// two alike, as an index without segments to look at.
TqrCompKeyDescriptor* CompositeKey(TqrIndexDescriptor* index) {
  return index ? dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor()) : nullptr;
}

// IgnoreCase is only meaningful for text segments. For other kinds it is set to false, so callers
// test TextKey first when the difference matters.
void SegmentInfo(TqrKeyFieldDescriptor* k, TqrSqlIndexSegmentInfo& info) {
  info.FieldNumber = k->GetFieldNumber();
  auto* text = dynamic_cast<TqrTextKeyFieldDescriptor*>(k);
  info.TextKey = text != nullptr;
  info.IgnoreCase = text && text->GetIgnoreCase();
  info.Ascending = k->GetAscending();
  info.NullBehaviour = k->GetNullBehaviour();
  info.Locale = k->GetLocaleDescriptor();
}

}  // namespace

// The order matters: the record length comes from the cursor's dictionary, the buffers are sized
// by it, and only then are the field proxies made and set to Null, which needs a record buffer to
// work on.
TqrSqlTableProxy::TqrSqlTableProxy(TqrSqlNode* owner, std::string alias, std::string tableName,
                                   TqrAbstractCursor* cursor, TqrSqlDatabaseProxy* database)
    : cursor_(cursor), tableName_(std::move(tableName)), alias_(std::move(alias)), database_(database), owner_(owner) {
  if (!cursor_) throw EqrSqlTableProxyException(qrErrInvalidHandle, "Table proxy without a cursor");
  std::string own;
  cursor_->GetTableName(own);
  // When the cursor's own name matches the given one under qrSameText, the cursor's spelling wins.
  // A name that differs otherwise is kept as the caller gave it.
  if (!own.empty() && qrSameText(own, tableName_)) tableName_ = own;
  defaults_.reset();
  defaultsRead_ = false;
  recordLength_ = cursor_->GetDictionary()->GetFieldsDescriptor()->GetRecordLength();
  record_.assign(static_cast<size_t>(recordLength_), 0);
  // Key buffers have the full record layout, because FillKey builds a key by writing fields into
  // the record and copying it whole.
  lowKey_ = record_;
  highKey_ = record_;
  BindFields();
  for (const auto& f : fields_) f->SetNull();
}

// Makes one proxy per dictionary field, in dictionary order, so a position in fields_ is also the
// field number that key segments refer to. Earlier proxies are destroyed, and pointers to them
// become invalid.
void TqrSqlTableProxy::BindFields() {
  fields_.clear();
  const int32_t n = cursor_->GetDictionary()->GetFieldsDescriptor()->Count();
  fields_.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) fields_.emplace_back(create<TqrSqlFieldProxy>(this, i));
}

// Teardown runs from the outside in: the hook is cleared and listeners are told while the fields
// and the cursor still exist, then the buffers go, and the cursor is closed last.
void TqrSqlTableProxy::BeforeDestruction() {
  try {
    SetCursorHook(nullptr, nullptr);
  } catch (...) {
    // The hook is only a notice: a cursor that cannot take it is closed below anyway.
  }
  for (const Notification& n : notifications_) n.Procedure(n.Data, this);
  notifications_.clear();
  // This points at one of the sort indices, so it is cleared before the list is emptied.
  activeSort_ = nullptr;
  sortIndices_.clear();
  fields_.clear();
  defaults_.reset();
  bulk_.reset();
  // The database drops its entry for a temporary table's cursor before the cursor is freed, so
  // that it does not keep a dangling pointer.
  if (database_ && !database_->Closing() && database_->IsTempTableCursor(cursor_))
    database_->ForgetTempTableCursor(cursor_);
  // A borrowed cursor belongs to someone else and is left open.
  if (!BorrowedCursor) {
    try {
      CloseCursor();
    } catch (...) {
      // A destructor passes nothing on; the engine has logged its own failure.
    }
  }
  TqrObject::BeforeDestruction();
}

// Does nothing while the database is closing. If ClosingObject is set, it is freed in place of the
// cursor. Both cursor_ and the host_ derived from it are then cleared, so neither outlives the
// freed object.
void TqrSqlTableProxy::CloseCursor() {
  if (database_ && database_->Closing()) return;
  if (ClosingObject) {
    TqrAbstractServerObject::SafeFree(ClosingObject);
  } else {
    TqrAbstractServerObject::SafeFree(cursor_);
  }
  cursor_ = nullptr;
  host_ = nullptr;
}

SqlHostCursor& TqrSqlTableProxy::Host() {
  // Looked up once: a key range over the inner table of a join asks for it
  // on every outer row.
  if (!host_) host_ = qrSqlHostOf(cursor_);
  // Methods that go through here fail for a cursor without a host interface. EachRecord and
  // SetCursorHook look the host up themselves because they can do without it.
  if (!host_) throw EqrSqlTableProxyException(qrErrNotSupported);
  return *host_;
}

TqrMainIndicesDescriptor* TqrSqlTableProxy::Indices() { return Dictionary()->GetIndicesDescriptor(); }

// ---------------------------------------------------------------------------
// Fields and records

TqrSqlFieldProxy* TqrSqlTableProxy::GetField(int32_t i) {
  if (i < 0 || i >= GetFieldCount()) throw ERangeError("Field Index out of range (" + std::to_string(i) + ")");
  return fields_[static_cast<size_t>(i)].get();
}

TqrSqlFieldProxy* TqrSqlTableProxy::FirstVisibleField() {
  for (const auto& f : fields_)
    if (!f->IsHidden()) return f.get();
  throw EqrSqlTableProxyException("No visible fields in table");
}

int32_t TqrSqlTableProxy::CountVisibleFields() {
  return static_cast<int32_t>(std::count_if(fields_.begin(), fields_.end(), [](const auto& f) { return !f->IsHidden(); }));
}

// The caller receives ownership of the list. Until the release at the end the local owner frees it
// if adding a field throws.
TqrSqlFieldDefList* TqrSqlTableProxy::GetFieldDefs() {
  qrOwned<TqrSqlFieldDefList> list(create<TqrSqlFieldDefList>());
  for (const auto& f : fields_)
    list->AddField(f->GetName(), f->GetDescription(), nullptr, f->GetLocale(), f->IsHidden(), Variant(), 0, false, 1,
                   1, f->GetDecimals(), f->GetUnits(), f->RealType());
  return list.release();
}

void TqrSqlTableProxy::InitRecord() { Dictionary()->GetFieldsDescriptor()->InitRecord(record_.data()); }

// The handler is created on first use. defaultsRead_ is kept apart from the pointer because a
// table without defaults may yield no handler, and that answer must be remembered too.
void TqrSqlTableProxy::ApplyDefaults() {
  if (!defaultsRead_) {
    defaults_.reset(TqrDefaultValueHandler::CreateIfNeeded(*Dictionary()->GetFieldsDescriptor(), TqrRuleSide::Server,
                                                           dynamic_cast<IqrRuleCursor*>(cursor_)));
    defaultsRead_ = true;
  }
  if (defaults_) defaults_->ApplyInsertDefaults(record_.data());
}

// During a buffered bulk insert a 0 means only that the record was queued. Errors show up when a
// batch is sent, and FlushBulk throws them even if noRaise is set. Outside that mode the record
// goes straight to the cursor.
int32_t TqrSqlTableProxy::InsertRecord(bool noRaise) {
  if (bulkActive_ && bulk_) {
    // The full batch is sent when the next record arrives: records 1 to 256 are queued, and record
    // 257 first triggers the flush and then becomes the first of a new batch.
    if (bulkCount_ == kBulkLimit) FlushBulk();
    // Each queued record is preceded by its length in four bytes, the layout that the buffer size
    // in BeginBulkInsert allows for.
    int32_t length = recordLength_;
    (void)bulk_->Write(&length, sizeof length);
    (void)bulk_->Write(record_.data(), length);
    ++bulkCount_;
    return 0;
  }
  (void)cursor_->OptionStore(qrOptionInsertSetDefault, "True");
  int32_t r = InsertRecordPrepared();
  if (r != 0 && !noRaise) throw EqrSqlDatabaseProxyException(r);
  return r;
}

// Inserts the current record and finds out whether the auto-increment counter moved by reading it
// before and after. Only a changed counter updates the last value, so an insert that draws no
// number leaves the previous one in place.
int32_t TqrSqlTableProxy::InsertRecordPrepared() {
  (void)cursor_->OptionStore(qrOptionInsertSetAutoInc, "True");
  (void)cursor_->OptionStore(qrOptionInsertValidate, "True");
  int64_t before = 0, after = 0;
  (void)cursor_->AutoIncGet(before);  // a table without a counter answers 0 both times
  int32_t r = cursor_->RecordInsert(qrltNoLock, record_.data());
  (void)cursor_->OptionStore(qrOptionInsertSetDefault, "False");
  // The default option has already been switched off at this point, so a refused insert does not
  // leave it on for the next one. The last auto-increment value stays as it was.
  if (r != 0) return r;
  endOfData_ = false;
  (void)cursor_->AutoIncGet(after);
  if (after != before) {
    database_->SetLastAutoInc(static_cast<uint32_t>(after));
    // The value is kept in two places, the database proxy and the host database. The second is
    // skipped when the database offers no host interface.
    if (SqlHostDatabase* host = qrSqlHostOf(cursor_->GetDatabase()))
      host->HostSetLastAutoInc(static_cast<uint32_t>(after));
  }
  return 0;
}

int32_t TqrSqlTableProxy::ModifyRecord() { return cursor_->RecordModify(record_.data(), true); }

int32_t TqrSqlTableProxy::DeleteRecord() { return cursor_->RecordDelete(nullptr); }

void TqrSqlTableProxy::EmptyTable() {
  int32_t r = cursor_->DeleteRecords();
  if (r != 0) throw EqrSqlTableProxyException(r);
}

// Swaps storage instead of copying and hands back the previous record buffer. The size must match
// the record length exactly, since the cursor reads and writes whole records through this buffer.
std::vector<uint8_t> TqrSqlTableProxy::ExchangeRecordBuffer(std::vector<uint8_t> buffer) {
  if (static_cast<int32_t>(buffer.size()) != recordLength_)
    throw EqrSqlTableProxyException(qrErrInvalidParameter, "Record buffer of %d bytes for records of %d",
                                    {static_cast<int32_t>(buffer.size()), recordLength_});
  std::swap(buffer, record_);
  return buffer;
}

// Loads the record into the current buffer without a lock and turns a failure code from
// GetRecordByID into an exception.
void TqrSqlTableProxy::GotoRefNr(uint64_t refNr) {
  int32_t r = GetRecordByID(qrltNoLock, refNr);
  if (r != 0) throw EqrSqlTableProxyException(r);
}

// Tests the position without touching the current record, as no buffer is passed to the read. A
// cursor that cannot give a reference number counts as being at the end, while a read error other
// than end of table does not.
bool TqrSqlTableProxy::IsAtEof() {
  uint64_t ref = 0;
  if (Host().HostGetRefNr(ref) != 0) return true;
  int32_t r = cursor_->RecordGet(qrltNoLock, nullptr);
  return r == qrErrEndOfTable;
}

// The option is read once and cached for the life of the proxy, so later changes to it are not
// noticed. If it cannot be read, the text stays empty and the answer is false.
bool TqrSqlTableProxy::IsNonStrictAssignment() {
  if (!nonStrictRead_) {
    if (cursor_->GetDatabase()->OptionFindEffective(qrOptionNonStrictAssignment, nonStrict_) != 0) nonStrict_.clear();
    nonStrictRead_ = true;
  }
  return nonStrict_ == "1";
}

// Starts bulk mode, in which InsertRecord queues records until FlushBulk sends them. Each call
// needs a matching EndBulkInsert, and a nested start throws.
void TqrSqlTableProxy::BeginBulkInsert() {
  if (bulkActive_) throw EqrSqlTableProxyException(qrErrInvalidParameter, "A bulk insert is already active");
  bulkActive_ = true;
  bulkCount_ = 0;
  // With a BLOB field, bulk mode is active but has no buffer. InsertRecord checks for both and
  // falls back to single inserts, and EndBulkInsert still works.
  for (const auto& f : fields_)
    if (f->IsBlobField()) return;  // records with BLOBs go one at a time
  // The extra 1032 bytes are the 8 byte header plus a 4 byte length for each of 256 records: 8 +
  // 256 * 4. For records of 100 bytes the stream gets 25600 + 1032 = 26632 bytes.
  bulk_ = std::make_unique<TqrMemoryStream>(int64_t{recordLength_} * kBulkLimit + 1032);
  int32_t header[2] = {0, 0};
  (void)bulk_->Write(header, sizeof header);
  (void)cursor_->OptionStore(qrOptionInsertSetDefault, "True");
  (void)cursor_->OptionStore(qrOptionInsertSetAutoInc, "True");
  (void)cursor_->OptionStore(qrOptionInsertValidate, "True");
}

// Sends the queued records as one batch. An empty queue is left alone, so calling this twice in a
// row does no harm.
void TqrSqlTableProxy::FlushBulk() {
  if (!bulk_ || bulkCount_ == 0) return;
  // The record count is the second integer of the header, at offset 4. It is unknown until now, so
  // it is filled in just before sending.
  bulk_->SetPosition(4);
  (void)bulk_->Write(&bulkCount_, sizeof bulkCount_);
  int32_t r = cursor_->RecordInsertBatch(bulk_.get());
  ++bulkBatches_;
  // The queue is emptied before the result is checked, so a failed batch is not sent again by the
  // next flush. Cutting the stream to 8 bytes keeps the header and puts the next record right
  // behind it.
  bulkCount_ = 0;
  bulk_->SetSize(8);
  bulk_->SetPosition(8);
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
}

// Ends bulk mode and sends what is still queued, unless aborted, in which case the queued records
// are dropped. Batches that were already sent are not affected by the abort.
void TqrSqlTableProxy::EndBulkInsert(bool aborted) {
  if (!bulkActive_) throw EqrSqlTableProxyException(qrErrInvalidParameter, "No bulk insert is active");
  bulkActive_ = false;
  std::unique_ptr<TqrMemoryStream> buffer = std::move(bulk_);
  if (!aborted && buffer) {
    // FlushBulk works on the member, so the buffer is put back for the last send.
    bulk_ = std::move(buffer);
    try {
      FlushBulk();
    } catch (...) {
      // A failing last batch must still release the buffer and switch the default option off
      // before the exception goes on to the caller.
      bulk_.reset();
      (void)cursor_->OptionStore(qrOptionInsertSetDefault, "False");
      throw;
    }
    bulk_.reset();
  }
  (void)cursor_->OptionStore(qrOptionInsertSetDefault, "False");
}

// ---------------------------------------------------------------------------
// Moves

bool TqrSqlTableProxy::First() {
  int32_t r = cursor_->SetToBegin();
  if (r != 0) throw EqrSqlTableProxyException(r);
  return Next();
}

// Reads the following record into the current buffer. False means the end of the table and any
// other failure throws. endOfData_ is set in both cases, so GetRefNr then gives 0 unless an
// override is set.
bool TqrSqlTableProxy::Next() {
  int32_t r = cursor_->RecordGetNext(qrltNoLock, record_.data());
  endOfData_ = r != 0;
  // Only the end of the table ends a scan: a read that fails (a lock held
  // elsewhere, a damaged block) would otherwise pass for a shorter table.
  if (r != 0 && r != qrErrEndOfTable) throw EqrSqlTableProxyException(r);
  return r == 0;
}

// An override wins even when there is no current record. Otherwise 0 stands for no record, as
// after the end of a scan or after SetNullRecord.
uint64_t TqrSqlTableProxy::GetRefNr() {
  if (ReferenceOverride != 0) return ReferenceOverride;
  if (endOfData_) return 0;
  uint64_t ref = 0;
  int32_t r = Host().HostGetRefNr(ref);
  if (r != 0) throw EqrSqlTableProxyException(r);
  return ref;
}

int32_t TqrSqlTableProxy::GetRecordByID(TqrLockType lockType, uint64_t refNr) {
  return Host().HostGetRecordByID(lockType, refNr, record_.data());
}

int64_t TqrSqlTableProxy::GetRecordCount() {
  int64_t count = 0;
  int32_t r = cursor_->GetRecordCount(count);
  if (r != 0) throw EqrSqlTableProxyException(r);
  return count;
}

// Calls back for each record until the callback returns false. With an active sort index the walk
// is handed to that index. Without readRecords the current buffer is not filled, so the callback
// must not rely on field values.
void TqrSqlTableProxy::IterateRecords(void* data, bool backward, bool readRecords, TqrSqlIterateCallback callback,
                                      void* object) {
  if (activeSort_) {
    IterateSortIndex(data, backward, callback, object);
    return;
  }
  // Cleared for the duration of the walk so that GetRefNr works inside the callback. Afterwards it
  // is set again even if the callback stopped early, unlike in EachRecord.
  endOfData_ = false;
  // One pointer captured: the visitor stays within std::function's own
  // storage, so a seek per outer row allocates nothing for it.
  struct Step {
    TqrSqlIterateCallback Callback;
    void* Object;
    void* Data;
  } step{callback, object, data};
  int32_t r = Host().HostIterateRecords(backward, readRecords ? record_.data() : nullptr,
                                        [s = &step](uint64_t) { return s->Callback(s->Object, s->Data); });
  endOfData_ = true;
  if (r != 0) throw EqrSqlTableProxyException(r);
}

// Visits records in cursor order, each loaded into the current buffer, until the visitor returns
// false. It uses the host's iteration when there is one and otherwise First and Next, with the
// same result for the caller.
void TqrSqlTableProxy::EachRecord(const std::function<bool()>& visit) {
  // A sort index would change the order First and Next give.
  SqlHostCursor* host = activeSort_ ? nullptr : qrSqlHostOf(cursor_);
  // The plain loop also serves an active sort index, whose order the host iteration is not asked
  // to follow.
  if (!host) {
    for (bool more = First(); more; more = Next())
      if (!visit()) return;
    return;
  }
  // Caught here, not in the engine's call frame, which would turn it into
  // a bare result code.
  std::exception_ptr failure;
  bool stopped = false;
  endOfData_ = false;
  const int32_t r = host->HostIterateRecords(false, record_.data(), [&](uint64_t) {
    try {
      stopped = !visit();
    } catch (...) {
      failure = std::current_exception();
      stopped = true;
    }
    return !stopped;
  });
  // Stopped, the cursor stays on the record as after Next.
  endOfData_ = !stopped || r != 0;
  // The visitor's own exception takes precedence over the result code, so the caller sees the
  // original error with its type intact.
  if (failure) std::rethrow_exception(failure);
  if (r != 0) throw EqrSqlTableProxyException(r);
}

// Passes reference numbers only. No record is read into the buffer, so the current record stays
// unchanged.
void TqrSqlTableProxy::IterateKeys(void* refNrSet, TqrSqlKeyCallback callback, void* data) {
  int32_t r = Host().HostIterateRecords(false, nullptr, [&](uint64_t refNr) { return callback(data, refNrSet, refNr); });
  if (r != 0) throw EqrSqlTableProxyException(r);
}

// Every field becomes Null and the proxy counts as having no current record, so GetRefNr answers 0
// unless ReferenceOverride is set.
void TqrSqlTableProxy::SetNullRecord() {
  for (const auto& f : fields_) f->SetNull();
  endOfData_ = true;
}

// Passing null for the hook removes it. A cursor without a host interface is ignored without an
// error, and nothing is done while the database closes.
void TqrSqlTableProxy::SetCursorHook(TqrSqlReleaseHook hook, void* data) {
  if (database_ && database_->Closing()) return;
  if (SqlHostCursor* host = qrSqlHostOf(cursor_)) host->HostSetReleaseHook(hook, data);
}

// The result is the entry's position in the list. It no longer holds once RemoveNotifications has
// taken out an earlier entry.
int32_t TqrSqlTableProxy::AddNotification(TqrSqlProxyNotification procedure, void* data) {
  notifications_.push_back({procedure, data});
  return static_cast<int32_t>(notifications_.size()) - 1;
}

// Removes every entry with this procedure, whatever data it was registered with.
void TqrSqlTableProxy::RemoveNotifications(TqrSqlProxyNotification procedure) {
  std::erase_if(notifications_, [&](const Notification& n) { return n.Procedure == procedure; });
}

// ---------------------------------------------------------------------------
// Indices, keys and ranges

// The sort indices are listed after the dictionary's indices, so that a
// plan made after they were added sees them as ordinary indices.
int32_t TqrSqlTableProxy::GetIndexCount() {
  TqrMainIndicesDescriptor* indices = Indices();
  return (indices ? indices->Count() : 0) + static_cast<int32_t>(sortIndices_.size());
}

// With three dictionary indices and two sort indices, numbers 0 to 2 name the former and 3 and 4
// the latter, so 4 gives the second sort index. Other numbers give the unknown index name rather
// than an exception.
std::string TqrSqlTableProxy::GetIndexNameAt(int32_t i) {
  TqrMainIndicesDescriptor* indices = Indices();
  const int32_t own = indices ? indices->Count() : 0;
  if (i >= own && i - own < static_cast<int32_t>(sortIndices_.size())) return sortIndices_[size_t(i - own)].first;
  if (!indices || i < 0 || i >= own) return std::string(qrSqlUnknownIndexName);
  return indices->GetIndex(i)->GetName();
}

// Searches the dictionary only. A sort index gives -1 here, which is why IndexExists asks for
// both.
int32_t TqrSqlTableProxy::GetIndexNumber(std::string_view name) {
  TqrMainIndicesDescriptor* indices = Indices();
  return indices ? indices->GetIndexNumber(name) : -1;
}

bool TqrSqlTableProxy::IndexExists(std::string_view name) { return FindSortIndex(name) || GetIndexNumber(name) >= 0; }

// Returns false for an unknown name, with details reset. An index without a composite key is still
// reported as found, but with no segments, so callers must check for that before taking the first
// one.
bool TqrSqlTableProxy::GetIndexDetails(std::string_view name, TqrSqlIndexDetails& details) {
  details = {};
  if (TqrSqlTableProxy* sort = FindSortIndex(name)) {
    // Its segments named by this table's fields.
    if (!sort->GetIndexDetails(name, details)) return false;
    // A sort index is a table of its own with its own field numbers. They are translated by name,
    // because the planner compares them with the field numbers of this table.
    for (TqrSqlIndexSegmentInfo& seg : details.Segments)
      if (TqrSqlFieldProxy* f = FieldByName(sort->FieldAt(seg.FieldNumber)->GetName())) seg.FieldNumber = f->FieldIndex();
    return true;
  }
  TqrMainIndicesDescriptor* indices = Indices();
  TqrIndexDescriptor* index = indices ? indices->FindIndex(name) : nullptr;
  if (!index) return false;
  details.Duplicates = index->GetDuplicates();
  details.ConstraintName = index->GetName();
  details.HasFilter = index->GetKeyDescriptor() && index->GetKeyDescriptor()->HasKeyFilter();
  if (TqrCompKeyDescriptor* key = CompositeKey(index)) {
    details.Segments.resize(static_cast<size_t>(key->GetKeyFieldCount()));
    for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i) SegmentInfo(key->GetKeyField(i), details.Segments[i]);
  }
  return true;
}

// Asks the cursor, so an active sort index does not show here. A failure gives an empty name,
// while GetCurrentIndexNumber throws for the same failure.
std::string TqrSqlTableProxy::GetIndexName() {
  int32_t n = 0;
  if (cursor_->GetIndexID(n) != 0) return {};
  TqrMainIndicesDescriptor* indices = Indices();
  return indices && n >= 0 && n < indices->Count() ? indices->GetIndex(n)->GetName() : std::string();
}

int32_t TqrSqlTableProxy::GetCurrentIndexNumber() {
  int32_t n = 0;
  int32_t r = cursor_->GetIndexID(n);
  if (r != 0) throw EqrSqlTableProxyException(r);
  return n;
}

bool TqrSqlTableProxy::IsFullTextIndex() {
  TqrMainIndicesDescriptor* indices = Indices();
  int32_t n = GetCurrentIndexNumber();
  if (!indices || n < 0 || n >= indices->Count()) return false;
  TqrBaseKeyDescriptor* key = indices->GetIndex(n)->GetKeyDescriptor();
  // Recognised by the class name of the key descriptor: any class whose name contains "Token"
  // counts as full text.
  return key && std::string_view(key->ClassName()).find("Token") != std::string_view::npos;
}

int32_t TqrSqlTableProxy::GetKeyFieldCount() {
  TqrMainIndicesDescriptor* indices = Indices();
  int32_t n = 0;
  if (!indices || cursor_->GetIndexID(n) != 0 || n < 0 || n >= indices->Count()) return 0;
  TqrCompKeyDescriptor* key = CompositeKey(indices->GetIndex(n));
  return key ? key->GetKeyFieldCount() : 0;
}

// Choosing a sort index leaves the cursor on its present index and only redirects later ranges and
// walks to the sort table. Choosing a dictionary index ends that redirection and switches the
// cursor.
void TqrSqlTableProxy::SwitchToIndex(const std::string& name) {
  if (TqrSqlTableProxy* sort = FindSortIndex(name)) {
    activeSort_ = sort;
    indexName_ = name;
    return;
  }
  // Skips the engine call when nothing changes. The name alone is not enough while a sort index is
  // active.
  if (name == indexName_ && !activeSort_) return;
  activeSort_ = nullptr;
  int32_t r = cursor_->SwitchToIndex(name, -1, false);
  if (r != 0)
    throw EqrSqlDatabaseProxyException(
        r, "Unable to set active index to \"" + name + "\" on table \"" + tableName_ + "\". Reason: " + qrOriginMarker);
  // Recorded only after the cursor has switched, so that a failed switch is not mistaken for the
  // current index by the test above.
  indexName_ = name;
}

// Builds a key image from the leading values and returns how many segments it uses, 0 for an open
// side. It overwrites the current record, which SetRange saves and restores around it.
int32_t TqrSqlTableProxy::FillKey(TqrCompKeyDescriptor& comp, const std::vector<Variant>& values, int32_t count,
                                  int32_t partialLength, std::vector<uint8_t>& key) {
  const int32_t k = comp.GetKeyFieldCount();
  // A partial length adds one segment beyond the whole ones, capped at the key's size. For a key
  // of three segments, a count of 2 with a partial length gives 3, and a count of 3 stays at 3.
  int32_t n = std::min(k, count) + (partialLength > 0 ? 1 : 0);
  n = std::min(n, k);
  if (n < 1) return 0;
  InitRecord();
  // Runs from the last segment to the first so that several unstored trailing values drop one
  // after another. With three values of which the last two are Null, n goes from 3 to 2 to 1. A
  // Null in front of a stored value keeps its segment.
  for (int32_t i = n - 1; i >= 0; --i) {
    const Variant& value = i < static_cast<int32_t>(values.size()) ? values[static_cast<size_t>(i)] : kNoValue;
    TqrSqlFieldProxy* field = GetField(comp.GetKeyField(i)->GetFieldNumber());
    const bool stored = field->SetValue(value, true, false);
    // An unstored trailing value drops its segment, except a lone Null: that is a range on Null.
    if (!stored && i == n - 1 && (value.IsEmpty() || n > 1)) --n;
  }
  key = record_;  // the key buffers keep their storage from range to range
  return n;
}

// Limits the active index to the records between two keys. An active sort index takes the range
// itself, otherwise the cursor's current index must have a composite key.
void TqrSqlTableProxy::SetRange(const std::vector<Variant>& first, const std::vector<Variant>& second,
                                int32_t partialLength, bool firstInclusive, bool secondInclusive,
                                int32_t secondCount, int32_t firstCount) {
  if (activeSort_) {
    activeSort_->SetRange(first, second, partialLength, firstInclusive, secondInclusive, secondCount, firstCount);
    return;
  }
  // The index is asked for once: both keys and the segment count use it.
  TqrMainIndicesDescriptor* indices = Indices();
  const int32_t current = GetCurrentIndexNumber();
  TqrCompKeyDescriptor* comp =
      indices && current >= 0 && current < indices->Count() ? CompositeKey(indices->GetIndex(current)) : nullptr;
  if (!comp) throw EqrSqlTableProxyException(qrErrNoSuchIndex, "A key range needs a composite key");
  // The key is assembled in the current record, so the caller's field values are set aside and put
  // back before the range is applied.
  savedRecord_ = record_;
  int32_t low = FillKey(*comp, first, firstCount, partialLength, lowKey_);
  // An equality range (one vector for both sides) makes the same key twice.
  int32_t high = low;
  // The comparison is by address, not by content. Two separate vectors with equal values are
  // simply filled one after the other.
  if (&first == &second && firstCount == secondCount)
    highKey_ = lowKey_;
  else
    high = FillKey(*comp, second, secondCount, partialLength, highKey_);
  record_ = savedRecord_;
  // Splits the partial segment off the count. With three key segments, firstCount 2 and
  // partialLength 4, a filled key has low 3, so two segments are compared whole and the third over
  // 4 bytes. If the third value was dropped, low is 2 and no partial length is passed.
  const int32_t k = comp->GetKeyFieldCount();
  // Segments past the whole ones are compared over partialLength bytes.
  const int32_t lowWhole = partialLength > 0 && low > std::min(k, firstCount) ? low - 1 : low;
  const int32_t highWhole = partialLength > 0 && high > std::min(k, secondCount) ? high - 1 : high;
  // A side with no segments gets a null key, and its partial length is passed only when a partial
  // segment really remained.
  int32_t r = cursor_->RangeSet(lowWhole, lowWhole != low ? partialLength : 0, false, low ? lowKey_.data() : nullptr,
                                firstInclusive, highWhole, highWhole != high ? partialLength : 0, false,
                                high ? highKey_.data() : nullptr, secondInclusive);
  if (r != 0) throw EqrSqlTableProxyException(r);
}

void TqrSqlTableProxy::ResetRange() {
  if (activeSort_) {
    activeSort_->ResetRange();
    return;
  }
  int32_t r = cursor_->RangeReset();
  if (r != 0) throw EqrSqlTableProxyException(r);
}

// Covers the first key segment only, compared whole with both ends included.
void TqrSqlTableProxy::SetRangeEqual(const Variant& value) {
  SetRange({value}, {value}, 0, true, true, 1, 1);
}

// Collects the indices whose first segment is this column. The names are appended to the vector,
// and the result is its full size, including entries the caller had put there before.
int32_t TqrSqlTableProxy::GetIndexesForColumn(TqrSqlFieldProxy* column, bool caseInsensitive, bool nullsNeeded,
                                              bool excludeCaseSensitive, std::vector<std::string>& names) {
  TqrMainIndicesDescriptor* indices = Indices();
  for (int32_t i = 0; indices && i < indices->Count(); ++i) {
    TqrIndexDescriptor* index = indices->GetIndex(i);
    TqrCompKeyDescriptor* key = CompositeKey(index);
    // A filtered key holds only some of the records, so it cannot stand in for the whole table.
    if (!key || key->HasKeyFilter() || key->GetKeyFieldCount() == 0) continue;
    bool filtersNull = false;
    for (int32_t s = 0; s < key->GetKeyFieldCount(); ++s)
      if (key->GetKeyField(s)->GetNullBehaviour() == TqrNullBehaviour::nbFilterNull) filtersNull = true;
    // An index that leaves nulls out cannot answer for every row: skipped, the search goes on.
    if (!nullsNeeded && filtersNull) continue;
    TqrSqlIndexSegmentInfo seg;
    SegmentInfo(key->GetKeyField(0), seg);
    if (seg.FieldNumber != column->FieldIndex()) continue;
    // A case-insensitive search needs a text segment that ignores case and has the same locale as
    // the column. With another locale the key order would not match the comparison.
    if (caseInsensitive && (!seg.TextKey || !seg.IgnoreCase || !column->GetLocale() ||
                            !seg.Locale || seg.Locale->GetLocale() != column->GetLocaleId()))
      continue;
    if (nullsNeeded ? seg.NullBehaviour == TqrNullBehaviour::nbFilterNull
                    : seg.NullBehaviour == TqrNullBehaviour::nbFilterNonNull)
      continue;
    // A text segment that respects case is rejected here only if it has a locale. One without a
    // locale stays a candidate.
    if (excludeCaseSensitive && seg.TextKey && !seg.IgnoreCase && seg.Locale) continue;
    names.push_back(index->GetName());
  }
  // Sort indices hold every record and are never case-insensitive.
  for (auto& [name, sort] : sortIndices_) {
    TqrSqlIndexDetails d;
    if (caseInsensitive || !GetIndexDetails(name, d) || d.Segments.empty()) continue;
    if (d.Segments[0].FieldNumber == column->FieldIndex()) names.push_back(name);
  }
  return static_cast<int32_t>(names.size());
}

// Returns the first index whose leading segments are the wanted fields in the same order, or an
// empty name. For fields 3 and 1, a key on 3, 1, 5 matches and a key on 1, 3 does not. Sort
// indices are not considered.
std::string TqrSqlTableProxy::FindIndexForColumns(const std::vector<int32_t>& wanted, bool caseInsensitive,
                                                  bool nullsNeeded, bool excludeCaseSensitive,
                                                  bool preferCaseSensitive) {
  TqrMainIndicesDescriptor* indices = Indices();
  for (int32_t i = 0; indices && i < indices->Count(); ++i) {
    TqrIndexDescriptor* index = indices->GetIndex(i);
    TqrCompKeyDescriptor* key = CompositeKey(index);
    if (!key || key->HasKeyFilter() || key->GetKeyFieldCount() < static_cast<int32_t>(wanted.size())) continue;
    bool ok = true;
    for (size_t s = 0; ok && s < wanted.size(); ++s) {
      TqrSqlIndexSegmentInfo seg;
      SegmentInfo(key->GetKeyField(static_cast<int32_t>(s)), seg);
      ok = seg.FieldNumber == wanted[s];
      if (caseInsensitive) ok = ok && seg.TextKey && seg.IgnoreCase;
      ok = ok && (nullsNeeded ? seg.NullBehaviour != TqrNullBehaviour::nbFilterNull
                              : seg.NullBehaviour != TqrNullBehaviour::nbFilterNonNull);
      // Despite the word prefer this is a hard condition: an index with a wanted text segment that
      // ignores case is refused, with no second pass to fall back on it.
      if (preferCaseSensitive && seg.TextKey) ok = ok && !seg.IgnoreCase;
    }
    if (ok && excludeCaseSensitive) {
      TqrSqlIndexSegmentInfo first;
      SegmentInfo(key->GetKeyField(0), first);
      ok = !(first.TextKey && !first.IgnoreCase && first.Locale);
    }
    if (ok) return index->GetName();
  }
  return {};
}

// Tells whether the columns contain all segments of some unique key. Order and extra columns do
// not matter: a unique key on A is enough for the columns A and B, but a unique key on A and B is
// not enough for A alone.
bool TqrSqlTableProxy::HasUniqueKeyAmong(const std::vector<std::string>& columns, bool includeMode1) {
  TqrMainIndicesDescriptor* indices = Indices();
  for (int32_t i = 0; indices && i < indices->Count(); ++i) {
    TqrIndexDescriptor* index = indices->GetIndex(i);
    TqrCompKeyDescriptor* key = CompositeKey(index);
    if (!key || key->HasKeyFilter() || key->GetKeyFieldCount() == 0) continue;
    // Duplicates mode 0 always counts as unique, mode 1 only if the caller asks for it.
    if (!(index->GetDuplicates() == 0 || (includeMode1 && index->GetDuplicates() == 1))) continue;
    bool all = true;
    for (int32_t s = 0; all && s < key->GetKeyFieldCount(); ++s) {
      const std::string& name = FieldAt(key->GetKeyField(s)->GetFieldNumber())->GetName();
      all = std::any_of(columns.begin(), columns.end(), [&](const std::string& c) { return qrSameText(c, name); });
    }
    if (all) return true;
  }
  return false;
}

// Compares only the first n columns in order, yet the key must have at least as many segments as
// the whole list. For columns A, B, C and n 2, a key on A, B, D passes and a key on A, B is too
// short.
bool TqrSqlTableProxy::HasIndexWithLeadingColumns(const std::vector<std::string>& columns, int32_t n) {
  TqrMainIndicesDescriptor* indices = Indices();
  for (int32_t i = 0; indices && i < indices->Count(); ++i) {
    TqrCompKeyDescriptor* key = CompositeKey(indices->GetIndex(i));
    if (!key || key->HasKeyFilter() || key->GetKeyFieldCount() < static_cast<int32_t>(columns.size())) continue;
    bool ok = true;
    const int32_t m = std::min(n, static_cast<int32_t>(columns.size()));
    for (int32_t s = 0; ok && s < m; ++s)
      ok = qrSameText(FieldAt(key->GetKeyField(s)->GetFieldNumber())->GetName(), columns[static_cast<size_t>(s)]);
    if (ok) return true;
  }
  return false;
}

// Tries the definition out on a copy of the dictionary first, so unknown columns and keys that are
// too wide are found before an existing index of the same name is dropped. Only then does it
// change the table and build the index.
void TqrSqlTableProxy::AddIndex(const std::string& name, const std::vector<std::string>& columns, uint8_t duplicates,
                                bool primary, bool ignoreCase) {
  TqrMainIndicesDescriptor* indices = Indices();
  // A default index that is the sequential one does not count as a primary key, so a table with
  // only that may still get one.
  if (primary && indices && indices->GetDefaultIndex() >= 0 &&
      indices->GetIndex(indices->GetDefaultIndex())->GetName() != "Sequential Access Index")
    throw EqrSqlTableProxyException("Table %s already has a primary key", {tableName_});
  // The index is built in a copy of the dictionary so that a refused one leaves the table's as it was.
  qrOwned<TqrDataDictionary> scratch(qrNewDataDictionary());
  scratch->Assign(*Dictionary());
  TqrMainIndicesDescriptor* scratchIndices = scratch->GetIndicesDescriptor();
  if (!scratchIndices) throw EqrSqlTableProxyException(qrErrNotSupported, "Table %s has no indices", {tableName_});
  // The same replacement is made in the copy as later in the table, so that adding the name does
  // not collide with the old index.
  if (int32_t old = scratchIndices->GetIndexNumber(name); old >= 0) scratchIndices->RemoveIndex(old);
  TqrIndexDescriptor* index = scratchIndices->AddIndex(name, 0, nullptr, nullptr, "", duplicates);
  auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
  if (!key) throw EqrSqlTableProxyException(qrErrInvalidIndexDescriptor);
  TqrFieldsDescriptor* fields = scratch->GetFieldsDescriptor();
  for (const std::string& column : columns) {
    const int32_t n = fields->FieldIndex(column);
    if (n < 0) throw EqrSqlTableProxyException("Error in AddIndex list. Unknown column:%s", {column});
    const TqrFieldType t = fields->GetField(n)->FieldType();
    if (IsLeftOutOfKey(t)) continue;
    if (IsTextKeyType(t)) {
      auto* k = static_cast<TqrTextKeyFieldDescriptor*>(
          key->AddKeyField(n, &TqrTextKeyFieldDescriptor::StaticClass()));
      k->SetIgnoreCase(ignoreCase);
    } else {
      key->AddKeyField(n);
    }
  }
  // A key too wide for a page is not added, and that is not an error.
  int32_t length = key->GetKeyLength();
  // Lengths above 32 are rounded up to a multiple of 4: 45 becomes 48, while 30 stays 30.
  if (length > 32) length = (length + 3) / 4 * 4;
  bool nullable = false;
  for (int32_t s = 0; s < key->GetKeyFieldCount(); ++s) {
    TqrKeyFieldDescriptor* k = key->GetKeyField(s);
    if (k->GetNullBehaviour() != TqrNullBehaviour::nbFilterNull && !fields->GetField(k->GetFieldNumber())->fdRequired)
      nullable = true;
  }
  // The extra 32 bytes apply to every duplicates mode except 0, and to mode 1 only if some segment
  // can hold a Null that the key does not filter out.
  const int32_t e = duplicates != 0 && (duplicates != 1 || nullable) ? 32 : 0;
  // For a length of 48 with the extra 32 the first term is 32 + 192 + 60 = 284 and the second 3 *
  // 56 + 40 = 208, so 284 counts. The second term is the larger only for keys under 4 bytes
  // without the extra.
  const int32_t estimate = std::max(e + 4 * length + 60, 3 * (length + 8) + 40);
  TqrFilesDescriptor* files = scratch->GetFilesDescriptor();
  const int32_t usable = files && files->Count() > 0 ? files->GetFile(0)->GetUsableBlockSize() : 0;
  // Returns without a sign to the caller, who must ask IndexExists to learn whether the index is
  // there. An older index of that name is still in place at this point.
  if (usable > 0 && estimate >= usable) return;

  SqlHostCursor& host = Host();
  if (indices) {
    if (int32_t old = indices->GetIndexNumber(name); old >= 0) {
      int32_t r = host.HostDropIndex(old);
      if (r != 0) throw EqrSqlTableProxyException(r);
    }
  }
  if (int32_t r = AddAndBuildIndex(*index, primary)) throw EqrSqlTableProxyException(r);
}

// Adds the definition and then fills the index through a rebuild task, waiting for it to end. A
// refused definition throws, while a failed rebuild comes back as a result code.
int32_t TqrSqlTableProxy::AddAndBuildIndex(const TqrIndexDescriptor& index, bool primary) {
  SqlHostCursor& host = Host();
  int32_t r = host.HostAddIndex(index, primary);
  if (r != 0) throw EqrSqlTableProxyException(r);
  // The rebuild works by number, which is known only once the index has been added, so it is
  // looked up by name again.
  const int32_t number = GetIndexNumber(index.GetName());
  if (number < 0) throw EqrSqlTableProxyException(qrErrNoSuchIndex, "Index does not exist.");
  TqrAbstractTaskInfo* task = nullptr;
  r = host.HostRebuildIndexTask(number, task);
  return r != 0 ? r : AwaitTask(task);
}

// Blocks until the task ends, polling about once a millisecond, and takes over the task object,
// which is freed whether it succeeded or not.
int32_t TqrSqlTableProxy::AwaitTask(TqrAbstractTaskInfo* task) {
  if (!task) return qrErrNotSupported;
  bool finished = false;
  TqrTaskStatus status;
  int32_t r = 0;
  while (!finished) {
    r = task->GetStatus(finished, status);
    if (r != 0) break;
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int32_t result = 0;
  // The task's own result sits at byte 20 of the status block and is read only if the last poll
  // succeeded. memcpy avoids an unaligned access. A polling error takes precedence over it in the
  // return value.
  if (r == 0) std::memcpy(&result, status.Bytes + 20, sizeof result);
  TqrAbstractServerObject::SafeFree(task);
  return r != 0 ? r : result;
}

// ---------------------------------------------------------------------------
// Cursor sharing

TqrSqlTableProxy* TqrSqlTableProxy::Clone(TqrSqlNode* owner) {
  TqrAbstractCursor* copy = nullptr;
  int32_t r = cursor_->Duplicate(omReadWrite, copy);
  if (r != 0) throw EqrSqlTableProxyException(r);
  TqrSqlTableProxy* proxy = nullptr;
  try {
    proxy = create<TqrSqlTableProxy>(owner, alias_, tableName_, copy, database_);
  } catch (...) {
    TqrAbstractServerObject::SafeFree(copy);
    throw;
  }
  proxy->OwnsTable = true;
  return proxy;
}

// Takes over the cursor of another proxy and destroys that proxy, which goes away holding this
// one's former cursor. The caller must not use the other proxy afterwards.
void TqrSqlTableProxy::AdoptCursor(TqrSqlTableProxy* other) {
  std::swap(cursor_, other->cursor_);
  other->BindFields();
  other->ClearOwner();
  // Copied before the other proxy is freed, since the name is needed at the end to select the same
  // index here.
  const std::string index = other->indexName_;
  qr::free(other);
  // Defaults, record length and buffers were derived from the former cursor, so they are all set
  // up again for the new one.
  defaults_.reset();
  defaultsRead_ = false;
  recordLength_ = cursor_->GetDictionary()->GetFieldsDescriptor()->GetRecordLength();
  record_.assign(static_cast<size_t>(recordLength_), 0);
  lowKey_ = highKey_ = record_;
  // The field proxies are kept and rebound instead of being made anew, so pointers to them held
  // elsewhere in the statement stay valid.
  for (const auto& f : fields_) f->Rebind();
  // A name no index is expected to have, so that SwitchToIndex does not take its early exit and
  // really switches the adopted cursor.
  indexName_ = "MustMatchNoIndex";
  if (index != qrSqlUnknownIndexName) SwitchToIndex(index);
}

}  // namespace qr
