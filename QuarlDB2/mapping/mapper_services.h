// What the mapper engines need of the cursors they copy between and of the
// default-value rules, reached through small interfaces of this module.
//
// Cursor access (BLOB length, read, create, write, delete, copy; the table's
// auto-increment counter): the engines ask qrMapperCursorAccess for an
// access object per cursor.  The one given here works over the engine
// contract's public cursor operations; the server engine installs its own
// maker (qrSetMapperCursorAccessMaker) for its inner operations.
//
// Default values: qrCreateMapperDefault makes the writer of a target field's
// default: the field's default-value engine (constant, current date and
// time, current user, new GUID, empty, or any class registered in the
// default-value engine family), made for the target cursor: the user name
// of its session and the system clock.  A program may install another maker
// (qrSetMapperDefaultMaker).
#pragma once

#include "foundation/qrllMemoryManager.h"
#include <cstdint>

namespace qr {

class TqrAbstractCursor;
class TqrFieldsDescriptor;
class TStream;

class TqrMapperCursorAccess : public TqrObject {
  QR_CLASS(TqrMapperCursorAccess, TqrObject)
 public:
  // Each answers a result code.
  [[nodiscard]] virtual int32_t BlobGetLength(int32_t fieldNumber, uint64_t blobNumber, int64_t& length) = 0;
  [[nodiscard]] virtual int32_t BlobRead(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                                         TStream* stream) = 0;
  [[nodiscard]] virtual int32_t BlobCreate(int32_t fieldNumber, uint64_t& blobNumber) = 0;
  [[nodiscard]] virtual int32_t BlobWrite(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                                          const void* data) = 0;
  [[nodiscard]] virtual int32_t BlobDelete(int32_t fieldNumber, uint64_t blobNumber) = 0;
  // A new BLOB of target's table holding this cursor's BLOB.
  [[nodiscard]] virtual int32_t BlobCopy(int32_t fieldNumber, uint64_t blobNumber, TqrMapperCursorAccess& target,
                                         int32_t targetFieldNumber, uint64_t& targetBlobNumber);
  // The table's auto-increment counter, and setting it back to a value.
  [[nodiscard]] virtual int32_t AutoIncGet(int64_t& value) = 0;
  [[nodiscard]] virtual int32_t AutoIncRestore(int64_t value) = 0;
};

// Over the contract's public cursor operations.
class TqrContractCursorAccess : public TqrMapperCursorAccess {
  QR_CLASS(TqrContractCursorAccess, TqrMapperCursorAccess)
 public:
  explicit TqrContractCursorAccess(TqrAbstractCursor* cursor) : cursor_(cursor) {}
  [[nodiscard]] int32_t BlobGetLength(int32_t fieldNumber, uint64_t blobNumber, int64_t& length) override;
  [[nodiscard]] int32_t BlobRead(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                                 TStream* stream) override;
  [[nodiscard]] int32_t BlobCreate(int32_t fieldNumber, uint64_t& blobNumber) override;
  [[nodiscard]] int32_t BlobWrite(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                                  const void* data) override;
  [[nodiscard]] int32_t BlobDelete(int32_t fieldNumber, uint64_t blobNumber) override;
  [[nodiscard]] int32_t AutoIncGet(int64_t& value) override;
  [[nodiscard]] int32_t AutoIncRestore(int64_t value) override;

 private:
  TqrAbstractCursor* cursor_;
};

using TqrMapperCursorAccessMaker = TqrMapperCursorAccess* (*)(TqrAbstractCursor* cursor);
// Null restores the contract's access.
void qrSetMapperCursorAccessMaker(TqrMapperCursorAccessMaker maker);
// A new access object for the cursor, owned by the caller.
TqrMapperCursorAccess* qrMapperCursorAccess(TqrAbstractCursor* cursor);

// Writes one field's default into a record's bytes (not its null flag).
class TqrMapperDefaultValue : public TqrObject {
  QR_CLASS(TqrMapperDefaultValue, TqrObject)
 public:
  // True when a value was written.
  [[nodiscard]] virtual bool WriteDefault(uint8_t* record) = 0;
};

using TqrMapperDefaultMaker = TqrMapperDefaultValue* (*)(TqrFieldsDescriptor& fields, int32_t fieldNumber,
                                                         TqrAbstractCursor* cursor);
// Null restores the rule engines' writer.
void qrSetMapperDefaultMaker(TqrMapperDefaultMaker maker);
// Whether the field has a default-value rule at all.
bool qrFieldHasDefault(const TqrFieldsDescriptor& fields, int32_t fieldNumber);
// The writer of the field's default, owned by the caller; null when the
// field has none.
TqrMapperDefaultValue* qrCreateMapperDefault(TqrFieldsDescriptor& fields, int32_t fieldNumber,
                                             TqrAbstractCursor* cursor);

}  // namespace qr
