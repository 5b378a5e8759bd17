// Server cursors: the in-process engine's cursor over one table.
//
// TqrServerBaseCursor implements every public cursor operation of the
// contract once, as a thin wrapper: the read-only check where the operation
// writes, the thread's deadline from the cursor's time-out, the session lock
// (binding the session to the calling thread; another thread inside gives
// `qrErrIllegalReentry` (8455) at once), the inner operation, the lock given back on every
// path.  No exception leaves a public operation: every failure, the lock's
// refusals included, is a result code with its pending text.  The public
// operations are final; the inner ones (`Internal*`) take the session token
// (contract/object_call.h) as their first parameter, so only code that holds
// the session calls them.  Exceptions are converted once, by the frame: an
// inner operation reached only through it lets them pass (what it must take
// back on a raise, a guard of cursor_scopes.h takes back); one that engine
// code reaches outside a frame, or that must go on after a failure (give
// back a level, a lock, a path or a copy), converts them itself, and its
// declaration says so.
//
// TqrServerTableCursor implements the inner operations on a root table
// (server_root_table.h): the write protocol with implicit transactions and
// table transaction locks, record insert, modify and delete, reads with
// record locks, auto-increment, BLOBs through its BLOB handler, and
// navigation by index, key, range, bookmark and filter.
//
// Owns: the filter chains, the default-value and validation handlers, the
// failure reason, the BLOB handler, the index path and the key buffers.
// Borrowed: the database (parent), its transaction context, the root table
// (whose use count the cursor holds).
// Invariants:
//   1. The cursor's table link is never kept across operations: it is looked
//      up in the running transaction's links by the root table, so a link
//      freed at the end of its level is never reached through a cursor.
//   2. Every call into the table's engines holds the table's engine padlock;
//      no lock wait (record lock, table link) happens while it is held.
//   3. Index, path and the three key buffers change together (SwitchIndex);
//      a range exists only with the index it was set on.
//   4. The pseudo reference (2147483647 << 32 | cursor identity) is no
//      record's: the write protocol's share check locks it.
#pragma once

#include "contract/cursor_contract.h"
#include "contract/object_call.h"
#include "contract/sql_server_host.h"
#include "dictionary/qrsdDefaultValueEngine.h"
#include "dictionary/qrsdValidationEngine.h"
#include "dictionary/rule_cursor.h"
#include "dictionary/table_names.h"
#include "foundation/qrllErrors.h"
#include "server/cursor/server_blob_handler.h"
#include "server/qrsrRefIntEngineBase.h"
#include "server/server_database.h"
#include "server/server_root_table.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "storage/tables/qrsrRecordEngineBase.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qr {

class OwnLevel;
class RecordLockHold;
class TqrCopySpread;
class TqrMemoryStream;
class TqrServerTaskInfo;

// Insert option bits.
constexpr uint8_t qrInsertSetDefault = 1;
constexpr uint8_t qrInsertSetAutoInc = 2;
constexpr uint8_t qrInsertValidate = 4;

class TqrServerBaseCursor : public TqrAbstractCursor, public IqrRuleCursor {
  QR_CLASS(TqrServerBaseCursor, TqrAbstractCursor)
 public:
  TqrServerBaseCursor(TqrServerDatabase* database, TqrOpenMode openMode, uint32_t timeout);

