// Copies of every record of a cursor into another table, and deletes of
// every record a cursor sees.
//
// Both run in a transaction level of their own, a nested one inside a
// caller's transaction: success commits the level, a failure rolls it back,
// so nothing of a failed copy or delete is left.  When the failure came
// after records were written inside a caller's transaction, that
// transaction is marked corrupt as well (`qrErrTransactionCorrupt` (15443) at its
// commit): a caller that goes on as if the work were done must not commit.
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/format.h"
#include "foundation/kept_scratch.h"
#include "foundation/large_buffer.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include "server/cursor/copy_spread.h"
#include "server/cursor/cursor_scopes.h"
#include "server/cursor/server_bulk_append.h"
#include "server/cursor/server_cursor.h"
#include "storage/block_access.h"
#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace qr {

namespace {

// What a run read a block at a time may hold of source records, and of
// rows.  A run of a million-row table's keys meets each record block
// several times at this size; smaller, each row pays a block fetch of its
// own.  (Runs of 32 MiB, reading a 200,000-row source larger than the cache
// once instead of twice, were not measurably faster: the run's scattered
// writes cost what the second read saved.)
constexpr size_t kRunBytes = size_t{1} << 24;
constexpr size_t kLongestRun = size_t{1} << 20;

std::atomic<size_t> runBytesSet{0};
std::atomic<uint64_t> cacheBytesSet{0};
std::atomic<bool> readOnceSet{true};

size_t RunBytes() {
  const size_t set = runBytesSet.load(std::memory_order_relaxed);
  return set != 0 ? set : kRunBytes;
}

// The run buffer of copies, kept from one copy to the next (whatever the
// tables) so that a run of copies maps and faults it once; at most 32 MiB
// stays between copies.
TqrKeptScratch<TqrLargeBytes>& KeptCopyRuns() {
  static TqrKeptScratch<TqrLargeBytes> kept(size_t{32} << 20);
  return kept;
}

// The scratch of spreads (copy_spread.h), kept the same way: a run's sorted
// references, or the pages and a batch.
TqrKeptScratch<TqrLargeBytes>& KeptCopySpreads() {
  static TqrKeptScratch<TqrLargeBytes> kept(size_t{32} << 20);
  return kept;
}

// Runs from which a source the cache cannot hold is spread instead.  A
// spread costs about what three reads of the source by blocks cost (the key
// walk, and its records written to temporary storage and read back):
// measured under an 8 MB cache, 1,000,000 rows of 110 bytes in random
// order took 1.4-2.1 s in seven runs read by blocks, 0.9-1.1 s spread (the
// target's appends included, 0.25 s); 200,000 rows 0.10-0.18 s in two runs,
// 0.17-0.20 s spread.
constexpr int64_t kSpreadRuns = 4;

// Where a walk on a key spreads its source (copy_spread.h): when the
// source's records are more than the cache holds, runs read by blocks would
// each read them from the file again.  Null when they would not, or would
// not often enough, or when no temporary storage can be had.
qrOwned<TqrTemporaryStorage> SpreadStorage(TqrBaseRecordEngine& records, int64_t expected, uint32_t runRows,
                                           size_t length) {
  if (!readOnceSet.load(std::memory_order_relaxed) || !TemporaryStorageClass) return nullptr;
  if (expected <= (kSpreadRuns - 1) * static_cast<int64_t>(runRows)) return nullptr;
  TqrBlockAccess* access = records.Access();
  TqrBufferManager* bm = access && access->File ? access->File->BufferManager : nullptr;
  if (!bm) return nullptr;
  uint64_t cache = cacheBytesSet.load(std::memory_order_relaxed);
  if (cache == 0) cache = uint64_t{bm->GetMaxRam()} << 20;
  if (static_cast<uint64_t>(expected) * length <= cache) return nullptr;
  qrOwned<TqrTemporaryStorage> storage;
  try {
    storage.reset(TemporaryStorageClass(bm->TempStoragePath()));
  } catch (...) {
    // No scratch file to be had: the runs are read by blocks, as always.
    return nullptr;
  }
  if (storage && !storage->Accepts(0)) storage.reset();
  return storage;
}

// A cursor's place, put back on every exit.  The cursor's path member is
// held, not the path: an insert swaps another path object in.
class KeptPlace {
 public:
  KeptPlace(qrOwned<TqrStaticKeyBstarTreeIndexPath>& path, TqrStaticKeyBstarTreeIndexEngine* index,
            TqrPadlock& padlock)
      : path_(path), padlock_(padlock) {
    saved_.reset(qr::create<TqrStaticKeyBstarTreeIndexPath>());
    saved_->Create(index);
    saved_->Assign(*path);
  }
  ~KeptPlace() {
    PadlockGuard g(padlock_);
    path_->Assign(*saved_);
  }

