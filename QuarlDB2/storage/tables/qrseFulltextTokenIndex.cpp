/*
 * Turns the change of one record into matching changes of fulltext token indexes. Tokens of the
 * old and the new record are read from two sources, optionally through filters, into sorted lists
 * without duplicates, which are then either compared or applied whole. One engine stores a token
 * as a key with the record number, another as a bit in an array reached through token trees, and a
 * hub passes the same change to several engines. Creation has to come before any update, because
 * it fixes the comparer and transformer that the lists of both sides share. A token update that
 * fails leaves by exception, while the numeric result lets the hub stop early.
 */
#include "storage/tables/qrseFulltextTokenIndex.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/qrsdKeyEngineToken.h"
#include "foundation/locale_services.h"
#include "foundation/qrllErrors.h"
#include "foundation/registration_count.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "storage/tables/qrsrIndexEngineBase.h"

namespace qr {

// ---- unique token container ----------------------------------------------------------------

TqrUniqueTokenContainer::TqrUniqueTokenContainer(TqrBaseTokenSourceCursorEngine& source, bool perField, bool combined,
                                                 IqrWideStringTransformerRef transformer,
                                                 IqrWideStringComparerRef comparer)
    : transformer_(std::move(transformer)), comparer_(std::move(comparer)) {
  // A requested combined list exists even if the source yields nothing, so it is then empty and
  // not null. Per-field lists are made only for fields that deliver a token.
  if (combined) combined_ = NewList();
  // Members of a hub read the same sources one after another, so each pass has to begin at the
  // first token again.
  source.Reset();
  while (IqrTokenRef token = source.NextToken()) {
    if (perField) {
      const int32_t field = token->GetField();
      // Hubs number their extractors from 0; a token without one is a fault
      // of the pipeline.
      if (field < 0) qrAssertionFailed("qrseFulltextTokenIndex", __LINE__);
      // Fields may arrive in any order and with gaps: if the first token belongs to field 2, the
      // vector grows to 3 entries and entries 0 and 1 stay null until their own tokens come.
      if (perField_.size() <= static_cast<size_t>(field)) perField_.resize(static_cast<size_t>(field) + 1);
      qrOwned<TqrWideStringList>& list = perField_[static_cast<size_t>(field)];
      if (!list) list = NewList();
      list->Add(token->GetToken());
    } else if (combined) {
      combined_->Add(token->GetToken());
    }
  }
  // With both kinds wanted, the loop above filled only the per-field lists. The combined list is
  // built from them, so a word repeated within a field is added once per field; "red" in fields 0
  // and 2 stays in two field lists and ends up once in the combined one.
  if (perField && combined)
    for (const qrOwned<TqrWideStringList>& list : perField_)
      if (list)
        for (int i = 0; i < list->Count(); ++i) combined_->Add(list->Strings(i));
}

// Uses comparer_ and transformer_, so both must be set before the first list is made. The sorted
// order is what lets CompareLists walk two lists side by side, and ignoring duplicates gives one
// index entry per token however often the record repeats it.
qrOwned<TqrWideStringList> TqrUniqueTokenContainer::NewList() const {
  qrOwned<TqrWideStringList> list(create<TqrWideStringList>(comparer_, transformer_));
  list->Duplicates = dupIgnore;
  list->SetSorted(true);
  return list;
}

void TqrUniqueTokenContainer::BeforeDestruction() {
  perField_.clear();
  combined_.reset();
  TqrObject::BeforeDestruction();
}

// ---- base and hub --------------------------------------------------------------------------

void TqrBaseTokenIndexCursorEngine::Create(TqrFulltextIndexCursorEngine& parent,
                                           TqrBaseTokenSourceCursorEngine& newSource,
                                           TqrBaseTokenSourceCursorEngine& oldSource,
                                           TqrBaseTokenIndexTableEngine& tableEngine) {
  parent_ = &parent;
  tableEngine_ = &tableEngine;
  newSource_ = &newSource;
  oldSource_ = &oldSource;
  // A table engine with filters of its own puts them on top of the sources it was given, one hub
  // per side, and from then on the sources of this engine are those hubs. Without filters the
  // given sources are used directly.
  if (TqrTokenFilterHubTableEngine* own = tableEngine.Filters()) {
    newFilters_ = qrNewFilterHubCursorEngine(*own, &newSource);
    oldFilters_ = qrNewFilterHubCursorEngine(*own, &oldSource);
    newSource_ = newFilters_;
    oldSource_ = oldFilters_;
  }
}

// Only the filter hubs made in Create are released here. The sources handed in belong to the
// caller.
void TqrBaseTokenIndexCursorEngine::BeforeDestruction() {
  qrFreeAndNil(oldFilters_);
  qrFreeAndNil(newFilters_);
  TqrBaseRegisterableEngine::BeforeDestruction();
}

// Default for engines that don't handle record changes; the hub and the engines below replace it.
int32_t TqrBaseTokenIndexCursorEngine::UpdateRecord(TqrBaseTransaction*, const uint8_t*, int64_t, const uint8_t*,
                                                    int64_t) {
  return qrErrNotSupported;
}

void TqrTokenIndexHubCursorEngine::Create(TqrFulltextIndexCursorEngine& parent,
                                          TqrBaseTokenSourceCursorEngine& newSource,
                                          TqrBaseTokenSourceCursorEngine& oldSource,
                                          TqrBaseTokenIndexTableEngine& tableEngine) {
  // Must run first: the members receive the sources of this hub, which the base call may just have
  // replaced by its filters. Filters of a member therefore work on the output of the hub's
  // filters.
  TqrBaseTokenIndexCursorEngine::Create(parent, newSource, oldSource, tableEngine);
  CreateTokenIndices();
}

void TqrTokenIndexHubCursorEngine::CreateTokenIndices() {
  auto& hub = static_cast<TqrTokenIndexHubTableEngine&>(TableEngine());
  for (int32_t i = 0; i < hub.Count(); ++i) {
    TqrBaseTokenIndexTableEngine& member = hub.Get(i);
    qrOwned<TqrBaseTokenIndexCursorEngine> engine =
        qrNewCursorEngineFor<TqrBaseTokenIndexCursorEngine>(member, "TokenIndex");
    // The member is stored only after its Create has succeeded, so an exception leaves no
    // half-built engine in members_; the local owner releases it.
    engine->Create(Parent(), NewSource(), OldSource(), member);
    members_.push_back(std::move(engine));
  }
}

// Members go before the base class frees the hub's filters, because the members' sources, and
// filters built on them, refer to those filters.
void TqrTokenIndexHubCursorEngine::BeforeDestruction() {
  while (!members_.empty()) members_.pop_back();
  TqrBaseTokenIndexCursorEngine::BeforeDestruction();
}

int32_t TqrTokenIndexHubCursorEngine::UpdateRecord(TqrBaseTransaction* t, const uint8_t* oldRecord, int64_t oldRefNr,
                                                   const uint8_t* newRecord, int64_t newRefNr) {
  for (const qrOwned<TqrBaseTokenIndexCursorEngine>& member : members_) {
    const int32_t result = member->UpdateRecord(t, oldRecord, oldRefNr, newRecord, newRefNr);
    // The first failing member ends the update and its code goes back to the caller. Changes
    // already made by earlier members are not undone here.
    if (result != 0) return result;
  }
  return 0;
}

// ---- processing engines --------------------------------------------------------------------

void TqrBaseProcessingTokenIndexCursorEngine::SetUpCollation() {
  // The limit comes from the key engine of the derived class, which is why the derived Create
  // methods call this only after they have taken their key engines or trees.
  const int32_t maxTokenSize = GetMaxTokenSize();
  // Tokens are cut before they are compared for duplicates. With a limit of 4, "carton" and
  // "cartoon" both become "cart" and share one entry, so the same key is not inserted twice for
  // one record.
  IqrWideStringTransformerRef truncate(create<TqrWideStringTruncateTransformer>(maxTokenSize));
  if (TqrLocaleDescriptor* locale = TableEngine().Descriptor().GetLocaleDescriptor()) {
    // The flags of the index and those of the locale are joined, so either side can ask for a
    // looser comparison. GetCompareFlags has a say only in this branch.
    comparer_ = IqrWideStringComparerRef(create<TqrWideStringCompareStringWComparer>(
        locale->GetLocale(), GetCompareFlags() | locale->GetCompareFlags()));
    transformer_ = truncate;
    return;
  }
  // Without a locale keys compare by their bytes: composed and decomposed
  // forms must meet before they become keys.
  comparer_ = IqrWideStringComparerRef(create<TqrWideStringByteComparer>());
  // Composing is listed ahead of truncation so that the limit applies to composed text: "e"
  // followed by a combining acute accent becomes one character and is not split at the cut.
  TqrWideStringTransformers chain{IqrWideStringTransformerRef(create<TqrWideStringPreComposeTransformer>()), truncate};
  transformer_ = IqrWideStringTransformerRef(create<TqrWideStringTransformerHub>(std::move(chain)));
}

// Both sides of a change go through here and so get the same order and the same token form,
// without which the walk in CompareLists would report false differences.
qrOwned<TqrUniqueTokenContainer> TqrBaseProcessingTokenIndexCursorEngine::Collect(TqrBaseTokenSourceCursorEngine& source,
                                                                                 bool perField, bool combined) const {
  return qrOwned<TqrUniqueTokenContainer>(
      create<TqrUniqueTokenContainer>(source, perField, combined, transformer_, comparer_));
}

void TqrBaseProcessingTokenIndexCursorEngine::CompareLists(TqrBaseTransaction* t, const TqrWideStringList* oldList,
                                                           const TqrWideStringList* newList, uint16_t fieldWord,
                                                           const TqrTokenReference& reference) {
  // A null list means that this side has no tokens for the field, or none were asked for. The
  // other side is then removed or added as a whole, and two null lists do nothing.
  if (!oldList || !newList) {
    ProcessList(t, oldList, false, fieldWord, reference);
    ProcessList(t, newList, true, fieldWord, reference);
    return;
  }
  // Merge walk over two sorted lists that touches only the differences. For old {a, c} and new {b,
  // c}: a is less than b and is removed, c is greater than b so b is added, then c meets c and the
  // index is left alone.
  int i = 0, j = 0;
  while (i < oldList->Count() && j < newList->Count()) {
    const TqrWideString a = oldList->Strings(i), b = newList->Strings(j);
    // A failed comparison (-2) counts as "less": the walk still moves on.
    const int8_t c = comparer_->Compare(a, b);
    if (c < 0) {
      UpdateToken(t, a, false, reference, fieldWord);
      ++i;
    } else if (c > 0) {
      UpdateToken(t, b, true, reference, fieldWord);
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
  // At most one of these two loops still has work. What is left in the old list has no partner and
  // is removed; what is left in the new list is added.
  for (; i < oldList->Count(); ++i) UpdateToken(t, oldList->Strings(i), false, reference, fieldWord);
  for (; j < newList->Count(); ++j) UpdateToken(t, newList->Strings(j), true, reference, fieldWord);
}

void TqrBaseProcessingTokenIndexCursorEngine::ProcessList(TqrBaseTransaction* t, const TqrWideStringList* list,
                                                          bool add, uint16_t fieldWord,
                                                          const TqrTokenReference& reference) {
  if (!list) return;
  for (int i = 0; i < list->Count(); ++i) UpdateToken(t, list->Strings(i), add, reference, fieldWord);
}

void TqrBaseProcessingTokenIndexCursorEngine::CompareContainers(TqrBaseTransaction* t,
                                                                const TqrUniqueTokenContainer& oldTokens,
                                                                const TqrUniqueTokenContainer& newTokens,
                                                                const TqrTokenReference& reference) {
  // Combined tokens carry a reserved field word, which keeps their entries apart from those of the
  // single fields in an index that stores the word.
  CompareLists(t, oldTokens.Combined(), newTokens.Combined(), qrAllFieldsWord, reference);
  // The two records may have tokens in a different number of fields. With 2 old and 4 new fields
  // the walk covers 0 to 3, and for 2 and 3 it relies on the old container giving null, which
  // CompareLists treats as nothing to remove.
  const int32_t fields = std::max(oldTokens.FieldCount(), newTokens.FieldCount());
  for (int32_t f = 0; f < fields; ++f)
    CompareLists(t, oldTokens.PerField(f), newTokens.PerField(f), static_cast<uint16_t>(f), reference);
}

void TqrBaseProcessingTokenIndexCursorEngine::ProcessContainer(TqrBaseTransaction* t,
                                                               const TqrUniqueTokenContainer& tokens, bool add,
                                                               const TqrTokenReference& reference) {
  ProcessList(t, tokens.Combined(), add, qrAllFieldsWord, reference);
  for (int32_t f = 0; f < tokens.FieldCount(); ++f)
    ProcessList(t, tokens.PerField(f), add, static_cast<uint16_t>(f), reference);
}

// A null reference means that this side does not take part: only newRef is an insertion, only
// oldRef a deletion. Each container is collected exactly when its reference is given, so the
// dereferences below follow the same conditions.
void TqrBaseProcessingTokenIndexCursorEngine::ApplyChange(TqrBaseTransaction* t, const TqrTokenReference* oldRef,
                                                          const TqrTokenReference* newRef, bool perField,
                                                          bool combined) {
  qrOwned<TqrUniqueTokenContainer> oldTokens, newTokens;
  if (oldRef) oldTokens = Collect(OldSource(), perField, combined);
  if (newRef) newTokens = Collect(NewSource(), perField, combined);
  // Entries of unchanged tokens can stay only if the reference stored with them is the same. If a
  // record keeps number 7 but moves from location 10 to 12, its unchanged words need new entries
  // too, so this shortcut does not apply.
  if (oldRef && newRef && oldRef->RefNr == newRef->RefNr && oldRef->Location == newRef->Location) {
    CompareContainers(t, *oldTokens, *newTokens, *newRef);
    return;
  }
  // Old entries are removed before new ones are added, so a token present on both sides is not
  // briefly stored twice.
  if (oldTokens) ProcessContainer(t, *oldTokens, false, *oldRef);
  if (newTokens) ProcessContainer(t, *newTokens, true, *newRef);
}

// ---- locations -----------------------------------------------------------------------------

int32_t qrLocationFieldNumber(TqrFulltextIndexDescriptor& descriptor) {
  // The location is the first key field of the location index. The descriptor must have such an
  // index, and its key must be a composite key, since neither is checked here.
  TqrIndexDescriptor* index = descriptor.GetLocationIndex();
  return static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->GetKeyField(0)->GetFieldNumber();
}

// Returns false for a missing record, a negative field number or a null value, and then leaves
// location as the caller set it.
bool qrRecordLocation(TqrFieldsDescriptor& fields, int32_t field, const uint8_t* record, uint32_t& location) {
  if (!record || field < 0 || fields.IsFieldNull(field, record)) return false;
  Variant value;
  fields.GetFieldAsVariant(record, field, value);
  if (value.IsEmptyOrNull()) return false;
  location = static_cast<uint32_t>(value.AsUInt64());
  return true;
}

// ---- main-index token index ------------------------------------------------------------------

void TqrMainIndexTokenIndexCursorEngine::Create(TqrFulltextIndexCursorEngine& parent,
                                                TqrBaseTokenSourceCursorEngine& newSource,
                                                TqrBaseTokenSourceCursorEngine& oldSource,
                                                TqrBaseTokenIndexTableEngine& tableEngine) {
  TqrBaseProcessingTokenIndexCursorEngine::Create(parent, newSource, oldSource, tableEngine);
  index_ = &static_cast<TqrMainIndexTokenIndexTableEngine&>(tableEngine).Index();
  TqrBaseKeyEngine& keys = index_->KeyEngine();
  // The cast below is valid only for this kind of key engine, so an index with other keys is
  // refused at creation and not at the first update.
  if (!keys.Is<TqrMainIndexTokenKeyEngine>()) throw EInvalidCast("Invalid class typecast");
  keys_ = static_cast<TqrMainIndexTokenKeyEngine*>(&keys);
  key_ = keys_->NewKey();
  // fields_ stays null when keys carry no location, and LocationOf then gives 0 for both sides, so
  // a change of location alone does not rewrite the entries.
  if (keys_->IncludeLocation()) {
    TqrFulltextIndexDescriptor& fulltext = tableEngine.Parent().Descriptor();
    fields_ = fulltext.FindRelatedOf<TqrFieldsDescriptor>();
    locationField_ = qrLocationFieldNumber(fulltext);
  }
  SetUpCollation();
}

void TqrMainIndexTokenIndexCursorEngine::BeforeDestruction() {
  // The key buffer was allocated by the key engine and goes back to it. keys_ is still null if
  // Create threw before reaching it.
  if (keys_) keys_->FreeKey(key_);
  TqrBaseProcessingTokenIndexCursorEngine::BeforeDestruction();
}

uint32_t TqrMainIndexTokenIndexCursorEngine::GetCompareFlags() {
  return static_cast<TqrMainIndexTokenIndexTableEngine&>(TableEngine()).MainDescriptor().GetIgnoreCase()
             ? NORM_IGNORECASE
             : 0;
}

int32_t TqrMainIndexTokenIndexCursorEngine::GetMaxTokenSize() { return keys_->MaxTokenSize(); }

// Tells whether one side of the change belongs in the index: it needs a record, a non-zero number
// and a match with the index filter, if there is one.
bool TqrMainIndexTokenIndexCursorEngine::Counts(const uint8_t* record, int64_t refNr) const {
  if (refNr == 0 || !record) return false;
  TqrBaseFilterEngine* filter = keys_->Filter();
  return !filter || filter->MatchRecord(record);
}

uint32_t TqrMainIndexTokenIndexCursorEngine::LocationOf(const uint8_t* record) const {
  uint32_t location = 0;
  // A record without a location is still indexed, under location 0.
  if (fields_ && !qrRecordLocation(*fields_, locationField_, record, location)) location = 0;
  return location;
}

int32_t TqrMainIndexTokenIndexCursorEngine::UpdateRecord(TqrBaseTransaction* t, const uint8_t* oldRecord,
                                                         int64_t oldRefNr, const uint8_t* newRecord,
                                                         int64_t newRefNr) {
  // Each side is tested by itself, so an update can act as an insertion or a deletion. If the old
  // record matched the filter and the new one does not, only oldRef is passed on and all old
  // tokens are removed.
  const bool oldCounts = Counts(oldRecord, oldRefNr), newCounts = Counts(newRecord, newRefNr);
  const TqrTokenReference oldRef{oldRefNr, oldCounts ? LocationOf(oldRecord) : 0};
  const TqrTokenReference newRef{newRefNr, newCounts ? LocationOf(newRecord) : 0};
  // This index keeps one entry per token and record, whatever the field, so only the combined list
  // is collected and UpdateToken ignores the field word.
  ApplyChange(t, oldCounts ? &oldRef : nullptr, newCounts ? &newRef : nullptr, false, true);
  return 0;
}

void TqrMainIndexTokenIndexCursorEngine::UpdateToken(TqrBaseTransaction* t, const TqrWideString& token, bool add,
                                                     const TqrTokenReference& reference, uint16_t) {
  // key_ is one buffer reused for each token; its content is valid only until the next call.
  keys_->BuildTokenKey(token, reference.Location, key_);
  TqrBlockIndexTransaction it(*t);
  const bool done = add ? index_->InsertKey(it, key_, reference.RefNr) : index_->DeleteKey(it, key_, reference.RefNr);
  // A key that can't be inserted and a key that isn't there to be deleted are both reported this
  // way, since either means that index and record disagree.
  if (!done) throw EqrMainIndexTokenIndexCursorEngineException(qrErrKeyViolation);
}

// ---- bit-array token index ---------------------------------------------------------------------

namespace {

[[noreturn]] void BitArrayKeyViolation() { throw EqrBitArrayTokenIndexCursorEngineException(qrErrKeyViolation); }

}  // namespace

void TqrBitArrayTokenIndexCursorEngine::TakeTree(Tree& tree, TqrBaseIndexEngine* engine) {
  // A table may have only one of the two trees. The missing one keeps a null Engine, which the
  // other methods test for.
  if (!engine) return;
  // Token trees are searched by key, which the B*-tree engine offers.
  if (!engine->Is<TqrStaticKeyBstarTreeIndexEngine>() || !engine->KeyEngine().Is<TqrBitArrayTokenKeyEngine>())
    throw EqrBitArrayTokenIndexCursorEngineException(qrErrNotSupported);
  tree.Engine = static_cast<TqrStaticKeyBstarTreeIndexEngine*>(engine);
  tree.Keys = static_cast<TqrBitArrayTokenKeyEngine*>(&engine->KeyEngine());
  // Path and key are owned by this cursor engine from here on and are released in FreeTree; the
  // tree engine itself stays with the table engine.
  tree.Path = tree.Engine->CreateIndexPath().release();
  tree.Key = tree.Keys->NewKey();
}

void TqrBitArrayTokenIndexCursorEngine::FreeTree(Tree& tree) {
  if (tree.Keys) tree.Keys->FreeKey(tree.Key);
  qrFreeAndNil(tree.Path);
  // Clearing the struct makes a second call harmless, and so is a call for a tree that was never
  // taken.
  tree = Tree{};
}

void TqrBitArrayTokenIndexCursorEngine::Create(TqrFulltextIndexCursorEngine& parent,
                                               TqrBaseTokenSourceCursorEngine& newSource,
                                               TqrBaseTokenSourceCursorEngine& oldSource,
                                               TqrBaseTokenIndexTableEngine& tableEngine) {
  TqrBaseProcessingTokenIndexCursorEngine::Create(parent, newSource, oldSource, tableEngine);
  auto& table = static_cast<TqrBitArrayTokenIndexTableEngine&>(tableEngine);
  TqrBitArrayTokenIndexDescriptor& d = table.BitArrayDescriptor();
  perField_ = d.GetPerFieldIndex();
  perLocation_ = d.GetPerLocationIndex();
  segments_ = d.GetSegmentIndex();
  if (perField_ || perLocation_) {
    TakeTree(tree_, table.TokenTree());
    TakeTree(reverse_, table.ReverseTree());
  }
  // The handler doubles as the sign that there is something to maintain: without a tree it stays
  // null and UpdateRecord returns at once.
  if (tree_.Engine || reverse_.Engine) handler_ = table.StorageHandler();
  TqrFulltextIndexDescriptor& fulltext = tableEngine.Parent().Descriptor();
  fields_ = fulltext.FindRelatedOf<TqrFieldsDescriptor>();
  locationField_ = qrLocationFieldNumber(fulltext);
  SetUpCollation();
}

void TqrBitArrayTokenIndexCursorEngine::BeforeDestruction() {
  FreeTree(reverse_);
  FreeTree(tree_);
  TqrBaseProcessingTokenIndexCursorEngine::BeforeDestruction();
}

// Both trees receive the same tokens, so the limit of the first one present is used. The 0 without
// a tree has no effect, as UpdateRecord then collects nothing.
int32_t TqrBitArrayTokenIndexCursorEngine::GetMaxTokenSize() {
  if (tree_.Keys) return tree_.Keys->MaxTokenSize();
  if (reverse_.Keys) return reverse_.Keys->MaxTokenSize();
  return 0;
}

int32_t TqrBitArrayTokenIndexCursorEngine::UpdateRecord(TqrBaseTransaction* t, const uint8_t* oldRecord, int64_t,
                                                        const uint8_t* newRecord, int64_t) {
  if (!handler_ || !fields_) return 0;
  // Arrays hold locations only: a record without one has no bits.
  TqrTokenReference oldRef, newRef;
  const bool hasOld = qrRecordLocation(*fields_, locationField_, oldRecord, oldRef.Location);
  const bool hasNew = qrRecordLocation(*fields_, locationField_, newRecord, newRef.Location);
  // The same token may be recorded twice, under its field number for the per-field index and under
  // the reserved word for the per-location index. A record that moves to another location has its
  // old bits cleared and new ones set.
  ApplyChange(t, hasOld ? &oldRef : nullptr, hasNew ? &newRef : nullptr, perField_, perLocation_);
  return 0;
}

void TqrBitArrayTokenIndexCursorEngine::UpdateToken(TqrBaseTransaction* t, const TqrWideString& token, bool add,
                                                    const TqrTokenReference& reference, uint16_t fieldWord) {
  // A location splits into a segment and a bit within it. With a bit limit of 524288 (2 to the
  // 19th), location 1048581 gives segment 2 and bit 5. The limit has to be a power of two that
  // matches the shift, or two locations could share a bit.
  const uint32_t segment = reference.Location >> 19;
  // A 32-bit location leaves 13 bits after the shift, so segments run from 0 to 8191 and fit the
  // 16-bit word. The directory value must lie outside this range.
  uint16_t segmentWord = static_cast<uint16_t>(segment);
  uint32_t bit = reference.Location & (qrBitArrayBitLimit - 1);
  // Lookups use one tree only. The reverse tree, if it exists beside the normal one, holds the
  // same array number under its own key form, so it has to change only when an array appears or
  // disappears.
  Tree& primary = tree_.Engine ? tree_ : reverse_;
  const bool alsoReverse = &primary == &tree_ && reverse_.Engine;
  TqrBlockIndexTransaction it(*t);
  // Runs once for the array of the segment and, if needed, a second time for the directory array
  // of the same token.
  for (;;) {
    primary.Keys->BuildTokenKey(segmentWord, token, primary.Key, fieldWord);
    bool arrayMadeOrGone = false;
    if (!primary.Engine->FindKey(t, primary.Key, nullptr, TqrSearchKeyAction::skaEqualFirst, *primary.Path, 0, 0, 0)) {
      // Removing a token whose array does not exist means that the index does not match the old
      // record.
      if (!add) BitArrayKeyViolation();
      // The new array starts with this bit already set. Its number is what both trees store as the
      // reference of their key.
      const uint64_t blob = handler_->CreateBitArray(t, bit);
      if (!primary.Engine->InsertKey(it, primary.Key, static_cast<int64_t>(blob))) BitArrayKeyViolation();
      if (alsoReverse) {
        reverse_.Keys->BuildTokenKey(segmentWord, token, reverse_.Key, fieldWord);
        if (!reverse_.Engine->InsertKey(it, reverse_.Key, static_cast<int64_t>(blob))) BitArrayKeyViolation();
      }
      arrayMadeOrGone = true;
    } else {
      // The successful search left the path on the found key, whose reference is the number of the
      // bit array.
      const auto blob = static_cast<uint64_t>(primary.Path->RefNr);
      if (add) {
        handler_->SetBit(t, bit, blob);
      } else if (handler_->ClearBit(t, bit, blob)) {
        // ClearBit returning true is taken to mean that the array vanished with its last bit. Its
        // number is then no longer valid, so the keys that point to it must go from both trees.
        if (!primary.Engine->DeleteKey(it, primary.Key, static_cast<int64_t>(blob))) BitArrayKeyViolation();
        if (alsoReverse) {
          reverse_.Keys->BuildTokenKey(segmentWord, token, reverse_.Key, fieldWord);
          if (!reverse_.Engine->DeleteKey(it, reverse_.Key, static_cast<int64_t>(blob))) BitArrayKeyViolation();
        }
        arrayMadeOrGone = true;
      }
    }
    // The first location of a segment sets its bit in the token's
    // directory, the last one clears it.
    if (!segments_ || !arrayMadeOrGone || segmentWord == TqrBitArrayTokenKeyEngine::kDirectorySegment) return;
    // Second pass, for the directory. Adding the first location in segment 2 creates its array and
    // then sets bit 2 here; a further location in that segment stops after the first pass.
    // Clearing works the same way, and a directory array that becomes empty loses its keys too.
    // The test above ends the loop after this pass.
    segmentWord = TqrBitArrayTokenKeyEngine::kDirectorySegment;
    bit = segment;
  }
}

// ---- registration ----------------------------------------------------------------------------

namespace {
RegistrationCount gTokenIndexRegistrations;
}  // namespace

void qrRegisterTokenIndexCursorEngines() {
  gTokenIndexRegistrations.Start([] {
    TqrBaseRegisterableEngine::RegisterEngine<TqrTokenIndexHubCursorEngine>();
    TqrBaseRegisterableEngine::RegisterEngine<TqrMainIndexTokenIndexCursorEngine>();
    TqrBaseRegisterableEngine::RegisterEngine<TqrBitArrayTokenIndexCursorEngine>();
  });
}

void qrUnregisterTokenIndexCursorEngines() {
  // Takes the engines out in the reverse order of their registration; calls are meant to pair with
  // those of the registering function, as both use the same counter.
  gTokenIndexRegistrations.Stop([] {
    TqrBaseRegisterableEngine::UnregisterEngine<TqrBitArrayTokenIndexCursorEngine>();
    TqrBaseRegisterableEngine::UnregisterEngine<TqrMainIndexTokenIndexCursorEngine>();
    TqrBaseRegisterableEngine::UnregisterEngine<TqrTokenIndexHubCursorEngine>();
  });
}

}  // namespace qr
