/*
 * Builds, checks, compares and streams the tree that describes a table's full-text indexing. A
 * full-text descriptor holds full-text indices, a blob slot and a container of token trees; each
 * full-text index holds three hubs, for extractors, filters and token indices, and hubs keep named
 * members. Streaming walks the class chain: a level calls its base, then writes its own version
 * number and fields, and ReadFrom consumes them in the same order. Validate does more than check,
 * since it brings tree keys in line and creates storage parts that are lacking. Numbers of fields
 * and main indices are kept current through change notifications.
 */
#include "dictionary/qrsdDataDictionaryFulltext.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/storage_descriptors.h"
#include "dictionary/stream_helpers.h"
#include "dictionary/token_key_descriptors.h"
#include "foundation/qrllErrors.h"
#include "foundation/registration_count.h"

namespace qr {

using namespace dictionary_stream;

// qrGetFulltextDescriptor adds the custom descriptor under this name and qrFindFulltextDescriptor
// looks it up by the same one, so both must go on using one constant.
const char* const qrFulltextName = "Fulltext";
const char* const qrFulltextBlobName = "Fulltext$Blob";
const char* const qrFulltextIndicesName = "Fulltext$Indices";

namespace {

// The name a filter or token index gets when none is given.
const char* const kDefaultMemberName = "Default";

void CheckName(const TqrDictionaryItem& item, const std::string& name) {
  // The check leaves its reason as the pending error of the code.
  if (qrCheckIdentifier(name, qrErrInvalidName, false, true) != 0) item.RaiseError(qrErrInvalidName);
}

// The version that a class level puts ahead of its own fields. The matching ReadFrom passes it to
// ExpectVersion with the accepted range, so a new field needs a new number here and a wider range
// there.
void WriteVersionOne(TqrWriter& writer) { writer.WriteInteger(int32_t{1}); }

// Follows a renumbering of what number names; refuses the removal of it.
template <class NameOf>
void FollowRenumbering(const TqrDictionaryItem& item, int32_t& number, bool checking, int32_t oldNumber,
                       int32_t newNumber, const char* refusal, NameOf nameOf) {
  // A negative number means that nothing is referenced, so neither the refusal nor the renumbering
  // applies.
  if (number < 0) return;
  // A change is announced twice: the checking call may raise but changes nothing, and the second
  // call applies it. With number 3, a check of 3 to -1 is refused, while a check of 3 to 1 passes.
  if (checking) {
    // nameOf is called just when the removal is refused, so no name is looked up otherwise.
    if (oldNumber == number && newNumber < 0) item.RaiseError(qrErrObjectInUse, refusal, {nameOf()});
    return;
  }
  number = qrRenumber(number, oldNumber, newNumber);
}

// The name of index number in the table's main indices, or the number.
std::string MainIndexName(TqrDictionaryItem& item, int32_t number) {
  // Falls back to the digits, because this runs while an error text is being built and should not
  // stumble over a missing index list or a number out of range.
  TqrMainIndicesDescriptor* main = item.FindRelatedOf<TqrMainIndicesDescriptor>();
  if (main && number >= 0 && number < main->Count()) return main->GetIndex(number)->GetName();
  return std::to_string(number);
}

// Hub bodies: version 1, then name, class name and body of each member.
template <class Members>
void WriteHubMembers(TqrWriter& writer, int32_t peerVersion, const Members& members) {
  WriteVersionOne(writer);
  writer.WriteListBegin();
  for (int32_t i = 0; i < members.Count(); ++i) {
    writer.WriteString(members.Name(i));
    // The class name goes ahead of the body, since the reader has to create the object before it
    // can hand the body to it.
    writer.WriteString(members.Get(i)->ClassName());
    members.Get(i)->WriteTo(writer, peerVersion);
  }
  writer.WriteListEnd();
}

// Reads the members written by WriteHubMembers into an emptied hub; add
// makes a member as the hub's add operation does.
template <class Member, class Members, class Add>
void ReadHubMembers(TqrReader& reader, const TqrDictionaryItem& hub, Members& members, const char* kind, Add add) {
  // The version is checked before Clear, so a body of an unknown version does not empty the hub
  // first.
  ExpectVersion(reader.ReadInteger(), 1, 1, hub);
  members.Clear();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    std::string name = reader.ReadString();
    std::string className = reader.ReadString();
    const ClassInfo* cls = TqrDictionaryItem::FindDescriptorClass<Member>(className);
    // A name can be absent from the registry or belong to a class outside the Member family; both
    // are refused before add creates an object of that class.
    if (!cls || !cls->InheritsFrom(Member::StaticClass()))
      hub.RaiseError(qrErrUnsupportedDescriptor, "%s class is not supported: %s", {kind, qrPrintableName(name)});
    // The member joins the hub before its body is read, because
    // TqrNumberedFulltextIndexDictionaryItem::ReadFrom compares the streamed number with the one
    // the item already has. add also applies the name rules, so a repeated name in the stream
    // raises qrErrNameNotUnique.
    add(name, cls)->ReadFrom(reader);
  }
  reader.ReadListEnd();
}

template <class Members>
void ValidateHubMembers(const TqrDictionaryItem& hub, const Members& members) {
  // The names are checked before the first member is, so a bad name is reported ahead of a fault
  // inside a member.
  for (int32_t i = 0; i < members.Count(); ++i) CheckName(hub, members.Name(i));
  for (int32_t i = 0; i < members.Count(); ++i) members.Get(i)->Validate();
}

template <class Members>
bool HubMembersEqual(const Members& a, const Members& b) {
  if (a.Count() != b.Count()) return false;
  for (int32_t i = 0; i < a.Count(); ++i)
    if (!a.Get(i)->IsEqual(*b.Get(i))) return false;
  return true;
}

// Makes a member of cls (default def) with the hub as owner and adds it
// under name; the member is freed again when it cannot be added.
template <class Member, class Members>
Member* AddHubMember(TqrDictionaryItem& hub, Members& members, std::string name, const ClassInfo* cls,
                     const ClassInfo& def) {
  // Modifiable state, name form and uniqueness are tested in this order before an object exists,
  // so a refused call leaves the hub as it was. The returned pointer is borrowed; the hub keeps
  // the ownership.
  hub.CheckModifiable();
  CheckName(hub, name);
  if (members.Find(name) >= 0) hub.RaiseError(qrErrNameNotUnique);
  qrOwned<Member> made = qrMakeItemOfClass<Member>(cls ? *cls : def, static_cast<TqrObject*>(&hub));
  return members.Add(std::move(name), std::move(made));
}

template <class T>
qrOwned<T> MakeOwnedItem(TqrObject* owner) {
  return qrOwned<T>(qrNewItem<T>(owner));
}

}  // namespace