 private:
  qrOwned<TqrStaticKeyBstarTreeIndexPath>& path_;
  TqrPadlock& padlock_;
  qrOwned<TqrStaticKeyBstarTreeIndexPath> saved_;
};

// A record the target refused stops the copy whole; the refusal names the
// record's place in the source's order.
int32_t NameSourceRecord(int32_t code, int64_t number) {
  const auto [pendingCode, text] = EqrBaseException::GetPendingError();
  const std::string reason = EqrBaseException::ExpandErrorText(code, pendingCode == code ? text : std::string());
  return EqrBaseException::ReturnPendingError(code, Format("%s (record %d of the source)", {reason, number}));
}

}  // namespace

size_t qrKeptCopyRunBytes() { return KeptCopyRuns().KeptBytes(); }

void qrSetCopyReading(const TqrCopyReading& reading) {
  runBytesSet = reading.RunBytes;
  cacheBytesSet = reading.CacheBytes;
  readOnceSet = reading.ReadOnce;
}

namespace {

// How many records a copy's run holds: the longest run and the first one.
struct CopyRunRows {
  uint32_t Longest = 256;
  uint32_t First = 256;
};

// A walk on a key takes long runs, read a block at a time: the longer the
// run, the more of its records share a block, and each run meets nearly
// every block of a source whose keys are not in record order, which a
// source larger than the cache reads from the file again.  So the source's
// count is split into as few runs of even length as the byte cap allows (a
// small source costing no large buffer), never shorter than a slice.  Only
// runs past that count (a source that grew since) double: a larger buffer
// taken just to find the end would be fresh memory for nothing.
CopyRunRows CopyRunLengths(bool byBlocks, size_t sourceLength, int64_t expected) {
  if (!byBlocks) return {};
  const size_t perRecord = std::max<size_t>(sourceLength, 1);
  CopyRunRows rows;
  rows.Longest = static_cast<uint32_t>(std::clamp<size_t>(RunBytes() / perRecord, 256, kLongestRun));
  rows.First = std::min<uint32_t>(rows.Longest, 16384);
  if (expected > rows.First) {
    const uint64_t count = static_cast<uint64_t>(expected), runs = (count + rows.Longest - 1) / rows.Longest;
    rows.First = static_cast<uint32_t>(std::clamp<uint64_t>((count + runs - 1) / runs, rows.First, rows.Longest));
  }
  return rows;
}

}  // namespace

int32_t TqrServerTableCursor::CopyTargetCheck(TqrAbstractCursor* destination, uint8_t blobMode,
                                              TqrServerTableCursor*& target, std::vector<int32_t>& blobFields) {
  target = dynamic_cast<TqrServerTableCursor*>(destination);
  if (!target) return qrErrInvalidHandle;
  if (target->Database()->GetSession() != Database()->GetSession()) return qrErrDifferentSessions;
  if (target->table_ == table_) return qrErrSameTable;
  // Modes 0 (BLOBs become null) and 1 (BLOBs copied); no other is defined.
  if (blobMode > 1) return qrErrInvalidParameter;
  TqrFieldsDescriptor& fields = *Data().Dictionary().GetFieldsDescriptor();
  if (!fields.IsLayoutCompatible(*target->Data().Dictionary().GetFieldsDescriptor(), &blobFields))
    return qrErrIncompatibleDictionaries;
  if (target->readOnly_) return target->readOnlyCode_;
  return target->CheckTransactionState();
}

