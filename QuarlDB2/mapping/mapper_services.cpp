// Cursor access over the contract, and default values through the rule
// engines.
#include "mapping/mapper_services.h"
#include "contract/cursor_contract.h"
#include "contract/server_contract.h"
#include "dictionary/default_value_descriptors.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdDefaultValueEngine.h"
#include "dictionary/rule_cursor.h"
#include "foundation/memory_stream.h"
#include <algorithm>
#include <cstring>
#include <vector>

namespace qr {

// Copies by reading from this access and writing to target, 64 KB at a time: 150000 bytes move as
// 65536, 65536 and 18928. An empty BLOB still creates a target BLOB, since only the loop is
// skipped.
int32_t TqrMapperCursorAccess::BlobCopy(int32_t fieldNumber, uint64_t blobNumber, TqrMapperCursorAccess& target,
                                        int32_t targetFieldNumber, uint64_t& targetBlobNumber) {
  // In pieces: a BLOB of any size moves with one piece in memory at a time.
  constexpr int64_t kPiece = 64 * 1024;
  // Cleared first and set only after the last piece, so any failure leaves the caller with 0
  // rather than the number of a partial BLOB.
  targetBlobNumber = 0;
  int64_t length = 0;
  if (int32_t r = BlobGetLength(fieldNumber, blobNumber, length)) return r;
  uint64_t created = 0;
  if (int32_t r = target.BlobCreate(targetFieldNumber, created)) return r;
  qrOwned<TqrMemoryStream> piece(create<TqrMemoryStream>());
  for (int64_t offset = 0; offset < length; offset += kPiece) {
    const int32_t n = static_cast<int32_t>(std::min(kPiece, length - offset));
    // The stream is reused; without clearing it, the size test below would count the bytes of
    // earlier pieces.
    piece->Clear();
    int32_t r = BlobRead(fieldNumber, blobNumber, offset, n, piece.get());
    // A short read is an error even when the source reports success, because the write below takes
    // n bytes from the stream's memory.
    if (r == 0 && piece->GetSize() != n) r = qrErrInvalidFieldTransformation;
    if (r == 0) r = target.BlobWrite(targetFieldNumber, created, offset, n, piece->Memory());
    // Removes the half-filled target BLOB. The result of the deletion is dropped so that the
    // caller gets the error that stopped the copy.
    if (r != 0) {
      (void)target.BlobDelete(targetFieldNumber, created);
      return r;
    }
  }
  targetBlobNumber = created;
  return 0;
}

// This and the following methods hand over to the contract cursor and return its code unchanged,
// so BlobCopy passes on the cursor's own errors.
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

// Shared by all mappers and read on each request. A replacement affects later requests only;
// access objects already made stay as they are.
TqrMapperCursorAccessMaker g_accessMaker = &ContractAccess;

// What the rule engines learn of the target cursor: its session's user
// name, taken once, and the system clock.
class MapperRuleCursor : public IqrRuleCursor {
 public:
  // Any missing link from cursor to session leaves the user name empty. The cursor itself is not
  // kept, so a later change of user is not seen here.
  explicit MapperRuleCursor(TqrAbstractCursor* cursor) {
    TqrAbstractDatabase* db = cursor ? cursor->GetDatabase() : nullptr;
    TqrAbstractSession* session = db ? db->GetSession() : nullptr;
    if (session) user_ = session->GetUserName();
  }
  std::string GetRuleUserName() override { return user_; }
  TDateTime GetRuleNow() override { return qrSystemNow(); }

 private:
  std::string user_;
};

// The field's default-value engine, run on the field's bytes of a record.
class RuleDefault : public TqrMapperDefaultValue {
  QR_CLASS(RuleDefault, TqrMapperDefaultValue)
 public:
  // The engine receives the address of cursor_, so that member must be built before it.
  RuleDefault(const TqrBaseDefaultValueDescriptor& descriptor, TqrAbstractCursor* cursor, int32_t offset)
      : cursor_(cursor),
        engine_(TqrBaseDefaultValueEngine::CreateForDescriptor(descriptor, &cursor_)),
        offset_(offset) {}
  // Takes the start of the whole record and moves to the field itself; passing the field's address
  // would add the offset twice.
  bool WriteDefault(uint8_t* record) override { return engine_->GetValue(record + offset_); }

 private:
  // The engine keeps a pointer to the cursor adapter: declared first, freed last.
  MapperRuleCursor cursor_;
  qrOwned<TqrBaseDefaultValueEngine> engine_;
  int32_t offset_;
};

// The field's offset is copied now, so the object suits only records with the layout that fields
// has at this moment.
TqrMapperDefaultValue* RuleDefaults(TqrFieldsDescriptor& fields, int32_t fieldNumber, TqrAbstractCursor* cursor) {
  TqrFieldDescriptor* f = fields.GetField(fieldNumber);
  const TqrBaseDefaultValueDescriptor* d = f->GetDefaultValueDescriptor();
  if (!d) return nullptr;
  return create<RuleDefault>(*d, cursor, f->fdOffset);
}

TqrMapperDefaultMaker g_defaultMaker = &RuleDefaults;

}  // namespace

// Null brings back the built-in maker, so the pointer can always be called without a test. The
// default-value setter below follows the same rule.
void qrSetMapperCursorAccessMaker(TqrMapperCursorAccessMaker maker) {
  g_accessMaker = maker ? maker : &ContractAccess;
}

TqrMapperCursorAccess* qrMapperCursorAccess(TqrAbstractCursor* cursor) { return g_accessMaker(cursor); }

void qrSetMapperDefaultMaker(TqrMapperDefaultMaker maker) { g_defaultMaker = maker ? maker : &RuleDefaults; }

// The field number must exist, as the result of GetField is used directly.
bool qrFieldHasDefault(const TqrFieldsDescriptor& fields, int32_t fieldNumber) {
  return fields.GetField(fieldNumber)->GetDefaultValueDescriptor() != nullptr;
}

// Null means that the field has no default. The test comes before the maker, so a replacement
// maker is called only for fields that have a descriptor.
TqrMapperDefaultValue* qrCreateMapperDefault(TqrFieldsDescriptor& fields, int32_t fieldNumber,
                                             TqrAbstractCursor* cursor) {
  if (!qrFieldHasDefault(fields, fieldNumber)) return nullptr;
  return g_defaultMaker(fields, fieldNumber, cursor);
}

}  // namespace qr
