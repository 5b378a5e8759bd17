// The caching BLOB handler: a cursor's BLOB changes wait for the fate of the
// record being edited.  BLOBs created during the edit are remembered,
// changes to existing BLOBs are made on a private copy, and deletions are
// deferred; the record hooks settle everything when the record is
// inserted, modified or deleted.  A cursor of a client of version 20000 or
// later gets this handler for a table with BLOB fields.
//
// Cache states of a BLOB (a BLOB without a row is untouched by the edit):
//   no row ──create──> 0 created ──PrepareInsert/FinishModify──> no row
//   no row (taken by PrepareInsert) ──InsertFailed──> 0 created
//   no row ──write/truncate──> 2 changed (copy) ──FinishModify──> no row
//   no row / 2 ──delete──> 1 deletion pending ──FinishModify──> no row
//   0 ──delete/free──> no row (the BLOB deleted at once)
// When the cursor closes, BLOBs still in state 0 (made in an abandoned
// edit) are deleted and every other row dropped, so an abandoned edit
// leaves nothing behind and a pending deletion never reaches the table.
//
// Owns: the cache (opened on first use through the provider); borrows the
// table's BLOB engine and fields descriptor and the provider, which outlive
// the cursor.
//
// Invariants:
//   1. Every operation and hook runs in a time-out scope, so nested engine
//      and cache calls keep the caller's deadline, and answers a code:
//      exceptions become codes.
//   2. A hook that fails marks the innermost level of the transaction
//      corrupt (the implicit level when the cursor opened one, so its
//      rollback clears it).
//   3. A cache row names the field its BLOB belongs to; an operation that
//      names another field fails the consistency check.
#pragma once

#include "dictionary/field_descriptors.h"
#include "foundation/stream.h"
#include "storage/storage_transaction.h"
#include "storage/tables/blob_cache.h"
#include "storage/tables/qrsrSubEngineBase.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qr {

// What a cursor calls when it is asked to close, inside the transaction
// the close runs in.
class TqrCursorCloseHook {
 public:
  virtual ~TqrCursorCloseHook() = default;
  [[nodiscard]] virtual int32_t CursorClosing(TqrBaseTransaction* t) = 0;
};

// The database's answers for link BLOBs, passed on to the BLOB engine.
struct TqrBlobLinkResolver {
  TqrBlobLinkLengthCallback Length = nullptr;
  TqrBlobLinkReadCallback Read = nullptr;
  void* UserData = nullptr;
};

class TqrCachingBlobHandler : public TqrObject, public TqrCursorCloseHook {
  QR_CLASS(TqrCachingBlobHandler, TqrObject)
 public:
  TqrCachingBlobHandler(TqrBaseBlobEngine& engine, TqrFieldsDescriptor& fields, TqrBlobCacheProvider& caches,
                        TqrBlobLinkResolver links = {});
  void BeforeDestruction() override;

  [[nodiscard]] int32_t CreateBlob(TqrBaseTransaction* t, int32_t field, uint64_t& number);
  [[nodiscard]] int32_t CreateFileBlob(TqrBaseTransaction* t, int32_t field, const std::string& fileName,
                                       uint64_t& number);
  [[nodiscard]] int32_t CreateLinkBlob(TqrBaseTransaction* t, int32_t field, uint64_t& number, uint32_t value1,
                                       uint32_t value2, const std::string& name);
  [[nodiscard]] int32_t DeleteBlob(TqrBaseTransaction* t, int32_t field, uint64_t number);
  // deleted stays false: nothing the caller holds was deleted.
  [[nodiscard]] int32_t FreeBlob(TqrBaseTransaction* t, int32_t field, uint64_t number, bool& deleted);
  [[nodiscard]] int32_t TruncateBlob(TqrBaseTransaction* t, int32_t field, uint64_t number, int64_t newLength);
  [[nodiscard]] int32_t WriteBlob(TqrBaseTransaction* t, int32_t field, uint64_t number, int64_t offset,
                                  uint32_t count, const void* data);
  // direct: the length the table holds, whatever the edit changed.
  [[nodiscard]] int32_t GetBlobLength(TqrBaseTransaction* t, bool direct, int32_t field, uint64_t number,
                                      int64_t& length);
  // True (with the name and values) for a link BLOB as the edit sees it.
  bool GetLinkBlobInfo(TqrBaseTransaction* t, int32_t field, std::string& name, uint32_t& value1, uint32_t& value2,
                       uint64_t number);
  [[nodiscard]] int32_t ReadBlob(TqrBaseTransaction* t, bool direct, int32_t field, uint64_t number, int64_t offset,
                                 uint32_t count, TStream& stream);
  [[nodiscard]] int32_t IsBlobCached(uint64_t number, bool& cached);

  // Record hooks: the record is being deleted, is about to be inserted
  // (BLOB fields of empty BLOBs set null), is about to be modified, was
  // modified.
  [[nodiscard]] int32_t ReleaseRecordBlobs(TqrBaseTransaction* t, const uint8_t* record);
  [[nodiscard]] int32_t PrepareInsert(TqrBaseTransaction* t, uint8_t* record);
  // The insert PrepareInsert was called for failed and its transaction
  // level was rolled back: the BLOBs it took from the cache are the edit's
  // again, so the same record may be inserted once more.
  [[nodiscard]] int32_t InsertFailed();
  [[nodiscard]] int32_t PrepareModify(TqrBaseTransaction* t, uint8_t* newRecord);
  [[nodiscard]] int32_t FinishModify(TqrBaseTransaction* t, const uint8_t* oldRecord, const uint8_t* newRecord);
  // Whether this edit made the BLOB for the field and no record holds it
  // yet: the only new number a record may carry in that field.
  [[nodiscard]] bool MadeInEdit(int32_t field, uint64_t number);
  // The cache holds a row: record writes need a transaction of their own.
  bool HasPendingBlobs();
  bool NeedsImplicitTransaction() { return HasPendingBlobs(); }
  // Deletes the BLOBs of abandoned edits and drops every row.
  int32_t CursorClosing(TqrBaseTransaction* t) override;

 private:
  // Runs body in a time-out scope; exceptions become codes.
  int32_t Guard(const std::function<int32_t()>& body);
  // As Guard, and a failure marks the transaction's innermost level corrupt.
  int32_t GuardHook(TqrBaseTransaction* t, const std::function<int32_t()>& body);
  TqrBlobCache& Cache();
  // The BLOB's row: true when there is one (checked against field >= 0).
  bool Row(uint64_t number, int32_t field, TqrBlobCacheRow& row);
  void Check(int32_t code);
  // A copy of the table's BLOB (its first `length` bytes; -1: all) in a
  // new row with state 2.
  TqrBlobCacheRow CopyIn(TqrBaseTransaction* t, int32_t field, uint64_t number, int64_t length);
  // A row with state 0 for a BLOB just made; without one the BLOB goes.
  int32_t Remember(TqrBaseTransaction* t, int32_t field, uint64_t& number);
  uint64_t BlobOf(int32_t field, const uint8_t* record) const;
  void SetNull(int32_t field, uint8_t* record) const { fields_.SetFieldNull(field, record, true); }
  int64_t EngineLength(TqrBaseTransaction* t, uint64_t number);

  TqrBaseBlobEngine& engine_;
  TqrFieldsDescriptor& fields_;
  TqrBlobCacheProvider& caches_;
  TqrBlobLinkResolver links_;
  std::vector<int32_t> blobFields_;
  qrOwned<TqrBlobCache> cache_;
  // The rows the last PrepareInsert took out of the cache.
  std::vector<TqrBlobCacheRow> takenForInsert_;
};

}  // namespace qr
