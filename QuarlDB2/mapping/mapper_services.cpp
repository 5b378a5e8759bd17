// Cursor access over the contract and the default-value writer hook.
#include "mapping/mapper_services.h"
#include "contract/cursor_contract.h"
#include "dictionary/default_value_descriptors.h"
#include "dictionary/field_descriptors.h"
#include "foundation/memory_stream.h"
#include <algorithm>
#include <cstring>
#include <vector>

namespace qr {

int32_t TqrMapperCursorAccess::BlobCopy(int32_t fieldNumber, uint64_t blobNumber, TqrMapperCursorAccess& target,
                                        int32_t targetFieldNumber, uint64_t& targetBlobNumber) {
  // In pieces: a BLOB of any size moves with one piece in memory at a time.
  constexpr int64_t kPiece = 64 * 1024;
  targetBlobNumber = 0;
  int64_t length = 0;
  if (int32_t r = BlobGetLength(fieldNumber, blobNumber, length)) return r;
  uint64_t created = 0;
  if (int32_t r = target.BlobCreate(targetFieldNumber, created)) return r;
  qrOwned<TqrMemoryStream> piece(create<TqrMemoryStream>());
  for (int64_t offset = 0; offset < length; offset += kPiece) {
    const int32_t n = static_cast<int32_t>(std::min(kPiece, length - offset));
    piece->Clear();
    int32_t r = BlobRead(fieldNumber, blobNumber, offset, n, piece.get());
    if (r == 0 && piece->GetSize() != n) r = qrErrInvalidFieldTransformation;
    if (r == 0) r = target.BlobWrite(targetFieldNumber, created, offset, n, piece->Memory());
    if (r != 0) {
      (void)target.BlobDelete(targetFieldNumber, created);
      return r;
    }
  }
  targetBlobNumber = created;
  return 0;
}

int32_t TqrContractCursorAccess::BlobGetLength(int32_t fieldNumber, uint64_t blobNumber, int64_t& length) {
  return cursor_->BlobGetLength(fieldNumber, blobNumber, length, false);
}

int32_t TqrContractCursorAccess::BlobRead(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                                          TStream* stream) {
  return cursor_->BlobRead(fieldNumber, blobNumber, offset, length, stream, false);
}

int32_t TqrContractCursorAccess::BlobCreate(int32_t fieldNumber, uint64_t& blobNumber) {
  return cursor_->BlobCreate(fieldNumber, blobNumber);
}

int32_t TqrContractCursorAccess::BlobWrite(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                                           const void* data) {
  return cursor_->BlobWrite(fieldNumber, blobNumber, offset, length, data);
}

int32_t TqrContractCursorAccess::BlobDelete(int32_t fieldNumber, uint64_t blobNumber) {
  return cursor_->BlobDelete(fieldNumber, blobNumber);
}

int32_t TqrContractCursorAccess::AutoIncGet(int64_t& value) { return cursor_->AutoIncGet(value); }

int32_t TqrContractCursorAccess::AutoIncRestore(int64_t value) { return cursor_->AutoIncSet(value); }

namespace {

TqrMapperCursorAccess* ContractAccess(TqrAbstractCursor* cursor) { return create<TqrContractCursorAccess>(cursor); }

TqrMapperCursorAccessMaker g_accessMaker = &ContractAccess;

// Writes the constant's stored bytes, cut or zero-padded to the field.
class ConstantDefault : public TqrMapperDefaultValue {
  QR_CLASS(ConstantDefault, TqrMapperDefaultValue)
 public:
  ConstantDefault(std::vector<uint8_t> bytes, int32_t offset, int32_t length)
      : bytes_(std::move(bytes)), offset_(offset), length_(length) {}
  bool WriteDefault(uint8_t* record) override {
    const size_t n = std::min(bytes_.size(), static_cast<size_t>(length_));
    std::memcpy(record + offset_, bytes_.data(), n);
    std::memset(record + offset_ + n, 0, static_cast<size_t>(length_) - n);
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  int32_t offset_;
  int32_t length_;
};

TqrMapperDefaultValue* ConstantDefaults(TqrFieldsDescriptor& fields, int32_t fieldNumber, TqrAbstractCursor*) {
  TqrFieldDescriptor* f = fields.GetField(fieldNumber);
  auto* d = f->GetDefaultValueDescriptor();
  if (!d || !d->Is<TqrConstDefaultValueDescriptor>()) return nullptr;
  return create<ConstantDefault>(static_cast<TqrConstDefaultValueDescriptor*>(d)->GetValueBytes(), f->fdOffset,
                                 f->fdLength);
}

TqrMapperDefaultMaker g_defaultMaker = &ConstantDefaults;

}  // namespace

void qrSetMapperCursorAccessMaker(TqrMapperCursorAccessMaker maker) {
  g_accessMaker = maker ? maker : &ContractAccess;
}

TqrMapperCursorAccess* qrMapperCursorAccess(TqrAbstractCursor* cursor) { return g_accessMaker(cursor); }

void qrSetMapperDefaultMaker(TqrMapperDefaultMaker maker) { g_defaultMaker = maker ? maker : &ConstantDefaults; }

bool qrFieldHasDefault(const TqrFieldsDescriptor& fields, int32_t fieldNumber) {
  return fields.GetField(fieldNumber)->GetDefaultValueDescriptor() != nullptr;
}

TqrMapperDefaultValue* qrCreateMapperDefault(TqrFieldsDescriptor& fields, int32_t fieldNumber,
                                             TqrAbstractCursor* cursor) {
  if (!qrFieldHasDefault(fields, fieldNumber)) return nullptr;
  return g_defaultMaker(fields, fieldNumber, cursor);
}

}  // namespace qr