// ---- token indices descriptor -------------------------------------------------------

void TqrTokenIndicesDescriptor::RemoveIndexByName(std::string_view name) {
  CheckModifiable();
  const int32_t number = GetIndexNumber(name);
  // An unknown name is no error, which lets a token index drop trees it never had.
  if (number < 0) return;
  // Listeners are asked first, while the tree still exists; one that refuses raises here, and
  // nothing has changed yet.
  NotifyIndicesChanged(true, number, -1);
  TqrOwnedItemList<TqrIndexDescriptor>& list = Indices();
  list.Remove(static_cast<size_t>(number));
  // Closes the gap in the numbers: after tree 1 of 0 to 3 is removed, the former trees 2 and 3
  // become 1 and 2. The second notification comes after this, when list and numbers agree again.
  for (int32_t i = number; i < Count(); ++i) list[static_cast<size_t>(i)]->SetNumber(i);
  NotifyIndicesChanged(false, number, -1);
}

// ---- full-text descriptor --------------------------------------------------------------

TqrFulltextDescriptor::TqrFulltextDescriptor() = default;
TqrFulltextDescriptor::~TqrFulltextDescriptor() = default;

TqrFulltextIndexDescriptor* TqrFulltextDescriptor::AddFulltextIndex(const std::string& name, const ClassInfo* cls,
                                                                    int32_t locationIndexNumber) {
  CheckModifiable();
  // An empty name becomes Default, so a second index added without a name fails with
  // qrErrNameNotUnique. The form of the name is checked later, in
  // TqrFulltextIndexDescriptor::Create.
  const std::string used = name.empty() ? std::string(kDefaultMemberName) : name;
  if (indices_.Find(used) >= 0) RaiseError(qrErrNameNotUnique);
  return indices_.Add(qrMakeItemOfClass<TqrFulltextIndexDescriptor>(
      cls ? *cls : TqrFulltextIndexDescriptor::StaticClass(), static_cast<TqrObject*>(this), locationIndexNumber,
      used));
}

void TqrFulltextDescriptor::RemoveFulltextIndex(int32_t position) {
  CheckModifiable();
  // A position out of range is ignored. Removing an index destroys it while tokenIndices_ still
  // exists, so its bit-array token indices can drop their trees from there.
  if (position < 0 || position >= Count()) return;
  indices_.Remove(static_cast<size_t>(position));
}

TqrBaseBlobDescriptor* TqrFulltextDescriptor::CreateBlobDescriptor(const ClassInfo* cls) {
  CheckModifiable();
  return qrFillSlot(blob_, qrMakeItemOfClass<TqrBaseBlobDescriptor>(cls ? *cls : TqrHeapBlobDescriptor::StaticClass(),
                                                                     static_cast<TqrObject*>(this),
                                                                     std::string(qrFulltextBlobName)));
}

TqrTokenIndicesDescriptor* TqrFulltextDescriptor::CreateIndicesDescriptor(const ClassInfo* cls) {
  CheckModifiable();
  return qrFillSlot(tokenIndices_, qrMakeItemOfClass<TqrTokenIndicesDescriptor>(
                                       cls ? *cls : TqrTokenIndicesDescriptor::StaticClass(),
                                       static_cast<TqrObject*>(this), std::string(qrFulltextIndicesName)));
}

TqrTokenIndicesDescriptor* TqrFulltextDescriptor::EnsureIndicesDescriptor() {
  // Calls CreateIndicesDescriptor just for an empty slot; later calls hand back the same
  // container.
  return tokenIndices_ ? tokenIndices_.get() : CreateIndicesDescriptor();
}

bool TqrFulltextDescriptor::FindRelated(const ClassInfo& cls, TqrDictionaryItem*& item, TqrDictionaryItem* requester) {
  // Items below this one reach the token trees and the blob through here. True is returned with a
  // null item when the slot is empty, so the request is answered as none instead of going on to
  // the base; FindNamedIndex and DropNamedIndex test for that null.
  if (cls.InheritsFrom(TqrTokenIndicesDescriptor::StaticClass())) {
    item = tokenIndices_.get();
    return true;
  }
  if (cls.InheritsFrom(TqrBaseBlobDescriptor::StaticClass())) {
    item = blob_.get();
    return true;
  }
  return TqrBaseCustomDescriptor::FindRelated(cls, item, requester);
}

void TqrFulltextDescriptor::Validate() {
  TqrBaseCustomDescriptor::Validate();
  // The indices go first, because their validation may change the other two parts: a bit-array
  // token index adjusts keys in tokenIndices_, and its storage handler may create the blob
  // descriptor. Validated after that, blob_ and tokenIndices_ are checked in their final state.
  for (TqrFulltextIndexDescriptor* index : indices_) index->Validate();
  if (blob_) blob_->Validate();
  if (tokenIndices_) tokenIndices_->Validate();
}

bool TqrFulltextDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrBaseCustomDescriptor::IsEqual(other)) return false;
  // The cast relies on the base compare above having refused an item of another class.
  const auto& o = static_cast<const TqrFulltextDescriptor&>(other);
  return indices_.Equals(o.indices_) && qrItemsEqual(blob_.get(), o.blob_.get()) &&
         qrItemsEqual(tokenIndices_.get(), o.tokenIndices_.get());
}

void TqrFulltextDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseCustomDescriptor::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
  writer.WriteListBegin();
  for (const TqrFulltextIndexDescriptor* index : indices_) {
    // Class, name and location number stand ahead of the body, because ReadFrom passes them to
    // AddFulltextIndex to create the index first.
    writer.WriteString(index->ClassName());
    writer.WriteString(index->GetName());
    writer.WriteInteger(index->GetLocationIndexNumber());
    index->WriteTo(writer, peerVersion);
  }
  writer.WriteListEnd();
  WriteOptional(writer, blob_.get(), peerVersion);
  WriteOptional(writer, tokenIndices_.get(), peerVersion);
}

void TqrFulltextDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseCustomDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  // Empties the descriptor so that the stream replaces its content; leftover indices would
  // otherwise collide with streamed ones of the same name.
  FreeParts();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const ClassInfo& cls = ReadClass<TqrFulltextIndexDescriptor>(reader, "FulltextIndexDescriptor", *this);
    const std::string name = reader.ReadString();
    const int32_t location = reader.ReadInteger();
    // Creation checks the location number against the table's main indices, so these must be in
    // place before this descriptor is read. A negative number in the stream is replaced by the
    // default index.
    AddFulltextIndex(name, &cls, location)->ReadFrom(reader);
  }
  reader.ReadListEnd();
  // Each optional part begins with a flag; when it is false, the slot stays empty after the
  // FreeParts above.
  if (reader.ReadBoolean()) {
    const ClassInfo& cls = ReadClass<TqrBaseBlobDescriptor>(reader, "BlobDescriptor", *this);
    CreateBlobDescriptor(&cls)->ReadFrom(reader);
  }
  if (reader.ReadBoolean()) {
    std::string className = reader.ReadString();
    // The lookup uses the family of TqrBaseIndicesDescriptor, which can hold classes other than
    // token containers, so the narrower class is tested before this one is accepted.
    const ClassInfo* cls = FindDescriptorClass<TqrBaseIndicesDescriptor>(className);
    if (!cls || !cls->InheritsFrom(TqrTokenIndicesDescriptor::StaticClass()))
      RaiseError(qrErrUnsupportedDescriptor, "%s class is not supported: %s", {"IndicesDescriptor", qrPrintableName(className)});
    CreateIndicesDescriptor(cls)->ReadFrom(reader);
  }
}

