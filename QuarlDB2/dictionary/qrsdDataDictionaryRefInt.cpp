/*
 * Models the links from a table's fields to an index of a target table and streams them between
 * peers. A table's custom descriptor holds references; each reference owns one target cursor that
 * yields a table name, a target index name, a list of sources and a list of actions. Writing and
 * reading walk this tree top down, and every class level adds its own version number, so the two
 * sides must keep the same order. Setters first check that the item may be changed, while most
 * content checks wait for Validate. Free functions at the end find or create the descriptor on a
 * table and register the classes.
 */
#include "dictionary/qrsdDataDictionaryRefInt.h"

#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/stream_helpers.h"
#include "dictionary/table_names.h"

namespace qr {

using namespace dictionary_stream;

// Lookup and creation share this key, so a descriptor added by qrGetRefIntegrityDescriptor is
// found again by qrFindRefIntegrityDescriptor.
const char* const qrRefIntegrityName = "RefIntegrity";

namespace {

// Sources and actions: version 2 with the option flag for current peers,
// version 1 without it for older ones (which must not lose a set flag).
void WriteOptionBody(TqrWriter& writer, int32_t peerVersion, bool flag, const TqrDictionaryItem& item) {
  if (peerVersion < kLegacyPeer) {
    // Raised before the version number goes out: version 1 has no place for the flag, so the
    // reader would take it as false.
    if (flag) item.RaiseError(qrErrIncompatibleVersion);
    writer.WriteInteger(int32_t{1});
    return;
  }
  writer.WriteInteger(int32_t{2});
  writer.WriteBoolean(flag);
}

bool ReadOptionBody(TqrReader& reader, const TqrDictionaryItem& item) {
  const int32_t version = reader.ReadInteger();
  ExpectVersion(version, 1, 2, item);
  // Version 1 carries no boolean. Reading one anyway would consume the start of whatever follows
  // and shift the rest of the stream.
  return version == 2 ? reader.ReadBoolean() : false;
}

void ThrowNameCheck(const TqrDictionaryItem& item, int32_t code) {
  // The check left its reason as the pending error of the code.
  item.RaiseError(code);
}

}  // namespace

// ---- target cursors --------------------------------------------------------------------

TqrBaseTableDescriptor* TqrBaseTargetCursorDescriptor::OwningTable() const { return FindParent<TqrBaseTableDescriptor>(); }

// Compares by name, not by object identity, so a table that is not the resolved object still
// matches if its name does. The name comes from the virtual GetTargetTableName, which for a
// relative cursor resolves the path on each call and may raise.
bool TqrBaseTargetCursorDescriptor::AppliesTo(const TqrDictionaryItem* item) const {
  if (!item || !item->Is<TqrBaseTableDescriptor>()) return false;
  try {
    return qrSameText(static_cast<const TqrBaseTableDescriptor*>(item)->GetTableName(), GetTargetTableName());
  } catch (const EqrBaseException&) {
    // A relative path that does not resolve names no table.
    return false;
  }
}

// Writes the header and this level's version. Derived cursors call it first and then append a
// version of their own, so a table cursor for a current peer gives header, 1, 2, name, password.
void TqrBaseTargetCursorDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  writer.WriteInteger(int32_t{1});
}

void TqrBaseTargetCursorDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
}

// The target is the table that contains the cursor, so the reference points back into its own
// table. The name is looked up on each call and therefore follows a rename; without an owning
// table it is empty.
std::string TqrCloneTargetCursorDescriptor::GetTargetTableName() const {
  const TqrBaseTableDescriptor* table = OwningTable();
  return table ? table->GetTableName() : std::string();
}

void TqrCloneTargetCursorDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTargetCursorDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(int32_t{1});
}

void TqrCloneTargetCursorDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTargetCursorDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
}

void TqrTableTargetCursorDescriptor::SetTableName(const std::string& name) {
  CheckModifiable();
  // Checked before the assignment, so a rejected name leaves the old one in place. Zero means the
  // name is acceptable.
  const int32_t code = qrValidateQualifiedTableName(name, true, false);
  if (code != 0) ThrowNameCheck(*this, code);
  tableName_ = name;
}

void TqrTableTargetCursorDescriptor::SetPassword(const std::string& password) {
  CheckModifiable();
  password_ = password;
}

