// The dataset's filters (the Filter text and OnFilterRecord as engine cursor
// filters), Locate and Lookup as one-off filter searches of the cursor.
#include "client/filter_text.h"
#include "client/qrdb.h"
#include "dictionary/can_expression.h"
#include "dictionary/qrsdFilterEngineSQL.h"
#include "dictionary/qrsdFilterEngineSimpleExpression.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include <cstring>

namespace qr {

namespace {

// Locate gives up after this many searches whose record vanished before it
// could be read.
constexpr int kLocateAttempts = 101;

}  // namespace

// Cuts the list at semicolons, trims spaces and skips empty pieces, so "A; B;" gives A and B. The
// order is kept because LocateExpression pairs field i with key value i.
std::vector<TField*> TqrDataset::KeyFieldList(std::string_view names) const {
  std::vector<TField*> list;
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string_view::npos) end = names.size();
    std::string_view name = names.substr(start, end - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) list.push_back(FieldByName(name));
    start = end + 1;
  }
  return list;
}

// Adds the new filter to the cursor without activating it; callers do that when the dataset is
// filtered. An empty text leaves handle at 0, which stands for no expression filter throughout
// this class.
void TqrDataset::CreateExpressionFilter(TqrFilterType type, const std::string& text, TqrFilterOptions options) {
  // The new filter is made before the old one goes: a text that does not
  // compile, or that the engine refuses, leaves the old filter in place.
  TqrFilterHandle handle = 0;
  if (!text.empty() && type == ftSqlWhere) {
    qrOwned<TqrSqlFilterDescriptor> d(create<TqrSqlFilterDescriptor>());
    d->Create(qrStringToWideString(text));
    CheckResult(engineCursor_->FilterAddCustom(d.get(), handle));
  } else if (!text.empty()) {
    TqrFieldsDescriptor* fields = fields_;
    std::vector<uint8_t> blob = qrCompileFilterText(
        text,
        [fields](std::string_view name, TqrFilterField& f) {
          // FieldIndex counts from 0 and the filter's field numbers from 1, so the first field
          // gets Number 1. Returning false tells the compiler that the name is unknown.
          const int32_t n = fields->FieldIndex(name);
          if (n < 0) return false;
          f.Number = static_cast<uint16_t>(n + 1);
          f.Type = fields->GetField(n)->FieldType();
          f.Name = fields->GetField(n)->GetName();
          return true;
        },
        options);
    // A text that compiles to an empty blob adds nothing: handle stays 0 and the old filter is
    // still removed below.
    if (!blob.empty()) CheckResult(engineCursor_->FilterAddSimpleExpression(blob, handle));
  }
  if (exprFilter_ != 0) (void)engineCursor_->FilterRemove(exprFilter_);
  exprFilter_ = handle;
}

// The engine calls this for a record to be judged, with the dataset's own address in data. The
// handler runs in dsFilter state with filterRecordBuffer_ pointing at the engine's record. Accept
// starts as true, so without a handler the record passes.
bool TqrDataset::FilterCallback(intptr_t data, const uint8_t* record) {
  auto* self = reinterpret_cast<TqrDataset*>(data);
  const TDataSetState old = self->SetTempState(dsFilter);
  self->filterRecordBuffer_ = const_cast<uint8_t*>(record);
  bool accept = true;
  try {
    if (self->onFilterRecord_) self->onFilterRecord_(self, accept);
  } catch (...) {
    // The engine cannot carry the error: the record is refused and the
    // error raised once the engine call returns.
    if (!self->filterError_) self->filterError_ = std::current_exception();
    accept = false;
  }
  // The engine's record is let go before the state is restored, so no pointer to it outlives the
  // callback.
  self->filterRecordBuffer_ = nullptr;
  self->RestoreState(old);
  return accept;
}

// Belongs after engine calls that may run FilterCallback, before their result is judged.
// FilterCallback keeps the first error of a search; it is cleared here before the rethrow, so the
// next engine call does not raise it again.
void TqrDataset::RaiseFilterError() {
  if (!filterError_) return;
  std::exception_ptr e = filterError_;
  filterError_ = nullptr;
  std::rethrow_exception(e);
}

// Unlike the expression filter, the old callback filter goes first, since it would call the same
// function with the same dataset. The new one is added but not activated.
void TqrDataset::CreateCallbackFilter() {
  if (callbackFilter_ != 0) {
    (void)engineCursor_->FilterRemove(callbackFilter_);
    callbackFilter_ = 0;
  }
  if (!onFilterRecord_) return;
  TqrFilterHandle handle = 0;
  const int32_t r =
      engineCursor_->FilterAddCallback(reinterpret_cast<intptr_t>(this), &TqrDataset::FilterCallback, handle);
  // A server in another process cannot call a function of this one.  The
  // handler costs nothing while the dataset is not filtered: the refusal is
  // raised when the filter is first wanted (ActivateFilters).
  if (r == qrErrNotSupported && !filtered_) return;
  CheckResult(r);
  callbackFilter_ = handle;
}

