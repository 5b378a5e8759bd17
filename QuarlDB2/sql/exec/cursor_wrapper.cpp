// The statement log's record editor (see cursor_wrapper.h).
#include "sql/exec/cursor_wrapper.h"
#include "dictionary/dictionary_exceptions.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/table_descriptors.h"
#include "foundation/format.h"
#include "foundation/qrllExceptions.h"
#include "sql/proxy/qrsqlProxies.h"
#include <cstring>

namespace qr {
namespace {

void CheckCursorResult(int32_t r) {
  if (r != 0) throw EqrBaseDictionaryException(r);
}

}  // namespace

TqrsdCursorWrapper::TqrsdCursorWrapper(TqrAbstractCursor* cursor)
    : cursor_(cursor), fields_(cursor->GetTableDescriptor()->GetFieldsDescriptor()) {
  record_.resize(static_cast<size_t>(fields_->GetRecordLength()));
  First();
}

TqrsdCursorWrapper::~TqrsdCursorWrapper() {
  // Only Edit takes a record lock, so browse and insert state have none to give back. The result
  // is dropped because a destructor must not throw.
  if (state_ == Editing) (void)cursor_->RecordLockRelease(false);  // nothing to tell anyone on the way out
  TqrAbstractServerObject::SafeFree(cursor_);
}

void TqrsdCursorWrapper::LeaveEdit() {
  const bool editing = state_ == Editing;
  // The state changes before the release, so a release that throws leaves the wrapper in browse
  // state and the destructor does not try it again.
  state_ = Browse;
  if (editing) CheckCursorResult(cursor_->RecordLockRelease(false));
}

void TqrsdCursorWrapper::ReadCurrent() {
  // A record gone meanwhile leaves the buffer as it was; the next Edit says so.
  (void)cursor_->RecordGet(qrltNoLock, record_.data());
}

void TqrsdCursorWrapper::First() {
  atEnd_ = false;
  atStart_ = true;
  // The lock belongs to the record the cursor stands on, so it is released before the cursor
  // moves.
  LeaveEdit();
  CheckCursorResult(cursor_->SetToBegin());
  // Any result other than 0 counts as the end here, not only an empty table.
  if (cursor_->RecordGetNext(qrltNoLock, record_.data()) != 0) atEnd_ = true;
}

void TqrsdCursorWrapper::Insert() {
  if (state_ != Browse) throw EqrBaseException("Already in Insert or Edit mode");
  fields_->InitRecord(record_.data());
  state_ = Inserting;
}

void TqrsdCursorWrapper::Edit() {
  if (state_ != Browse) throw EqrBaseException("Already in Insert or Edit mode");
  // The lock and the fresh read come in one call, so the buffer holds the record as it was when
  // locked. If it is refused, the state stays Browse.
  CheckCursorResult(cursor_->RecordGet(qrltWriteLock, record_.data()));
  state_ = Editing;
}

void TqrsdCursorWrapper::Post() {
  if (state_ == Browse) throw EqrBaseException("Not in Insert or Edit mode");
  if (state_ == Inserting) {
    CheckCursorResult(cursor_->RecordInsert(qrltNoLock, record_.data()));
    state_ = Browse;
  } else {
    // A refused modify throws before the state changes: the wrapper stays in Editing, and Cancel
    // or the destructor can still release the lock.
    CheckCursorResult(cursor_->RecordModify(record_.data(), true));
    state_ = Browse;
  }
  ReadCurrent();
}

void TqrsdCursorWrapper::Cancel() {
  if (state_ == Browse) throw EqrBaseException("Not in Insert or Edit mode");
  // An insert in progress holds no lock, so for it this only resets the state; the read below then
  // overwrites the abandoned buffer.
  LeaveEdit();
  ReadCurrent();
}

int32_t TqrsdCursorWrapper::FieldNumber(std::string_view fieldName) const {
  // Both sides are upper-cased, so the case of a field name does not matter.
  const std::string wanted = qrSqlUpperName(fieldName);
  for (int32_t i = 0; i < fields_->Count(); ++i)
    if (qrSqlUpperName(fields_->GetField(i)->GetName()) == wanted) return i;
  throw EqrBaseException(Format("Field '%s' not found", {std::string(fieldName)}));
}

void TqrsdCursorWrapper::SetFieldValue(std::string_view fieldName, const Variant& value) {
  if (state_ == Browse) throw EqrBaseException("Not in Insert or Edit mode");
  const int32_t n = FieldNumber(fieldName);
  TqrFieldDescriptor* field = fields_->GetField(n);
  // An empty value is stored as null too, not only a Null.
  if (value.IsEmptyOrNull()) {
    fields_->SetFieldNull(n, record_.data(), true);
    return;
  }
  // A null field has no place to write to until it is marked not null.
  fields_->SetFieldNull(n, record_.data(), false);
  try {
    field->VariantToData(fields_->GetFieldPointer(n, record_.data()), value);
  } catch (...) {
    // Without this a failed conversion would leave the field marked not null with no proper value
    // in it.
    fields_->SetFieldNull(n, record_.data(), true);
    throw;
  }
}

void TqrsdCursorWrapper::SetBlobText(std::string_view fieldName, std::string_view text) {
  const int32_t n = FieldNumber(fieldName);
  uint64_t blob = 0;
  // The field's place in the record holds the 8-byte BLOB number. A null field has no place, so
  // the number stays 0, which stands for no BLOB.
  if (const uint8_t* place = fields_->GetFieldPointer(n, record_.data())) std::memcpy(&blob, place, sizeof blob);
  if (text.empty()) {
    // An emptied field keeps no BLOB behind it.
    if (blob != 0) CheckCursorResult(cursor_->BlobDelete(n, blob));
    fields_->SetFieldNull(n, record_.data(), true);
    return;
  }
  const auto length = static_cast<int32_t>(text.size());
  if (blob == 0) {
    CheckCursorResult(cursor_->BlobCreate(n, blob));
    // The field must be marked not null first; only then does GetFieldPointer give a place for the
    // new BLOB number.
    fields_->SetFieldNull(n, record_.data(), false);
    std::memcpy(fields_->GetFieldPointer(n, record_.data()), &blob, sizeof blob);
  } else {
    int64_t stored = 0;
    CheckCursorResult(cursor_->BlobGetLength(n, blob, stored, false));
    // A write does not shorten a BLOB. With 10 bytes stored and a text of 4, the BLOB is cut to 4
    // before the text goes over it; otherwise 6 old bytes would remain behind it.
    if (stored > length) CheckCursorResult(cursor_->BlobTruncate(n, blob, length));
  }
  CheckCursorResult(cursor_->BlobWrite(n, blob, 0, length, text.data()));
}

}  // namespace qr