void TqrFulltextDescriptor::FreeParts() {
  // The trees go first: a token index that goes away then has nothing left
  // to drop from them.
  tokenIndices_.reset();
  indices_.Clear();
  blob_.reset();
}

void TqrFulltextDescriptor::BeforeDestruction() {
  FreeParts();
  TqrBaseCustomDescriptor::BeforeDestruction();
}

// Null means that the table has no full-text descriptor. An entry of that name with another class
// than the one asked for raises EInvalidCast instead of being taken for absent, since the cast at
// the end would be wrong for it.
TqrFulltextDescriptor* qrFindFulltextDescriptor(const TqrBaseTableDescriptor& table, const ClassInfo* cls) {
  TqrCustomDescsDescriptor* customs = table.GetCustomDescriptors();
  if (!customs) return nullptr;
  const int32_t i = customs->FindCustom(qrFulltextName);
  if (i < 0) return nullptr;
  TqrBaseCustomDescriptor* found = customs->GetCustom(i);
  if (!found->InheritsFrom(cls ? *cls : TqrFulltextDescriptor::StaticClass())) throw EInvalidCast("Invalid class typecast");
  return static_cast<TqrFulltextDescriptor*>(found);
}

TqrFulltextDescriptor* qrGetFulltextDescriptor(TqrBaseTableDescriptor& table) {
  // The first call adds the descriptor; later calls return that same one.
  if (TqrFulltextDescriptor* found = qrFindFulltextDescriptor(table)) return found;
  return static_cast<TqrFulltextDescriptor*>(
      table.GetCustomDescriptors()->AddCustom(qrFulltextName, &TqrFulltextDescriptor::StaticClass()));
}

// ---- item bases ------------------------------------------------------------------------

void TqrBaseFulltextDictionaryItem::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrLocalizedDictionaryItem::WriteTo(writer, peerVersion);
  // Just a locale descriptor of the item's own is written. The version tells the reader whether
  // one follows: 1 ends the level, 2 is followed by the locale.
  if (!GetOwnLocaleDescriptor()) {
    WriteVersionOne(writer);
    return;
  }
  writer.WriteInteger(int32_t{2});
  WriteLocale(writer, peerVersion);
}

void TqrBaseFulltextDictionaryItem::ReadFrom(TqrReader& reader) {
  TqrLocalizedDictionaryItem::ReadFrom(reader);
  const int32_t version = reader.ReadInteger();
  ExpectVersion(version, 1, 2, *this);
  // Freed for both versions: a version 1 body says that the item has no locale of its own, so an
  // earlier one must not survive.
  FreeLocaleDescriptor();
  if (version == 2) ReadLocale(reader);
}

void TqrBaseFulltextDictionaryItem::GetEffectiveCollation(uint32_t& locale, uint32_t& flags) {
  // Without a locale descriptor both results are 0, so callers get defined values to compare with
  // the tree keys.
  TqrLocaleDescriptor* l = GetLocaleDescriptor();
  locale = l ? l->GetLocale() : 0;
  flags = l ? l->GetCompareFlags() : 0;
}

void TqrBaseFulltextIndexDictionaryItem::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseFulltextDictionaryItem::WriteTo(writer, peerVersion);
  // This level has no fields, but its version still takes a place in the stream; leaving it out
  // would shift whatever follows.
  WriteVersionOne(writer);
}

void TqrBaseFulltextIndexDictionaryItem::ReadFrom(TqrReader& reader) {
  TqrBaseFulltextDictionaryItem::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
}

void TqrNumberedFulltextIndexDictionaryItem::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseFulltextIndexDictionaryItem::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
  writer.WriteInteger(number_);
}

void TqrNumberedFulltextIndexDictionaryItem::ReadFrom(TqrReader& reader) {
  TqrBaseFulltextIndexDictionaryItem::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  // The number is compared, not adopted. A token index in a hub is found by this number, so a
  // different value means that stream and tree are out of step.
  if (reader.ReadInteger() != number_) RaiseError(qrErrStreamVersion);
}

void TqrBaseTokenSourceDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrNumberedFulltextIndexDictionaryItem::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
}

void TqrBaseTokenSourceDescriptor::ReadFrom(TqrReader& reader) {
  TqrNumberedFulltextIndexDictionaryItem::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
}

// ---- full-text index ----------------------------------------------------------------

TqrFulltextIndexDescriptor::TqrFulltextIndexDescriptor() = default;
TqrFulltextIndexDescriptor::~TqrFulltextIndexDescriptor() = default;

void TqrFulltextIndexDescriptor::Create(TqrObject* owner, int32_t locationIndexNumber, const std::string& name) {
  CheckName(*this, name);
  TqrBaseFulltextDictionaryItem::Create(owner);
  name_ = name;
  // A negative location number asks for the default index. If the table has no fitting one,
  // FindDefaultLocationIndex gives -1 and the check below raises with that number.
  locationIndex_ = locationIndexNumber < 0 ? FindDefaultLocationIndex() : locationIndexNumber;
  CheckLocationIndex(locationIndex_);
  // The three hubs are made here and live as long as the index; Validate, IsEqual and the stream
  // methods use them without a null test.
  extractors_ = MakeOwnedItem<TqrTokenExtractorHubDescriptor>(this);
  filters_ = MakeOwnedItem<TqrTokenFilterHubDescriptor>(this);
  tokenIndices_ = MakeOwnedItem<TqrTokenIndexHubDescriptor>(this);
  // Listening starts last, when the location number has been checked and the hubs exist.
  ListenToIndices();
}

void TqrFulltextIndexDescriptor::SetLocationIndexNumber(int32_t number) {
  CheckModifiable();
  // Unlike Create, this takes no negative number as a request for the default; -1 is refused.
  CheckLocationIndex(number);
  locationIndex_ = number;
}