  // --- public operations (the contract) ---
  void ForceImplicitTransactions() override { forceImplicit_ = true; }
  [[nodiscard]] int32_t SetToBegin() final;
  [[nodiscard]] int32_t SetToCursor(TqrAbstractCursor* other) final;
  [[nodiscard]] int32_t SetToEnd() final;
  [[nodiscard]] int32_t SetToFilter(TqrBaseFilterDescriptor* recordFilter, TqrBaseFilterDescriptor* keyFilter,
                                    bool forward) final;
  [[nodiscard]] int32_t GetBookmark(const uint8_t* record, uint8_t* bookmark) final;
  [[nodiscard]] int32_t CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2, int32_t size,
                                         int8_t& comparison) final;
  [[nodiscard]] int32_t SetToBookmark(const uint8_t* bookmark, int32_t size) final;
  [[nodiscard]] int32_t GetBookmarkKey(const uint8_t* bookmark, int32_t fieldNumber, Variant& value) final;
  // Server cursors count record numbers (RecNoGet/RecNoSet), in any order.
  bool RecNoSupported() override { return true; }
  [[nodiscard]] int32_t RecNoGet(int64_t& recordNumber, bool fromEnd) final;
  [[nodiscard]] int32_t RecNoSet(int64_t recordNumber, bool fromEnd) final;
  [[nodiscard]] int32_t RecordGet(TqrLockType lockType, uint8_t* record) final;
  [[nodiscard]] int32_t RecordGetNext(TqrLockType lockType, uint8_t* record) final;
  [[nodiscard]] int32_t RecordGetPrior(TqrLockType lockType, uint8_t* record) final;
  [[nodiscard]] int32_t RecordInsert(TqrLockType lockType, uint8_t* record) final;
  [[nodiscard]] int32_t RecordModify(uint8_t* record, bool releaseLock) final;
  [[nodiscard]] int32_t RecordDelete(uint8_t* record) final;
  [[nodiscard]] int32_t RecordIsLocked(TqrLockType lockType, TqrLockPresent& present) final;
  [[nodiscard]] int32_t RecordLockRelease(bool all) final;
  [[nodiscard]] int32_t AutoIncGet(int64_t& value) final;
  [[nodiscard]] int32_t AutoIncSet(int64_t value) final;
  [[nodiscard]] int32_t FilterAddCustom(TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) final;
  [[nodiscard]] int32_t FilterSetTimeout(uint32_t ms) final;
  [[nodiscard]] int32_t FilterActivate(TqrFilterHandle filter) final;
  [[nodiscard]] int32_t FilterDeactivate(TqrFilterHandle filter) final;
  [[nodiscard]] int32_t FilterRemove(TqrFilterHandle filter) final;
  [[nodiscard]] int32_t SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) final;
  [[nodiscard]] int32_t GetIndexID(int32_t& indexNumber) final;
  [[nodiscard]] int32_t SetToKey(TqrSearchKeyAction action, int32_t fieldCount, int32_t partialLength, bool dataIsKey,
                                 const uint8_t* keyOrRecord) final;
  [[nodiscard]] int32_t RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool dataIsKey,
                                        const uint8_t* keyOrRecord, uint8_t* record, bool matchFirst,
                                        bool firstCall) final;
  [[nodiscard]] int32_t RangeReset() final;
  [[nodiscard]] int32_t RangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startDataIsKey,
                                 const uint8_t* startKeyOrRecord, bool startInclusive, int32_t endFieldCount,
                                 int32_t endPartialLength, bool endDataIsKey, const uint8_t* endKeyOrRecord,
                                 bool endInclusive) final;
  [[nodiscard]] int32_t CompareKeys(int32_t fieldCount, int32_t partialLength, bool firstDataIsKey,
                                    const uint8_t* first, bool secondDataIsKey, const uint8_t* second,
                                    int8_t& comparison) final;
  [[nodiscard]] int32_t KeyFilterAddCustom(TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) final;
  [[nodiscard]] int32_t KeyFilterActivate(TqrFilterHandle filter) final;
  [[nodiscard]] int32_t KeyFilterDeactivate(TqrFilterHandle filter) final;
  [[nodiscard]] int32_t KeyFilterRemove(TqrFilterHandle filter) final;
  [[nodiscard]] int32_t RecordGetBatch(int32_t byteLimit, TqrRecordGetBatchExOptions options, TStream* stream,
                                       int32_t recordLimit, bool forward) final;
  [[nodiscard]] int32_t RecordInsertBatch(TStream* batch) final;
  [[nodiscard]] int32_t CopyRecords(TqrAbstractCursor* destination, uint8_t blobCopyMode,
                                    int32_t maxTransactionSize) final;
  [[nodiscard]] int32_t CopyRecordsEx(TqrAbstractCursor* destination, uint8_t blobCopyMode, int32_t maxTransactionSize,
                                      bool checkValidations) final;
  [[nodiscard]] int32_t DeleteRecords() final;
  [[nodiscard]] int32_t BlobCreate(int32_t fieldNumber, uint64_t& blobNumber) final;
  [[nodiscard]] int32_t BlobCreateFile(int32_t fieldNumber, std::string_view fileName, uint64_t& blobNumber) final;
  [[nodiscard]] int32_t BlobDelete(int32_t fieldNumber, uint64_t blobNumber) final;
  [[nodiscard]] int32_t BlobFree(int32_t fieldNumber, uint64_t blobNumber) final;
  [[nodiscard]] int32_t BlobRead(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                                 TStream* stream, bool readOriginal) final;
  [[nodiscard]] int32_t BlobWrite(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                                  const void* data) final;
  [[nodiscard]] int32_t BlobTruncate(int32_t fieldNumber, uint64_t blobNumber, int64_t length) final;
  [[nodiscard]] int32_t BlobGetLength(int32_t fieldNumber, uint64_t blobNumber, int64_t& length,
                                      bool readOriginal) final;
  [[nodiscard]] int32_t BlobGetLengthEx(int32_t fieldNumber, uint64_t blobNumber, int64_t& length) final;
  [[nodiscard]] int32_t TableStreamGetList(TqrStrings& list) final;
  [[nodiscard]] int32_t TableStreamWrite(std::string_view streamName, TStream* stream) final;
  [[nodiscard]] int32_t TableStreamRead(std::string_view streamName, TStream* stream) final;
  [[nodiscard]] int32_t TableStreamDelete(std::string_view streamName) final;
  [[nodiscard]] int32_t TableIsLocked(TqrLockType lockType, TqrLockPresent& present) final;
  [[nodiscard]] int32_t TableLockAcquire(TqrLockType lockType) final;
  [[nodiscard]] int32_t TableLockRelease(TqrLockType lockType, bool all) final;
  [[nodiscard]] int32_t Duplicate(TqrOpenMode openMode, TqrAbstractCursor*& cursor) final;
  [[nodiscard]] int32_t ChangePassword(std::string_view password) final;
  [[nodiscard]] int32_t GetRecordCount(int64_t& count) final;
  [[nodiscard]] int32_t GetRecordCountAsync(TqrAbstractTaskInfo*& task) final;
  [[nodiscard]] int32_t GetRecordCountEx(uint8_t kind, int64_t& count, bool estimate) final;
  // The hook makes the task inside the frame; a task that walks is started
  // after the frame, once this thread has left the session.
  [[nodiscard]] int32_t GetRecordCountExAsync(uint8_t kind, TqrAbstractTaskInfo*& task) final;

  // Insert options from "INSERT_OPTIONS_SETDEFAULT", "..._SETAUTOINC" and
  // "..._VALIDATE" ("True" sets the bit).
  void OptionChanged(std::string_view name, std::string_view value) override;
  void Shutdown() override;

  // IqrRuleCursor
  std::string GetRuleUserName() override;
  TDateTime GetRuleNow() override { return qrSystemNow(); }

  // --- inner operations (engine code of the same thread calls these) ---
  // Stores the close-request handler.
  virtual void SetChangeCallback(std::function<void()> callback) { changeCallback_ = std::move(callback); }
  std::function<void()> ChangeCallback() const { return changeCallback_; }
  // Converts its own exceptions: the SQL engine renames a column of its
  // result outside a frame.
  [[nodiscard]] virtual int32_t RenameField(int32_t fieldNumber, std::string_view newName);
  // Converts its own exceptions: the scopes of every read and write take it
  // and go on with its code.
  [[nodiscard]] virtual int32_t AcquireTableTransLock(bool exclusive, bool noWait) = 0;
  virtual void ReleaseTableTransLock() = 0;
  // `qrErrTransactionCorrupt` (15443) (failed or corrupt), `qrErrDeadlock` (10255) (deadlocked) or 0.
  [[nodiscard]] virtual int32_t CheckTransactionState();
  virtual void InternalSetToBegin(const SessionLockHeld& inSession) = 0;
  [[nodiscard]] virtual int32_t InternalSetToCursor(const SessionLockHeld& inSession, TqrAbstractCursor* other) = 0;
  virtual void InternalSetToEnd(const SessionLockHeld& inSession) = 0;
  [[nodiscard]] virtual int32_t InternalSetToFilter(const SessionLockHeld& inSession, TqrBaseFilterEngine* recordFilter,
                                                    TqrBaseFilterEngine* keyFilter, bool forward) = 0;
  virtual int32_t GetBookmarkSize() = 0;
  [[nodiscard]] virtual int32_t InternalGetBookmark(const SessionLockHeld& inSession, uint8_t* bookmark,
                                                    int32_t size) = 0;
  [[nodiscard]] virtual int32_t InternalCompareBookmarks(const SessionLockHeld& inSession, const uint8_t* b1,
                                                         const uint8_t* b2, int8_t& answer) = 0;
  [[nodiscard]] virtual int32_t InternalSetToBookmark(const SessionLockHeld& inSession, const uint8_t* bookmark,
                                                      int32_t size) = 0;
  [[nodiscard]] virtual int32_t InternalGetBookmarkKey(const SessionLockHeld& inSession, const uint8_t* bookmark,
                                                       int32_t fieldNumber, Variant& value) = 0;
  [[nodiscard]] virtual int32_t InternalRecNoGet(const SessionLockHeld& inSession, int64_t& number, bool fromEnd) = 0;
  [[nodiscard]] virtual int32_t InternalRecNoSet(const SessionLockHeld& inSession, int64_t number, bool fromEnd) = 0;
  [[nodiscard]] virtual int32_t InternalRecordGet(const SessionLockHeld& inSession, TqrLockType lockType,
                                                  uint8_t* record) = 0;
  [[nodiscard]] virtual int32_t InternalRecordGetNext(const SessionLockHeld& inSession, TqrLockType lockType,
                                                      uint8_t* record) = 0;
  [[nodiscard]] virtual int32_t InternalRecordGetPrior(const SessionLockHeld& inSession, TqrLockType lockType,
                                                       uint8_t* record) = 0;
  [[nodiscard]] virtual int32_t InternalRecordInsert(const SessionLockHeld& inSession, TqrLockType lockType,
                                                     uint8_t options, uint8_t* record) = 0;
  [[nodiscard]] virtual int32_t InternalRecordModify(const SessionLockHeld& inSession, uint8_t* record,
                                                     bool releaseLock) = 0;
  [[nodiscard]] virtual int32_t InternalRecordDelete(const SessionLockHeld& inSession) = 0;
  [[nodiscard]] virtual int32_t InternalRecordIsLocked(const SessionLockHeld& inSession, TqrLockType lockType,
                                                       TqrLockPresent& present) = 0;
  [[nodiscard]] virtual int32_t InternalRecordLockRelease(const SessionLockHeld& inSession, bool all) = 0;
  [[nodiscard]] virtual int32_t InternalTableIsLocked(const SessionLockHeld& inSession, TqrLockType lockType,
                                                      TqrLockPresent& present) = 0;
  [[nodiscard]] virtual int32_t InternalTableLockAcquire(const SessionLockHeld& inSession, TqrLockType lockType) = 0;
  [[nodiscard]] virtual int32_t InternalTableLockRelease(const SessionLockHeld& inSession, TqrLockType lockType,
                                                         bool all) = 0;
  [[nodiscard]] virtual int32_t InternalAutoIncGet(const SessionLockHeld& inSession, int64_t& value) = 0;
  [[nodiscard]] virtual int32_t InternalAutoIncSet(const SessionLockHeld& inSession, int64_t value) = 0;
  [[nodiscard]] virtual int32_t InternalKeyFilterAddCustom(const SessionLockHeld& inSession,
                                                           TqrBaseFilterDescriptor* descriptor,
                                                           TqrFilterHandle& filter);
  // Adds an engine (owned from here on) to the record filter chain.
  [[nodiscard]] int32_t InternalFilterAddEngine(const SessionLockHeld& inSession, TqrBaseFilterEngine* engine,
                                                TqrFilterHandle& filter) {
    return AddToChain(filter_, engine, filter);
  }
  // A new key-field view over the current index (reference counted by the
  // key filter that takes it).
  virtual IqrFieldsSource* GetKeyFieldsSource() = 0;
  // Converts its own exceptions: index drops, duplicates and the
  // maintenance tasks go on after its failure (back to the old index, the
  // copy freed).
  [[nodiscard]] virtual int32_t InternalSwitchToIndex(const SessionLockHeld& inSession, std::string_view name,
                                                      int32_t number, bool keepPosition) = 0;
  [[nodiscard]] virtual int32_t InternalGetIndexID(const SessionLockHeld& inSession, int32_t& number) = 0;
  [[nodiscard]] virtual int32_t InternalSetToKey(const SessionLockHeld& inSession, TqrSearchKeyAction action,
                                                 const uint8_t* keyOrRecord, bool isKey, int32_t fieldCount,
                                                 int32_t partialLength) = 0;
  [[nodiscard]] virtual int32_t InternalRecordGetForKey(const SessionLockHeld& inSession, const uint8_t* keyOrRecord,
                                                        bool isKey, int32_t fieldCount, int32_t partialLength,
                                                        bool firstCall, bool forward, uint8_t* record) = 0;
  virtual void InternalRangeReset(const SessionLockHeld& inSession) = 0;
  [[nodiscard]] virtual int32_t InternalRangeSet(const SessionLockHeld& inSession, int32_t startFieldCount,
                                                 int32_t startPartialLength, bool startIsKey, const uint8_t* start,
                                                 bool startInclusive, int32_t endFieldCount, int32_t endPartialLength,
                                                 bool endIsKey, const uint8_t* end, bool endInclusive) = 0;
  [[nodiscard]] virtual int32_t InternalCompareKeys(const SessionLockHeld& inSession, const uint8_t* key1,
                                                    bool key1IsKey, const uint8_t* key2, bool key2IsKey,
                                                    int32_t fieldCount, int32_t partialLength, int8_t& answer) = 0;
  [[nodiscard]] virtual int32_t InternalBlobCreate(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                   uint64_t& blobNumber) = 0;
  [[nodiscard]] virtual int32_t InternalBlobRead(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                 uint64_t blobNumber, int64_t offset, int32_t length, TStream* stream,
                                                 bool readOriginal) = 0;
  [[nodiscard]] virtual int32_t InternalBlobWrite(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                  uint64_t blobNumber, int64_t offset, int32_t length,
                                                  const void* data) = 0;
  [[nodiscard]] virtual int32_t InternalBlobGetLength(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                      uint64_t blobNumber, int64_t& length, bool readOriginal) = 0;
  // The BLOB operations of server_table_blobs.cpp.
  [[nodiscard]] virtual int32_t InternalBlobCreateFile(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                       std::string_view fileName, uint64_t& blobNumber) = 0;
  [[nodiscard]] virtual int32_t InternalBlobDelete(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                   uint64_t blobNumber) = 0;
  // `qrErrBlobModified` (13058) after the commit when the release deleted the BLOB.
  [[nodiscard]] virtual int32_t InternalBlobFree(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                 uint64_t blobNumber) = 0;
  [[nodiscard]] virtual int32_t InternalBlobTruncate(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                     uint64_t blobNumber, int64_t length) = 0;
  // The length as the edit sees it; `qrErrNotSupported` (12289) from a handler that keeps no edits.
  [[nodiscard]] virtual int32_t InternalBlobGetLengthEx(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                        uint64_t blobNumber, int64_t& length) = 0;
  // A BLOB of this table naming BLOB sourceNumber of table tableName; needs
  // a running transaction (`qrErrNoTransaction` (10257) outside one).
  // Converts its own exceptions: the SQL host ends the level it started for
  // the link with its code.
  [[nodiscard]] virtual int32_t BlobCreateLink(int32_t fieldNumber, std::string_view tableName,
                                               uint64_t sourceNumber, uint64_t& blobNumber) = 0;
  // A new BLOB of this table holding the first count bytes (-1: all) of
  // the source cursor's BLOB, in the callers' transactions.
  [[nodiscard]] virtual int32_t InternalBlobCopyFrom(const SessionLockHeld& inSession, TqrServerBaseCursor* source,
                                                     int32_t sourceField, uint64_t sourceNumber, int32_t targetField,
                                                     uint64_t& targetNumber, int64_t count) = 0;
  // Replaces the content of BLOB targetNumber of this table by the first
  // count bytes (-1: all) of the source cursor's BLOB.
  [[nodiscard]] virtual int32_t InternalBlobAppendFrom(const SessionLockHeld& inSession, TqrServerBaseCursor* source,
                                                       int32_t sourceField, int64_t count, int32_t targetField,
                                                       uint64_t targetNumber, uint64_t sourceNumber) = 0;
  // The two above in the cursor's operation frame, for callers outside one.
  [[nodiscard]] int32_t BlobCopyFrom(TqrServerBaseCursor* source, int32_t sourceField, uint64_t sourceNumber,
                                     int32_t targetField, uint64_t& targetNumber, int64_t count);
  [[nodiscard]] int32_t BlobAppendFrom(TqrServerBaseCursor* source, int32_t sourceField, int64_t count,
                                       int32_t targetField, uint64_t targetNumber, uint64_t sourceNumber);
  // True (with the table name and the BLOB it names) for a link BLOB; a
  // failure is false, with its error pending (the SQL host asks outside a
  // frame).
  virtual bool GetBlobLinkInfo(int32_t fieldNumber, uint64_t blobNumber, std::string& tableName,
                               uint64_t& sourceNumber) = 0;
  [[nodiscard]] virtual int32_t InternalDuplicate(const SessionLockHeld& inSession, TqrOpenMode openMode,
                                                  TqrAbstractCursor*& cursor, bool keepMode) = 0;
  [[nodiscard]] virtual int32_t InternalChangePassword(const SessionLockHeld& inSession, std::string_view password) = 0;
  virtual void GetTablePassword(std::string& password) = 0;
  [[nodiscard]] virtual int32_t InternalGetRecordCount(const SessionLockHeld& inSession, uint8_t kind, int64_t& count,
                                                       bool estimate) = 0;
  // A count of mode kind as a task: one that knows its answer already, or
  // one to start (start true) that walks on its own thread once the caller
  // has left the session.  Without counts: `qrErrNotSupported` (12289).
  [[nodiscard]] virtual int32_t InternalGetRecordCountExAsync(const SessionLockHeld& inSession, uint8_t kind,
                                                              TqrServerTaskInfo*& task, bool& start);
  // Stores the filters' time-out.
  [[nodiscard]] virtual int32_t InternalFilterSetTimeout(const SessionLockHeld& inSession, uint32_t ms);
  // Batches (server_table_batches.cpp): the read works on the inner
  // operations; storing is the table's.
  [[nodiscard]] int32_t InternalRecordGetBatch(const SessionLockHeld& inSession, int32_t maxBytes,
                                               TqrRecordGetBatchExOptions options, TStream* stream, int32_t maxRecords,
                                               bool forward);
  [[nodiscard]] virtual int32_t InternalRecordInsertBatch(const SessionLockHeld& inSession, TStream* batch);
  // Up to max records read one after the other without record locks, each
  // into out, stride bytes apart: got says how many; the result is the code
  // that ended the run early (0 when all max were read).
  [[nodiscard]] virtual int32_t InternalReadRecords(const SessionLockHeld& inSession, bool forward, uint8_t* out,
                                                    size_t stride, uint32_t max, uint32_t& got);
  // A batch's entries of the record alone appended to out (a byte vector
  // or a memory stream's bytes), count raised by each; answers the code
  // that ended them early (server_table_batches.cpp).
  template <class Bytes>
  [[nodiscard]] int32_t ReadRecordEntries(const SessionLockHeld& inSession, Bytes& out, uint32_t recordLength,
                                          int32_t maxBytes, int32_t maxRecords, bool forward, uint32_t& count);
  // Copies of every record into another cursor's table, deletes of every
  // record (server_table_copy.cpp).  A table cursor's copy checks the
  // target's rules for every record whatever validate asks, and refuses the
  // copy whole, naming the source record the rules refused.
  [[nodiscard]] virtual int32_t InternalCopyRecords(const SessionLockHeld& inSession, TqrAbstractCursor* target,
                                                    uint8_t blobMode, bool validate, int32_t commitInterval);
  [[nodiscard]] virtual int32_t InternalDeleteRecords(const SessionLockHeld& inSession);
  // The table's named streams (server_table_streams.cpp).
  [[nodiscard]] virtual int32_t InternalTableStreamGetList(const SessionLockHeld& inSession, TqrStrings& list);
  [[nodiscard]] virtual int32_t InternalTableStreamRead(const SessionLockHeld& inSession, std::string_view name,
                                                        TStream* stream);
  [[nodiscard]] virtual int32_t InternalTableStreamWrite(const SessionLockHeld& inSession, std::string_view name,
                                                         TStream* stream);
  [[nodiscard]] virtual int32_t InternalTableStreamDelete(const SessionLockHeld& inSession, std::string_view name);
  // Walks records from the current position (backward from it); a callback
  // answering true stops.  Records are read into record.
  using TqrIterateRecordCallback = std::function<bool(uint8_t* record, int64_t refNr)>;
  virtual void IterateRecords(uint8_t* record, bool backward, const TqrIterateRecordCallback& onRecord) = 0;

  // ReturnLockError: the failure reason's lines become the pending text
  // (after the origin marker and two carriage returns); a conflict with the
  // cursor's own session answers `qrErrConflictingLock` (10254) instead of code.
  [[nodiscard]] int32_t ReturnLockError(int32_t code);
  TqrLockFailureReason& FailureReason() { return *failureReason_; }

  TqrServerDatabase* Database() const { return static_cast<TqrServerDatabase*>(GetDatabase()); }
  TqrServerTransContext* Context() const { return context_; }
  TqrServerTransaction* CurrentTransaction() const { return context_ ? context_->Transaction() : nullptr; }
  TqrOpenMode OpenMode() const { return openMode_; }
  bool IsReadOnly() const { return readOnly_; }
  // Refuses every modifying operation from now on (a statement's result
  // that cannot be updated) with `qrErrTableReadOnly` (10763).
  void SetReadOnly() {
    if (!readOnly_) MakeReadOnly(qrErrTableReadOnly);
  }
  uint8_t InsertOptions() const { return insertOptions_; }

 protected:
  void DoAfterConstruction() override;
  void DoDestroy() override;
  // The filters, default values and validations: freed at shutdown and again
  // (a no-op by then, or the only time) at destruction.
  void FreeRuleEngines();
  // Sets the read-only state (`qrErrHigherTableLevel` (12040) after construction for old tables).
  void MakeReadOnly(int32_t code) {
    readOnly_ = true;
    readOnlyCode_ = code;
  }
  // The public operation frame.
  template <class F>
  int32_t Wrap(bool readOnlyCheck, F&& inner);
  // The same frame for operations written outside server_cursor.cpp.
  int32_t WrapCall(bool readOnlyCheck, const std::function<int32_t(const SessionLockHeld&)>& inner);
  // Filters.
  bool FilterActive() const { return filter_ && filter_->GetActive(); }
  bool KeyFilterActive() const { return keyFilter_ && keyFilter_->GetActive(); }
  void StartFilterTimer();
  // True (and code set to `qrErrFilterTimeout` (15444) or `qrErrTimeout` (15461)) when the
  // filter's deadline passed.
  bool FilterTimedOut(int32_t& code);
  friend class DeadlineScope;
  void EnterDeadlineScope() { ++deadlineScope_; }
  void LeaveDeadlineScope() { --deadlineScope_; }
  [[nodiscard]] int32_t AddToChain(qrOwnedAtomic<TqrBaseFilterEngine>& chain, TqrBaseFilterEngine* engine,
                                   TqrFilterHandle& handle);
  // Removes the filter of the handle from the chain (the head may hand over to another).
  [[nodiscard]] static int32_t RemoveFromChain(qrOwnedAtomic<TqrBaseFilterEngine>& chain, TqrFilterHandle handle);

  TqrServerTransContext* context_ = nullptr;
  TqrOpenMode openMode_;
  bool readOnly_ = false;
  int32_t readOnlyCode_ = 0;
  bool forceImplicit_ = false;
  std::function<void()> changeCallback_;
  qrOwned<TqrLockFailureReason> failureReason_;
  uint8_t insertOptions_ = qrInsertSetDefault | qrInsertSetAutoInc | qrInsertValidate;
  // The rule engines: a shutdown from another thread and the cursor's own
  // destruction may let go of them at once.
  qrOwnedAtomic<TqrDefaultValueHandler> defaults_;
  qrOwnedAtomic<TqrValidationsHandler> validations_;
  qrOwnedAtomic<TqrBaseFilterEngine> filter_;     // a chain
  qrOwnedAtomic<TqrBaseFilterEngine> keyFilter_;  // a chain
  uint32_t filterTimeout_ = 0;
  uint64_t filterDeadline_ = 0;
  int32_t deadlineScope_ = 0;
};

