// The table cursor's BLOB operations beyond create, write, read and length:
// file and link BLOBs, delete, free, truncate, and the copies between two
// cursors' BLOBs.
//
// Changing operations run the write protocol (implicit transaction, share
// check, exclusive table transaction lock); a link BLOB needs the caller's
// transaction.  The copies run in the callers' transactions and move at
// most 1 MB at a time, so a large BLOB never sits in memory whole.
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "server/cursor/cursor_scopes.h"
#include "server/cursor/server_caching_blob_handler.h"
#include "server/cursor/server_cursor.h"
#include "server/server_engine.h"
#include <algorithm>

namespace qr {
namespace {

// BLOB copies move at most this many bytes at a time.
constexpr int64_t kBlobCopyChunk = 1048576;

}  // namespace

// The number is zeroed before RunWrite, so a call refused before the handler runs hands back 0 and
// not the caller's old value.
int32_t TqrServerTableCursor::InternalBlobCreateFile(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                     std::string_view fileName, uint64_t& blobNumber) {
  blobNumber = 0;
  const std::string name(fileName);
  return RunWrite(
      inSession, [&](TqrBaseTransaction* t) { return blobHandler_->CreateFileBlob(t, fieldNumber, name, blobNumber); });
}

int32_t TqrServerTableCursor::InternalBlobDelete(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                 uint64_t blobNumber) {
  return RunWrite(inSession,
                  [&](TqrBaseTransaction* t) { return blobHandler_->DeleteBlob(t, fieldNumber, blobNumber); });
}

// FreeBlob reports through the flag whether the BLOB went away. A failure code from RunWrite takes
// precedence, so the flag counts only after a successful write.
int32_t TqrServerTableCursor::InternalBlobFree(const SessionLockHeld& inSession, int32_t fieldNumber,
                                               uint64_t blobNumber) {
  bool deleted = false;
  const int32_t r = RunWrite(
      inSession, [&](TqrBaseTransaction* t) { return blobHandler_->FreeBlob(t, fieldNumber, blobNumber, deleted); });
  // The free itself is done and committed; the caller learns its BLOB is gone.
  if (r == 0 && deleted) return qrErrBlobModified;
  return r;
}

int32_t TqrServerTableCursor::InternalBlobTruncate(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                   uint64_t blobNumber, int64_t length) {
  // Refused ahead of RunWrite, so a bad length starts no implicit transaction and takes no lock.
  if (length < 0) return qrErrInvalidBlobLength;
  return RunWrite(
      inSession, [&](TqrBaseTransaction* t) { return blobHandler_->TruncateBlob(t, fieldNumber, blobNumber, length); });
}

// Only a caching BLOB handler gets an answer here; with another one the length stays 0 and the
// call is not supported.
int32_t TqrServerTableCursor::InternalBlobGetLengthEx(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                      uint64_t blobNumber, int64_t& length) {
  length = 0;
  if (!blobHandler_->Is<TqrServerCachingBlobHandler>()) return qrErrNotSupported;
  return InternalBlobGetLength(inSession, fieldNumber, blobNumber, length, false);
}

// Does not go through RunWrite, which could start a transaction of its own: the checks and the
// lock are made here, and without a running transaction nothing is created.
int32_t TqrServerTableCursor::BlobCreateLink(int32_t fieldNumber, std::string_view tableName, uint64_t sourceNumber,
                                             uint64_t& blobNumber) {
  blobNumber = 0;
  if (readOnly_) return readOnlyCode_;
  if (int32_t e = CheckTransactionState()) return e;
  if (!context_->InTransaction()) return qrErrNoTransaction;
  try {
    TransLockScope lock(*this);
    // The transaction lock is taken before the padlock, so a wait for it does not hold up the
    // engine. Leaving the block releases them in the opposite order.
    if (int32_t r = lock.Acquire(true)) return r;
    PadlockGuard g(table_->EnginePadlock());
    // The source number travels as two halves, low first: 0x500000007 is passed as 7 and 5.
    // GetBlobLinkInfo joins them again.
    return blobHandler_->CreateLinkBlob(StorageTransaction(), fieldNumber, blobNumber,
                                        static_cast<uint32_t>(sourceNumber), static_cast<uint32_t>(sourceNumber >> 32),
                                        std::string(tableName));
  } catch (...) {
    return HandleCurrentException();
  }
}

// False covers both a BLOB the handler has no link for and a raise on the way; in either case the
// name is empty and the number 0.
bool TqrServerTableCursor::GetBlobLinkInfo(int32_t fieldNumber, uint64_t blobNumber, std::string& tableName,
                                           uint64_t& sourceNumber) {
  tableName.clear();
  sourceNumber = 0;
  try {
    uint32_t low = 0, high = 0;
    PadlockGuard g(table_->EnginePadlock());
    if (!blobHandler_->GetLinkBlobInfo(StorageTransaction(), fieldNumber, tableName, low, high, blobNumber)) {
      tableName.clear();
      return false;
    }
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 5 and low 7 give 0x500000007.
    sourceNumber = static_cast<uint64_t>(high) << 32 | low;
    return true;
  } catch (...) {
    (void)HandleCurrentException();
    tableName.clear();
    return false;
  }
}

// Copies from the start of the source to the start of the target, with the running total as the
// offset on both sides. Target bytes past the total are left alone, and on an error the total
// tells how much was written.
int32_t TqrServerTableCursor::CopyBlobBytes(const SessionLockHeld& inSession, TqrServerBaseCursor* source,
                                            int32_t sourceField, uint64_t sourceNumber, int32_t targetField,
                                            uint64_t target, int64_t count, int64_t& copied) {
  copied = 0;
  int64_t length = 0;
  if (int32_t r = source->InternalBlobGetLength(inSession, sourceField, sourceNumber, length, false)) return r;
  // A negative count means the whole source. For 2,621,440 bytes the chunk is 1,048,576 and the
  // pieces are 1,048,576, 1,048,576 and 524,288. An empty source makes the chunk 0, and the loop
  // is not entered.
  if (count < 0) count = length;
  const int64_t chunk = std::min({count, length, kBlobCopyChunk});
  qrOwned<TqrMemoryStream> piece(qr::create<TqrMemoryStream>());
  while (count > 0 && chunk > 0) {
    const int32_t want = static_cast<int32_t>(std::min(chunk, count));
    // Emptied for each piece, because the stream's size afterwards is taken as the number of bytes
    // read.
    piece->Clear();
    if (int32_t r = source->InternalBlobRead(inSession, sourceField, sourceNumber, copied, want, piece.get(), false))
      return r;
    const int64_t got = piece->GetSize();
    // A count above the source's length is not cut down, so a read that yields nothing has to end
    // the loop.
    if (got <= 0) break;
    if (got > want) return qrErrBlobError;
    {
      // Held for the write alone; the source is read before it is taken.
      PadlockGuard g(table_->EnginePadlock());
      if (int32_t r = blobHandler_->WriteBlob(StorageTransaction(), targetField, target, copied,
                                              static_cast<uint32_t>(got), piece->Memory()))
        return r;
    }
    copied += got;
    count -= got;
  }
  return 0;
}

int32_t TqrServerTableCursor::InternalBlobCopyFrom(const SessionLockHeld& inSession, TqrServerBaseCursor* source,
                                                   int32_t sourceField, uint64_t sourceNumber, int32_t targetField,
                                                   uint64_t& targetNumber, int64_t count) {
  targetNumber = 0;
  if (!source) return qrErrInvalidParameter;
  if (!StorageTransaction()) return qrErrNoTransaction;
  // A source that is not a table cursor leaves the file name empty and is copied byte by byte.
  auto* tableSource = dynamic_cast<TqrServerTableCursor*>(source);
  std::string file;
  if (tableSource) {
    // Released at the end of this block, before the target's padlock is taken below.
    PadlockGuard g(tableSource->table_->EnginePadlock());
    (void)tableSource->blobHandler_->GetFileBlobName(tableSource->StorageTransaction(), sourceNumber, file);
  }
  if (!file.empty()) {
    // A file BLOB is shared whole or not at all: its bytes are the file's.
    if (count != 0 && count != -1) throw EqrServerEngineException(qrErrFieldReadOnly);
    PadlockGuard g(table_->EnginePadlock());
    // A count of 0 makes an ordinary empty BLOB; -1 makes a new file BLOB on the same file name,
    // with no bytes moved.
    return count == 0 ? blobHandler_->CreateBlob(StorageTransaction(), targetField, targetNumber)
                      : blobHandler_->CreateFileBlob(StorageTransaction(), targetField, file, targetNumber);
  }
  {
    // The guard ends before CopyBlobBytes, which takes the same padlock for each piece.
    PadlockGuard g(table_->EnginePadlock());
    if (int32_t r = blobHandler_->CreateBlob(StorageTransaction(), targetField, targetNumber)) return r;
  }
  int64_t copied = 0;
  const int32_t r =
      CopyBlobBytes(inSession, source, sourceField, sourceNumber, targetField, targetNumber, count, copied);
  if (r != 0) {
    // A half-filled BLOB would pass for the source's content.
    PadlockGuard g(table_->EnginePadlock());
    (void)blobHandler_->DeleteBlob(StorageTransaction(), targetField, targetNumber);
    // The caller must not keep the number of a BLOB just deleted. The delete's own result is
    // dropped, so the copy's error is what gets returned.
    targetNumber = 0;
  }
  return r;
}

// Replaces the target's content, writing from offset 0 and not after its old end: 300 bytes copied
// into a 500-byte BLOB leave 300. A failed copy returns before the truncate, and taking back the
// pieces already written is left to the caller's transaction.
int32_t TqrServerTableCursor::InternalBlobAppendFrom(const SessionLockHeld& inSession, TqrServerBaseCursor* source,
                                                     int32_t sourceField, int64_t count, int32_t targetField,
                                                     uint64_t targetNumber, uint64_t sourceNumber) {
  if (!source) return qrErrInvalidParameter;
  if (!StorageTransaction()) return qrErrNoTransaction;
  int64_t copied = 0;
  if (int32_t r =
          CopyBlobBytes(inSession, source, sourceField, sourceNumber, targetField, targetNumber, count, copied))
    return r;
  PadlockGuard g(table_->EnginePadlock());
  // Cut at the bytes really copied, not at the count asked for, which may be negative or exceed
  // the source. A count of 0 empties the target.
  return blobHandler_->TruncateBlob(StorageTransaction(), targetField, targetNumber, copied);
}

}  // namespace qr