void TqrTableTargetCursorDescriptor::Validate() {
  TqrBaseTargetCursorDescriptor::Validate();
  // Repeats the setter's check because ReadFrom stores the name straight from the stream without
  // testing it.
  const int32_t code = qrValidateQualifiedTableName(tableName_, true, false);
  if (code != 0) ThrowNameCheck(*this, code);
}

// The base comparison must come first: the cast is only valid once other is known to be of this
// class. Passwords take no part, so two cursors that differ only there compare equal.
bool TqrTableTargetCursorDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrBaseTargetCursorDescriptor::IsEqual(other) &&
         qrSameText(tableName_, static_cast<const TqrTableTargetCursorDescriptor&>(other).tableName_);
}

void TqrTableTargetCursorDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTargetCursorDescriptor::WriteTo(writer, peerVersion);
  if (peerVersion < kLegacyPeer) {
    // A version 1 body holds just the name. A set password cannot be sent to such a peer, so the
    // write stops instead of dropping it silently.
    if (!password_.empty()) RaiseError(qrErrIncompatibleVersion);
    writer.WriteInteger(int32_t{1});
    writer.WriteString(tableName_);
    return;
  }
  writer.WriteInteger(int32_t{2});
  writer.WriteString(tableName_);
  writer.WriteString(password_);
}

void TqrTableTargetCursorDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTargetCursorDescriptor::ReadFrom(reader);
  const int32_t version = reader.ReadInteger();
  ExpectVersion(version, 1, 2, *this);
  tableName_ = reader.ReadString();
  // A version 1 body resets the password to empty, so no earlier value survives when an existing
  // cursor is read again.
  password_ = version == 2 ? reader.ReadString() : std::string();
}

void TqrRelativeTargetCursorDescriptor::SetTablePath(const std::string& path) {
  CheckModifiable();
  // Stored unchecked, since the tables that the path names may not exist yet; Validate checks the
  // syntax and resolves it.
  tablePath_ = path;
}

// Picks the starting point from the first character: ".Lines" is resolved from the table that owns
// this cursor, "Orders.Lines" from the dictionary. An empty path also starts at the dictionary,
// and it has to be tested before front(), which is undefined on an empty string.
TqrBaseTableDescriptor* TqrRelativeTargetCursorDescriptor::ResolveTarget() const {
  TqrBaseTableDescriptor* from = nullptr;
  if (!tablePath_.empty() && tablePath_.front() == '.')
    from = OwningTable();
  else
    from = GetDictionary();
  // RaiseError must not return here, because the next line dereferences from.
  if (!from) RaiseError(qrErrNoSuchTable);
  return from->ResolveTablePath(tablePath_);
}

std::string TqrRelativeTargetCursorDescriptor::GetTargetTableName() const { return ResolveTarget()->GetTableName(); }

void TqrRelativeTargetCursorDescriptor::Validate() {
  TqrBaseTargetCursorDescriptor::Validate();
  if (qrValidateChildNames(tablePath_) != 0) RaiseError(qrErrInvalidTableName);
  // Called only for its failure: a path that does not resolve raises here, and the table found is
  // discarded.
  ResolveTarget();
}

bool TqrRelativeTargetCursorDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrBaseTargetCursorDescriptor::IsEqual(other) &&
         qrSameText(tablePath_, static_cast<const TqrRelativeTargetCursorDescriptor&>(other).tablePath_);
}

void TqrRelativeTargetCursorDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTargetCursorDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(int32_t{1});
  writer.WriteString(tablePath_);
}

void TqrRelativeTargetCursorDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTargetCursorDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  tablePath_ = reader.ReadString();
}

// ---- sources -----------------------------------------------------------------------------

void TqrBaseSourceDescriptor::SetNullFlag(bool value) {
  CheckModifiable();
  nullFlag_ = value;
}

void TqrBaseSourceDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  WriteOptionBody(writer, peerVersion, nullFlag_, *this);
}

void TqrBaseSourceDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  nullFlag_ = ReadOptionBody(reader, *this);
}

// Subscribing to the field list is what lets FieldsChanged keep the stored number in step when
// fields are moved or removed.
void TqrFieldSourceDescriptor::Create(TqrObject* owner) {
  TqrBaseSourceDescriptor::Create(owner);
  ListenToFields();
}

TqrFieldsDescriptor* TqrFieldSourceDescriptor::RelatedFields() const {
  // The lookup is not a const method, so constness is cast away to let const callers such as
  // GetFieldDescriptor and Validate share it.
  return const_cast<TqrFieldSourceDescriptor*>(this)->FindRelatedOf<TqrFieldsDescriptor>();
}