// A location index needs a composite key of exactly one field, and that field must be qrtWord32 or
// qrtAutoInc. A key on one qrtAutoInc field passes; the same field followed by a second one does
// not. An index whose GetDuplicates() is 2 is refused whatever its key.
bool TqrFulltextIndexDescriptor::IsValidLocationIndex(int32_t number) {
  TqrMainIndicesDescriptor* main = FindRelatedOf<TqrMainIndicesDescriptor>();
  if (!main || number < 0 || number >= main->Count()) return false;
  TqrIndexDescriptor* index = main->GetIndex(number);
  if (index->GetDuplicates() == 2) return false;
  TqrBaseKeyDescriptor* key = index->GetKeyDescriptor();
  if (!key || !key->InheritsFrom(TqrCompKeyDescriptor::StaticClass())) return false;
  auto* comp = static_cast<TqrCompKeyDescriptor*>(key);
  if (comp->GetKeyFieldCount() != 1) return false;
  TqrFieldDescriptor* field = comp->GetKeyField(0)->GetFieldDescriptor();
  if (!field) return false;
  const TqrFieldType type = field->GetFieldType();
  return type == TqrFieldType::qrtWord32 || type == TqrFieldType::qrtAutoInc;
}

void TqrFulltextIndexDescriptor::CheckLocationIndex(int32_t number) {
  if (!IsValidLocationIndex(number)) RaiseError(qrErrInvalidDescriptor, "Invalid location index (%d)", {number});
}

int32_t TqrFulltextIndexDescriptor::FindDefaultLocationIndex() {
  TqrMainIndicesDescriptor* main = FindRelatedOf<TqrMainIndicesDescriptor>();
  if (!main) return -1;
  // The table's default index is preferred; otherwise the lowest fitting number wins. If indices 0
  // and 1 do not fit and 2 and 4 do, a default of 4 gives 4 and a default of 1 gives 2.
  if (IsValidLocationIndex(main->GetDefaultIndex())) return main->GetDefaultIndex();
  for (int32_t i = 0; i < main->Count(); ++i)
    if (IsValidLocationIndex(i)) return i;
  return -1;
}

TqrIndexDescriptor* TqrFulltextIndexDescriptor::GetLocationIndex() {
  // Checked again on each call, as the index may have changed since the number was stored. Passing
  // the check also means that the main indices were found, so the next line needs no null test.
  CheckLocationIndex(locationIndex_);
  return FindRelatedOf<TqrMainIndicesDescriptor>()->GetIndex(locationIndex_);
}

void TqrFulltextIndexDescriptor::IndicesChanged(bool checking, int32_t oldNumber, int32_t newNumber) {
  FollowRenumbering(*this, locationIndex_, checking, oldNumber, newNumber,
                    "Cannot remove index %s because it is still referenced by a fulltext index",
                    [&] { return MainIndexName(*this, locationIndex_); });
}

void TqrFulltextIndexDescriptor::Validate() {
  TqrBaseFulltextDictionaryItem::Validate();
  CheckName(*this, name_);
  // Repeats the check of Create, because a main index can get another key without being
  // renumbered.
  CheckLocationIndex(locationIndex_);
  extractors_->Validate();
  filters_->Validate();
  tokenIndices_->Validate();
}

bool TqrFulltextIndexDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrBaseFulltextDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrFulltextIndexDescriptor&>(other);
  return locationIndex_ == o.locationIndex_ && extractors_->IsEqual(*o.extractors_) && filters_->IsEqual(*o.filters_) &&
         tokenIndices_->IsEqual(*o.tokenIndices_);
}

void TqrFulltextIndexDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseFulltextDictionaryItem::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
  // ReadFrom fills the existing hubs in this same order, so no class names are written for them.
  extractors_->WriteTo(writer, peerVersion);
  filters_->WriteTo(writer, peerVersion);
  tokenIndices_->WriteTo(writer, peerVersion);
}

void TqrFulltextIndexDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseFulltextDictionaryItem::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  extractors_->ReadFrom(reader);
  filters_->ReadFrom(reader);
  tokenIndices_->ReadFrom(reader);
}

void TqrFulltextIndexDescriptor::BeforeDestruction() {
  // Listening stops before anything is freed, so no index change reaches a half dismantled item.
  // The token indices go next, since they still use the owner chain to find and drop their trees.
  StopListeningToIndices();
  tokenIndices_.reset();
  filters_.reset();
  extractors_.reset();
  TqrBaseFulltextDictionaryItem::BeforeDestruction();
}

// ---- sources and token index bases ----------------------------------------------------

TqrBaseTokenExtractorDescriptor::TqrBaseTokenExtractorDescriptor() = default;
TqrBaseTokenExtractorDescriptor::~TqrBaseTokenExtractorDescriptor() = default;

void TqrBaseTokenExtractorDescriptor::Create(TqrObject* owner) {
  TqrBaseTokenSourceDescriptor::Create(owner);
  // This hub belongs to the extractor alone; the full-text index and each token index have filter
  // hubs of their own.
  filters_ = MakeOwnedItem<TqrTokenFilterHubDescriptor>(this);
}

void TqrBaseTokenExtractorDescriptor::Validate() {
  TqrBaseTokenSourceDescriptor::Validate();
  filters_->Validate();
}

bool TqrBaseTokenExtractorDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  // The short circuit matters: the cast is evaluated just when the base compare has succeeded.
  return TqrBaseTokenSourceDescriptor::IsEqual(other) &&
         filters_->IsEqual(*static_cast<const TqrBaseTokenExtractorDescriptor&>(other).filters_);
}

void TqrBaseTokenExtractorDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTokenSourceDescriptor::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
  filters_->WriteTo(writer, peerVersion);
}

void TqrBaseTokenExtractorDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTokenSourceDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  filters_->ReadFrom(reader);
}

void TqrBaseTokenExtractorDescriptor::BeforeDestruction() {
  filters_.reset();
  TqrBaseTokenSourceDescriptor::BeforeDestruction();
}

void TqrBaseTokenFilterDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTokenSourceDescriptor::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
}

void TqrBaseTokenFilterDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTokenSourceDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
}

TqrBaseTokenIndexDescriptor::TqrBaseTokenIndexDescriptor() = default;
TqrBaseTokenIndexDescriptor::~TqrBaseTokenIndexDescriptor() = default;

void TqrBaseTokenIndexDescriptor::Create(TqrObject* owner) {
  TqrNumberedFulltextIndexDictionaryItem::Create(owner);
  filters_ = MakeOwnedItem<TqrTokenFilterHubDescriptor>(this);
}

