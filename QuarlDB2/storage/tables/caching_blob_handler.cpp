// The caching BLOB handler.
#include "storage/tables/caching_blob_handler.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include <algorithm>

namespace qr {

namespace {

// BLOB bytes move between the table and the cache in pieces of this size.
constexpr uint32_t kCopyPiece = 65536;

// Keeps a cursor's BLOB edits apart from the table until the record's fate is known. The BLOB
// operations run their work through Guard, look up the number with Row and branch on the row's
// state: a created BLOB is worked on in the engine, a changed one in its cached copy, and a
// pending deletion mostly answers an error. The record hooks then walk blobFields_ and settle the
// rows against the numbers in the record. PrepareModify must run before FinishModify, and
// InsertFailed relies on the list that PrepareInsert left.
struct HandlerTimeoutScope {
  HandlerTimeoutScope() { qrEnterTimeoutScope(); }
  ~HandlerTimeoutScope() { qrLeaveTimeoutScope(); }
  HandlerTimeoutScope(const HandlerTimeoutScope&) = delete;
  HandlerTimeoutScope& operator=(const HandlerTimeoutScope&) = delete;
};

}  // namespace

// The list of BLOB fields is taken once, here, and the record hooks loop over it without asking
// the descriptor again.
TqrCachingBlobHandler::TqrCachingBlobHandler(TqrBaseBlobEngine& engine, TqrFieldsDescriptor& fields,
                                             TqrBlobCacheProvider& caches, TqrBlobLinkResolver links)
    : engine_(engine), fields_(fields), caches_(caches), links_(links) {
  (void)fields.GetBlobFields(&blobFields_);
}

// Only lets go of the cache. BLOBs still in the created state are not deleted here, so
// CursorClosing has to run before this.
void TqrCachingBlobHandler::BeforeDestruction() {
  cache_.reset();
  TqrObject::BeforeDestruction();
}

int32_t TqrCachingBlobHandler::Guard(const std::function<int32_t()>& body) {
  // Built outside the try block, so the scope is still open while the exception is converted and
  // is left on both paths.
  HandlerTimeoutScope scope;
  try {
    return body();
  } catch (...) {
    return qrConvertException(std::current_exception());
  }
}

int32_t TqrCachingBlobHandler::GuardHook(TqrBaseTransaction* t, const std::function<int32_t()>& body) {
  const int32_t r = Guard(body);
  // A hook may fail after it has already changed some BLOBs or rows, so the level must not pass as
  // good. A null transaction is skipped.
  if (r && t && t->InnermostLevel()) t->MarkCorrupt();
  return r;
}

// Turns a non-zero code into an exception, which lets helpers that return a value give up from any
// depth. Guard turns it back into a code.
void TqrCachingBlobHandler::Check(int32_t code) {
  if (code) throw EqrBaseBlobEngineException(code);
}

TqrBlobCache& TqrCachingBlobHandler::Cache() {
  // If opening fails, this throws. Code that runs after a successful call may therefore use cache_
  // directly.
  if (!cache_) Check(caches_.OpenBlobCache(qrBlobCacheDictionary(), cache_));
  return *cache_;
}

bool TqrCachingBlobHandler::Row(uint64_t number, int32_t field, TqrBlobCacheRow& row) {
  if (!cache_) return false;  // nothing cached yet
  const int32_t r = cache_->FindRow(number, row);
  // Only this code means "no row". Other failures throw, so a failed lookup is not mistaken for a
  // BLOB the edit has not touched.
  if (r == qrErrRecordNotFound) return false;
  Check(r);
  QR_CHECK(field < 0 || row.FieldNo == field, "CachingBlobHandler");
  return true;
}

int64_t TqrCachingBlobHandler::EngineLength(TqrBaseTransaction* t, uint64_t number) {
  int64_t length = 0;
  Check(engine_.GetBlobLength(t, length, number, links_.Length, links_.UserData));
  return length;
}

TqrBlobCacheRow TqrCachingBlobHandler::CopyIn(TqrBaseTransaction* t, int32_t field, uint64_t number, int64_t length) {
  const int64_t whole = EngineLength(t, number);
  // Checked before a row or copy exists, so a refusal leaves no trace. With 100 bytes in the
  // table, a length of 150 is refused and -1 becomes 100.
  if (length > whole) Check(qrErrInvalidBlobLength);
  if (length < 0) length = whole;
  TqrBlobCacheRow row{number, qrBlobCacheChanged, 0, field};
  Check(Cache().CreateCopy(row.CachedBlob));
  Check(cache_->InsertRow(row));
  try {
    qrOwned<TqrMemoryStream> piece(qr::create<TqrMemoryStream>());
    for (int64_t at = 0; at < length;) {
      // The last piece may be shorter: 150000 bytes are copied as 65536, 65536 and 18928.
      const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kCopyPiece, length - at));
      piece->Clear();
      Check(engine_.ReadBlob(t, at, number, n, links_.Read, links_.UserData, *piece));
      // A short read would leave a gap in the copy, since the offset moves on by the full n.
      if (piece->GetSize() != n) Check(qrErrBlobError);
      Check(cache_->WriteCopy(row.CachedBlob, at, n, piece->Memory()));
      at += n;
    }
  } catch (...) {
    // A partial copy would pass for the BLOB's content.
    (void)cache_->DeleteRow(number);
    // The first error is the one passed on; the result of removing the row is ignored.
    throw;
  }
  return row;
}

