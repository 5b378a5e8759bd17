/*
 * Implements the part of a cursor that does not depend on the engine. Field lookups and value
 * reads go through the fields descriptor of the table that the concrete cursor supplies, and BLOB
 * values are fetched through that cursor's own BlobGetLength and BlobRead. The filter helpers
 * build a temporary descriptor and hand it to the concrete cursor's FilterAddCustom or
 * KeyFilterAddCustom. Errors take two routes: GetFieldAsVariant raises them, while the filter
 * helpers return them as result codes.
 */
#include "contract/cursor_contract.h"
#include "contract/base_server_engine.h"
#include "contract/contract_internal.h"
#include "dictionary/qrsdFilterEngineSimpleExpression.h"
#include "dictionary/table_descriptors.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllWideString.h"
#include "foundation/variant.h"
#include <cstring>
#include <limits>

namespace qr {


TqrAbstractCursor::TqrAbstractCursor(TqrAbstractDatabase* database, uint32_t timeout)
    : TqrAbstractTimeoutObject(database, timeout), database_(database) {
  SetSessionLock(database->GetSessionLock());
  CountAs(skCursors);
}

TqrAbstractCursor::~TqrAbstractCursor() = default;

void TqrAbstractCursor::LinkToParent() { database_->Cursors().Link(this); }
// After DetachFromParent the flag keeps destruction away from the database's list and its padlock,
// since the cursor has already left it.
void TqrAbstractCursor::UnlinkFromParent() {
  if (!detached_) database_->Cursors().Unlink(this);
}

void TqrAbstractCursor::DetachFromParent() {
  database_->Cursors().Unlink(this);
  detached_ = true;
}

// Raises through the engine's exception class when the cursor has an engine. The plain throw
// covers a cursor without one, and keeps the function from ever returning.
void TqrAbstractCursor::RaiseEngineError(int32_t code) {
  if (TqrBaseServerEngine* engine = GetServerEngine()) engine->GetExceptionClass().Raise(code);
  throw EqrBaseException(code);
}

void TqrAbstractCursor::ForceImplicitTransactions() { RaiseEngineError(qrErrNotSupported); }

TqrFieldsDescriptor* TqrAbstractCursor::Fields() {
  TqrBaseTableDescriptor* table = GetTableDescriptor();
  return table ? table->GetFieldsDescriptor() : nullptr;
}

void TqrAbstractCursor::GetFieldAsVariant(const uint8_t* record, int32_t fieldNumber, Variant& value) {
  TqrFieldsDescriptor* fields = Fields();
  // A cursor without a table descriptor has no fields, so it gets the same error as a number
  // outside 0 to Count() - 1.
  if (!fields || fieldNumber < 0 || fieldNumber >= fields->Count()) RaiseEngineError(qrErrInvalidDescriptorNumber);
  TqrFieldDescriptor* field = fields->GetField(fieldNumber);
  const TqrFieldType type = field->FieldType();
  if (!field->IsBlob()) {
    fields->GetFieldAsVariant(record, fieldNumber, value);
    return;
  }
  // The null test must come before the BLOB number is read, because a null field has no number to
  // look up.
  if (!record || fields->IsFieldNull(fieldNumber, record)) {
    value = Variant::Null();
    return;
  }
  // The record itself holds only the BLOB's number, 8 little-endian bytes at the field's offset;
  // the content has to be fetched separately.
  const uint64_t blobNumber = qrGetLE64(record + field->fdOffset);
  int64_t length = 0;
  // Result codes are zero on success; a nonzero one is raised here, as this method has no result
  // to return it in.
  if (int32_t r = BlobGetLength(fieldNumber, blobNumber, length, false)) RaiseEngineError(r);
  if (length == 0) {
    value = Variant::Null();
    return;
  }
  // One read takes at most 2 GB; a longer BLOB cannot become one value.
  if (length < 0 || length > std::numeric_limits<int32_t>::max()) RaiseEngineError(qrErrBlobTooLarge);
  qrOwned<TqrMemoryStream> stream(create<TqrMemoryStream>());
  // The narrowing cast loses nothing, since the length was limited to 2147483647 above.
  if (int32_t r = BlobRead(fieldNumber, blobNumber, 0, static_cast<int32_t>(length), stream.get(), false))
    RaiseEngineError(r);
  // What the read delivered, which a shrinking BLOB may make less than asked.
  const auto* bytes = static_cast<const uint8_t*>(stream->Memory());
  const auto size = static_cast<size_t>(std::min<int64_t>(stream->GetSize(), length));
  switch (type) {
    case TqrFieldType::qrtBlobWideMemo: {
      // Two bytes make one character and an odd last byte is dropped: 7 bytes give 3 characters.
      std::u16string text(size / 2, u'\0');
      if (!text.empty()) std::memcpy(text.data(), bytes, text.size() * 2);
      value = Variant(std::move(text));
      break;
    }
    case TqrFieldType::qrtBlobMemo:
      // Memo bytes are in the field's storage code page, so they are converted rather than copied
      // as the wide memo is.
      value = Variant(qrStringToWideString(std::string_view(reinterpret_cast<const char*>(bytes), size),
                                           field->GetStorageCodePage()));
      break;
    default:
      // The array's lower bound is 1, so 5 bytes are indexed 1 to 5.
      value = Variant::FromBytes(std::vector<uint8_t>(bytes, bytes + size), 1);
      break;
  }
}

namespace {

// Runs `add` with a descriptor made by `make`; the descriptor goes in every
// case, and an exception becomes the cursor's result code.
template <class Make, class Add>
int32_t AddFilter(TqrAbstractCursor* cursor, TqrFilterHandle& filter, Make&& make, Add&& add) {
  // Cleared first, so the caller finds 0 rather than an old handle if making the descriptor fails.
  filter = 0;
  try {
    // The descriptor belongs to this scope and is freed on return as well as on an exception; add
    // only borrows it.
    qrOwned<TqrBaseFilterDescriptor> descriptor(make());
    return add(descriptor.get());
  } catch (...) {
    return cursor->HandleCurrentException();
  }
}

// The descriptor stays owned until release, so it is freed if CreateFromExpr throws on the
// expression. After that the caller owns it.
TqrBaseFilterDescriptor* ExpressionDescriptor(std::span<const uint8_t> expression) {
  qrOwned<TqrSimpleExpressionFilterDescriptor> d(create<TqrSimpleExpressionFilterDescriptor>());
  d->CreateFromExpr(expression.data(), expression.size());
  return d.release();
}

}  // namespace

int32_t TqrAbstractCursor::FilterAddSimpleExpression(std::span<const uint8_t> expression, TqrFilterHandle& filter) {
  return AddFilter(
      this, filter, [&] { return ExpressionDescriptor(expression); },
      [&](TqrBaseFilterDescriptor* d) { return FilterAddCustom(d, filter); });
}

int32_t TqrAbstractCursor::FilterAddCallback(intptr_t data, TqrFilterCallback callback, TqrFilterHandle& filter) {
  return AddFilter(
      this, filter, [&] { return create<TqrCallbackFilterDescriptor>(data, callback); },
      [&](TqrBaseFilterDescriptor* d) { return FilterAddCustom(d, filter); });
}

// Differs from the record filter version only in its target: the descriptor goes to
// KeyFilterAddCustom, so the handle belongs with the KeyFilter calls.
int32_t TqrAbstractCursor::KeyFilterAddSimpleExpression(std::span<const uint8_t> expression,
                                                        TqrFilterHandle& filter) {
  return AddFilter(
      this, filter, [&] { return ExpressionDescriptor(expression); },
      [&](TqrBaseFilterDescriptor* d) { return KeyFilterAddCustom(d, filter); });
}

int32_t TqrAbstractCursor::KeyFilterAddCallback(intptr_t data, TqrFilterCallback callback,
                                                TqrFilterHandle& filter) {
  return AddFilter(
      this, filter, [&] { return create<TqrCallbackFilterDescriptor>(data, callback); },
      [&](TqrBaseFilterDescriptor* d) { return KeyFilterAddCustom(d, filter); });
}

bool TqrAbstractCursor::GetFieldInfo(int32_t fieldNo, std::string_view fieldName, const uint8_t* buffer,
                                     TqrFieldType& type, int32_t& units, bool& isNull, const uint8_t*& data) {
  TqrFieldsDescriptor* fields = Fields();
  return fields && fields->GetFieldInfo(fieldNo, fieldName, buffer, type, units, isNull, data);
}

int32_t TqrAbstractCursor::GetFieldIndex(std::string_view name) {
  TqrFieldsDescriptor* fields = Fields();
  // -1 rather than 0 when there is no descriptor, because 0 is a valid field number.
  return fields ? fields->GetFieldIndex(name) : -1;
}

int32_t TqrAbstractCursor::GetFieldCount() {
  TqrFieldsDescriptor* fields = Fields();
  return fields ? fields->GetFieldCount() : 0;
}

IqrFieldTypeSource* TqrAbstractCursor::GetFieldTypeSource(int32_t fieldNo) {
  TqrFieldsDescriptor* fields = Fields();
  return fields ? fields->GetFieldTypeSource(fieldNo) : nullptr;
}

}  // namespace qr