class TqrServerGetRecCountTaskInfo;

class TqrServerBulkAppend;

class TqrServerTableCursor : public TqrServerBaseCursor, public IqrLockHolder, public SqlHostCursor {
  QR_CLASS(TqrServerTableCursor, TqrServerBaseCursor)
 public:
  // The table's use count taken by the opener passes to the cursor.  A
  // cursor on a nested table gets its path below the root ("Lines" for
  // "Orders:Lines"): it works on that table's engines and takes the root
  // table's links, locks and gate.
  TqrServerTableCursor(TqrServerDatabase* database, bool blobCaching, TqrShareMode shareMode, TqrOpenMode openMode,
                       uint32_t timeout, TqrServerRootTable* table, const std::string& nestedPath = {});

  TqrDataDictionary* GetDictionary() override { return &Data().Dictionary(); }
  TqrBaseTableDescriptor* GetTableDescriptor() override { return &Data().Dictionary(); }
  void GetTableName(std::string& name) override { name = TableName(); }

  // IqrLockHolder
  IqrLockSession* GetLockSession() const override;

  [[nodiscard]] int32_t AcquireTableTransLock(bool exclusive, bool noWait) final;
  void ReleaseTableTransLock() final;
  // Before a change, or a read that locks its record, waits for a record
  // lock: `qrErrDeadlock` (10255), the
  // transaction's level marked, when the transaction holds a shared link on
  // the table while another transaction's upgrade is pending there (that
  // upgrade waits for this link, and the record's holder may be it).
  [[nodiscard]] int32_t RefuseWaitAgainstPendingUpgrade();
  // The record lock of a change or a locking read, waited for: 0 once held;
  // `qrErrDeadlock` (10255), the whole transaction marked, when the wait
  // would close a cycle with other transactions' waits (this transaction
  // holds a shared link on the table that an upgrade waits for);
  // `refusal` with the conflict's report when the lock is not granted.
  [[nodiscard]] int32_t LockRecordToChange(RecordLockHold& lock, int32_t refusal);
  void InternalSetToBegin(const SessionLockHeld& inSession) override;
  [[nodiscard]] int32_t InternalSetToCursor(const SessionLockHeld& inSession, TqrAbstractCursor* other) override;
  void InternalSetToEnd(const SessionLockHeld& inSession) override;
  [[nodiscard]] int32_t InternalSetToFilter(const SessionLockHeld& inSession, TqrBaseFilterEngine* recordFilter,
                                            TqrBaseFilterEngine* keyFilter, bool forward) override;
  int32_t GetBookmarkSize() override;
  [[nodiscard]] int32_t InternalGetBookmark(const SessionLockHeld& inSession, uint8_t* bookmark, int32_t size) override;
  [[nodiscard]] int32_t InternalCompareBookmarks(const SessionLockHeld& inSession, const uint8_t* b1, const uint8_t* b2,
                                                 int8_t& answer) override;
  [[nodiscard]] int32_t InternalSetToBookmark(const SessionLockHeld& inSession, const uint8_t* bookmark,
                                              int32_t size) override;
  [[nodiscard]] int32_t InternalGetBookmarkKey(const SessionLockHeld& inSession, const uint8_t* bookmark,
                                               int32_t fieldNumber, Variant& value) override;
  [[nodiscard]] int32_t InternalRecNoGet(const SessionLockHeld& inSession, int64_t& number, bool fromEnd) override;
  [[nodiscard]] int32_t InternalRecNoSet(const SessionLockHeld& inSession, int64_t number, bool fromEnd) override;
  [[nodiscard]] int32_t InternalRecordGet(const SessionLockHeld& inSession, TqrLockType lockType,
                                          uint8_t* record) override;
  [[nodiscard]] int32_t InternalRecordGetNext(const SessionLockHeld& inSession, TqrLockType lockType,
                                              uint8_t* record) override;
  [[nodiscard]] int32_t InternalRecordGetPrior(const SessionLockHeld& inSession, TqrLockType lockType,
                                               uint8_t* record) override;
  [[nodiscard]] int32_t InternalRecordInsert(const SessionLockHeld& inSession, TqrLockType lockType, uint8_t options,
                                             uint8_t* record) override;
  [[nodiscard]] int32_t InternalRecordModify(const SessionLockHeld& inSession, uint8_t* record,
                                             bool releaseLock) override;
  [[nodiscard]] int32_t InternalRecordDelete(const SessionLockHeld& inSession) override;
  [[nodiscard]] int32_t InternalRecordIsLocked(const SessionLockHeld& inSession, TqrLockType lockType,
                                               TqrLockPresent& present) override;
  [[nodiscard]] int32_t InternalRecordLockRelease(const SessionLockHeld& inSession, bool all) override;
  // Table read and write locks of the lock container, held by this cursor.
  [[nodiscard]] int32_t InternalTableIsLocked(const SessionLockHeld& inSession, TqrLockType lockType,
                                              TqrLockPresent& present) override;
  [[nodiscard]] int32_t InternalTableLockAcquire(const SessionLockHeld& inSession, TqrLockType lockType) override;
  [[nodiscard]] int32_t InternalTableLockRelease(const SessionLockHeld& inSession, TqrLockType lockType,
                                                 bool all) override;
  [[nodiscard]] int32_t InternalAutoIncGet(const SessionLockHeld& inSession, int64_t& value) override;
  [[nodiscard]] int32_t InternalAutoIncSet(const SessionLockHeld& inSession, int64_t value) override;
  IqrFieldsSource* GetKeyFieldsSource() override;
  [[nodiscard]] int32_t InternalSwitchToIndex(const SessionLockHeld& inSession, std::string_view name, int32_t number,
                                              bool keepPosition) override;
  [[nodiscard]] int32_t InternalGetIndexID(const SessionLockHeld& inSession, int32_t& number) override;
  [[nodiscard]] int32_t InternalSetToKey(const SessionLockHeld& inSession, TqrSearchKeyAction action,
                                         const uint8_t* keyOrRecord, bool isKey, int32_t fieldCount,
                                         int32_t partialLength) override;
  [[nodiscard]] int32_t InternalRecordGetForKey(const SessionLockHeld& inSession, const uint8_t* keyOrRecord,
                                                bool isKey, int32_t fieldCount, int32_t partialLength, bool firstCall,
                                                bool forward, uint8_t* record) override;
  void InternalRangeReset(const SessionLockHeld& inSession) override;
  [[nodiscard]] int32_t InternalRangeSet(const SessionLockHeld& inSession, int32_t startFieldCount,
                                         int32_t startPartialLength, bool startIsKey, const uint8_t* start,
                                         bool startInclusive, int32_t endFieldCount, int32_t endPartialLength,
                                         bool endIsKey, const uint8_t* end, bool endInclusive) override;
  [[nodiscard]] int32_t InternalCompareKeys(const SessionLockHeld& inSession, const uint8_t* key1, bool key1IsKey,
                                            const uint8_t* key2, bool key2IsKey, int32_t fieldCount,
                                            int32_t partialLength, int8_t& answer) override;
  [[nodiscard]] int32_t InternalBlobCreate(const SessionLockHeld& inSession, int32_t fieldNumber,
                                           uint64_t& blobNumber) override;
  [[nodiscard]] int32_t InternalBlobRead(const SessionLockHeld& inSession, int32_t fieldNumber, uint64_t blobNumber,
                                         int64_t offset, int32_t length, TStream* stream, bool readOriginal) override;
  [[nodiscard]] int32_t InternalBlobWrite(const SessionLockHeld& inSession, int32_t fieldNumber, uint64_t blobNumber,
                                          int64_t offset, int32_t length, const void* data) override;
  [[nodiscard]] int32_t InternalBlobGetLength(const SessionLockHeld& inSession, int32_t fieldNumber,
                                              uint64_t blobNumber, int64_t& length, bool readOriginal) override;
  [[nodiscard]] int32_t InternalBlobCreateFile(const SessionLockHeld& inSession, int32_t fieldNumber,
                                               std::string_view fileName, uint64_t& blobNumber) override;
  [[nodiscard]] int32_t InternalBlobDelete(const SessionLockHeld& inSession, int32_t fieldNumber,
                                           uint64_t blobNumber) override;
  [[nodiscard]] int32_t InternalBlobFree(const SessionLockHeld& inSession, int32_t fieldNumber,
                                         uint64_t blobNumber) override;
  [[nodiscard]] int32_t InternalBlobTruncate(const SessionLockHeld& inSession, int32_t fieldNumber, uint64_t blobNumber,
                                             int64_t length) override;
  [[nodiscard]] int32_t InternalBlobGetLengthEx(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                uint64_t blobNumber, int64_t& length) override;
  [[nodiscard]] int32_t BlobCreateLink(int32_t fieldNumber, std::string_view tableName, uint64_t sourceNumber,
                                       uint64_t& blobNumber) override;
  [[nodiscard]] int32_t InternalBlobCopyFrom(const SessionLockHeld& inSession, TqrServerBaseCursor* source,
                                             int32_t sourceField, uint64_t sourceNumber, int32_t targetField,
                                             uint64_t& targetNumber, int64_t count) override;
  [[nodiscard]] int32_t InternalBlobAppendFrom(const SessionLockHeld& inSession, TqrServerBaseCursor* source,
                                               int32_t sourceField, int64_t count, int32_t targetField,
                                               uint64_t targetNumber, uint64_t sourceNumber) override;
  bool GetBlobLinkInfo(int32_t fieldNumber, uint64_t blobNumber, std::string& tableName,
                       uint64_t& sourceNumber) override;
  [[nodiscard]] int32_t InternalDuplicate(const SessionLockHeld& inSession, TqrOpenMode openMode,
                                          TqrAbstractCursor*& cursor, bool keepMode) override;
  [[nodiscard]] int32_t InternalChangePassword(const SessionLockHeld& inSession, std::string_view password) override;
  void GetTablePassword(std::string& password) override { password = table_->Password(); }
  [[nodiscard]] int32_t InternalGetRecordCount(const SessionLockHeld& inSession, uint8_t kind, int64_t& count,
                                               bool estimate) override;
  [[nodiscard]] int32_t InternalRecordInsertBatch(const SessionLockHeld& inSession, TStream* batch) override;
  [[nodiscard]] int32_t InternalReadRecords(const SessionLockHeld& inSession, bool forward, uint8_t* out, size_t stride,
                                            uint32_t max, uint32_t& got) override;
  [[nodiscard]] int32_t InternalCopyRecords(const SessionLockHeld& inSession, TqrAbstractCursor* target,
                                            uint8_t blobMode, bool validate, int32_t commitInterval) override;
  [[nodiscard]] int32_t InternalDeleteRecords(const SessionLockHeld& inSession) override;
  void ForceImplicitTransactions() override;
  [[nodiscard]] int32_t InternalTableStreamGetList(const SessionLockHeld& inSession, TqrStrings& list) override;
  [[nodiscard]] int32_t InternalTableStreamRead(const SessionLockHeld& inSession, std::string_view name,
                                                TStream* stream) override;
  [[nodiscard]] int32_t InternalTableStreamWrite(const SessionLockHeld& inSession, std::string_view name,
                                                 TStream* stream) override;
  [[nodiscard]] int32_t InternalTableStreamDelete(const SessionLockHeld& inSession, std::string_view name) override;
  // Counts of modes 0 to 4: at once when no walk is needed, else a task
  // that walks on its own thread holding the session (cursor_counts.cpp).
  [[nodiscard]] int32_t InternalGetRecordCountExAsync(const SessionLockHeld& inSession, uint8_t kind,
                                                      TqrServerTaskInfo*& task, bool& start) override;
  // Stops a running count task first: it walks with this cursor's filters.
  void Shutdown() override;
  void IterateRecords(uint8_t* record, bool backward, const TqrIterateRecordCallback& onRecord) override;
  [[nodiscard]] int32_t RenameField(int32_t fieldNumber, std::string_view newName) override;

