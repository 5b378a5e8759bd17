// BLOB handlers: how a table cursor's BLOB operations, and the BLOB side of
// its record operations, reach the table's BLOB engine.
//
// The null handler serves a table without BLOB engine or BLOB fields: every
// BLOB operation answers `qrErrNotSupported` (12289) and the record hooks 0.  The passthrough
// handler goes straight to the engine; deleting a record deletes its BLOBs.
// It follows the levels of the cursor's transaction: a BLOB it made belongs
// to a record only once the level that stored the record is committed
// through the outermost one; a level rolled back gives the BLOBs of its
// records back to the handler (those it made inside that level went with
// it), and the BLOBs no stored record holds go when the cursor closes.
// The caching handler (server_caching_blob_handler.h) defers BLOB changes
// to the record's fate for cursors of clients of version 20000 and above.
//
// Operations a handler does not override answer `qrErrNotSupported` (12289),
// as the null handler does; record hooks it does not override answer 0.
//
// Owns: nothing; borrows the engine and the fields descriptor of the root
// table, which outlive the cursor that owns the handler.  Every engine call
// runs under the caller's engine padlock.
#pragma once

#include "dictionary/field_descriptors.h"
#include "foundation/stream.h"
#include "storage/tables/qrsrSubEngineBase.h"
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qr {

class TqrBaseBlobHandler : public TqrObject {
  QR_CLASS(TqrBaseBlobHandler, TqrObject)
 public:
  [[nodiscard]] virtual int32_t CreateBlob(TqrBaseTransaction* t, int32_t field, uint64_t& number) = 0;
  [[nodiscard]] virtual int32_t WriteBlob(TqrBaseTransaction* t, int32_t field, uint64_t number, int64_t offset,
                                          uint32_t count, const void* data) = 0;
  [[nodiscard]] virtual int32_t GetBlobLength(TqrBaseTransaction* t, bool direct, int32_t field, uint64_t number,
                                              int64_t& length) = 0;
  [[nodiscard]] virtual int32_t ReadBlob(TqrBaseTransaction* t, bool direct, int32_t field, uint64_t number,
                                         int64_t offset, uint32_t count, TStream& stream) = 0;
  [[nodiscard]] virtual int32_t CreateFileBlob(TqrBaseTransaction* t, int32_t field, const std::string& fileName,
                                               uint64_t& number);
  // A BLOB naming BLOB (value1, value2) of table `name`.
  [[nodiscard]] virtual int32_t CreateLinkBlob(TqrBaseTransaction* t, int32_t field, uint64_t& number,
                                               uint32_t value1, uint32_t value2, const std::string& name);
  [[nodiscard]] virtual int32_t DeleteBlob(TqrBaseTransaction* t, int32_t field, uint64_t number);
  // Releases the cursor's hold on the BLOB; deleted tells whether the
  // release deleted it.
  [[nodiscard]] virtual int32_t FreeBlob(TqrBaseTransaction* t, int32_t field, uint64_t number, bool& deleted);
  [[nodiscard]] virtual int32_t TruncateBlob(TqrBaseTransaction* t, int32_t field, uint64_t number,
                                             int64_t newLength);
  // True (and the stored name) for a file BLOB of the table.
  virtual bool GetFileBlobName(TqrBaseTransaction* t, uint64_t number, std::string& name);
  // True (with the name and values) for a link BLOB as the edit sees it.
  virtual bool GetLinkBlobInfo(TqrBaseTransaction* t, int32_t field, std::string& name, uint32_t& value1,
                               uint32_t& value2, uint64_t number);
  [[nodiscard]] virtual int32_t IsBlobCached(uint64_t number, bool& cached);
  // Record hooks: the record is being deleted, is about to be inserted, is
  // about to be modified, was modified.
  [[nodiscard]] virtual int32_t ReleaseRecordBlobs(TqrBaseTransaction* t, const uint8_t* record) = 0;
  [[nodiscard]] virtual int32_t PrepareInsert(TqrBaseTransaction*, uint8_t*) { return 0; }
  // The insert PrepareInsert was called for failed and its level was rolled
  // back: what PrepareInsert settled is pending again, for a retry.
  [[nodiscard]] virtual int32_t InsertFailed() { return 0; }
  [[nodiscard]] virtual int32_t PrepareModify(TqrBaseTransaction*, uint8_t*) { return 0; }
  [[nodiscard]] virtual int32_t FinishModify(TqrBaseTransaction*, const uint8_t*, const uint8_t*) { return 0; }
  // A record's BLOB fields come from outside (a client may send any
  // number): each non-null one must hold a BLOB this handler made for that
  // field and has not yet seen stored, or, for a modify (oldRecord given),
  // the number the stored record holds in that field.  0 or
  // `qrErrInvalidParameter` (9986).
  [[nodiscard]] virtual int32_t CheckRecordBlobs(const uint8_t*, const uint8_t*) { return 0; }
  // The record was stored inside t (null: committed already): the BLOBs it
  // holds belong to it once t's levels are committed.
  virtual void RecordBlobsStored(const uint8_t*, TqrBaseTransaction*) {}
  // Whether the handler hears when levels of the cursor's transaction end.
  virtual bool FollowsTransactionLevels() const { return false; }
  // Levels of the cursor's transaction ended, committed or rolled back;
  // `remaining` levels are still open (0: the transaction is over).
  virtual void TransactionLevelsEnded(size_t /*remaining*/, bool /*committed*/) {}
  virtual bool HasPendingBlobs() { return false; }
  // Whether BLOB work of a record needs a transaction of its own.
  virtual bool NeedsImplicitTransaction() { return false; }
  // The cursor closes: what its edits left behind goes, inside t.
  [[nodiscard]] virtual int32_t CursorClosing(TqrBaseTransaction*) { return 0; }
  // Whether CursorClosing has anything to do (the cursor then opens a
  // transaction for it).
  virtual bool NeedsClosing() { return false; }
};

class TqrNullBlobHandler : public TqrBaseBlobHandler {
  QR_CLASS(TqrNullBlobHandler, TqrBaseBlobHandler)
 public:
  int32_t CreateBlob(TqrBaseTransaction*, int32_t, uint64_t& number) override;
  int32_t WriteBlob(TqrBaseTransaction*, int32_t, uint64_t, int64_t, uint32_t, const void*) override;
  int32_t GetBlobLength(TqrBaseTransaction*, bool, int32_t, uint64_t, int64_t& length) override;
  int32_t ReadBlob(TqrBaseTransaction*, bool, int32_t, uint64_t, int64_t, uint32_t, TStream&) override;
  int32_t ReleaseRecordBlobs(TqrBaseTransaction*, const uint8_t*) override { return 0; }
};

class TqrPassthroughBlobHandler : public TqrBaseBlobHandler {
  QR_CLASS(TqrPassthroughBlobHandler, TqrBaseBlobHandler)
 public:
  TqrPassthroughBlobHandler(TqrBaseBlobEngine& engine, TqrFieldsDescriptor& fields);
  int32_t CreateBlob(TqrBaseTransaction* t, int32_t field, uint64_t& number) override;
  int32_t WriteBlob(TqrBaseTransaction* t, int32_t field, uint64_t number, int64_t offset, uint32_t count,
                    const void* data) override;
  int32_t GetBlobLength(TqrBaseTransaction* t, bool direct, int32_t field, uint64_t number, int64_t& length) override;
  int32_t ReadBlob(TqrBaseTransaction* t, bool direct, int32_t field, uint64_t number, int64_t offset, uint32_t count,
                   TStream& stream) override;
  int32_t ReleaseRecordBlobs(TqrBaseTransaction* t, const uint8_t* record) override;
  int32_t CreateFileBlob(TqrBaseTransaction* t, int32_t field, const std::string& fileName,
                         uint64_t& number) override;
  int32_t CreateLinkBlob(TqrBaseTransaction* t, int32_t field, uint64_t& number, uint32_t value1, uint32_t value2,
                         const std::string& name) override;
  int32_t DeleteBlob(TqrBaseTransaction* t, int32_t field, uint64_t number) override;
  int32_t FreeBlob(TqrBaseTransaction* t, int32_t field, uint64_t number, bool& deleted) override;
  int32_t TruncateBlob(TqrBaseTransaction* t, int32_t field, uint64_t number, int64_t newLength) override;
  bool GetFileBlobName(TqrBaseTransaction* t, uint64_t number, std::string& name) override;
  bool GetLinkBlobInfo(TqrBaseTransaction* t, int32_t field, std::string& name, uint32_t& value1, uint32_t& value2,
                       uint64_t number) override;
  int32_t CheckRecordBlobs(const uint8_t* oldRecord, const uint8_t* record) override;
  void RecordBlobsStored(const uint8_t* record, TqrBaseTransaction* t) override;
  bool FollowsTransactionLevels() const override { return true; }
  void TransactionLevelsEnded(size_t remaining, bool committed) override;
  int32_t CursorClosing(TqrBaseTransaction* t) override;
  bool NeedsClosing() override { return !made_.empty(); }

 private:
  // A BLOB the handler made: its field and the transaction level that made
  // it (0: committed).
  struct MadeBlob {
    int32_t Field = 0;
    size_t Level = 0;
  };
  // A BLOB a record took inside a transaction, at the level that stored the
  // record.
  struct Stored {
    uint64_t Number = 0;
    MadeBlob Made;
    size_t Level = 0;
  };
  uint64_t BlobOf(int32_t field, const uint8_t* record) const;

  TqrBaseBlobEngine& engine_;
  TqrFieldsDescriptor& fields_;
  std::vector<int32_t> blobFields_;
  // BLOBs this cursor made that no stored record holds yet.
  std::map<uint64_t, MadeBlob> made_;
  // BLOBs records took in levels not yet committed through the outermost.
  std::vector<Stored> stored_;
};

// The handler a table cursor gets: null without engine or BLOB fields,
// otherwise caching when asked for, else passthrough.
qrOwned<TqrBaseBlobHandler> qrCreateBlobHandler(TqrBaseBlobEngine* engine, TqrFieldsDescriptor& fields,
                                                bool caching = false);

}  // namespace qr