// Answers 0 for "no BLOB", whether the field is null, has no pointer or holds a zero number, so
// callers need just one test.
uint64_t TqrCachingBlobHandler::BlobOf(int32_t field, const uint8_t* record) const {
  if (fields_.IsFieldNull(field, record)) return 0;
  const uint8_t* p = fields_.GetFieldPointer(field, record);
  return p ? qrGetLE64(p) : 0;
}

// ---- BLOB operations ------------------------------------------------------------

int32_t TqrCachingBlobHandler::Remember(TqrBaseTransaction* t, int32_t field, uint64_t& number) {
  // Uses cache_ without opening it, so the caller must have called Cache() first. On failure the
  // number is zeroed as well, so the caller does not keep one whose BLOB is gone.
  if (const int32_t r = cache_->InsertRow({number, qrBlobCacheCreated, 0, field})) {
    engine_.DeleteBlob(t, number);  // a BLOB no row remembers would never go
    number = 0;
    return r;
  }
  return 0;
}

int32_t TqrCachingBlobHandler::CreateBlob(TqrBaseTransaction* t, int32_t field, uint64_t& number) {
  // Cleared before Guard, so a failure to open the cache answers 0 and not the caller's old value.
  number = 0;
  return Guard([&] {
    (void)Cache();  // opened before a BLOB exists that it must remember
    engine_.CreateBlob(t, number);
    return Remember(t, field, number);
  });
}

int32_t TqrCachingBlobHandler::CreateFileBlob(TqrBaseTransaction* t, int32_t field, const std::string& fileName,
                                              uint64_t& number) {
  number = 0;
  return Guard([&] {
    (void)Cache();  // opened before a BLOB exists that it must remember
    engine_.CreateFileBlob(t, fileName, number);
    return Remember(t, field, number);
  });
}

int32_t TqrCachingBlobHandler::CreateLinkBlob(TqrBaseTransaction* t, int32_t field, uint64_t& number,
                                              uint32_t value1, uint32_t value2, const std::string& name) {
  number = 0;
  return Guard([&] {
    (void)Cache();  // opened before a BLOB exists that it must remember
    engine_.CreateLinkBlob(t, name, number, value1, value2);
    return Remember(t, field, number);
  });
}

int32_t TqrCachingBlobHandler::DeleteBlob(TqrBaseTransaction* t, int32_t field, uint64_t number) {
  return Guard([&] {
    TqrBlobCacheRow row;
    // The table's BLOB is left alone for now; the new row is what tells FinishModify to delete it.
    if (!Row(number, field, row)) return Cache().InsertRow({number, qrBlobCacheDeletePending, 0, field});
    switch (row.BlobStateInfo) {
      case qrBlobCacheCreated:
        // No stored record refers to this BLOB yet, so there is nothing to wait for.
        engine_.DeleteBlob(t, number);
        return cache_->DeleteRow(number);
      case qrBlobCacheChanged:
        // The private copy is of no more use. Its row goes first because rows are looked up by
        // number and the new one has the same number.
        Check(cache_->DeleteRow(number));
        return cache_->InsertRow({number, qrBlobCacheDeletePending, 0, field});
      default:
        // The BLOB is already waiting to be deleted, so a second deletion is refused.
        return qrErrBlobError;
    }
  });
}