  // Reorders the table's records physically in the order of key (an index
  // over the table's fields, not owned): afterwards a scan in physical order
  // gives the key order.  `qrErrNotSupported` (12289) for a key that cannot order records.
  // Runs the write protocol; the cursor ends before the first record.
  [[nodiscard]] int32_t SortRecords(const TqrIndexDescriptor& key);
  // A cursor (exclusive, read-write, no BLOB caching) on a new unnamed
  // table of the dictionary in the database's folder; the table and its file
  // go when its last cursor closes (cursor_temporary.cpp).  Converts
  // its own exceptions: the SQL host and the sort engine reach it outside a
  // frame.
  [[nodiscard]] static int32_t CreateTemporary(TqrServerDatabase* database, uint32_t timeout,
                                               TqrDataDictionary& dictionary, TqrServerTableCursor*& cursor);
  // Another cursor on the same temporary table (it has no name to open it
  // by); the table stays until the last of its cursors closes.
  [[nodiscard]] int32_t OpenTemporaryCopy(TqrOpenMode openMode, TqrServerTableCursor*& cursor);
  // Adds an index to the table and fills it from the records, or drops one,
  // all or nothing (server_table_indexes.cpp).  Both run in a transaction
  // of their own: `qrErrTransactionActive` (10256) inside the caller's.
  [[nodiscard]] int32_t AddIndex(const TqrIndexDescriptor& index, bool makeDefault);
  [[nodiscard]] int32_t DropIndex(std::string_view indexName, int32_t indexNumber);
  // The three above for callers that hold the session already: the public
  // forms take the session lock themselves (they are reached outside an
  // operation frame too).
  [[nodiscard]] int32_t InternalSortRecords(const SessionLockHeld& inSession, const TqrIndexDescriptor& key);
  [[nodiscard]] int32_t InternalAddIndex(const SessionLockHeld& inSession, const TqrIndexDescriptor& index,
                                         bool makeDefault);
  [[nodiscard]] int32_t InternalDropIndex(const SessionLockHeld& inSession, std::string_view indexName,
                                          int32_t indexNumber);