int32_t TqrServerTableCursor::CopyRecordBlobs(const SessionLockHeld& inSession, TqrServerTableCursor& target,
                                              const std::vector<int32_t>& blobFields, uint8_t blobMode,
                                              const uint8_t* source, uint8_t* record, TqrMemoryStream& blob) {
  TqrFieldsDescriptor& fields = *Data().Dictionary().GetFieldsDescriptor();
  TqrFieldsDescriptor& targetFields = *target.Data().Dictionary().GetFieldsDescriptor();
  for (int32_t f : blobFields) {
    if (targetFields.IsFieldNull(f, record)) continue;
    if (blobMode == 0) {
      targetFields.SetFieldNull(f, record, true);
      continue;
    }
    const uint64_t number = qrGetLE64(fields.GetFieldPointer(f, source));
    int64_t length = 0;
    int32_t r = InternalBlobGetLength(inSession, f, number, length, false);
    if (r == 0 && length > std::numeric_limits<int32_t>::max()) r = qrErrReadFailure;
    if (r == 0) {
      blob.SetSize(0);
      blob.Seek(0, soBeginning);
      r = InternalBlobRead(inSession, f, number, 0, static_cast<int32_t>(length), &blob, false);
    }
    if (r == 0 && blob.GetSize() != length) r = qrErrReadFailure;
    uint64_t copy = 0;
    if (r == 0) r = target.InternalBlobCreate(inSession, f, copy);
    if (r == 0 && length > 0)
      r = target.InternalBlobWrite(inSession, f, copy, 0, static_cast<int32_t>(length), blob.Memory());
    if (r != 0) return r;
    qrPutLE64(targetFields.GetFieldPointer(f, record), copy);
  }
  return 0;
}