std::string TqrBaseTokenIndexDescriptor::GetName() const {
  const TqrDictionaryItem* owner = GetParentItem();
  if (!owner || !owner->Is<TqrTokenIndexHubDescriptor>()) return {};
  const auto* hub = static_cast<const TqrTokenIndexHubDescriptor*>(owner);
  const int32_t n = GetNumber();
  // The name is kept by the hub, not here. It is looked up by number and confirmed by identity, so
  // an item that is not a member, or whose number is out of date, gets an empty name instead of
  // another member's. The token index hub is a token index itself, but its owner is a full-text
  // index, so it has no name either.
  if (n < 0 || n >= hub->Count() || hub->GetTokenIndex(n) != this) return {};
  return hub->GetName(n);
}

void TqrBaseTokenIndexDescriptor::Validate() {
  TqrNumberedFulltextIndexDictionaryItem::Validate();
  filters_->Validate();
}

bool TqrBaseTokenIndexDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrNumberedFulltextIndexDictionaryItem::IsEqual(other) &&
         filters_->IsEqual(*static_cast<const TqrBaseTokenIndexDescriptor&>(other).filters_);
}

void TqrBaseTokenIndexDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrNumberedFulltextIndexDictionaryItem::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
  filters_->WriteTo(writer, peerVersion);
}

void TqrBaseTokenIndexDescriptor::ReadFrom(TqrReader& reader) {
  TqrNumberedFulltextIndexDictionaryItem::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  filters_->ReadFrom(reader);
}

void TqrBaseTokenIndexDescriptor::BeforeDestruction() {
  filters_.reset();
  TqrNumberedFulltextIndexDictionaryItem::BeforeDestruction();
}

// ---- hubs ----------------------------------------------------------------------------

TqrBaseTokenExtractorDescriptor* TqrTokenExtractorHubDescriptor::AddTokenExtractor(const std::string& name,
                                                                                   const ClassInfo* cls) {
  // No default name is put in here, unlike for filters and token indices: an empty name goes to
  // CheckName as given. A null cls makes a field extractor.
  return AddHubMember<TqrBaseTokenExtractorDescriptor>(*this, members_, name, cls,
                                                       TqrFieldTokenExtractorDescriptor::StaticClass());
}

void TqrTokenExtractorHubDescriptor::Delete(int32_t position) {
  CheckModifiable();
  members_.Delete(position);
}

void TqrTokenExtractorHubDescriptor::Clear() {
  CheckModifiable();
  members_.Clear();
}

void TqrTokenExtractorHubDescriptor::Validate() {
  // A hub is an extractor too, so its base part, with a filter hub of its own, is validated before
  // the members.
  TqrBaseTokenExtractorDescriptor::Validate();
  ValidateHubMembers(*this, members_);
}

bool TqrTokenExtractorHubDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrBaseTokenExtractorDescriptor::IsEqual(other) &&
         HubMembersEqual(members_, static_cast<const TqrTokenExtractorHubDescriptor&>(other).members_);
}

void TqrTokenExtractorHubDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTokenExtractorDescriptor::WriteTo(writer, peerVersion);
  WriteHubMembers(writer, peerVersion, members_);
}

void TqrTokenExtractorHubDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTokenExtractorDescriptor::ReadFrom(reader);
  ReadHubMembers<TqrBaseTokenExtractorDescriptor>(
      reader, *this, members_, "TokenExtractorDescriptor",
      [this](const std::string& name, const ClassInfo* cls) { return AddTokenExtractor(name, cls); });
}

void TqrTokenExtractorHubDescriptor::BeforeDestruction() {
  // Empties the list itself rather than calling Clear(), whose CheckModifiable could raise during
  // teardown.
  members_.Clear();
  TqrBaseTokenExtractorDescriptor::BeforeDestruction();
}

// The filter hub is itself a registered filter class, so it may be passed as cls and hubs can
// nest; streaming, compare and validation then recurse.
TqrBaseTokenFilterDescriptor* TqrTokenFilterHubDescriptor::AddTokenFilter(const std::string& name,
                                                                          const ClassInfo* cls) {
  // Without a name the first filter becomes Default; a second unnamed one raises
  // qrErrNameNotUnique.
  return AddHubMember<TqrBaseTokenFilterDescriptor>(*this, members_, name.empty() ? kDefaultMemberName : name, cls,
                                                    TqrWideCharSeparatorTokenFilterDescriptor::StaticClass());
}

void TqrTokenFilterHubDescriptor::Delete(int32_t position) {
  CheckModifiable();
  members_.Delete(position);
}

void TqrTokenFilterHubDescriptor::Clear() {
  CheckModifiable();
  members_.Clear();
}

void TqrTokenFilterHubDescriptor::Validate() {
  TqrBaseTokenFilterDescriptor::Validate();
  ValidateHubMembers(*this, members_);
}

bool TqrTokenFilterHubDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrBaseTokenFilterDescriptor::IsEqual(other) &&
         HubMembersEqual(members_, static_cast<const TqrTokenFilterHubDescriptor&>(other).members_);
}

void TqrTokenFilterHubDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTokenFilterDescriptor::WriteTo(writer, peerVersion);
  WriteHubMembers(writer, peerVersion, members_);
}

void TqrTokenFilterHubDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTokenFilterDescriptor::ReadFrom(reader);
  ReadHubMembers<TqrBaseTokenFilterDescriptor>(
      reader, *this, members_, "TokenFilterDescriptor",
      [this](const std::string& name, const ClassInfo* cls) { return AddTokenFilter(name, cls); });
}

void TqrTokenFilterHubDescriptor::BeforeDestruction() {
  members_.Clear();
  TqrBaseTokenFilterDescriptor::BeforeDestruction();
}

TqrBaseTokenIndexDescriptor* TqrTokenIndexHubDescriptor::AddTokenIndex(const std::string& name, const ClassInfo* cls) {
  // The name matters beyond the hub: a bit-array token index builds the names of its trees from
  // it, so unique names here keep the trees of two members apart.
  return AddHubMember<TqrBaseTokenIndexDescriptor>(*this, members_, name.empty() ? kDefaultMemberName : name, cls,
                                                   TqrBitArrayTokenIndexDescriptor::StaticClass());
}

void TqrTokenIndexHubDescriptor::Delete(int32_t position) {
  CheckModifiable();
  members_.Delete(position);
}

void TqrTokenIndexHubDescriptor::Clear() {
  CheckModifiable();
  members_.Clear();
}

void TqrTokenIndexHubDescriptor::Validate() {
  TqrBaseTokenIndexDescriptor::Validate();
  ValidateHubMembers(*this, members_);
}

bool TqrTokenIndexHubDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrBaseTokenIndexDescriptor::IsEqual(other) &&
         HubMembersEqual(members_, static_cast<const TqrTokenIndexHubDescriptor&>(other).members_);
}

void TqrTokenIndexHubDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTokenIndexDescriptor::WriteTo(writer, peerVersion);
  WriteHubMembers(writer, peerVersion, members_);
}

void TqrTokenIndexHubDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTokenIndexDescriptor::ReadFrom(reader);
  ReadHubMembers<TqrBaseTokenIndexDescriptor>(
      reader, *this, members_, "TokenIndexDescriptor",
      [this](const std::string& name, const ClassInfo* cls) { return AddTokenIndex(name, cls); });
}

void TqrTokenIndexHubDescriptor::BeforeDestruction() {
  // Members go while the hub and its owner are still there, because a bit-array token index takes
  // its tree names from both.
  members_.Clear();
  TqrBaseTokenIndexDescriptor::BeforeDestruction();
}

// ---- field extractor ------------------------------------------------------------------

void TqrFieldTokenExtractorDescriptor::Create(TqrObject* owner) {
  TqrBaseTokenExtractorDescriptor::Create(owner);
  // Keeps fieldNumber_ right when fields are renumbered; the notification ends in FieldsChanged.
  ListenToFields();
}

void TqrFieldTokenExtractorDescriptor::SetFieldNumber(int32_t number) {
  CheckModifiable();
  // No range test here: GetField answers null and Validate raises for a number that fits no field.
  fieldNumber_ = number;
}

TqrFieldDescriptor* TqrFieldTokenExtractorDescriptor::GetField() {
  TqrFieldsDescriptor* fields = FindRelatedOf<TqrFieldsDescriptor>();
  if (!fields || fieldNumber_ < 0 || fieldNumber_ >= fields->Count()) return nullptr;
  return fields->GetField(fieldNumber_);
}

void TqrFieldTokenExtractorDescriptor::FieldsChanged(bool checking, int32_t oldNumber, int32_t newNumber) {
  FollowRenumbering(*this, fieldNumber_, checking, oldNumber, newNumber,
                    "Cannot remove field %s because it is still referenced by an index", [&] {
                      TqrFieldDescriptor* field = GetField();
                      return field ? field->GetName() : std::to_string(fieldNumber_);
                    });
}

void TqrFieldTokenExtractorDescriptor::Validate() {
  TqrBaseTokenExtractorDescriptor::Validate();
  TqrFieldsDescriptor* fields = FindRelatedOf<TqrFieldsDescriptor>();
  // Without a fields descriptor there is nothing to compare with, so the number passes. With 5
  // fields, 0 to 4 are accepted.
  if (fields && (fieldNumber_ < 0 || fieldNumber_ >= fields->Count()))
    RaiseError(qrErrInvalidDescriptorNumber, "Invalid field number: %d", {fieldNumber_});
}

bool TqrFieldTokenExtractorDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrBaseTokenExtractorDescriptor::IsEqual(other) &&
         fieldNumber_ == static_cast<const TqrFieldTokenExtractorDescriptor&>(other).fieldNumber_;
}

void TqrFieldTokenExtractorDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTokenExtractorDescriptor::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
  writer.WriteInteger(fieldNumber_);
}

void TqrFieldTokenExtractorDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTokenExtractorDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  fieldNumber_ = reader.ReadInteger();
}

// ---- filters ----------------------------------------------------------------------------

void TqrBaseSeparatorTokenFilterDescriptor::SetSeparatorDistance(int32_t distance) {
  CheckModifiable();
  separatorDistance_ = distance;
}

void TqrBaseSeparatorTokenFilterDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTokenFilterDescriptor::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
  // Behind the bodies of the base levels this one adds its version and the distance; a distance of
  // 5 gives the integers 1, 5.
  writer.WriteInteger(separatorDistance_);
}

void TqrBaseSeparatorTokenFilterDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTokenFilterDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  separatorDistance_ = reader.ReadInteger();
}

void TqrWideCharSeparatorTokenFilterDescriptor::SetSeparatorChar(char16_t c) {
  CheckModifiable();
  separatorChar_ = c;
}

void TqrWideCharSeparatorTokenFilterDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseSeparatorTokenFilterDescriptor::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
  writer.WriteInteger(static_cast<int32_t>(separatorChar_));
}

void TqrWideCharSeparatorTokenFilterDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseSeparatorTokenFilterDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  const int32_t c = reader.ReadInteger();
  // A char16_t ends at 0xFFFF. Without this test the cast would cut 65568 down to 32, and a
  // damaged stream would pass as a space.
  if (c < 0 || c > 0xFFFF) RaiseError(qrErrStreamVersion);
  separatorChar_ = static_cast<char16_t>(c);
}

void TqrCategorySeparatorTokenFilterDescriptor::SetSeparatorCategories(const TqrCategorySet& set) {
  CheckModifiable();
  categories_ = set;
}

void TqrCategorySeparatorTokenFilterDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseSeparatorTokenFilterDescriptor::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
  // The set is written as raw bytes with no length ahead, so writer and reader must agree on its
  // size.
  writer.Write(categories_.data(), static_cast<int64_t>(categories_.size()));
}

void TqrCategorySeparatorTokenFilterDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseSeparatorTokenFilterDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  ReadRawBytes(reader, categories_.data(), categories_.size(), *this);
}

void TqrBaseLocaleMappingTokenFilterDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTokenFilterDescriptor::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
}

void TqrBaseLocaleMappingTokenFilterDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTokenFilterDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
}

void TqrCustomLocaleMappingTokenFilterDescriptor::SetMapFlags(int32_t flags) {
  CheckModifiable();
  mapFlags_ = flags;
}

void TqrCustomLocaleMappingTokenFilterDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseLocaleMappingTokenFilterDescriptor::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
  // The flags form one integer behind the version, so a value of 256 is written as 1, 256.
  writer.WriteInteger(mapFlags_);
}

void TqrCustomLocaleMappingTokenFilterDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseLocaleMappingTokenFilterDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  mapFlags_ = reader.ReadInteger();
}

void TqrBaseFoldStringTokenFilterDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTokenFilterDescriptor::WriteTo(writer, peerVersion);
  // As in the locale mapping base, the version holds the place of this level although there are no
  // fields to write.
  WriteVersionOne(writer);
}

void TqrBaseFoldStringTokenFilterDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTokenFilterDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
}

void TqrCustomFoldStringTokenFilterDescriptor::SetFoldFlags(int32_t flags) {
  CheckModifiable();
  foldFlags_ = flags;
}

void TqrCustomFoldStringTokenFilterDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseFoldStringTokenFilterDescriptor::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
  writer.WriteInteger(foldFlags_);
}

void TqrCustomFoldStringTokenFilterDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseFoldStringTokenFilterDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  foldFlags_ = reader.ReadInteger();
}

// ---- bit-array token index ----------------------------------------------------------------

TqrBitArrayTokenIndexDescriptor::TqrBitArrayTokenIndexDescriptor() = default;
TqrBitArrayTokenIndexDescriptor::~TqrBitArrayTokenIndexDescriptor() = default;