  // SqlHostCursor (server_sql_host.cpp): each runs in the public
  // operation frame, as a contract call does.  Reference numbers are the
  // record engine's; indices are added and dropped as AddIndex and DropIndex do.
  [[nodiscard]] int32_t HostGetRefNr(uint64_t& refNr) override;
  TqrServerBaseCursor* HostServerCursor() override { return this; }
  [[nodiscard]] int32_t HostGotoRefNr(uint64_t refNr) override;
  [[nodiscard]] int32_t HostGetRecordByID(TqrLockType lockType, uint64_t refNr, uint8_t* record) override;
  [[nodiscard]] int32_t HostIterateRecords(bool backward, uint8_t* record,
                                           const TqrSqlRecordVisitor& visitor) override;
  [[nodiscard]] int32_t HostBlobGetLink(int32_t fieldNumber, uint64_t blobNumber, bool& isLink,
                                        std::string& tableName, uint64_t& targetNumber) override;
  [[nodiscard]] int32_t HostBlobCreateLink(int32_t fieldNumber, std::string_view tableName, uint64_t targetNumber,
                                           uint64_t& blobNumber) override;
  void HostSetReleaseHook(TqrSqlReleaseHook hook, void* data) override;
  bool HostRefillable() override;
  void HostSetStandby(bool standby) override { standby_ = standby; }
  [[nodiscard]] int32_t HostAddIndex(const TqrIndexDescriptor& descriptor, bool primary) override;
  [[nodiscard]] int32_t HostDropIndex(int32_t indexNumber) override;
  [[nodiscard]] int32_t HostSortRecords(TqrBaseKeyDescriptor& key) override;
  [[nodiscard]] int32_t HostRebuildIndexTask(int32_t indexNumber, TqrAbstractTaskInfo*& task) override;
  // The hook's call, when one is set (the table's close request).
  void CallReleaseHook() {
    if (releaseHook_) releaseHook_(releaseHookData_, this);
  }
  bool HasReleaseHook() const { return releaseHook_ != nullptr; }

