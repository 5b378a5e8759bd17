// The null and passthrough BLOB handlers.
#include "server/cursor/server_blob_handler.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "server/cursor/server_blob_links.h"
#include "server/cursor/server_caching_blob_handler.h"
#include <algorithm>

namespace qr {

// Answers a table cursor's BLOB calls either with a refusal or by handing them to the engine while
// keeping account of BLOBs that no stored record holds yet. The create calls enter each new number
// in made_ with its field and transaction level, and CheckRecordBlobs tests a record against those
// entries. Once the record is stored, RecordBlobsStored moves its numbers to stored_, and
// TransactionLevelsEnded then settles or undoes that move as levels end. CursorClosing deletes
// what made_ still holds, so a stored record that was not reported through RecordBlobsStored would
// lose its BLOBs there.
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

// The optional operations refuse by default, yet still set their output arguments, so a caller
// that reads them after a refusal finds zero, false or an empty name.
int32_t TqrBaseBlobHandler::CreateFileBlob(TqrBaseTransaction*, int32_t, const std::string&, uint64_t& number) {
  number = 0;
  return qrErrNotSupported;
}
int32_t TqrBaseBlobHandler::CreateLinkBlob(TqrBaseTransaction*, int32_t, uint64_t& number, uint32_t, uint32_t,
                                           const std::string&) {
  number = 0;
  return qrErrNotSupported;
}
int32_t TqrBaseBlobHandler::DeleteBlob(TqrBaseTransaction*, int32_t, uint64_t) { return qrErrNotSupported; }
int32_t TqrBaseBlobHandler::FreeBlob(TqrBaseTransaction*, int32_t, uint64_t, bool& deleted) {
  deleted = false;
  return qrErrNotSupported;
}
int32_t TqrBaseBlobHandler::TruncateBlob(TqrBaseTransaction*, int32_t, uint64_t, int64_t) {
  return qrErrNotSupported;
}
bool TqrBaseBlobHandler::GetFileBlobName(TqrBaseTransaction*, uint64_t, std::string& name) {
  name.clear();
  return false;
}
bool TqrBaseBlobHandler::GetLinkBlobInfo(TqrBaseTransaction*, int32_t, std::string& name, uint32_t& value1,
                                         uint32_t& value2, uint64_t) {
  name.clear();
  value1 = value2 = 0;
  return false;
}
int32_t TqrBaseBlobHandler::IsBlobCached(uint64_t, bool& cached) {
  cached = false;
  return qrErrNotSupported;
}

TqrPassthroughBlobHandler::TqrPassthroughBlobHandler(TqrBaseBlobEngine& engine, TqrFieldsDescriptor& fields)
    : engine_(engine), fields_(fields) {
  (void)fields.GetBlobFields(&blobFields_);
}

namespace {

// Without a transaction the level is 0, the same value as for committed work. As 0 is never
// greater than the remaining count, no rollback drops such an entry.
size_t LevelOf(const TqrBaseTransaction* t) { return t ? t->LevelCount() : 0; }

}  // namespace

int32_t TqrPassthroughBlobHandler::CreateBlob(TqrBaseTransaction* t, int32_t field, uint64_t& number) {
  engine_.CreateBlob(t, number);
  // Entered only after the engine has supplied the number, which is the key that CheckRecordBlobs
  // later looks up.
  made_[number] = {field, LevelOf(t)};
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
  if (direct) return qrErrNotSupported;
  // The resolver's callbacks let the engine measure a link BLOB, whose content lies in another
  // table.
  const TqrBlobLinkResolver links = qrServerBlobLinkResolver();
  return engine_.GetBlobLength(t, length, number, links.Length, links.UserData);
}

int32_t TqrPassthroughBlobHandler::ReadBlob(TqrBaseTransaction* t, bool direct, int32_t, uint64_t number,
                                            int64_t offset, uint32_t count, TStream& stream) {
  if (direct) return qrErrNotSupported;
  const TqrBlobLinkResolver links = qrServerBlobLinkResolver();
  return engine_.ReadBlob(t, offset, number, count, links.Read, links.UserData, stream);
}

// Deletes the BLOBs named by the record's non-null fields; a stored number of 0 means no BLOB.
// made_ is left alone, since RecordBlobsStored already took a stored record's numbers out of it.
int32_t TqrPassthroughBlobHandler::ReleaseRecordBlobs(TqrBaseTransaction* t, const uint8_t* record) {
  for (int32_t n : blobFields_) {
    if (fields_.IsFieldNull(n, record)) continue;
    const uint8_t* p = fields_.GetFieldPointer(n, record);
    if (const uint64_t number = p ? qrGetLE64(p) : 0) engine_.DeleteBlob(t, number);
  }
  return 0;
}

int32_t TqrPassthroughBlobHandler::CreateFileBlob(TqrBaseTransaction* t, int32_t field, const std::string& fileName,
                                                  uint64_t& number) {
  number = 0;
  engine_.CreateFileBlob(t, fileName, number);
  made_[number] = {field, LevelOf(t)};
  return 0;
}

int32_t TqrPassthroughBlobHandler::CreateLinkBlob(TqrBaseTransaction* t, int32_t field, uint64_t& number,
                                                  uint32_t value1, uint32_t value2, const std::string& name) {
  number = 0;
  engine_.CreateLinkBlob(t, name, number, value1, value2);
  made_[number] = {field, LevelOf(t)};
  return 0;
}

int32_t TqrPassthroughBlobHandler::DeleteBlob(TqrBaseTransaction* t, int32_t, uint64_t number) {
  engine_.DeleteBlob(t, number);
  // The entry must go too, or CursorClosing would delete the same number a second time.
  made_.erase(number);
  return 0;
}

int32_t TqrPassthroughBlobHandler::FreeBlob(TqrBaseTransaction* t, int32_t, uint64_t number, bool& deleted) {
  deleted = engine_.FreeBlobIfEmpty(t, number);
  // A BLOB that the engine kept stays in made_, so a record can still take it and closing can
  // still delete it.
  if (deleted) made_.erase(number);
  return 0;
}

// Folds a null field, a missing field pointer and a stored zero into 0, so callers have a single
// test for no BLOB.
uint64_t TqrPassthroughBlobHandler::BlobOf(int32_t field, const uint8_t* record) const {
  if (fields_.IsFieldNull(field, record)) return 0;
  const uint8_t* p = fields_.GetFieldPointer(field, record);
  return p ? qrGetLE64(p) : 0;
}

int32_t TqrPassthroughBlobHandler::CheckRecordBlobs(const uint8_t* oldRecord, const uint8_t* record) {
  for (size_t i = 0; i < blobFields_.size(); ++i) {
    const int32_t f = blobFields_[i];
    const uint64_t number = BlobOf(f, record);
    // An unchanged number passes without an entry in made_, which it left when the record was
    // stored. An insert has no old record, so each nonzero number must be found there.
    if (number == 0 || (oldRecord && number == BlobOf(f, oldRecord))) continue;
    auto it = made_.find(number);
    // The field must match as well: a BLOB made for field 3 is refused in field 5.
    if (it == made_.end() || it->second.Field != f) return qrErrInvalidParameter;
    // Two fields of one record naming one new BLOB would share it.
    for (size_t j = 0; j < i; ++j)
      if (BlobOf(blobFields_[j], record) == number) return qrErrInvalidParameter;
  }
  return 0;
}

void TqrPassthroughBlobHandler::RecordBlobsStored(const uint8_t* record, TqrBaseTransaction* t) {
  const size_t level = LevelOf(t);
  for (int32_t f : blobFields_) {
    const uint64_t number = BlobOf(f, record);
    auto it = number ? made_.find(number) : made_.end();
    if (it == made_.end()) continue;
    // At level 0 no rollback can follow, so nothing needs remembering. Otherwise the whole made_
    // entry is copied, because a rollback may have to restore it.
    if (level > 0) stored_.push_back({number, it->second, level});
    made_.erase(it);
  }
}

// Example: a BLOB made at level 1 is taken by a record stored at level 2. A rollback leaving 1
// level puts it back in made_, while a commit leaving 1 lowers the record's level from 2 to 1, so
// a later rollback to 0 drops both.
void TqrPassthroughBlobHandler::TransactionLevelsEnded(size_t remaining, bool committed) {
  // A commit joins the ended levels' work to the level around them.
  const auto join = [&](size_t& level) { level = std::min(level, remaining); };
  // Committing keeps the entries here even at level 0, because a committed BLOB without a record
  // must still be taken or deleted at closing.
  for (auto it = made_.begin(); it != made_.end();) {
    if (committed) {
      join(it->second.Level);
      ++it;
    } else if (it->second.Level > remaining) {
      it = made_.erase(it);  // the rollback took the BLOB back
    } else {
      ++it;
    }
  }
  for (auto it = stored_.begin(); it != stored_.end();) {
    if (committed) {
      join(it->Made.Level);
      join(it->Level);
      // Level 0 means the outermost level is committed and the record's hold is final, so the
      // entry is dropped.
      it = it->Level == 0 ? stored_.erase(it) : it + 1;
    } else if (it->Level > remaining) {
      // The record that took the BLOB was rolled back; a BLOB made before
      // that level is the handler's again, one made inside it is gone.
      if (it->Made.Level <= remaining) made_[it->Number] = it->Made;
      it = stored_.erase(it);
    } else {
      ++it;
    }
  }
}

int32_t TqrPassthroughBlobHandler::CursorClosing(TqrBaseTransaction* t) {
  // No record can take these any more: only this cursor's records could.
  while (!made_.empty()) {
    // The number is copied first because erasing the entry destroys the key. Erasing before the
    // engine call also shortens the map on each pass, whatever the call does.
    const uint64_t number = made_.begin()->first;
    made_.erase(made_.begin());
    engine_.DeleteBlob(t, number);
  }
  return 0;
}

int32_t TqrPassthroughBlobHandler::TruncateBlob(TqrBaseTransaction* t, int32_t, uint64_t number, int64_t newLength) {
  // Only negative lengths are refused here; 0 goes on to the engine.
  if (newLength < 0) return qrErrInvalidBlobLength;
  engine_.TruncateBlob(t, newLength, number);
  return 0;
}

bool TqrPassthroughBlobHandler::GetFileBlobName(TqrBaseTransaction* t, uint64_t number, std::string& name) {
  name.clear();
  return engine_.GetFileBlobName(t, name, number);
}

bool TqrPassthroughBlobHandler::GetLinkBlobInfo(TqrBaseTransaction* t, int32_t, std::string& name, uint32_t& value1,
                                                uint32_t& value2, uint64_t number) {
  name.clear();
  value1 = value2 = 0;
  return engine_.GetLinkBlobInfo(t, name, value1, value2, number);
}

qrOwned<TqrBaseBlobHandler> qrCreateBlobHandler(TqrBaseBlobEngine* engine, TqrFieldsDescriptor& fields, bool caching) {
  // The engine test comes first because both lines below dereference the pointer. Passing null
  // asks only whether BLOB fields exist, without collecting them, and this case wins even when
  // caching is requested.
  if (!engine || !fields.GetBlobFields(nullptr)) return qrOwned<TqrBaseBlobHandler>(qr::create<TqrNullBlobHandler>());
  if (caching) return qrCreateCachingBlobHandler(*engine, fields);
  return qrOwned<TqrBaseBlobHandler>(qr::create<TqrPassthroughBlobHandler>(*engine, fields));
}

}  // namespace qr