int32_t TqrServerTableCursor::InternalCopyRecords(const SessionLockHeld& inSession, TqrAbstractCursor* destination,
                                                  uint8_t blobMode, bool, int32_t) {
  TqrServerTableCursor* target = nullptr;
  std::vector<int32_t> blobFields;
  if (int32_t e = CopyTargetCheck(destination, blobMode, target, blobFields)) return e;
  TqrFieldsDescriptor& fields = *Data().Dictionary().GetFieldsDescriptor();
  TqrFieldsDescriptor& targetFields = *target->Data().Dictionary().GetFieldsDescriptor();
  ShareGrant granted;
  if (int32_t e = target->ShareCheck(granted)) return e;
  TqrServerTransContext* context = target->context_;
  const bool callerTransaction = context->InTransaction();
  int64_t copied = 0;
  int64_t storing = 0;  // the source record being stored, named by a failure
  int32_t r = 0;
  {
    OwnLevel level(context);
    TransLockScope sourceLock(*this);
    KeptPlace sourcePlace(path_, index_, table_->EnginePadlock());
    KeptPlace targetPlace(target->path_, target->index_, target->table_->EnginePadlock());
    try {
      r = level.Start(inSession);
      if (r == 0) r = target->AcquireTableTransLock(true, false);
      if (r == 0) r = sourceLock.Acquire();
      const int32_t autoInc = target->autoIncField_;
      int64_t highest = 0;
      if (r == 0 && autoInc >= 0) r = target->InternalAutoIncGet(inSession, highest);
      // Into a new table: records appended, keys built at the end.
      TqrServerBulkAppend bulk(*target);
      const bool inBulk = r == 0 && bulk.Start();
      // The source's committed count: a filter or a change since only
      // makes it less exact.
      int64_t expected = 0;
      if (r == 0) {
        PadlockGuard g(table_->EnginePadlock());
        expected = Data().Records().GetRecordCount(nullptr);
      }
      if (inBulk) bulk.ExpectRecords(expected);
      std::vector<uint8_t> record(static_cast<size_t>(targetFields.GetRecordLength()));
      qrOwned<TqrMemoryStream> blob(qr::create<TqrMemoryStream>());
      path_->SetToBof();
      // Without BLOBs to copy the source is read in runs: its leaf copy
      // then survives the target's index writes for a whole run.
      const bool inRuns = blobMode == 0 || blobFields.empty();
      const size_t sourceLength = static_cast<size_t>(fields.GetRecordLength());
      const bool byBlocks = inRuns && !refInt_ && !FilterActive() && !readHint_.InOrder;
      const CopyRunRows rows = CopyRunLengths(byBlocks, sourceLength, expected);
      const uint32_t longest = rows.Longest;
      uint32_t runRows = rows.First;
      bool quiet = true;
      std::vector<int64_t> refs;
      // Not cleared when it grows: a run reads only what it wrote.
      TqrBorrowedScratch<TqrLargeBytes> borrowed(KeptCopyRuns());
      TqrLargeBytes& run = borrowed.Value();
      uint32_t inRun = 0, taken = 0;
      uint64_t readRows = 0;
      int32_t runEnd = 0;
      {
        DeadlineScope deadline(*this);
        // A run read a block at a time loads the source's blocks mostly in
        // ascending order: those the cache lacks come many to a read.
        TqrReadAheadScope ahead(byBlocks ? Data().File() : nullptr);
        // A source the cache cannot hold is read once instead, in record
        // order, its runs kept in temporary storage.
        qrOwned<TqrTemporaryStorage> spreadStorage;
        if (r == 0 && byBlocks && !NoticeHeard())
          spreadStorage = SpreadStorage(Data().Records(), expected, runRows, sourceLength);
        TqrBorrowedScratch<TqrLargeBytes> spreadScratch(KeptCopySpreads());
        std::optional<TqrCopySpread> spread;
        uint32_t spreadRun = 0;
        if (spreadStorage) {
          spread.emplace(*spreadStorage, spreadScratch.Value(), runRows, sourceLength,
                         static_cast<uint64_t>(std::max<int64_t>(expected, 0)));
          bool done = false;
          r = SpreadByKey(*spread, sourceLength, done);
          if (r == 0 && !done) {
            // Something changed meanwhile: the runs are read by blocks.
            spread.reset();
            PadlockGuard g(table_->EnginePadlock());
            path_->SetToBof();
          }
        }
        while (r == 0) {
          const uint8_t* source = oldRecord_.data();
          if (inRuns) {
            if (taken == inRun) {
              if (runEnd != 0) {
                r = runEnd;
                break;
              }
              if (run.size() < size_t{runRows} * sourceLength) {
                run.Reset();
                run = TqrLargeBytes(size_t{runRows} * sourceLength);
                qrLargeBufferPrefault(run.data(), run.size());
              }
              if (spread) {
                inRun = spreadRun < spread->Runs() ? spread->TakeRun(spreadRun++, run.data()) : 0;
                runEnd = inRun == 0 ? qrErrEndOfTable : 0;
              } else {
                runEnd = byBlocks ? ReadRunByBlocks(run.data(), sourceLength, runRows, inRun, refs, quiet)
                                  : InternalReadRecords(inSession, true, run.data(), sourceLength, runRows, inRun);
              }
              readRows += inRun;
              if (inRun == runRows && readRows > static_cast<uint64_t>(std::max<int64_t>(expected, 0)))
                runRows = std::min(longest, runRows * 2);
              taken = 0;
              if (inRun == 0) {
                r = runEnd != 0 ? runEnd : qrErrEndOfTable;
                break;
              }
            }
            source = run.data() + size_t{taken++} * sourceLength;
          } else {
            r = GetNextOrPrior(qrltNoLock, oldRecord_.data(), true);
            if (r != 0) break;
          }
          std::copy_n(source, record.size(), record.data());
          r = CopyRecordBlobs(inSession, *target, blobFields, blobMode, source, record.data(), *blob);
          if (r == 0) {
            storing = copied + 1;
            r = StoreCopiedRecord(inSession, *target, inBulk ? &bulk : nullptr, !blobFields.empty() && blobMode != 0,
                                  record.data(), storing);
            storing = 0;
          }
          if (r == 0) {
            ++copied;
            if (autoInc >= 0 && !targetFields.IsFieldNull(autoInc, record.data()))
              highest = std::max<int64_t>(highest, qrGetLE32(targetFields.GetFieldPointer(autoInc, record.data())));
          }
        }
      }
      if (r == qrErrEndOfTable) r = 0;
      if (r == 0 && inBulk) r = bulk.Finish();
      sourceLock.Release();
      if (r == 0 && autoInc >= 0) r = target->InternalAutoIncSet(inSession, highest);
      if (r == 0) r = level.Commit();
    } catch (...) {
      r = HandleCurrentException();
      if (storing > 0) r = NameSourceRecord(r, storing);
    }
    sourceLock.Release();
    level.Rollback();
    if (r != 0 && callerTransaction && copied > 0) (void)context->MarkTransactionCorrupted();
  }
  target->ReleaseShareCheck(granted);
  return r;
}