void TqrBitArrayTokenIndexDescriptor::SetMaxTokenSize(int32_t n) {
  CheckModifiable();
  // The key keeps the tokens; its length must stay within what keys hold.
  if (n < 1 || n > qrMaxTokenKeySize) RaiseError(qrErrInvalidParameter);
  maxTokenSize_ = n;
}

void TqrBitArrayTokenIndexDescriptor::SetPerFieldIndex(bool on) {
  CheckModifiable();
  // The trees are not touched here; Validate carries the setting over to their keys.
  perField_ = on;
}

void TqrBitArrayTokenIndexDescriptor::SetPerLocationIndex(bool on) {
  CheckModifiable();
  perLocation_ = on;
}

void TqrBitArrayTokenIndexDescriptor::SetSegmentIndex(bool on) {
  CheckModifiable();
  segment_ = on;
}

TqrBaseBitArrayStorageHandlerDescriptor* TqrBitArrayTokenIndexDescriptor::CreateBitArrayStorageHandler(
    const ClassInfo* cls) {
  CheckModifiable();
  // Validate comes here without a class once a tree is found and no handler is set; the simple
  // handler is then used.
  return qrFillSlot(handler_, qrMakeItemOfClass<TqrBaseBitArrayStorageHandlerDescriptor>(
                                  cls ? *cls : TqrSimpleBitArrayStorageHandlerDescriptor::StaticClass(),
                                  static_cast<TqrObject*>(this)));
}

std::string TqrBitArrayTokenIndexDescriptor::GetIndexName(std::string_view suffix) const {
  const TqrFulltextIndexDescriptor* index = GetFulltextIndex();
  // Ties a tree to this token index by name alone: for full-text index Default and token index
  // Default the forward tree is Default$Default and the reverse tree Default$Default$Reverse.
  // Whoever creates the trees has to use these names, or Validate and the drops will not find
  // them.
  std::string name = (index ? index->GetName() : std::string()) + "$" + GetName();
  if (!suffix.empty()) name.append("$").append(suffix);
  return name;
}

TqrIndexDescriptor* TqrBitArrayTokenIndexDescriptor::FindNamedIndex(const std::string& name) const {
  auto* self = const_cast<TqrBitArrayTokenIndexDescriptor*>(this);
  TqrTokenIndicesDescriptor* trees = self->FindRelatedOf<TqrTokenIndicesDescriptor>();
  return trees ? trees->FindIndex(name) : nullptr;
}

TqrIndexDescriptor* TqrBitArrayTokenIndexDescriptor::FindIndex() const { return FindNamedIndex(GetIndexName()); }
TqrIndexDescriptor* TqrBitArrayTokenIndexDescriptor::FindReverseIndex() const {
  return FindNamedIndex(GetIndexName("Reverse"));
}

void TqrBitArrayTokenIndexDescriptor::DropNamedIndex(const std::string& name) {
  TqrTokenIndicesDescriptor* trees = FindRelatedOf<TqrTokenIndicesDescriptor>();
  // Both a missing container and an unknown name count as already dropped, so this can run late in
  // the teardown of the full-text descriptor.
  if (trees) trees->RemoveIndexByName(name);
}

void TqrBitArrayTokenIndexDescriptor::DropIndex() { DropNamedIndex(GetIndexName()); }
void TqrBitArrayTokenIndexDescriptor::DropReverseIndex() { DropNamedIndex(GetIndexName("Reverse")); }

void TqrBitArrayTokenIndexDescriptor::Validate() {
  TqrBaseTokenIndexDescriptor::Validate();
  uint32_t locale = 0, flags = 0;
  GetEffectiveCollation(locale, flags);
  // Either tree may be missing. Entry 1 is the reverse tree, and the position in this array alone
  // decides the value wanted for SetReverse.
  TqrIndexDescriptor* trees[2] = {FindIndex(), FindReverseIndex()};
  for (int i = 0; i < 2; ++i) {
    if (!trees[i]) continue;
    TqrBaseKeyDescriptor* key = trees[i]->GetKeyDescriptor();
    // A tree found under the right name but with another kind of key cannot be adjusted, and the
    // cast below depends on this test.
    if (!key || !key->InheritsFrom(TqrBitArrayTokenKeyDescriptor::StaticClass())) RaiseError(qrErrInvalidDescriptor);
    auto* k = static_cast<TqrBitArrayTokenKeyDescriptor*>(key);
    const bool reverse = i == 1;
    // The token index is the master of these settings and the key follows. Each setter is called
    // just for a value that differs, so a tree already in line is not written again. With a
    // maxTokenSize_ of 32 and a key still at 16, only the size is set.
    if (k->GetPerFieldIndex() != perField_) k->SetPerFieldIndex(perField_);
    if (k->GetMaxTokenSize() != maxTokenSize_) k->SetMaxTokenSize(maxTokenSize_);
    if (k->GetReverse() != reverse) k->SetReverse(reverse);
    if (k->GetLocale() != locale) k->SetLocale(locale);
    if (k->GetFlags() != flags) k->SetFlags(flags);
  }
  // A token index with neither tree is valid without a storage handler. A handler made here is
  // validated right after, which may create the blob descriptor.
  if ((trees[0] || trees[1]) && !handler_) CreateBitArrayStorageHandler();
  if (handler_) handler_->Validate();
}

bool TqrBitArrayTokenIndexDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrBaseTokenIndexDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrBitArrayTokenIndexDescriptor&>(other);
  return maxTokenSize_ == o.maxTokenSize_ && perField_ == o.perField_ && perLocation_ == o.perLocation_ &&
         segment_ == o.segment_ && qrItemsEqual(handler_.get(), o.handler_.get());
}

void TqrBitArrayTokenIndexDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTokenIndexDescriptor::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
  writer.WriteInteger(maxTokenSize_);
  writer.WriteBoolean(perField_);
  writer.WriteBoolean(perLocation_);
  writer.WriteBoolean(segment_);
}

void TqrBitArrayTokenIndexDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTokenIndexDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  const int32_t n = reader.ReadInteger();
  // The same limits as in SetMaxTokenSize, but a value outside them is reported as a stream error,
  // because here it was read and not passed in.
  if (n < 1 || n > qrMaxTokenKeySize) RaiseError(qrErrStreamVersion);
  maxTokenSize_ = n;
  perField_ = reader.ReadBoolean();
  perLocation_ = reader.ReadBoolean();
  segment_ = reader.ReadBoolean();
  handler_.reset();
}

void TqrBitArrayTokenIndexDescriptor::BeforeDestruction() {
  handler_.reset();
  try {
    // The two drops share one try block: if the first raises, the second is skipped too. They come
    // before the base teardown, because the tree names are built from the owner.
    DropIndex();
    DropReverseIndex();
  } catch (const EqrBaseException&) {
    // A read-only dictionary keeps its trees; tear-down must not fail.
  }
  TqrBaseTokenIndexDescriptor::BeforeDestruction();
}