void TqrDataset::OpenFilters() {
  // Zeroed before the filters are made: both create methods pass a nonzero handle to FilterRemove,
  // and one left from an earlier opening does not belong to this cursor.
  exprFilter_ = callbackFilter_ = 0;
  if (filterTimeout_ != 500) (void)engineCursor_->FilterSetTimeout(static_cast<uint32_t>(filterTimeout_));
  CreateExpressionFilter(filterType_, filterText_, filterOptions_);
  CreateCallbackFilter();
  if (filtered_) ActivateFilters();
}

void TqrDataset::ActivateFilters() {
  // Makes up for a callback filter that CreateCallbackFilter left out while the dataset was not
  // filtered. A refusal by the engine is raised this time.
  if (onFilterRecord_ && callbackFilter_ == 0) {
    TqrFilterHandle handle = 0;
    CheckResult(
        engineCursor_->FilterAddCallback(reinterpret_cast<intptr_t>(this), &TqrDataset::FilterCallback, handle));
    callbackFilter_ = handle;
  }
  if (exprFilter_ != 0) CheckResult(engineCursor_->FilterActivate(exprFilter_));
  if (callbackFilter_ != 0) CheckResult(engineCursor_->FilterActivate(callbackFilter_));
}

void TqrDataset::DeactivateFilters() {
  if (exprFilter_ != 0) CheckResult(engineCursor_->FilterDeactivate(exprFilter_));
  if (callbackFilter_ != 0) CheckResult(engineCursor_->FilterDeactivate(callbackFilter_));
}

// Common path of the three filter setters. On a closed dataset the settings are just stored and
// OpenFilters builds the filter from them. On an open one the cached locate cursor is dropped too,
// and an error from the new text leaves the stored settings unchanged.
void TqrDataset::FilterChanged(TqrFilterType type, const std::string& text, TqrFilterOptions options) {
  if (type == filterType_ && text == filterText_ && options == filterOptions_) return;
  if (Active()) {
    CheckBrowseMode();
    ResetLocateIndex();
    // Made first: a text that does not compile leaves the old filter and
    // its settings in place.
    CreateExpressionFilter(type, text, options);
    filterType_ = type;
    if (filtered_ && exprFilter_ != 0) {
      (void)engineCursor_->FilterActivate(exprFilter_);
      if (FilterResync) First();
    }
  }
  filterType_ = type;
  filterText_ = text;
  filterOptions_ = options;
}

void TqrDataset::SetFilter(std::string_view text) { FilterChanged(filterType_, std::string(text), filterOptions_); }

void TqrDataset::SetFilterOptions(TqrFilterOptions value) { FilterChanged(filterType_, filterText_, value); }

void TqrDataset::SetFilterType(TqrFilterType value) { FilterChanged(value, filterText_, filterOptions_); }

// While closed this stores the flag for OpenFilters. While open, filtered_ changes after the
// engine has accepted the switch, so an error leaves the old value. With FilterResync the cursor
// goes to the start before the switch, and First then reads the records again.
void TqrDataset::SetFiltered(bool value) {
  if (!Active()) {
    filtered_ = value;
    return;
  }
  CheckBrowseMode();
  if (value != filtered_) {
    ResetLocateIndex();
    if (FilterResync) InternalFirst();
    if (value) ActivateFilters();
    else DeactivateFilters();
    filtered_ = value;
  }
  if (FilterResync) First();
}

void TqrDataset::SetFilterTimeout(int32_t ms) {
  if (ms == filterTimeout_) return;
  filterTimeout_ = ms;
  // Without a cursor the value just waits: OpenFilters hands it over on opening.
  if (engineCursor_) (void)engineCursor_->FilterSetTimeout(static_cast<uint32_t>(ms));
}

void TqrDataset::SetOnFilterRecord(TFilterRecordEvent handler) {
  if (Active()) {
    CheckBrowseMode();
    ResetLocateIndex();
    // Stored before CreateCallbackFilter, which looks at onFilterRecord_ to decide whether a
    // filter is needed; an empty handler just removes the old one.
    onFilterRecord_ = std::move(handler);
    CreateCallbackFilter();
    if (filtered_) {
      // The handle is 0 after the handler was cleared. First still runs then, so that records the
      // old handler refused come back.
      if (callbackFilter_ != 0) CheckResult(engineCursor_->FilterActivate(callbackFilter_));
      First();
    }
    return;
  }
  onFilterRecord_ = std::move(handler);
}