int32_t TqrServerTableCursor::StoreCopiedRecord(const SessionLockHeld& inSession, TqrServerTableCursor& target,
                                                TqrServerBulkAppend* bulk, bool blobsCopied, uint8_t* record,
                                                int64_t number) {
  // A copy is a load: the target's rules hold for it as for a cursor
  // insert, whatever the caller asked.
  const int32_t r =
      bulk ? bulk->Append(record) : target.InternalRecordInsert(inSession, qrltNoLock, qrInsertValidate, record);
  if (r != 0) return NameSourceRecord(r, number);
  if (bulk && blobsCopied) {
    // Stored past the insert path: the copies belong to the record now.
    PadlockGuard g(target.table_->EnginePadlock());
    target.blobHandler_->RecordBlobsStored(record, target.StorageTransaction());
  }
  return 0;
}

bool TqrServerTableCursor::CanDeleteInBulk() const {
  // References, filters, key filters, ranges and forced implicit levels
  // each need the record-by-record path (cascades, what the cursor sees,
  // a level per record).
  return !refInt_ && !forceImplicit_ && !FilterActive() && !KeyFilterActive() && !start_.Present && !end_.Present;
}

// The records are taken in physical order, a run of references at a time;
// the walk goes on from a record still there (the run's last is deleted
// with the next run), so it never starts from a deleted slot.  Each record
// keeps what the per-record delete gives it: its record lock, both delete
// notices, its BLOBs released.  The index path is not followed: the caller
// puts the cursor before the first record afterwards.
// One record of a run: what a record delete gives it (its record lock,
// both delete notices, its BLOBs released) without the delete's own
// transaction level, position refresh and second read.  changed tells the
// caller that storage was touched, so a failure later corrupts the level.
int32_t TqrServerTableCursor::DeleteOneOfARun(int64_t ref, bool& changed) {
  RecordLockHold lock(*this, static_cast<uint64_t>(ref));
  if (!qrLockGranted(lock.Acquire(false))) return ReturnLockError(qrErrRecordLocked);
  {
    PadlockGuard g(table_->EnginePadlock());
    Data().Records().ReadRecord(StorageTransaction(), oldRecord_.data(), ref);
  }
  TqrNotifyArg before[] = {static_cast<const void*>(oldRecord_.data()), ref};
  int32_t r = Notify(qreaRecordDelete, true, before);
  if (r == 0) {
    PadlockGuard g(table_->EnginePadlock());
    TqrBaseTransaction* t = StorageTransaction();
    changed = true;
    Data().DeleteRecord(t, ref);
    r = blobHandler_->ReleaseRecordBlobs(t, oldRecord_.data());
  }
  if (r == 0) {
    TqrNotifyArg after[] = {static_cast<const void*>(oldRecord_.data()), ref};
    r = Notify(qreaRecordDelete, false, after);
  }
  if (r == 0) lock.PassTo(CurrentTransaction());
  return r;
}