  TqrServerRootTable* RootTable() const { return table_; }
  // The table the cursor reads and changes: the root table's harness or
  // that of one of its nested tables.
  TqrTableHarness& Data() const { return *data_; }
  bool IsNested() const { return !nestedPath_.empty(); }
  const std::string& NestedPath() const { return nestedPath_; }
  // The cursor's table's name: the root table's, and for a nested table
  // its path after ":".
  std::string TableName() const {
    return nestedPath_.empty() ? table_->Name() : table_->Name() + qrChildNameSeparator + nestedPath_;
  }
  // The locks of the cursor's table (the root's or the nested table's own).
  TqrTableLockContainer& Locks() const { return table_->Locks(*data_); }
  // The indices of the cursor's table; null without any.
  TqrBaseIndicesEngine* DataIndices() const;
  // Its indices extension; null when it never had indices.
  TqrIndicesExtension* DataIndicesExtension() const;
  TqrShareMode ShareMode() const { return shareMode_; }
  uint64_t PseudoReference() const { return pseudoRef_; }
  // The position (`TqrIndexPathPosition`) and the current record's reference.
  TqrIndexPathPosition GetPosition() const { return path_->Position; }
  int64_t CurrentReference() const { return path_->RefNr; }
  // The current index engine; null in physical order.
  TqrStaticKeyBstarTreeIndexEngine* CurrentIndex() const { return index_; }
  TqrBaseBlobHandler& BlobHandler() const { return *blobHandler_; }
  // Levels of the context's transaction ended (`remaining` still open);
  // the context tells the cursors whose BLOB handler follows them.
  void TransactionLevelsEnded(size_t remaining, bool committed);