void TqrFieldSourceDescriptor::SetFieldNumber(int32_t number) {
  CheckModifiable();
  fieldNumber_ = number;
}

// Returns null when there is no related field list or the number lies outside it, so callers have
// to test the result.
TqrFieldDescriptor* TqrFieldSourceDescriptor::GetFieldDescriptor() const {
  const TqrFieldsDescriptor* fields = RelatedFields();
  if (!fields || fieldNumber_ < 0 || fieldNumber_ >= fields->Count()) return nullptr;
  return fields->GetField(fieldNumber_);
}

// Works in two passes. With checking set it may only veto and changes nothing; otherwise it
// applies the new numbering. If this source holds field 2, a check with old 2 and new -1 raises,
// whereas a check with old 1 and new -1 passes, and the later call adjusts the stored number.
void TqrFieldSourceDescriptor::FieldsChanged(bool checking, int32_t oldNumber, int32_t newNumber) {
  if (checking) {
    if (oldNumber == fieldNumber_ && newNumber < 0) {
      const TqrFieldDescriptor* field = GetFieldDescriptor();
      // Uses the field's name where it can be found and falls back to its number, so the message
      // can be built even if the lookup yields null.
      RaiseError(qrErrObjectInUse, "Cannot remove field %s because it is still referenced by an index",
                 {field ? field->GetName() : std::to_string(fieldNumber_)});
    }
    return;
  }
  fieldNumber_ = qrRenumber(fieldNumber_, oldNumber, newNumber);
}

void TqrFieldSourceDescriptor::Validate() {
  TqrBaseSourceDescriptor::Validate();
  const TqrFieldsDescriptor* fields = RelatedFields();
  // The range test needs a field list; without one the number is accepted as it is. With three
  // fields, 0 to 2 pass and 3 raises.
  if (fields && (fieldNumber_ < 0 || fieldNumber_ >= fields->Count()))
    RaiseError(qrErrInvalidDescriptor, "Invalid field number: %d", {fieldNumber_});
}

bool TqrFieldSourceDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrBaseSourceDescriptor::IsEqual(other) &&
         fieldNumber_ == static_cast<const TqrFieldSourceDescriptor&>(other).fieldNumber_;
}

void TqrFieldSourceDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseSourceDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(int32_t{1});
  writer.WriteInteger(fieldNumber_);
}

void TqrFieldSourceDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseSourceDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  fieldNumber_ = reader.ReadInteger();
}

// ---- actions ---------------------------------------------------------------------------

void TqrBaseActionDescriptor::SetNullFlag(bool value) {
  CheckModifiable();
  nullFlag_ = value;
}

void TqrBaseActionDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  WriteOptionBody(writer, peerVersion, nullFlag_, *this);
}

void TqrBaseActionDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  nullFlag_ = ReadOptionBody(reader, *this);
}

// Shared body for actions that add only a version number. The call is qualified to bypass virtual
// dispatch: an override of WriteTo that uses this helper would otherwise be entered again without
// end.
void TqrBaseActionDescriptor::WriteActionBody(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseActionDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(int32_t{1});
}

// Counterpart of WriteActionBody, with the same qualified call for the same reason.
void TqrBaseActionDescriptor::ReadActionBody(TqrReader& reader) {
  TqrBaseActionDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
}

// ---- references ------------------------------------------------------------------------

void TqrReferenceDescriptor::Create(TqrObject* owner, const ClassInfo* targetClass) {
  TqrDictionaryItem::Create(owner);
  target_ = qrMakeItemOfClass<TqrBaseTargetCursorDescriptor>(
      targetClass ? *targetClass : TqrTableTargetCursorDescriptor::StaticClass(), static_cast<TqrObject*>(this));
}

void TqrReferenceDescriptor::SetTargetIndexName(const std::string& name) {
  CheckModifiable();
  targetIndexName_ = name;
}

// Creates the source with this reference as owner and returns the pointer kept in the list. A null
// class means a field source.
TqrBaseSourceDescriptor* TqrReferenceDescriptor::AddSource(const ClassInfo* cls) {
  CheckModifiable();
  return sources_.Add(qrMakeItemOfClass<TqrBaseSourceDescriptor>(cls ? *cls : TqrFieldSourceDescriptor::StaticClass(),
                                                                  static_cast<TqrObject*>(this)));
}