// Builds one condition for each key field and joins them with AND. For keys A, B and C the tree is
// C AND (B AND A), as each new node is put in front of the root so far.
std::vector<uint8_t> TqrDataset::LocateExpression(const std::vector<TField*>& keys,
                                                  const std::vector<Variant>& keyValues, TLocateOptions options) {
  TqrCanExprBuilder b;
  const bool ci = (options & qrLocateOption(loCaseInsensitive)) != 0;
  uint32_t root = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    TField* f = keys[i];
    if (f->FieldNo < 1) DatabaseError("Field '" + f->FieldName + "' is not a data field and cannot be searched");
    const int32_t n = f->FieldNo - 1;
    TqrFilterField field;
    field.Number = static_cast<uint16_t>(f->FieldNo);
    field.Type = fields_->GetField(n)->FieldType();
    field.Name = fields_->GetField(n)->GetName();
    if (i >= keyValues.size()) DatabaseError("Not enough key values for the key fields");
    const Variant& value = keyValues[i];
    uint32_t node;
    if (value.IsEmptyOrNull()) {
      // A null value has no constant to compare with, so the search asks for a blank field
      // instead.
      node = b.Unary(canIsBlank, b.Field(field.Number, field.Name));
    } else {
      uint32_t constant = 0;
      std::string why;
      if (!qrFilterConstant(b, field, value, constant, why)) DatabaseError(why);
      uint16_t partial = 0;
      // The partial length applies to the last key alone, and to text alone: "Mei" gives 3, so
      // "Meier" matches. It is held in 16 bits, hence the cap at 65535; 0 compares the whole
      // value.
      if ((options & qrLocateOption(loPartialKey)) != 0 && i + 1 == keys.size() && value.IsText())
        partial = static_cast<uint16_t>(std::min<size_t>(value.AsString().size(), 0xFFFF));
      const uint32_t fieldNode = b.Field(field.Number, field.Name);
      // A partial compare of nothing would match every value: an empty
      // prefix asks for any non-null value.
      node = partial == 0 && (options & qrLocateOption(loPartialKey)) != 0 && i + 1 == keys.size() &&
                     value.IsText() && value.AsString().empty()
                 ? b.Unary(canNotBlank, fieldNode)
                 : b.Compare(canEQ, ci, partial, fieldNode, constant);
    }
    root = i == 0 ? node : b.Binary(canAND, node, root);
  }
  return b.Build(root);
}

// Searches with a temporary filter descriptor, so the dataset's own filters stay as they are. With
// sync the cursor is left on the record for a Resync; without it the record is read into
// TempRecord.
bool TqrDataset::LocateRecord(std::string_view keyFields, const std::vector<Variant>& keyValues,
                              TLocateOptions options, bool sync) {
  CheckBrowseMode();
  CursorPosChanged();
  if (noRead_) return false;
  const std::vector<TField*> keys = KeyFieldList(keyFields);
  if (keys.empty()) DatabaseError("Locate needs at least one key field");
  std::vector<uint8_t> blob = LocateExpression(keys, keyValues, options);
  qrOwned<TqrSimpleExpressionFilterDescriptor> d(create<TqrSimpleExpressionFilterDescriptor>());
  d->CreateFromExpr(blob.data(), blob.size());
  int32_t r;
  do {
    // A timed-out search is repeated while DoServerFilterTimeout returns false. Once it returns
    // true the loop ends with the timeout code, which is raised below since it is not among the
    // "not found" results.
    r = engineCursor_->SetToFilter(d.get(), nullptr, !flipOrder_);
    RaiseFilterError();
  } while (r == qrErrFilterTimeout && !DoServerFilterTimeout());
  if (r == 0 && !sync) r = engineCursor_->RecordGet(qrltNoLock, TempRecord());
  if (r != 0 && r != qrErrNoCurrentRecord && r != qrErrRecordNotFound && r != qrErrEndOfTable &&
      r != qrErrBeginningOfTable && r != qrErrRecordDeleted)
    CheckResult(r);
  return r == 0;
}

// The search moves the engine cursor, and Resync then brings the dataset's buffers to that record.
// DoAfterScroll runs on success alone, so a miss clears the scrolling flag itself.
bool TqrDataset::Locate(std::string_view keyFields, const std::vector<Variant>& keyValues, TLocateOptions options) {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  for (int attempt = 1;; ++attempt) {
    if (!LocateRecord(keyFields, keyValues, options, true)) {
      SetScrolling(false);
      return false;
    }
    try {
      Resync(rmExact | rmCenter);
    } catch (const EqrDatabaseError& e) {
      // The record went between the search and the read: search again.
      if (e.ErrorCode != qrErrRecordDeleted || attempt >= kLocateAttempts) throw;
      continue;
    }
    DoAfterScroll();
    return true;
  }
}

// Returns the result fields in the order named, or an empty list when no record matches. Options 0
// asks for a whole, case-sensitive match. No Resync follows and no scroll events are sent.
std::vector<Variant> TqrDataset::Lookup(std::string_view keyFields, const std::vector<Variant>& keyValues,
                                        std::string_view resultFields) {
  CheckBiDirectional();
  std::vector<Variant> result;
  const std::vector<TField*> results = KeyFieldList(resultFields);
  if (results.empty()) DatabaseError("Lookup needs at least one result field");
  if (!LocateRecord(keyFields, keyValues, 0, false)) return result;
  // With sync false LocateRecord left the found record in TempRecord, and the values are taken
  // from there rather than from the current record.
  ReadCalculated(TempRecord(), [&] {
    for (TField* f : results) result.push_back(f->AsVariant());
  });
  return result;
}

}  // namespace qr