int32_t TqrServerTableCursor::DeleteInBulk(int64_t& deleted) {
  constexpr size_t kRun = 256;
  std::vector<int64_t> refs;
  refs.reserve(kRun + 1);
  int64_t from = 0;
  bool changed = false;
  int32_t r = 0;
  // A raise goes on to the whole delete, which rolls its level back.
  UndoOnRaise corrupt([&] {
    if (changed) (void)context_->MarkTransactionCorrupted();
  });
  {
    const bool together = !DeleteNoticesHeard();
    for (;;) {
      refs.clear();
      {
        PadlockGuard g(table_->EnginePadlock());
        TqrBaseTransaction* t = StorageTransaction();
        if (from != 0) refs.push_back(from);
        int64_t at = from;
        while (refs.size() <= kRun) {
          int64_t next = 0;
          Data().Records().GetNextRecord(t, next, at, nullptr);
          if (next == 0) break;
          refs.push_back(next);
          at = next;
        }
      }
      if (refs.empty()) break;
      // The last reference starts the next run unless the walk ended.
      const bool more = refs.size() > kRun;
      from = more ? refs.back() : 0;
      const size_t count = more ? refs.size() - 1 : refs.size();
      if (together) {
        r = DeleteRunTogether(refs.data(), count, changed, deleted);
      } else {
        for (size_t i = 0; i < count && r == 0; ++i) {
          r = DeleteOneOfARun(refs[i], changed);
          if (r == 0 && ++deleted % 500 == 1) qrCheckTimeout();
        }
      }
      if (r != 0 || !more) break;
    }
  }
  if (r != 0 && changed) (void)context_->MarkTransactionCorrupted();
  return r;
}

// Nothing may need a word per record: no extender listens to the cursor's
// notices, and the storage keeps no BLOBs or other per-record structure
// beside the records and the indices.  No other cursor may hold a record or
// read lock (they would refuse the records one by one); the table's changes
// become the transaction's as a released record lock makes them.
int32_t TqrServerTableCursor::EmptyInOneStep(int64_t& deleted, bool& done) {
  done = false;
  if (FindExtender<TqrBaseEngineExtender>()) return 0;
  {
    PadlockGuard g(table_->EnginePadlock());
    if (!Data().CanEmptyRecords()) return 0;
  }
  if (!Locks().ClaimEveryRecord(CurrentTransaction(), this)) return 0;
  done = true;
  bool changing = false;
  // A raise goes on to the whole delete, which rolls its level back.
  UndoOnRaise corrupt([&] {
    if (changing) (void)context_->MarkTransactionCorrupted();
  });
  PadlockGuard g(table_->EnginePadlock());
  TqrBaseTransaction* t = StorageTransaction();
  const int32_t count = Data().Records().GetRecordCount(t);
  if (count == 0) return 0;
  deleted = count;
  changing = true;
  Data().EmptyRecords(t);
  return 0;
}

int32_t TqrServerTableCursor::InternalDeleteRecords(const SessionLockHeld& inSession) {
  if (readOnly_) return readOnlyCode_;
  if (int32_t e = CheckTransactionState()) return e;
  const bool callerTransaction = context_->InTransaction();
  OwnLevel level(context_);
  int64_t deleted = 0;
  int32_t r = 0;
  try {
    // Always a level of its own: a delete that fails midway takes back
    // what it deleted.
    r = StartOwnWriteLevel(inSession, level);
    if (r == 0) path_->SetToBof();
    {
      DeadlineScope deadline(*this);
      bool emptied = false;
      if (r == 0 && CanDeleteInBulk()) {
        r = EmptyInOneStep(deleted, emptied);
        if (r == 0 && !emptied) r = DeleteInBulk(deleted);
      }
      // Emptied in one step, the table has no record left to look for.
      if (r == 0 && emptied) r = qrErrEndOfTable;
      if (r == 0 && CanDeleteRangeInBulk()) r = DeleteRangeInBulk(deleted);
      while (r == 0) {
        r = GetNextOrPrior(qrltNoLock, oldRecord_.data(), true);
        if (r != 0) break;
        r = InternalRecordDelete(inSession);
        if (r == 0 && ++deleted % 500 == 1) qrCheckTimeout();
      }
    }
    if (r == qrErrEndOfTable) r = 0;
    if (r == 0) r = level.Commit();
  } catch (...) {
    r = HandleCurrentException();
  }
  level.Rollback();
  if (r != 0 && callerTransaction && deleted > 0) (void)context_->MarkTransactionCorrupted();
  if (r == 0) {
    PadlockGuard g(table_->EnginePadlock());
    path_->SetToBof();
  }
  return r;
}

}  // namespace qr