// Takes back what the edit did to a BLOB. A created one is deleted, while for a changed or pending
// one only the row goes, which leaves the table's BLOB as it was. Without a row there is nothing
// to do and the answer is 0.
int32_t TqrCachingBlobHandler::FreeBlob(TqrBaseTransaction* t, int32_t field, uint64_t number, bool& deleted) {
  deleted = false;
  return Guard([&] {
    TqrBlobCacheRow row;
    if (!Row(number, field, row)) return 0;
    if (row.BlobStateInfo == qrBlobCacheCreated) engine_.DeleteBlob(t, number);
    return cache_->DeleteRow(number);
  });
}

int32_t TqrCachingBlobHandler::TruncateBlob(TqrBaseTransaction* t, int32_t field, uint64_t number,
                                            int64_t newLength) {
  return Guard([&] {
    // Must come before CopyIn, which takes a negative length to mean the whole BLOB.
    if (newLength < 0) return qrErrInvalidBlobLength;
    TqrBlobCacheRow row;
    // Copying just the bytes that remain does the truncation itself: cutting 1000000 bytes to 10
    // copies only 10.
    if (!Row(number, field, row)) {
      (void)CopyIn(t, field, number, newLength);
      return 0;
    }
    switch (row.BlobStateInfo) {
      case qrBlobCacheCreated:
        engine_.TruncateBlob(t, newLength, number);
        return 0;
      case qrBlobCacheChanged:
        return cache_->TruncateCopy(row.CachedBlob, newLength);
      default:
        return qrErrBlobError;
    }
  });
}

int32_t TqrCachingBlobHandler::WriteBlob(TqrBaseTransaction* t, int32_t field, uint64_t number, int64_t offset,
                                         uint32_t count, const void* data) {
  return Guard([&] {
    TqrBlobCacheRow row;
    // The first write copies the whole BLOB, however few bytes are written, because the copy later
    // replaces all of the old content. The returned row is in the changed state, so the switch
    // goes on to WriteCopy.
    if (!Row(number, field, row)) row = CopyIn(t, field, number, -1);
    switch (row.BlobStateInfo) {
      case qrBlobCacheCreated:
        engine_.WriteBlob(t, offset, number, data, count);
        return 0;
      case qrBlobCacheChanged:
        return cache_->WriteCopy(row.CachedBlob, offset, count, data);
      default:
        return qrErrBlobError;
    }
  });
}

int32_t TqrCachingBlobHandler::GetBlobLength(TqrBaseTransaction* t, bool direct, int32_t field, uint64_t number,
                                             int64_t& length) {
  length = 0;
  return Guard([&] {
    TqrBlobCacheRow row;
    // With direct set, Row is not called at all, so neither the cache nor its field check plays a
    // part. A created BLOB has its bytes in the engine, not in a copy.
    if (direct || !Row(number, field, row) || row.BlobStateInfo == qrBlobCacheCreated)
      return engine_.GetBlobLength(t, length, number, links_.Length, links_.UserData);
    if (row.BlobStateInfo == qrBlobCacheChanged) return cache_->GetCopyLength(row.CachedBlob, length);
    return qrErrBlobError;
  });
}

bool TqrCachingBlobHandler::GetLinkBlobInfo(TqrBaseTransaction* t, int32_t field, std::string& name,
                                            uint32_t& value1, uint32_t& value2, uint64_t number) {
  name.clear();
  value1 = value2 = 0;
  bool link = false;
  const int32_t r = Guard([&] {
    TqrBlobCacheRow row;
    // A copy is plain bytes, a pending deletion nothing: neither is a link.
    if (Row(number, field, row) && row.BlobStateInfo != qrBlobCacheCreated) return 0;
    link = engine_.GetLinkBlobInfo(t, name, value1, value2, number);
    return 0;
  });
  // An error is answered as false too, so the caller cannot tell it from a BLOB that is not a
  // link.
  return r == 0 && link;
}

