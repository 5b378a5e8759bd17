// BLOB handlers: how a table cursor's BLOB operations, and the BLOB side of
// its record operations, reach the table's BLOB engine.
//
// The null handler serves a table without BLOB engine or BLOB fields: every
// BLOB operation answers `qrErrNotSupported` (12289) and the record hooks 0.  The passthrough
// handler goes straight to the engine; deleting a record deletes its BLOBs.
// (A caching handler, which defers BLOB changes to the record's fate, is
// not offered yet: cursors of newer clients use the passthrough handler.)
//
// Owns: nothing; borrows the engine and the fields descriptor of the root
// table, which outlive the cursor that owns the handler.  Every engine call
// runs under the caller's engine padlock.
#pragma once

#include "dictionary/field_descriptors.h"
#include "foundation/stream.h"
#include "storage/tables/qrsrSubEngineBase.h"
#include <cstdint>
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
  // The record is being deleted.
  [[nodiscard]] virtual int32_t ReleaseRecordBlobs(TqrBaseTransaction* t, const uint8_t* record) = 0;
  virtual bool HasPendingBlobs() { return false; }
  // Whether BLOB work of a record needs a transaction of its own.
  virtual bool NeedsImplicitTransaction() { return false; }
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

 private:
  TqrBaseBlobEngine& engine_;
  TqrFieldsDescriptor& fields_;
  std::vector<int32_t> blobFields_;
};

// The handler a table cursor gets: null without engine or BLOB fields,
// otherwise passthrough.
qrOwned<TqrBaseBlobHandler> qrCreateBlobHandler(TqrBaseBlobEngine* engine, TqrFieldsDescriptor& fields);

}  // namespace qr
