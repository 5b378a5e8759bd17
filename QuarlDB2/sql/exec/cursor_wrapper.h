// TqrsdCursorWrapper: a small record editor over an engine cursor, with
// which the statement log inserts and finishes its entries: one record
// buffer, browse / insert / edit states, fields set by name and memo BLOBs
// written from text.
//
// Owns: the cursor (freed with the wrapper) and the record buffer.
// Invariants:
//  1. Leaving edit state (Post, Cancel, First) releases the record lock.
//  2. A cursor result that is not 0 raises EqrBaseDictionaryException with
//     that code; a call in the wrong state raises EqrBaseException without
//     a code ("Already in Insert or Edit mode", "Not in Insert or Edit
//     mode").
#pragma once

#include "contract/cursor_contract.h"
#include "foundation/variant.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrFieldsDescriptor;

class TqrsdCursorWrapper {
 public:
  enum TState : uint8_t { Browse = 0, Inserting = 1, Editing = 2 };

  // Takes the cursor over, then First.
  explicit TqrsdCursorWrapper(TqrAbstractCursor* cursor);
  ~TqrsdCursorWrapper();
  TqrsdCursorWrapper(const TqrsdCursorWrapper&) = delete;
  TqrsdCursorWrapper& operator=(const TqrsdCursorWrapper&) = delete;

  // To the first record (read without lock); AtEnd when there is none.
  void First();
  // A fresh record (nulls, the defaults come with the insert) in insert state.
  void Insert();
  // The current record read with a write lock, in edit state.
  void Edit();
  // Inserts or modifies the buffer, then reads the current record again.
  void Post();
  // Back to browse state, the current record read again.
  void Cancel();
  // The value into the buffer by field name (Null sets the field null).
  void SetFieldValue(std::string_view fieldName, const Variant& value);
  // The text as the field's BLOB: created for a non-empty text on a field
  // without one, written and cut to the text's length otherwise; an empty
  // text sets the field null and deletes its BLOB.  A refused BLOB call
  // raises its code.
  void SetBlobText(std::string_view fieldName, std::string_view text);

  TqrAbstractCursor* Cursor() const { return cursor_; }
  uint8_t* Record() { return record_.data(); }
  TState State() const { return state_; }
  bool AtStart() const { return atStart_; }
  bool AtEnd() const { return atEnd_; }

 private:
  int32_t FieldNumber(std::string_view fieldName) const;
  void LeaveEdit();
  void ReadCurrent();

  TqrAbstractCursor* cursor_;
  TqrFieldsDescriptor* fields_;
  std::vector<uint8_t> record_;
  TState state_ = Browse;
  bool atStart_ = false;
  bool atEnd_ = false;
};

}  // namespace qr
