// The null and passthrough BLOB handlers.
#include "server/server_blob_handler.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"

namespace qr {

// Carries a cursor's BLOB calls to the table's BLOB engine, or refuses them where there is nothing
// to carry them to. qrCreateBlobHandler picks the variant once, from the engine pointer and the
// field list, so callers need no test of their own. The refusing variant clears its output values
// before it answers; the forwarding one passes on the transaction and BLOB number and drops the
// field number.
int32_t TqrNullBlobHandler::CreateBlob(TqrBaseTransaction*, int32_t, uint64_t& number) {
  number = 0;
  return qrErrNotSupported;
}
int32_t TqrNullBlobHandler::WriteBlob(TqrBaseTransaction*, int32_t, uint64_t, int64_t, uint32_t, const void*) {
  return qrErrNotSupported;
}
int32_t TqrNullBlobHandler::GetBlobLength(TqrBaseTransaction*, bool, int32_t, uint64_t, int64_t& length) {
  length = 0;
  return qrErrNotSupported;
}
int32_t TqrNullBlobHandler::ReadBlob(TqrBaseTransaction*, bool, int32_t, uint64_t, int64_t, uint32_t, TStream&) {
  return qrErrNotSupported;
}

// The BLOB field numbers are gathered once here, so that ReleaseRecordBlobs need not search the
// field list for each record.
TqrPassthroughBlobHandler::TqrPassthroughBlobHandler(TqrBaseBlobEngine& engine, TqrFieldsDescriptor& fields)
    : engine_(engine), fields_(fields) {
  (void)fields.GetBlobFields(&blobFields_);
}

int32_t TqrPassthroughBlobHandler::CreateBlob(TqrBaseTransaction* t, int32_t, uint64_t& number) {
  engine_.CreateBlob(t, number);
  return 0;
}

int32_t TqrPassthroughBlobHandler::WriteBlob(TqrBaseTransaction* t, int32_t, uint64_t number, int64_t offset,
                                             uint32_t count, const void* data) {
  engine_.WriteBlob(t, offset, number, data, count);
  return 0;
}

int32_t TqrPassthroughBlobHandler::GetBlobLength(TqrBaseTransaction* t, bool direct, int32_t, uint64_t number,
                                                 int64_t& length) {
  length = 0;
  // The direct form is refused before the engine is reached; length is already 0 then.
  if (direct) return qrErrNotSupported;
  return engine_.GetBlobLength(t, length, number, nullptr, nullptr);
}

int32_t TqrPassthroughBlobHandler::ReadBlob(TqrBaseTransaction* t, bool direct, int32_t, uint64_t number,
                                            int64_t offset, uint32_t count, TStream& stream) {
  if (direct) return qrErrNotSupported;
  return engine_.ReadBlob(t, offset, number, count, nullptr, nullptr, stream);
}

int32_t TqrPassthroughBlobHandler::ReleaseRecordBlobs(TqrBaseTransaction* t, const uint8_t* record) {
  for (int32_t n : blobFields_) {
    if (fields_.IsFieldNull(n, record)) continue;
    const uint8_t* p = fields_.GetFieldPointer(n, record);
    // A missing field pointer reads as number 0, and 0 means no BLOB, so DeleteBlob is not called
    // for it.
    if (const uint64_t number = p ? qrGetLE64(p) : 0) engine_.DeleteBlob(t, number);
  }
  return 0;
}

qrOwned<TqrBaseBlobHandler> qrCreateBlobHandler(TqrBaseBlobEngine* engine, TqrFieldsDescriptor& fields) {
  if (!engine || !fields.GetBlobFields(nullptr)) return qrOwned<TqrBaseBlobHandler>(qr::create<TqrNullBlobHandler>());
  return qrOwned<TqrBaseBlobHandler>(qr::create<TqrPassthroughBlobHandler>(*engine, fields));
}

}  // namespace qr