// ---- main-index token index ---------------------------------------------------------------

void TqrMainIndexTokenIndexDescriptor::Create(TqrObject* owner) {
  TqrBaseTokenIndexDescriptor::Create(owner);
  // Lets mainIndex_ follow a renumbering of the main indices and refuse the removal of the one it
  // names; changes arrive in IndicesChanged.
  ListenToIndices();
}

void TqrMainIndexTokenIndexDescriptor::SetMainIndexNumber(int32_t number) {
  CheckModifiable();
  // Not checked here; GetMainIndex raises when the number or the key class does not fit, which
  // happens at the latest in Validate.
  mainIndex_ = number;
}

void TqrMainIndexTokenIndexDescriptor::SetIgnoreCase(bool on) {
  CheckModifiable();
  ignoreCase_ = on;
}

// Does not answer null for a bad reference: a number out of range raises qrErrNoSuchIndex, and an
// index with another key class raises qrErrInvalidDescriptor. Validate relies on the second test
// for its cast.
TqrIndexDescriptor* TqrMainIndexTokenIndexDescriptor::GetMainIndex() {
  TqrMainIndicesDescriptor* main = FindRelatedOf<TqrMainIndicesDescriptor>();
  if (!main || mainIndex_ < 0 || mainIndex_ >= main->Count()) RaiseError(qrErrNoSuchIndex);
  TqrIndexDescriptor* index = main->GetIndex(mainIndex_);
  TqrBaseKeyDescriptor* key = index->GetKeyDescriptor();
  if (!key || !key->InheritsFrom(TqrMainIndexTokenKeyDescriptor::StaticClass()))
    RaiseError(qrErrInvalidDescriptor, "Index must use a TqrMainIndexTokenIndexKeyDescriptor");
  return index;
}

void TqrMainIndexTokenIndexDescriptor::IndicesChanged(bool checking, int32_t oldNumber, int32_t newNumber) {
  FollowRenumbering(*this, mainIndex_, checking, oldNumber, newNumber,
                    "Cannot remove index %s because it is still referenced by a fulltext index",
                    [&] { return MainIndexName(*this, mainIndex_); });
}

void TqrMainIndexTokenIndexDescriptor::Validate() {
  TqrBaseTokenIndexDescriptor::Validate();
  auto* key = static_cast<TqrMainIndexTokenKeyDescriptor*>(GetMainIndex()->GetKeyDescriptor());
  uint32_t locale = 0, flags = 0;
  GetEffectiveCollation(locale, flags);
  // ignoreCase_ can add the bit but not take it away: with ignoreCase_ false, a locale that
  // already has NORM_IGNORECASE in its flags keeps it.
  if (ignoreCase_) flags |= NORM_IGNORECASE;
  // The key belongs to an index of the table itself, so validation here writes into the main
  // indices.
  if (key->GetLocale() != locale) key->SetLocale(locale);
  if (key->GetFlags() != flags) key->SetFlags(flags);
}

bool TqrMainIndexTokenIndexDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrBaseTokenIndexDescriptor::IsEqual(other) &&
         mainIndex_ == static_cast<const TqrMainIndexTokenIndexDescriptor&>(other).mainIndex_;
}

void TqrMainIndexTokenIndexDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTokenIndexDescriptor::WriteTo(writer, peerVersion);
  WriteVersionOne(writer);
  writer.WriteInteger(mainIndex_);
  writer.WriteBoolean(ignoreCase_);
}

void TqrMainIndexTokenIndexDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseTokenIndexDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  mainIndex_ = reader.ReadInteger();
  ignoreCase_ = reader.ReadBoolean();
}

// ---- storage handler ------------------------------------------------------------------------

void TqrSimpleBitArrayStorageHandlerDescriptor::Validate() {
  TqrBaseBitArrayStorageHandlerDescriptor::Validate();
  // Runs from TqrBitArrayTokenIndexDescriptor::Validate, so the blob descriptor exists before
  // TqrFulltextDescriptor::Validate comes to blob_. One already there is kept, whatever its class.
  // A handler outside a full-text descriptor creates none.
  TqrFulltextDescriptor* fulltext = GetFulltextDescriptor();
  if (fulltext && !fulltext->GetBlobDescriptor()) fulltext->CreateBlobDescriptor();
}

// ---- registration ------------------------------------------------------------------------

namespace {

// Shared by the register and unregister functions; with two calls to each, the first Start and the
// second Stop run their lambda.
RegistrationCount gFulltextRegistrations;

// One list of classes serves both directions, so a class added to it cannot be registered without
// also being unregistered. The fold expressions work through the list from left to right in both.
template <class... C>
struct FulltextClasses {
  static void Register() { (TqrBaseRegisterableDescriptor::RegisterDescriptor<C>(), ...); }
  // Removing the last entry of a registry frees it, so the five registries
  // of the full-text families go with their classes.
  static void Unregister() { (TqrBaseRegisterableDescriptor::UnregisterDescriptor<C>(), ...); }
};

using AllFulltextClasses =
    FulltextClasses<TqrFulltextDescriptor, TqrTokenIndicesDescriptor, TqrFulltextIndexDescriptor,
                    TqrTokenExtractorHubDescriptor, TqrFieldTokenExtractorDescriptor, TqrTokenFilterHubDescriptor,
                    TqrWideCharSeparatorTokenFilterDescriptor, TqrCategorySeparatorTokenFilterDescriptor,
                    TqrLowercaseLocaleMappingTokenFilterDescriptor, TqrUppercaseLocaleMappingTokenFilterDescriptor,
                    TqrCustomLocaleMappingTokenFilterDescriptor, TqrPreComposeFoldStringTokenFilterDescriptor,
                    TqrDecomposeFoldStringTokenFilterDescriptor, TqrCustomFoldStringTokenFilterDescriptor,
                    TqrTokenIndexHubDescriptor, TqrSimpleBitArrayStorageHandlerDescriptor,
                    TqrBitArrayTokenIndexDescriptor, TqrMainIndexTokenIndexDescriptor>;

}  // namespace

// Streams name their classes, so the lookups in ReadHubMembers and the ReadFrom methods refuse
// these classes until this has run.
void qrRegisterFulltextDescriptors() {
  gFulltextRegistrations.Start([] {
    AllFulltextClasses::Register();
  });
}

// Each call must match an earlier registration; while others are still open, the classes stay.
void qrUnregisterFulltextDescriptors() {
  gFulltextRegistrations.Stop([] {
    AllFulltextClasses::Unregister();
  });
}

}  // namespace qr