int32_t TqrCachingBlobHandler::ReadBlob(TqrBaseTransaction* t, bool direct, int32_t field, uint64_t number,
                                        int64_t offset, uint32_t count, TStream& stream) {
  return Guard([&] {
    TqrBlobCacheRow row;
    if (direct || !Row(number, field, row) || row.BlobStateInfo == qrBlobCacheCreated)
      return engine_.ReadBlob(t, offset, number, count, links_.Read, links_.UserData, stream);
    // Read from the copy, so that the edit sees its own writes before they reach the table.
    if (row.BlobStateInfo == qrBlobCacheChanged) return cache_->ReadCopy(row.CachedBlob, offset, count, stream);
    return qrErrBlobError;
  });
}

int32_t TqrCachingBlobHandler::IsBlobCached(uint64_t number, bool& cached) {
  cached = false;
  return Guard([&] {
    TqrBlobCacheRow row;
    // The -1 skips the field check, as the caller names no field. A row in any state counts, even
    // a pending deletion.
    cached = Row(number, -1, row);
    return 0;
  });
}

// Looks in the cache itself and not through Row, so a number that belongs to another field, or a
// failed lookup, answers false instead of raising an error.
bool TqrCachingBlobHandler::MadeInEdit(int32_t field, uint64_t number) {
  TqrBlobCacheRow row;
  return cache_ && cache_->FindRow(number, row) == 0 && row.FieldNo == field &&
         row.BlobStateInfo == qrBlobCacheCreated;
}

bool TqrCachingBlobHandler::HasPendingBlobs() { return cache_ && !cache_->IsEmpty(); }

// ---- record hooks ------------------------------------------------------------------

int32_t TqrCachingBlobHandler::ReleaseRecordBlobs(TqrBaseTransaction* t, const uint8_t* record) {
  return GuardHook(t, [&] {
    for (int32_t f : blobFields_) {
      const uint64_t number = BlobOf(f, record);
      if (!number) continue;
      // A created row left behind would make CursorClosing delete the same BLOB a second time.
      if (cache_) Check(cache_->DeleteRow(number));
      engine_.DeleteBlob(t, number);
    }
    return 0;
  });
}

int32_t TqrCachingBlobHandler::PrepareInsert(TqrBaseTransaction* t, uint8_t* record) {
  // Forgets the rows of an earlier insert, so InsertFailed puts back only what this call took.
  takenForInsert_.clear();
  return GuardHook(t, [&] {
    for (int32_t f : blobFields_) {
      const uint64_t number = BlobOf(f, record);
      if (!number) continue;
      TqrBlobCacheRow row;
      if (Row(number, f, row)) {
        // A new record may take over only a BLOB made in this edit; the other states stand for
        // BLOBs the table already had.
        if (row.BlobStateInfo != qrBlobCacheCreated) return qrErrBlobError;
        Check(cache_->DeleteRow(number));  // the BLOB becomes part of the table
        takenForInsert_.push_back(row);
      }
      // Also runs for a number without a row. The field has to become null along with it, or the
      // record would store the number of a freed BLOB.
      if (engine_.FreeBlobIfEmpty(t, number)) SetNull(f, record);
    }
    return 0;
  });
}

int32_t TqrCachingBlobHandler::InsertFailed() {
  std::vector<TqrBlobCacheRow> taken;
  // The list is emptied before the rows go back, so a second call does not insert them again.
  taken.swap(takenForInsert_);
  return Guard([&] {
    for (const TqrBlobCacheRow& row : taken) Check(Cache().InsertRow(row));
    return 0;
  });
}

// Unlike PrepareInsert, this leaves the rows of created BLOBs that have content in the cache,
// because FinishModify demands to find them.
int32_t TqrCachingBlobHandler::PrepareModify(TqrBaseTransaction* t, uint8_t* newRecord) {
  return GuardHook(t, [&] {
    for (int32_t f : blobFields_) {
      const uint64_t number = BlobOf(f, newRecord);
      if (!number) continue;
      TqrBlobCacheRow row;
      if (!Row(number, f, row)) {
        if (engine_.FreeBlobIfEmpty(t, number)) SetNull(f, newRecord);
        continue;
      }
      switch (row.BlobStateInfo) {
        case qrBlobCacheCreated:
          if (engine_.FreeBlobIfEmpty(t, number)) {
            // The row goes with the BLOB; the field is now null, so FinishModify would not come
            // across it.
            Check(cache_->DeleteRow(number));
            SetNull(f, newRecord);
          }
          break;
        case qrBlobCacheChanged: {
          int64_t length = 0;
          Check(cache_->GetCopyLength(row.CachedBlob, length));
          if (length == 0) {
            // The emptied BLOB leaves the record once the change is stored.
            Check(cache_->DeleteRow(number));
            Check(cache_->InsertRow({number, qrBlobCacheDeletePending, 0, f}));
            // FinishModify now sees an old number and no new one. If both were 7, the pair becomes
            // 7 and 0, and its branch for a removed BLOB finds the pending row and deletes 7.
            SetNull(f, newRecord);
          }
          break;
        }
        default:
          return qrErrBlobError;
      }
    }
    return 0;
  });
}