// Same scheme as AddSource; a null class gives the action that blocks deletion.
TqrBaseActionDescriptor* TqrReferenceDescriptor::AddAction(const ClassInfo* cls) {
  CheckModifiable();
  return actions_.Add(qrMakeItemOfClass<TqrBaseActionDescriptor>(
      cls ? *cls : TqrBlockDeleteActionDescriptor::StaticClass(), static_cast<TqrObject*>(this)));
}

// Both the index name and its table must match. If the reference targets index "ById" of "Orders",
// an index "ById" on "Customers" passes the name test but fails at the target cursor. An index
// without a parent table never matches.
bool TqrReferenceDescriptor::AppliesTo(const TqrDictionaryItem* item) const {
  if (!item || !item->Is<TqrIndexDescriptor>()) return false;
  const auto* index = static_cast<const TqrIndexDescriptor*>(item);
  if (!qrSameText(index->GetName(), targetIndexName_)) return false;
  const TqrBaseTableDescriptor* table = index->FindParent<TqrBaseTableDescriptor>();
  return table && target_->AppliesTo(table);
}

// Descends into the target and both lists, so validating the reference covers everything below it.
void TqrReferenceDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  target_->Validate();
  sources_.ValidateEach();
  actions_.ValidateEach();
}

bool TqrReferenceDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrReferenceDescriptor&>(other);
  if (!target_->IsEqual(*o.target_) || !qrSameText(targetIndexName_, o.targetIndexName_)) return false;
  return sources_.Equals(o.sources_) && actions_.Equals(o.actions_);
}

// The target's class name is not written here: the containing descriptor has to put it in front,
// since the reader needs it to construct the reference. Sources and actions each carry their class
// name because their lists may mix classes.
void TqrReferenceDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  writer.WriteInteger(int32_t{1});
  target_->WriteTo(writer, peerVersion);
  writer.WriteString(targetIndexName_);
  writer.WriteListBegin();
  for (const TqrBaseSourceDescriptor* s : sources_) {
    writer.WriteString(s->ClassName());
    s->WriteTo(writer, peerVersion);
  }
  writer.WriteListEnd();
  writer.WriteListBegin();
  for (const TqrBaseActionDescriptor* a : actions_) {
    writer.WriteString(a->ClassName());
    a->WriteTo(writer, peerVersion);
  }
  writer.WriteListEnd();
}

void TqrReferenceDescriptor::FreeParts() {
  actions_.Clear();
  sources_.Clear();
}

void TqrReferenceDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  // Reads into the cursor that Create made, so its class must already match the one in the stream.
  target_->ReadFrom(reader);
  targetIndexName_ = reader.ReadString();
  // Old entries go first, so reading replaces the lists instead of appending to them. The entries
  // are then added through AddSource and AddAction, which require the item to be modifiable.
  FreeParts();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const ClassInfo& cls = ReadClass<TqrBaseSourceDescriptor>(reader, "SourceDescriptor", *this);
    AddSource(&cls)->ReadFrom(reader);
  }
  reader.ReadListEnd();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const ClassInfo& cls = ReadClass<TqrBaseActionDescriptor>(reader, "ActionDescriptor", *this);
    AddAction(&cls)->ReadFrom(reader);
  }
  reader.ReadListEnd();
}

// Releases the parts while this item, their owner, is still intact, and only then runs the base
// teardown.
void TqrReferenceDescriptor::BeforeDestruction() {
  FreeParts();
  target_.reset();
  TqrDictionaryItem::BeforeDestruction();
}

// ---- the table's descriptor --------------------------------------------------------------

TqrReferenceDescriptor* TqrRefIntegrityDescriptor::AddReference(const ClassInfo* referenceClass,
                                                                const ClassInfo* targetClass) {
  CheckModifiable();
  return references_.Add(qrMakeItemOfClass<TqrReferenceDescriptor>(
      referenceClass ? *referenceClass : TqrReferenceDescriptor::StaticClass(), static_cast<TqrObject*>(this),
      targetClass));
}

void TqrRefIntegrityDescriptor::RemoveReference(int32_t position) {
  CheckModifiable();
  // A position out of range is ignored, but only after the modifiable check, which can still
  // raise. The test also protects the cast below, where -1 would become a huge unsigned value.
  if (position < 0 || position >= Count()) return;
  references_.Remove(static_cast<size_t>(position));
}

// Makes no modifiable check, unlike RemoveReference, as it also serves teardown and the start of
// ReadFrom.
void TqrRefIntegrityDescriptor::FreeReferences() { references_.Clear(); }