 protected:
  void DoAfterConstruction() override;
  void DoDestroy() override;

 private:
  friend class TqrKeyFieldsSource;
  friend class TqrRecordPathGuard;
  friend class TqrServerGetRecCountTaskInfo;
  friend class TqrServerBulkAppend;
  // Counts: whether mode needs a walk over the records; the count the
  // engines answer at once (engine padlock held by the caller); the walk
  // from the first record within the range (filters kept for modes 3 and 4
  // only), the place kept.  step(count, code) answering true stops the walk
  // with `qrErrUpdateAborted` (13062).
  bool CountNeedsWalk(uint8_t kind) const;
  int64_t FastCount(uint8_t kind, TqrBaseTransaction* t) const;
  // Converts its own exceptions: the place and the filters are put back after
  // any failure, and the count task's thread calls it too.
  [[nodiscard]] int32_t WalkCount(uint8_t kind, int64_t& count, int64_t stepEvery,
                                  const std::function<bool(int64_t, int32_t)>& step);
  // Cancels a running count task, waits for it and forgets it.
  void StopCountTask();
  // The running transaction's link on this table, or null.
  TqrTableLink* FindLink() const;
  // What AcquireTableTransLock(true, ...) would answer 0 to at once without
  // a step of its own: a transaction that may write the table holds it
  // exclusively already, as FindLink's cache last saw it.
  bool HoldsTableForWrites() const;
  // FindLink's last answer, good while the transaction's links stamp stays.
  struct LinkCache {
    const TqrServerTransaction* Transaction = nullptr;
    uint64_t Stamp = 0;
    TqrTableLink* Link = nullptr;
  };
  mutable LinkCache linkCache_;
  // Write protocol pieces.
  struct WriteScope;
  // The chunked copy of BlobCopyFrom and BlobAppendFrom: count bytes (-1:
  // all) of the source BLOB into target from offset 0; copied the bytes moved.
  [[nodiscard]] int32_t CopyBlobBytes(const SessionLockHeld& inSession, TqrServerBaseCursor* source,
                                      int32_t sourceField, uint64_t sourceNumber, int32_t targetField, uint64_t target,
                                      int64_t count, int64_t& copied);
  // A change's check that no other cursor holds the table locked against
  // it (a record lock on the pseudo reference, for the change's length).
  struct ShareGrant {
    TqrLockResult Result = lrGrantedExisting;
    bool Fast = false;  // held without the lock container's gate
  };
  [[nodiscard]] int32_t ShareCheck(ShareGrant& granted);
  void ReleaseShareCheck(const ShareGrant& granted);
  [[nodiscard]] int32_t RunWrite(const SessionLockHeld& inSession,
                                 const std::function<int32_t(TqrBaseTransaction*)>& operation);
  // Opens a transaction level of the operation's own (inside a running
  // transaction too) and takes the table's exclusive lock in it; open says
  // whether the level was opened, for the rollback of a later failure.
  [[nodiscard]] int32_t StartOwnWriteLevel(const SessionLockHeld& inSession, OwnLevel& level);
  [[nodiscard]] int32_t TransactionLockError(TqrTableLink* link, bool exclusive, bool upgrade);
  // Notices 32 to 35.
  [[nodiscard]] int32_t Notify(uint8_t action, bool before, TqrNotifyArgs args);
  // Whether a record notice has anyone to hear it (checked before its
  // arguments are built: the read paths ask once per record).
  bool NoticeHeard() const { return refInt_.get() != nullptr || MayHaveExtenders(); }
  // The transaction reads and changes go through (null outside one).
  TqrBaseTransaction* StorageTransaction() const;
  // Index and path.
  void SetIndex(TqrStaticKeyBstarTreeIndexEngine* index);
  void FreeKeyBuffers();
  // Puts the path on the record in the current index (re-reading the key in
  // the transaction) and checks it: 0 or the path's code.
  [[nodiscard]] int32_t RepositionPath(TqrBaseTransaction* t);
  // Builds key from a record (or copies a key): 0, or the builder's code.
  [[nodiscard]] int32_t MakeKey(const uint8_t* keyOrRecord, bool isKey, uint8_t* key, int64_t refNr = 0);
  // -1 before the range, 1 after it, 0 inside (always 0 without index).
  int CheckRange(const uint8_t* key) const;
  void ApplyRangeToPath();
  // Whether a new or changed record stays visible: range, filters.
  [[nodiscard]] int32_t RecordRangeCheck(const uint8_t* record, int64_t refNr);
  // Physical and index moves (engine padlock held by the caller).
  bool Move(TqrBaseTransaction* t, bool forward);
  // On the sequential access index: up to max records after (before) the
  // current one in its record block, read into out every stride bytes (and
  // their references into refs, when given) and the path put on the last;
  // 0 when none is served that way (server_table_record_order.cpp).
  uint32_t ReadOnInRecordBlock(TqrBaseTransaction* t, uint8_t* out, size_t stride, int64_t* refs, uint32_t max,
                               bool forward);
  // The next (prior) record from the block copy in the read hint alone,
  // the path put on it: false, with nothing changed, when the copy cannot
  // serve it.  Touches nothing the table shares.
  bool StepInBlockCopy(TqrBaseTransaction* t, uint8_t* out, bool forward);
  // Whether the path stands on a record that reads can go on from in
  // record order.
  bool OnRecordInOrder() const;
  // Whether reads walk in record order: set with the index.
  void NoteIndexOrder();
  [[nodiscard]] int32_t ReadCurrent(TqrBaseTransaction* t, uint8_t* record);
  // The read of the record of a whole unique key with the table's engine
  // padlock held shared, beside other readers of the table: true with the
  // outcome in `r`, false (nothing done) when the padlock is held or the
  // engines cannot serve it so; the caller then reads with it held.
  bool SharedKeyRead(TqrBaseTransaction* t, const uint8_t* keyOrRecord, bool isKey, uint8_t* record, int32_t& r);
  int32_t WholeKeyFieldCount(int32_t fieldCount, int32_t partialLength);
  // Converts its own exceptions: the SQL host's scans reach it outside a
  // frame, and copies and deletions go on with its code.
  [[nodiscard]] int32_t GetNextOrPrior(TqrLockType lockType, uint8_t* record, bool forward);
  // One step of GetNextOrPrior with its read into buffer (when given),
  // engine padlock held: 0, the end's code or a filter's time-out.
  [[nodiscard]] int32_t StepAndRead(TqrBaseTransaction* t, uint8_t* buffer, bool forward);
  // InternalReadRecords forward for a cursor with no references and no
  // record filter: the run's references taken on the index first, then the
  // records read block by block, each into its place.  quiet: whether a run
  // longer than a slice may let go of the padlock between slices (it turns
  // false once something changed in between).
  [[nodiscard]] int32_t ReadRunByBlocks(uint8_t* out, size_t stride, uint32_t max, uint32_t& got,
                                        std::vector<int64_t>& refs, bool& quiet);
  // A copy's walk on a key read once in record order (copy_spread.h):
  // every reference taken on the index, then each record read once, a
  // batch at a time in block order, the engine padlock let go between
  // slices and batches.  done false, with nothing the spread took counting,
  // when the cache's stamp moved meanwhile (ReadRunByBlocks' rule); the
  // path then stands anywhere.
  [[nodiscard]] int32_t SpreadByKey(TqrCopySpread& spread, size_t stride, bool& done);
  // The checks of a copy's target before anything runs; blobFields gets
  // the BLOB fields both layouts share.
  [[nodiscard]] int32_t CopyTargetCheck(TqrAbstractCursor* destination, uint8_t blobMode,
                                        TqrServerTableCursor*& target, std::vector<int32_t>& blobFields);
  // The BLOBs of one copied record: made null (mode 0) or copied into the
  // target, the record then naming the copies.
  [[nodiscard]] int32_t CopyRecordBlobs(const SessionLockHeld& inSession, TqrServerTableCursor& target,
                                        const std::vector<int32_t>& blobFields, uint8_t blobMode,
                                        const uint8_t* source, uint8_t* record, TqrMemoryStream& blob);
  // One copied record stored in the target (appended when bulk is given,
  // else inserted under the target's rules); a refusal names the record's
  // place in the source.
  [[nodiscard]] int32_t StoreCopiedRecord(const SessionLockHeld& inSession, TqrServerTableCursor& target,
                                          TqrServerBulkAppend* bulk, bool blobsCopied, uint8_t* record,
                                          int64_t number);
  // Every record deleted in physical order, inside DeleteRecords' level,
  // when nothing narrows what the cursor sees; deleted counts them.
  [[nodiscard]] bool CanDeleteInBulk() const;
  [[nodiscard]] int32_t DeleteInBulk(int64_t& deleted);
  [[nodiscard]] int32_t DeleteOneOfARun(int64_t ref, bool& changed);
  // The whole table emptied in one storage step when, beyond
  // CanDeleteInBulk, nothing hears of each record; done tells whether it ran
  // (else the record-by-record path follows).
  [[nodiscard]] int32_t EmptyInOneStep(int64_t& deleted, bool& done);
  [[nodiscard]] bool CanDeleteRangeInBulk() const;
  [[nodiscard]] int32_t DeleteRangeInBulk(int64_t& deleted);
  // Whether a reference or an extender hears record deletes; when none
  // does, a run's records and keys go in one storage call.
  [[nodiscard]] bool DeleteNoticesHeard();
  [[nodiscard]] int32_t DeleteRunTogether(const int64_t* refs, size_t count, bool& changed, int64_t& deleted);
  // Record numbers under an active filter chain, by walking: the current
  // record's number, or (place) the cursor put on record `number`.  Converts
  // its own exceptions: the place is put back after any failure.
  [[nodiscard]] int32_t WalkRecNo(int64_t& number, bool fromEnd, bool place);
  void SetPathToRecord(const uint8_t* record, int64_t refNr);
  // The same for the record an insert just stored (the engine padlock held
  // since): the key the indices built for it, when they kept it.
  void SetPathToInserted(const uint8_t* record, int64_t refNr);
  // Made on first use for path_'s index; engine padlock held.
  void PrepareSparePath();
  void TakeBackInsert(int64_t refNr, bool locked, uint32_t autoValue);
  int32_t AutoIncField() const { return autoIncField_; }

