// The server's caching BLOB handler: every call passes to the storage's
// caching handler, which answers codes and raises nothing.
#include "server/cursor/server_caching_blob_handler.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "server/cursor/server_blob_links.h"

namespace qr {

// The storage handler is built on the cache provider, so caches_ must stay declared before
// handler_ in the class: members are built in declaration order. The resolver passed along holds
// the callbacks that note a link and refuse it, so a read that meets a link ends with a code here
// and the cursor follows the link itself.
TqrServerCachingBlobHandler::TqrServerCachingBlobHandler(TqrBaseBlobEngine& engine, TqrFieldsDescriptor& fields)
    : engine_(engine), fields_(fields), handler_(qr::create<TqrCachingBlobHandler>(engine, fields, caches_, qrServerBlobLinkResolver())) {
  (void)fields.GetBlobFields(&blobFields_);
}

// The storage handler goes first, while the caches and the base class it works beside are still
// whole.
void TqrServerCachingBlobHandler::BeforeDestruction() {
  handler_.reset();
  TqrBaseBlobHandler::BeforeDestruction();
}

int32_t TqrServerCachingBlobHandler::CreateBlob(TqrBaseTransaction* t, int32_t field, uint64_t& number) {
  return handler_->CreateBlob(t, field, number);
}
int32_t TqrServerCachingBlobHandler::WriteBlob(TqrBaseTransaction* t, int32_t field, uint64_t number, int64_t offset,
                                               uint32_t count, const void* data) {
  return handler_->WriteBlob(t, field, number, offset, count, data);
}
int32_t TqrServerCachingBlobHandler::GetBlobLength(TqrBaseTransaction* t, bool direct, int32_t field, uint64_t number,
                                                   int64_t& length) {
  return handler_->GetBlobLength(t, direct, field, number, length);
}
int32_t TqrServerCachingBlobHandler::ReadBlob(TqrBaseTransaction* t, bool direct, int32_t field, uint64_t number,
                                              int64_t offset, uint32_t count, TStream& stream) {
  return handler_->ReadBlob(t, direct, field, number, offset, count, stream);
}
int32_t TqrServerCachingBlobHandler::CreateFileBlob(TqrBaseTransaction* t, int32_t field, const std::string& fileName,
                                                    uint64_t& number) {
  return handler_->CreateFileBlob(t, field, fileName, number);
}
int32_t TqrServerCachingBlobHandler::CreateLinkBlob(TqrBaseTransaction* t, int32_t field, uint64_t& number,
                                                    uint32_t value1, uint32_t value2, const std::string& name) {
  return handler_->CreateLinkBlob(t, field, number, value1, value2, name);
}
int32_t TqrServerCachingBlobHandler::DeleteBlob(TqrBaseTransaction* t, int32_t field, uint64_t number) {
  return handler_->DeleteBlob(t, field, number);
}
// The deleted flag is not set here before the call; its value is the storage handler's answer.
int32_t TqrServerCachingBlobHandler::FreeBlob(TqrBaseTransaction* t, int32_t field, uint64_t number, bool& deleted) {
  return handler_->FreeBlob(t, field, number, deleted);
}
int32_t TqrServerCachingBlobHandler::TruncateBlob(TqrBaseTransaction* t, int32_t field, uint64_t number,
                                                  int64_t newLength) {
  return handler_->TruncateBlob(t, field, number, newLength);
}
// Asks the engine directly, past the caching handler. The name is emptied first, so an answer of
// false leaves no older name behind.
bool TqrServerCachingBlobHandler::GetFileBlobName(TqrBaseTransaction* t, uint64_t number, std::string& name) {
  name.clear();
  return engine_.GetFileBlobName(t, name, number);
}
// Unlike GetFileBlobName, nothing is cleared here: use the name and the two values only when the
// answer is true.
bool TqrServerCachingBlobHandler::GetLinkBlobInfo(TqrBaseTransaction* t, int32_t field, std::string& name,
                                                  uint32_t& value1, uint32_t& value2, uint64_t number) {
  return handler_->GetLinkBlobInfo(t, field, name, value1, value2, number);
}
int32_t TqrServerCachingBlobHandler::IsBlobCached(uint64_t number, bool& cached) {
  return handler_->IsBlobCached(number, cached);
}
int32_t TqrServerCachingBlobHandler::ReleaseRecordBlobs(TqrBaseTransaction* t, const uint8_t* record) {
  return handler_->ReleaseRecordBlobs(t, record);
}
// Checks that a record about to be stored names only BLOBs it may name. A field passes when it is
// empty, when it keeps the number it had in the old record, or when the handler says the number
// was made in this edit for that field. Nothing is changed, and the first field that fails ends
// the check.
int32_t TqrServerCachingBlobHandler::CheckRecordBlobs(const uint8_t* oldRecord, const uint8_t* record) {
  // A null field, a field without a pointer and a stored 0 all count as no BLOB.
  auto blobOf = [&](int32_t f, const uint8_t* r) -> uint64_t {
    if (fields_.IsFieldNull(f, r)) return 0;
    const uint8_t* p = fields_.GetFieldPointer(f, r);
    return p ? qrGetLE64(p) : 0;
  };
  for (size_t i = 0; i < blobFields_.size(); ++i) {
    const int32_t f = blobFields_[i];
    const uint64_t number = blobOf(f, record);
    // If the old record holds 7 in a field and the new one still does, the field is skipped; a
    // change to 9 goes on to the checks below. On an insert the old record is null, so every
    // number other than 0 is checked.
    if (number == 0 || (oldRecord && number == blobOf(f, oldRecord))) continue;
    if (!handler_->MadeInEdit(f, number)) return qrErrInvalidParameter;
    // A newly named BLOB may not also stand in an earlier BLOB field of the record: if the first
    // and second both hold 9 and it is new in the second, the record is refused there at the
    // latest.
    for (size_t j = 0; j < i; ++j)
      if (blobOf(blobFields_[j], record) == number) return qrErrInvalidParameter;
  }
  return 0;
}

int32_t TqrServerCachingBlobHandler::PrepareInsert(TqrBaseTransaction* t, uint8_t* record) {
  return handler_->PrepareInsert(t, record);
}
int32_t TqrServerCachingBlobHandler::PrepareModify(TqrBaseTransaction* t, uint8_t* newRecord) {
  return handler_->PrepareModify(t, newRecord);
}
int32_t TqrServerCachingBlobHandler::FinishModify(TqrBaseTransaction* t, const uint8_t* oldRecord,
                                                  const uint8_t* newRecord) {
  return handler_->FinishModify(t, oldRecord, newRecord);
}

// The caller owns the handler and sees only the base interface. The engine and the descriptor are
// kept by reference, not copied.
qrOwned<TqrBaseBlobHandler> qrCreateCachingBlobHandler(TqrBaseBlobEngine& engine, TqrFieldsDescriptor& fields) {
  return qrOwned<TqrBaseBlobHandler>(qr::create<TqrServerCachingBlobHandler>(engine, fields));
}

}  // namespace qr