int32_t TqrCachingBlobHandler::FinishModify(TqrBaseTransaction* t, const uint8_t* oldRecord,
                                            const uint8_t* newRecord) {
  return GuardHook(t, [&] {
    for (int32_t f : blobFields_) {
      // The pair of numbers decides the case. With old 7, a new 7 means the content may have
      // changed, 9 a replacement and 0 a removal; old 0 with new 9 is an addition.
      const uint64_t oldNr = BlobOf(f, oldRecord), newNr = BlobOf(f, newRecord);
      TqrBlobCacheRow row;
      if (oldNr && oldNr == newNr) {
        if (!Row(oldNr, f, row)) continue;
        if (row.BlobStateInfo != qrBlobCacheChanged) return qrErrBlobError;
        int64_t length = 0;
        Check(cache_->GetCopyLength(row.CachedBlob, length));
        // Emptied before the copy is written back, so a shorter copy leaves no old tail: 100 bytes
        // written over 300 would otherwise keep the last 200.
        engine_.TruncateBlob(t, 0, oldNr);
        qrOwned<TqrMemoryStream> piece(qr::create<TqrMemoryStream>());
        for (int64_t at = 0; at < length;) {
          const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kCopyPiece, length - at));
          piece->Clear();
          Check(cache_->ReadCopy(row.CachedBlob, at, n, *piece));
          if (piece->GetSize() != n) Check(qrErrBlobError);
          engine_.WriteBlob(t, at, oldNr, piece->Memory(), n);
          at += n;
        }
        // Dropped last, so the copy is still in the cache if a write fails.
        Check(cache_->DeleteRow(oldNr));
      } else if (oldNr && newNr) {
        // A replacement needs two rows: a pending deletion for the old number and a created one
        // for the new.
        if (!Row(oldNr, f, row) || row.BlobStateInfo != qrBlobCacheDeletePending) return qrErrBlobError;
        engine_.DeleteBlob(t, oldNr);
        Check(cache_->DeleteRow(oldNr));
        if (!Row(newNr, f, row) || row.BlobStateInfo != qrBlobCacheCreated) return qrErrBlobError;
        // The new BLOB is already in the engine. Without its row, CursorClosing no longer deletes
        // it.
        Check(cache_->DeleteRow(newNr));
      } else if (oldNr) {
        // PrepareModify leaves this case when it frees an empty BLOB that had no row, and then
        // there is nothing left to delete.
        if (!Row(oldNr, f, row)) continue;
        if (row.BlobStateInfo != qrBlobCacheDeletePending) return qrErrBlobError;
        engine_.DeleteBlob(t, oldNr);
        Check(cache_->DeleteRow(oldNr));
      } else if (newNr) {
        // A number new to the field must come from this edit, so one without a created row is
        // refused.
        if (!Row(newNr, f, row) || row.BlobStateInfo != qrBlobCacheCreated) return qrErrBlobError;
        Check(cache_->DeleteRow(newNr));
      }
    }
    return 0;
  });
}

int32_t TqrCachingBlobHandler::CursorClosing(TqrBaseTransaction* t) {
  return Guard([&] {
    if (!cache_) return 0;
    TqrBlobCacheRow row;
    int32_t r;
    // Starts from 0 each time, which works because the row just handled is removed. A failed
    // removal throws and so ends the loop.
    while ((r = cache_->NextRow(0, row)) == 0) {
      if (row.BlobStateInfo == qrBlobCacheCreated) engine_.DeleteBlob(t, row.BlobNr);
      Check(cache_->DeleteRow(row.BlobNr));
    }
    // Running out of rows is the normal end and becomes 0; another code is passed on.
    return r == qrErrEndOfTable ? 0 : r;
  });
}

}  // namespace qr