  // Deletes the BLOBs of abandoned edits before the cursor goes.
  void SettleBlobEdits();

  TqrServerRootTable* table_;
  TqrTableHarness* data_;
  std::string nestedPath_;
  TqrShareMode shareMode_;
  bool blobCaching_ = false;
  // The context tells this cursor when its transaction's levels end.
  bool followsLevels_ = false;
  uint64_t pseudoRef_;
  TqrShareHolder shareHolder_;  // this cursor and pseudoRef_
  // Whether records may hold BLOBs: without, the BLOB handler has nothing
  // to check or note around a record's insert.
  bool recordBlobs_ = true;
  std::vector<uint8_t> oldRecord_;
  // DeleteRunTogether's records and record locks, kept between runs.
  std::vector<uint8_t> runRecords_;
  std::vector<TqrLockResult> runLocks_;
  // The record block this cursor's reads keep going to, copied (reads in
  // key order of a table filled in that order stay in one block for a run;
  // on the sequential access index every walk does).
  TqrRecordReadHint readHint_;
  // A shared key read passed an inner index node the index's copies had
  // room for: the next key read holds the padlock, so that it keeps it.
  bool keyReadFills_ = false;
  qrOwned<TqrBaseBlobHandler> blobHandler_;
  TqrStaticKeyBstarTreeIndexEngine* index_ = nullptr;  // borrowed from the indices engine
  int32_t indexNumber_ = -1;
  qrOwned<TqrStaticKeyBstarTreeIndexPath> path_;
  // An insert moves the cursor by swapping this in for path_ (the old place
  // kept here until the insert has succeeded); dropped with path_.
  qrOwned<TqrStaticKeyBstarTreeIndexPath> sparePath_;
  uint8_t* searchKey_ = nullptr;
  struct Bound {
    uint8_t* Key = nullptr;
    int32_t PartialLength = 0;
    int32_t FieldCount = 0;
    bool Exclusive = false;
    bool Present = false;
  };
  Bound start_, end_;
  int32_t autoIncField_ = -1;
  int32_t recRevField_ = -1;  // the record-revision field, -1 none
  int32_t readPortal_ = 0;  // read-portal entries held (nested reads enter again)
  bool inTableList_ = false;
  int64_t lastForKeyRef_ = 0;
  TqrServerGetRecCountTaskInfo* countTask_ = nullptr;  // the task refers back; freed by the session
  qrOwnedAtomic<TqrBaseRefIntegrityEngine> refInt_;  // offered every record notice first
  // Implicit levels are forced by the references alone and their insert
  // notices only read: an insert inside a running transaction opens no level
  // and takes its record back when they refuse it.
  bool insertTakesBack_ = false;
  bool implicitForcedByRefs_ = false;  // implicit levels forced by the references alone
  TqrSqlReleaseHook releaseHook_ = nullptr;
  void* releaseHookData_ = nullptr;
  // Kept by the SQL engine to fill its table again (HostSetStandby); a
  // change of the dictionary (a field renamed, an index added or dropped)
  // through another cursor spoils it (the table's cursor padlock).
  bool standby_ = false;
  bool standbySpoilt_ = false;
  void SpoilStandbyCursors();
  mutable std::atomic<IqrLockSession*> lockSession_{nullptr};  // GetLockSession's answer, once known
};

// The texts of `qrErrNotSupported` (12289): an index added to or dropped from
// a nested table through its cursor (the root's dictionary holds it), and
// cursors on tables kept in memory by a read-only folder or by a folder in
// memory whose private directory could not be made.
inline constexpr const char* qrNestedIndexChangeText =
    "The indices of a nested table change with its root table's restructure, not through its cursors";
inline constexpr const char* qrMemoryTableCursorText =
    "Cursors on tables kept in memory need a writable folder on disk: the server keeps their records in hidden table "
    "files of the folder, or of the engine's temporary folder for a folder in memory";

// Opens a table cursor (CursorOpen's core): share checks unless skipped,
// the read-only table rule, the cursor.  Under the database's session lock.
[[nodiscard]] int32_t qrOpenTableCursor(TqrServerDatabase* database, const std::string& name,
                                        std::string_view password, TqrOpenMode openMode, TqrShareMode shareMode,
                                        uint32_t timeout, bool skipShareCheck, TqrServerTableCursor*& cursor);

// Bytes of the run buffer that copies keep from one to the next.
size_t qrKeptCopyRunBytes();

// How copies through a key read their source; tests shrink the sizes so
// that small tables take each way.
struct TqrCopyReading {
  size_t RunBytes = 0;     // a run's bytes at most; 0: the default
  uint64_t CacheBytes = 0; // what the cache is taken to hold; 0: its limit
  bool ReadOnce = true;    // whether a source the cache cannot hold is read once
};
void qrSetCopyReading(const TqrCopyReading& reading);

}  // namespace qr