void TqrRefIntegrityDescriptor::Validate() {
  TqrBaseCustomDescriptor::Validate();
  references_.ValidateEach();
}

bool TqrRefIntegrityDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrBaseCustomDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrRefIntegrityDescriptor&>(other);
  return references_.Equals(o.references_);
}

void TqrRefIntegrityDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseCustomDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(int32_t{1});
  writer.WriteListBegin();
  for (const TqrReferenceDescriptor* r : references_) {
    writer.WriteString(r->ClassName());
    // The target class travels ahead of the reference body, because AddReference needs both
    // classes before any of that body can be read. ReadFrom takes the two names in this same
    // order.
    writer.WriteString(r->GetTargetCursor()->ClassName());
    r->WriteTo(writer, peerVersion);
  }
  writer.WriteListEnd();
}

void TqrRefIntegrityDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseCustomDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  FreeReferences();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const ClassInfo& cls = ReadClass<TqrReferenceDescriptor>(reader, "ReferenceDescriptor", *this);
    const ClassInfo& target = ReadClass<TqrBaseTargetCursorDescriptor>(reader, "TargetCursorDescriptor", *this);
    AddReference(&cls, &target)->ReadFrom(reader);
  }
  reader.ReadListEnd();
}

void TqrRefIntegrityDescriptor::BeforeDestruction() {
  FreeReferences();
  TqrBaseCustomDescriptor::BeforeDestruction();
}

// ---- access ----------------------------------------------------------------------------

namespace {
// Custom descriptors are found by name alone, so one of another class could sit under this key.
// The type test turns that case into an exception before the static cast.
TqrRefIntegrityDescriptor* CastRefIntegrity(TqrBaseCustomDescriptor* custom) {
  if (!custom->Is<TqrRefIntegrityDescriptor>()) throw EInvalidCast("Invalid class typecast");
  return static_cast<TqrRefIntegrityDescriptor*>(custom);
}
}  // namespace

// Returns null both when the table has no custom descriptors and when none has this name; a
// missing list is folded into the same -1 as a failed search.
TqrRefIntegrityDescriptor* qrFindRefIntegrityDescriptor(const TqrBaseTableDescriptor& table) {
  TqrCustomDescsDescriptor* customs = table.GetCustomDescriptors();
  const int32_t at = customs ? customs->FindCustom(qrRefIntegrityName) : -1;
  return at < 0 ? nullptr : CastRefIntegrity(customs->GetCustom(at));
}

// Searches first, so repeated calls return the same descriptor and a new one is added only when
// none exists.
TqrRefIntegrityDescriptor* qrGetRefIntegrityDescriptor(TqrBaseTableDescriptor& table) {
  if (TqrRefIntegrityDescriptor* found = qrFindRefIntegrityDescriptor(table)) return found;
  return CastRefIntegrity(
      table.GetCustomDescriptors()->AddCustom(qrRefIntegrityName, &TqrRefIntegrityDescriptor::StaticClass()));
}

namespace {
// Takes the classes as one list and expands it with a comma fold, from left to right. Registering
// and unregistering share that list, so a class added to it is covered by both.
template <class... C>
struct RefIntClasses {
  static void Register() { (TqrBaseRegisterableDescriptor::RegisterDescriptor<C>(), ...); }
  static void Unregister() { (TqrBaseRegisterableDescriptor::UnregisterDescriptor<C>(), ...); }
};
using AllRefIntClasses =
    RefIntClasses<TqrRefIntegrityDescriptor, TqrReferenceDescriptor, TqrCloneTargetCursorDescriptor,
                  TqrTableTargetCursorDescriptor, TqrRelativeTargetCursorDescriptor, TqrFieldSourceDescriptor,
                  TqrCascadeDeleteActionDescriptor, TqrClearDeleteActionDescriptor,
                  TqrSetDefaultDeleteActionDescriptor, TqrBlockDeleteActionDescriptor,
                  TqrCascadeModifyActionDescriptor, TqrClearModifyActionDescriptor,
                  TqrSetDefaultModifyActionDescriptor, TqrBlockModifyActionDescriptor,
                  TqrTargetRequiredActionDescriptor>;
}  // namespace

// Pair this with the unregister call below, which takes back the same set of classes.
void qrRegisterRefIntegrityDescriptors() { AllRefIntClasses::Register(); }
void qrUnregisterRefIntegrityDescriptors() { AllRefIntClasses::Unregister(); }

}  // namespace qr
