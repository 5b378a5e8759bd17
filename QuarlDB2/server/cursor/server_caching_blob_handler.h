// The server's caching BLOB handler: the storage's caching handler behind
// the server's handler interface, so a table cursor of a newer client
// drives it like any other handler.  BLOB changes of an edit wait for the
// record's fate; the cursor settles them through the record hooks and, when
// it closes, through CursorClosing.
//
// Owns: the cache provider (the cache's rows and copies are kept in
// memory, one cache per cursor) and the storage handler.  Borrows the
// table's BLOB engine and fields descriptor, which outlive the cursor.
#pragma once

#include "server/cursor/server_blob_handler.h"
#include "storage/tables/caching_blob_handler.h"

namespace qr {

class TqrServerCachingBlobHandler : public TqrBaseBlobHandler {
  QR_CLASS(TqrServerCachingBlobHandler, TqrBaseBlobHandler)
 public:
  TqrServerCachingBlobHandler(TqrBaseBlobEngine& engine, TqrFieldsDescriptor& fields);
  void BeforeDestruction() override;

  int32_t CreateBlob(TqrBaseTransaction* t, int32_t field, uint64_t& number) override;
  int32_t WriteBlob(TqrBaseTransaction* t, int32_t field, uint64_t number, int64_t offset, uint32_t count,
                    const void* data) override;
  int32_t GetBlobLength(TqrBaseTransaction* t, bool direct, int32_t field, uint64_t number, int64_t& length) override;
  int32_t ReadBlob(TqrBaseTransaction* t, bool direct, int32_t field, uint64_t number, int64_t offset, uint32_t count,
                   TStream& stream) override;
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
  int32_t IsBlobCached(uint64_t number, bool& cached) override;
  int32_t ReleaseRecordBlobs(TqrBaseTransaction* t, const uint8_t* record) override;
  int32_t PrepareInsert(TqrBaseTransaction* t, uint8_t* record) override;
  int32_t InsertFailed() override { return handler_->InsertFailed(); }
  int32_t PrepareModify(TqrBaseTransaction* t, uint8_t* newRecord) override;
  int32_t FinishModify(TqrBaseTransaction* t, const uint8_t* oldRecord, const uint8_t* newRecord) override;
  int32_t CheckRecordBlobs(const uint8_t* oldRecord, const uint8_t* record) override;
  bool HasPendingBlobs() override { return handler_->HasPendingBlobs(); }
  bool NeedsImplicitTransaction() override { return handler_->NeedsImplicitTransaction(); }
  int32_t CursorClosing(TqrBaseTransaction* t) override { return handler_->CursorClosing(t); }
  bool NeedsClosing() override { return handler_->HasPendingBlobs(); }

 private:
  TqrBaseBlobEngine& engine_;
  TqrFieldsDescriptor& fields_;
  std::vector<int32_t> blobFields_;
  TqrMemoryBlobCaches caches_;
  qrOwned<TqrCachingBlobHandler> handler_;
};

qrOwned<TqrBaseBlobHandler> qrCreateCachingBlobHandler(TqrBaseBlobEngine& engine, TqrFieldsDescriptor& fields);

}  // namespace qr
