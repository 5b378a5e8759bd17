/*
 * Turns the validation descriptors of a table into rule engines and runs them over an old and a
 * new record image. TqrValidationsHandler::Build makes a record-level group and then field groups,
 * picking classes by descriptor name, and each group creates the rules that apply to its side.
 * ValidateRecord walks the groups in that order, and a failing rule ends the walk by throwing.
 * Field rules compare values through a composite key field engine, while CHECK rules hand the
 * record pointers to a statement object that resolves names to handles and reads values by handle.
 * Groups, rules and statements keep plain pointers to the fields descriptor, rule descriptors and
 * cursor, so these must outlive the handler.
 */
#include "dictionary/qrsdValidationEngine.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include <new>

namespace qr {

namespace {

// One slot for the whole process. It is read when a CHECK rule is created, so setting a class
// later does not change rules that already exist.
TqrStatementClassSlot gCheckStatementClass;

// Thrown when a CHECK rule runs, not when it is created.
const char* const kNoSqlEngine = "Evaluation of CHECK constraint requires an SQL engine";

// The class named after descriptor in Family's registry, below base; `qrErrUnsupportedEngine` (15503)
// with Exc and the registry's message otherwise.
template <class Family, class Exc>
const ClassInfo& ValidationEngineClassFor(const TqrDictionaryItem& descriptor, const ClassInfo& base, std::string_view kind) {
  // The engine name is derived from the descriptor's class name, so a descriptor class and its
  // engine class must be registered as a matching pair.
  const std::string name = qrDescriptorToEngineName(descriptor.ClassName());
  const ClassInfo* cls = TqrBaseRegisterableEngine::LookupEngineClass<Family>(name);
  // An unknown name, a class without a factory and a class outside base all end in the same
  // exception. The InheritsFrom test is what makes the static_cast in Instantiate valid for the
  // returned class.
  if (!cls || !cls->factory || !cls->InheritsFrom(base))
    throw Exc(qrErrUnsupportedEngine, "Unknown %s engine: \"%s\"", {kind, name});
  return *cls;
}

// The cast is unchecked, so cls must be T or a descendant of it. The object is owned from the
// start, so it is released if a later Create throws.
template <class T>
qrOwned<T> Instantiate(const ClassInfo& cls) {
  return qrOwned<T>(static_cast<T*>(cls.factory()));
}

// Rules run in list order and report failure by throwing, so the rules after the first failing one
// do not run.
void RunFieldRules(const std::vector<qrOwned<TqrBaseFieldValidationEngine>>& rules, const uint8_t* oldData,
                   const uint8_t* oldRecord, const uint8_t* newData, const uint8_t* newRecord) {
  for (const auto& rule : rules) rule->ValidateField(oldData, oldRecord, newData, newRecord);
}

// The key field of a rule engine's descriptor, which the registry pairs
// with the engine by name.
template <class D>
TqrKeyFieldDescriptor* KeyFieldOf(TqrBaseFieldValidationDescriptor* descriptor) {
  // The check has to come before the static_cast, which would otherwise reinterpret a descriptor
  // of another class.
  QR_CHECK(descriptor && descriptor->Is<D>(), "qrsdValidationEngine");
  return static_cast<D*>(descriptor)->GetKeyField();
}

// std::vector does not specify the order in which it destroys its elements. Popping from the back
// guarantees that a later rule goes before an earlier one.
void FreeLastFirst(std::vector<qrOwned<TqrBaseFieldValidationEngine>>& rules) {
  while (!rules.empty()) rules.pop_back();
}

}  // namespace

// ---- group engines -------------------------------------------------------------------

TqrBaseFieldValidationEngine* TqrBaseValidationsEngine::MakeRuleEngine(TqrBaseFieldValidationDescriptor* descriptor,
                                                                       TqrRuleSide side, IqrRuleCursor* cursor,
                                                                       const ClassInfo& base) {
  // GetApplyAt is a bit mask of sides. Null means that the rule does not apply on this side, and
  // callers skip it rather than treat it as an error.
  if (!descriptor || (descriptor->GetApplyAt() & qrApplyAtOf(side)) == 0) return nullptr;
  const ClassInfo& cls =
      ValidationEngineClassFor<TqrBaseValidationEngine, EqrBaseFieldValidationEngineException>(*descriptor, base, "Validation");
  qrOwned<TqrBaseFieldValidationEngine> engine = Instantiate<TqrBaseFieldValidationEngine>(cls);
  engine->Create(this, descriptor, cursor);
  // Ownership passes to the caller only once Create has succeeded.
  return engine.release();
}

void TqrFieldsValidationsEngine::Create(TqrFieldsDescriptor& fields, TqrFieldsValidationsDescriptor& descriptor,
                                        TqrRuleSide side, IqrRuleCursor* cursor) {
  // Must precede the loop: a CHECK rule asks its group for the fields descriptor while it is being
  // created.
  SetFieldsDescriptor(&fields);
  descriptor_ = &descriptor;
  for (int32_t i = 0; i < descriptor.Count(); ++i) {
    TqrBaseFieldValidationEngine* rule = MakeRuleEngine(descriptor.GetValidation(i), side, cursor,
                                                        TqrBaseFieldsValidationEngine::StaticClass());
    if (rule) rules_.emplace_back(rule);
  }
}

void TqrFieldsValidationsEngine::ValidateRecord(const uint8_t* oldRecord, const uint8_t* newRecord) {
  // Only record-level engines are made for this group (MakeRuleEngine's base).
  for (const auto& rule : rules_) static_cast<TqrBaseFieldsValidationEngine&>(*rule).ValidateRecord(oldRecord, newRecord);
}

void TqrFieldsValidationsEngine::BeforeDestruction() {
  // The rules hold a pointer back to this group, so they are freed while the group is still whole.
  FreeLastFirst(rules_);
  TqrBaseValidationsEngine::BeforeDestruction();
}

void TqrFieldValidationsEngine::Create(TqrFieldsDescriptor& fields, int32_t fieldNo,
                                       TqrFieldValidationsDescriptor* descriptor, TqrRuleSide side,
                                       IqrRuleCursor* cursor) {
  // The fields descriptor and field_ are set before any rule is made, because rules read both from
  // the group in their own Create.
  SetFieldsDescriptor(&fields);
  field_ = fields.GetField(fieldNo);
  fieldNo_ = fieldNo;
  descriptor_ = descriptor;
  // The client's dataset enforces required fields itself.
  if (field_->fdRequired && side == TqrRuleSide::Server) {
    // Placed ahead of the described rules, so a missing value is reported as a required field
    // before another rule sees it.
    qrOwned<TqrBaseFieldValidationEngine> notNull(create<TqrNotNullValidationEngine>());
    notNull->Create(this, nullptr, cursor);
    rules_.push_back(std::move(notNull));
  }
  // A required field may have no list at all; its group then holds at most the not-null rule.
  if (!descriptor) return;
  for (int32_t i = 0; i < descriptor->Count(); ++i) {
    TqrBaseFieldValidationEngine* rule =
        MakeRuleEngine(descriptor->GetValidation(i), side, cursor, TqrBaseFieldValidationEngine::StaticClass());
    if (rule) rules_.emplace_back(rule);
  }
}

void TqrFieldValidationsEngine::ValidateRecord(const uint8_t* oldRecord, const uint8_t* newRecord) {
  TqrFieldsDescriptor& fields = *GetFieldsDescriptor();
  // A null data pointer can mean a null field or an absent record. A rule that must tell these
  // apart tests the record pointer, as TqrNoChangeValidationEngine does.
  const uint8_t* oldData = oldRecord ? fields.GetFieldPointer(fieldNo_, oldRecord) : nullptr;
  const uint8_t* newData = newRecord ? fields.GetFieldPointer(fieldNo_, newRecord) : nullptr;
  RunFieldRules(rules_, oldData, oldRecord, newData, newRecord);
}

void TqrFieldValidationsEngine::BeforeDestruction() {
  FreeLastFirst(rules_);
  TqrBaseValidationsEngine::BeforeDestruction();
}

// ---- rule engines --------------------------------------------------------------------

void TqrBaseValidationEngine::Create(TqrBaseValidationsEngine* group, TqrBaseFieldValidationDescriptor* descriptor,
                                     IqrRuleCursor* cursor) {
  group_ = group;
  descriptor_ = descriptor;
  cursor_ = cursor;
  // The built-in not-null rule has no descriptor and sets its own name after this call.
  if (descriptor) name_ = descriptor->GetName();
}

void TqrBaseFieldValidationEngine::Create(TqrBaseValidationsEngine* group,
                                          TqrBaseFieldValidationDescriptor* descriptor, IqrRuleCursor* cursor) {
  TqrBaseValidationEngine::Create(group, descriptor, cursor);
  // Under a record-level group field_ stays null and fieldName_ empty. That selects the shorter
  // message in RaiseValidationError and makes TqrRuleKeyField::Checked refuse the rule.
  if (group && group->Is<TqrFieldValidationsEngine>()) {
    field_ = static_cast<TqrFieldValidationsEngine*>(group)->GetFieldDescriptor();
    fieldName_ = field_->GetName();
  }
}

std::string TqrBaseFieldValidationEngine::GetMessageText() const { return qrOriginMarker; }

// Does not return. Callers rely on this and use the checked values directly afterwards. For rule
// "$required" on field "City" the message starts: Field validation "$required" for field "City"
// failed.
void TqrBaseFieldValidationEngine::RaiseValidationError(int32_t code) const {
  const std::string text = GetMessageText();
  const std::string message =
      fieldName_.empty() ? Format("Fields validation \"%s\" failed: %s", {GetName(), text})
                         : Format("Field validation \"%s\" for field \"%s\" failed: %s", {GetName(), fieldName_, text});
  ThrowException(code, message);
  // Every rule class raises in ThrowException; this only guards a class
  // that forgot to.
  throw EqrBaseFieldValidationEngineException(code, std::string_view(message));
}

void TqrNotNullValidationEngine::Create(TqrBaseValidationsEngine* group, TqrBaseFieldValidationDescriptor* descriptor,
                                        IqrRuleCursor* cursor) {
  TqrBaseFieldValidationEngine::Create(group, descriptor, cursor);
  SetName("$required");
}

void TqrNotNullValidationEngine::ValidateField(const uint8_t*, const uint8_t*, const uint8_t* newData,
                                               const uint8_t*) {
  if (!newData) RaiseValidationError(qrErrFieldRequired);
}

void TqrRuleKeyField::Create(TqrKeyFieldDescriptor* keyField) {
  // Dropping the old engine first means that a failed or skipped creation leaves none behind,
  // which Checked then reports.
  engine_.reset();
  if (!keyField) return;
  try {
    engine_.reset(qrCreateKeyFieldEngine(*keyField));
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the rule, so it must not be recorded as a broken
    // one.
    throw;
  } catch (const EqrBaseException&) {
    // Reported when the rule is used: a table with one broken rule still
    // opens, and every write it would check fails with a clear message.
  }
}

// Compares the field as it is now with the type and length the engine was bound to. An engine
// built for length 20 used on a field of length 30 raises an error instead of comparing with the
// wrong length.
const TqrCompositeKeyFieldEngine& TqrRuleKeyField::Checked(const TqrBaseFieldValidationEngine& rule) const {
  const TqrFieldDescriptor* field = rule.GetFieldDescriptor();
  if (!engine_ || !field || field->FieldType() != engine_->FieldType || field->fdLength != engine_->FieldLength)
    rule.RaiseValidationError(qrErrInvalidFieldDescriptor);
  return *engine_;
}

void TqrMinMaxValidationEngine::Create(TqrBaseValidationsEngine* group, TqrBaseFieldValidationDescriptor* descriptor,
                                       IqrRuleCursor* cursor) {
  TqrBaseFieldValidationEngine::Create(group, descriptor, cursor);
  keyField_.Create(KeyFieldOf<TqrMinMaxValidationDescriptor>(descriptor));
}

// A null value passes; requiring a value is the not-null rule's task. Bounds are inclusive: with
// minimum 1 and maximum 10, the value 10 compares as 0 against the maximum and passes, while 11
// compares as 1 and fails. Both tests rely on an ascending key field, since CompareRecordField
// negates its result for a descending one.
void TqrMinMaxValidationEngine::ValidateField(const uint8_t*, const uint8_t*, const uint8_t* newData, const uint8_t*) {
  if (!newData) return;
  const auto& d = static_cast<const TqrMinMaxValidationDescriptor&>(*GetDescriptor());
  const TqrCompositeKeyFieldEngine& key = keyField_.Checked(*this);
  const size_t length = static_cast<size_t>(key.FieldLength);
  // Bounds stored for another length would be read past their end.
  if ((d.GetMinimum() && d.GetMinimum()->size() != length) || (d.GetMaximum() && d.GetMaximum()->size() != length))
    RaiseValidationError(qrErrInvalidFieldDescriptor);
  if (d.GetMinimum() && key.CompareRecordField(newData, d.GetMinimum()->data()) < 0)
    RaiseValidationError(qrErrMinimumValidity);
  if (d.GetMaximum() && key.CompareRecordField(newData, d.GetMaximum()->data()) > 0)
    RaiseValidationError(qrErrMaximumValidity);
}

void TqrMinMaxValidationEngine::BeforeDestruction() {
  // The key field engine refers to the rule's key field descriptor, so it is released before the
  // base class tears down.
  keyField_.Free();
  TqrBaseFieldValidationEngine::BeforeDestruction();
}

void TqrNoChangeValidationEngine::Create(TqrBaseValidationsEngine* group, TqrBaseFieldValidationDescriptor* descriptor,
                                         IqrRuleCursor* cursor) {
  TqrBaseFieldValidationEngine::Create(group, descriptor, cursor);
  keyField_.Create(KeyFieldOf<TqrNoChangeValidationDescriptor>(descriptor));
}

void TqrNoChangeValidationEngine::ValidateField(const uint8_t* oldData, const uint8_t* oldRecord,
                                                const uint8_t* newData, const uint8_t* newRecord) {
  // Only a modify has a value to keep; a null value may be set once.
  if (!oldRecord || !newRecord || !oldData) return;
  // The old value is not null here, so clearing the field counts as a change.
  if (!newData) RaiseValidationError(qrErrFieldReadOnly);
  // Equality is that of the key field engine, not of the raw bytes. The key's direction does not
  // matter, because a negated 0 is still 0.
  if (keyField_.Checked(*this).CompareRecordField(oldData, newData) != 0) RaiseValidationError(qrErrFieldReadOnly);
}

void TqrNoChangeValidationEngine::BeforeDestruction() {
  keyField_.Free();
  TqrBaseFieldValidationEngine::BeforeDestruction();
}

void TqrSqlCheckValidationEngine::Create(TqrBaseValidationsEngine* group, TqrBaseFieldValidationDescriptor* descriptor,
                                         IqrRuleCursor* cursor) {
  TqrBaseFieldsValidationEngine::Create(group, descriptor, cursor);
  QR_CHECK(descriptor && descriptor->Is<TqrSqlCheckValidationDescriptor>() && group, "qrsdValidationEngine");
  const ClassInfo* cls = TqrBaseSqlCheckStatement::GetStatementClass();
  // With no statement class set, the rule is still created, so the table's rules can be built;
  // ValidateField throws once the rule is used.
  if (!cls) return;
  qrOwned<TqrBaseSqlCheckStatement> statement = Instantiate<TqrBaseSqlCheckStatement>(*cls);
  statement->Create(*group->GetFieldsDescriptor(), GetFieldDescriptor(), cursor,
                    static_cast<TqrSqlCheckValidationDescriptor*>(descriptor)->GetCheckCondition());
  // Stored only after Create succeeds, so statement_ never holds a half-prepared statement.
  statement_ = std::move(statement);
}

std::string TqrSqlCheckValidationEngine::GetMessageText() const {
  // A message written in the descriptor wins over the default text.
  const std::string& own = static_cast<const TqrSqlCheckValidationDescriptor&>(*GetDescriptor()).GetErrorMessage();
  return own.empty() ? TqrBaseFieldsValidationEngine::GetMessageText() : own;
}

void TqrSqlCheckValidationEngine::ValidateField(const uint8_t* oldData, const uint8_t* oldRecord,
                                                const uint8_t* newData, const uint8_t* newRecord) {
  if (!statement_) throw EqrSqlCheckValidationEngineException(qrErrNotSupported, std::string_view(kNoSqlEngine));
  if (!statement_->Check(oldData, oldRecord, newData, newRecord)) RaiseValidationError(qrErrExpressionValidity);
}

void TqrSqlCheckValidationEngine::ValidateRecord(const uint8_t* oldRecord, const uint8_t* newRecord) {
  // A record rule has no field of its own, so both data pointers are null and the condition reads
  // its values from the records.
  ValidateField(nullptr, oldRecord, nullptr, newRecord);
}

void TqrSqlCheckValidationEngine::BeforeDestruction() {
  statement_.reset();
  TqrBaseFieldsValidationEngine::BeforeDestruction();
}

// ---- SQL check statement -------------------------------------------------------------

void TqrBaseSqlCheckStatement::Create(TqrFieldsDescriptor& fields, TqrFieldDescriptor* field, IqrRuleCursor* cursor,
                                      const TqrWideString&) {
  // These pointers are borrowed. field_ is null for a record-level rule, and NEW and OLD then have
  // no special meaning in ResolveName.
  fields_ = &fields;
  field_ = field;
  cursor_ = cursor;
}

// Default for statements that cannot read BLOBs: the value is null. A descendant that can read
// them overrides this together with CanReadBlobs.
void TqrBaseSqlCheckStatement::ReadBlob(TqrFieldDescriptor&, bool, uint64_t, Variant& value) {
  value = Variant::Null();
}

// Turns a name into the handle that GetValue takes, and fills in the type details. If PRICE is
// field 3, "price" gives 3 and "old$price" gives 3 + kOldRecordOffset. A negative result means the
// name cannot be used.
int32_t TqrBaseSqlCheckStatement::ResolveName(std::string_view name, TqrFieldType& type, int32_t& units,
                                              int32_t& decimals, TqrLocaleDescriptor*& locale) {
  // Engine identifiers are ASCII: upper-casing them needs no locale.
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto describe = [&](TqrFieldDescriptor& f) {
    type = f.FieldType();
    units = f.fdUnits;
    decimals = f.fdDecPl;
    locale = f.GetLocaleDescriptor();
  };
  // Tested before the field lookup, so in a field rule NEW and OLD mean the checked value even if
  // a field has that name.
  if (field_ && (upper == "NEW" || upper == "OLD")) {
    describe(*field_);
    return upper == "NEW" ? kNewValueHandle : kOldValueHandle;
  }
  int32_t offset = 0;
  std::string_view rest = upper;
  if (rest.starts_with("OLD$")) {
    rest.remove_prefix(4);
    offset = kOldRecordOffset;
  }
  const int32_t n = fields_->GetFieldIndex(rest);
  if (n < 0) return n;
  TqrFieldDescriptor& f = *fields_->GetField(n);
  describe(f);
  // The type details are already filled in at this point, so a caller must look at the result
  // before using them.
  if (qrIsBlobFieldType(f.FieldType()) && !CanReadBlobs()) return -1;
  return n + offset;
}

void TqrBaseSqlCheckStatement::FieldValue(TqrFieldDescriptor& field, const uint8_t* data, bool fromOld,
                                          Variant& value) {
  if (!data) {
    value = Variant::Null();
  } else if (qrIsBlobFieldType(field.FieldType())) {
    // A BLOB field's record bytes hold a 64-bit little-endian number, not the content. fromOld
    // tells ReadBlob which record image it came from.
    ReadBlob(field, fromOld, qrGetLE64(data), value);
  } else {
    field.DataToVariant(data, value);
  }
}

void TqrBaseSqlCheckStatement::GetValue(int32_t handle, Variant& value) {
  // Undoes the offset added by ResolveName: 3 + kOldRecordOffset becomes field 3 of the old
  // record. The NEW test below serves OLD too, which requires kOldValueHandle to be
  // kNewValueHandle plus the same offset.
  const bool fromOld = handle >= kOldRecordOffset;
  if (fromOld) handle -= kOldRecordOffset;
  if (handle == kNewValueHandle && field_) {
    FieldValue(*field_, fromOld ? oldData_ : newData_, fromOld, value);
    return;
  }
  const uint8_t* record = fromOld ? oldRecord_ : newRecord_;
  // An unknown handle or an absent record, such as the old one when there is none, reads as null
  // instead of failing.
  if (handle < 0 || handle >= fields_->Count() || !record) {
    value = Variant::Null();
    return;
  }
  FieldValue(*fields_->GetField(handle), fields_->GetFieldPointer(handle, record), fromOld, value);
}

bool TqrBaseSqlCheckStatement::Check(const uint8_t* oldData, const uint8_t* oldRecord, const uint8_t* newData,
                                     const uint8_t* newRecord) {
  // The record pointers belong to the caller and are good only during this call. The destructor
  // clears them even when Evaluate throws, so a later GetValue yields null rather than reading a
  // stale buffer.
  struct Clear {
    TqrBaseSqlCheckStatement& s;
    ~Clear() { s.oldData_ = s.oldRecord_ = s.newData_ = s.newRecord_ = nullptr; }
  } clear{*this};
  oldData_ = oldData;
  oldRecord_ = oldRecord;
  newData_ = newData;
  newRecord_ = newRecord;
  return qrEvaluateOrFalse([this] { return Evaluate(); });
}

const ClassInfo* TqrBaseSqlCheckStatement::GetStatementClass() { return gCheckStatementClass.Get(); }

void TqrBaseSqlCheckStatement::SetStatementClass(const ClassInfo* cls) { gCheckStatementClass.Set(cls, StaticClass()); }

// ---- handler -------------------------------------------------------------------------

TqrValidationsHandler* TqrValidationsHandler::CreateIfNeeded(TqrFieldsDescriptor& fields, TqrRuleSide side,
                                                             IqrRuleCursor* cursor) {
  // Returns null when no rule applies on this side, which spares the caller an empty pass over
  // each record. Otherwise the caller owns the handler.
  qrOwned<TqrValidationsHandler> handler(create<TqrValidationsHandler>());
  handler->Build(fields, side, cursor);
  if (handler->groups_.empty()) return nullptr;
  return handler.release();
}

void TqrValidationsHandler::Build(TqrFieldsDescriptor& fields, TqrRuleSide side, IqrRuleCursor* cursor) {
  fields_ = &fields;
  // Has one entry per field, null where the field has no group. The size also records the field
  // count that ValidateRecord checks against.
  slots_.assign(static_cast<size_t>(fields.Count()), nullptr);
  if (TqrFieldsValidationsDescriptor* list = fields.GetValidationsDescriptor()) {
    const ClassInfo& cls = ValidationEngineClassFor<TqrFieldsValidationsEngine, EqrFieldsValidationsEngineException>(
        *list, TqrFieldsValidationsEngine::StaticClass(), "Validations");
    qrOwned<TqrFieldsValidationsEngine> group = Instantiate<TqrFieldsValidationsEngine>(cls);
    group->Create(fields, *list, side, cursor);
    // A group can be empty because its rules belong to the other side; it is then dropped.
    if (!group->IsEmpty()) {
      recordGroup_ = group.get();
      groups_.push_back(std::move(group));
    }
  }
  for (int32_t i = 0; i < fields.Count(); ++i) {
    TqrFieldDescriptor* field = fields.GetField(i);
    TqrFieldValidationsDescriptor* list = field->GetValidationsDescriptor();
    // With three fields of which only field 1 is required and no lists, the server side gets
    // slots_ = {null, group, null}. On the client side that group comes out empty and slots_ stays
    // all null.
    if (!list && !field->fdRequired) continue;
    const ClassInfo& cls =
        list ? ValidationEngineClassFor<TqrFieldValidationsEngine, EqrFieldValidationsEngineException>(
                   *list, TqrFieldValidationsEngine::StaticClass(), "Validations")
             : TqrFieldValidationsEngine::StaticClass();
    qrOwned<TqrFieldValidationsEngine> group = Instantiate<TqrFieldValidationsEngine>(cls);
    group->Create(fields, i, list, side, cursor);
    if (group->IsEmpty()) continue;
    // slots_ and recordGroup_ only point at groups; groups_ owns them. The pointer stays valid
    // after the move because the object itself does not move.
    slots_[static_cast<size_t>(i)] = group.get();
    groups_.push_back(std::move(group));
  }
}

void TqrValidationsHandler::ValidateRecord(const uint8_t* oldRecord, const uint8_t* newRecord) {
  // The groups hold field numbers: the fields descriptor must not have lost
  // fields since the handler was built.
  QR_CHECK(fields_->Count() == static_cast<int32_t>(slots_.size()), "qrsdValidationEngine");
  for (const auto& group : groups_) group->ValidateRecord(oldRecord, newRecord);
}

// Null for a number out of range as well as for a field without rules on this side.
TqrFieldValidationsEngine* TqrValidationsHandler::GetFieldGroup(int32_t number) const {
  return number >= 0 && static_cast<size_t>(number) < slots_.size() ? slots_[static_cast<size_t>(number)] : nullptr;
}

void TqrValidationsHandler::BeforeDestruction() {
  // Cleared first because it points into groups_, which is then emptied from the back, so the
  // record-level group goes last.
  recordGroup_ = nullptr;
  while (!groups_.empty()) groups_.pop_back();
  TqrObject::BeforeDestruction();
}

}  // namespace qr
