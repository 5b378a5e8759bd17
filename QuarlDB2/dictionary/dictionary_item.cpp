/*
 * Keeps the dictionary tree together: items join a parent on Create, find ancestors and related
 * descriptors by climbing parent links, and detach themselves in BeforeDestruction. Searches go
 * upward, while caching and iteration go down through the children. Listener links are held on
 * both sides, by the descriptor's list and by the item's own slot, and must be changed together.
 * The localized item adds an optional own locale that hides the inherited one, and answers from a
 * stored copy while the cache is active.
 */
#include "dictionary/dictionary_item.h"

#include <algorithm>

#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/storage_descriptors.h"
#include "dictionary/table_descriptors.h"

namespace qr {

namespace {
// Per thread, so an Assign running on one thread does not affect how reads on another treat item
// IDs.
thread_local int tAssignDepth = 0;
}  // namespace

// Follows item m through a move. With m = 5: moving 5 to 2 gives 2, moving 2 to 7 or removing 2
// gives 4, inserting at 3 or moving 7 to 5 gives 6, and moving 7 to 8 leaves 5. If m itself is
// removed, the negative n comes back.
int32_t qrRenumber(int32_t m, int32_t o, int32_t n) {
  if (o == m) return n;
  if (o >= 0 && o < m && (n < 0 || n >= m)) return m - 1;
  if ((o < 0 || o > m) && n >= 0 && n <= m) return m + 1;
  return m;
}

// ---- listeners -----------------------------------------------------------

void TqrItemListeners::Add(TqrDictionaryItem* item) {
  // One entry per item, so a listener is told once per change and a single Remove is enough.
  if (std::find(items_.begin(), items_.end(), item) == items_.end()) items_.push_back(item);
}

void TqrItemListeners::Remove(TqrDictionaryItem* item) {
  auto it = std::find(items_.begin(), items_.end(), item);
  if (it != items_.end()) items_.erase(it);
}

void TqrItemListeners::Notify(TqrListenKind kind, bool checking, int32_t oldNumber, int32_t newNumber) const {
  // A copy: a listener may stop listening while it is told.
  std::vector<TqrDictionaryItem*> copy = items_;
  // An exception from a listener ends the loop and reaches the caller; in a checking round this is
  // how a change is refused, and later listeners are not asked.
  for (TqrDictionaryItem* item : copy) {
    switch (kind) {
      case TqrListenKind::Fields: item->FieldsChanged(checking, oldNumber, newNumber); break;
      case TqrListenKind::Files: item->FilesChanged(checking, oldNumber, newNumber); break;
      case TqrListenKind::Indices: item->IndicesChanged(checking, oldNumber, newNumber); break;
    }
  }
}

void TqrItemListeners::DetachAll(TqrListenKind kind) {
  // Clears each listener's back pointer, so its later StopListening finds null and does not touch
  // the descriptor that owned this list.
  for (TqrDictionaryItem* item : items_) item->listening_[static_cast<int>(kind)] = nullptr;
  items_.clear();
}

namespace {
// Tests the class before casting and answers null for a descriptor of another kind, which callers
// treat as having no list.
TqrItemListeners* ListenersOf(TqrDictionaryItem* d, TqrListenKind kind) {
  switch (kind) {
    case TqrListenKind::Fields:
      return d->Is<TqrFieldsDescriptor>() ? &static_cast<TqrFieldsDescriptor*>(d)->GetListeners() : nullptr;
    case TqrListenKind::Files:
      return d->Is<TqrFilesDescriptor>() ? &static_cast<TqrFilesDescriptor*>(d)->GetListeners() : nullptr;
    case TqrListenKind::Indices:
      return d->Is<TqrBaseIndicesDescriptor>() ? &static_cast<TqrBaseIndicesDescriptor*>(d)->GetListeners() : nullptr;
  }
  return nullptr;
}

const ClassInfo& ListenedClass(TqrListenKind kind) {
  switch (kind) {
    case TqrListenKind::Fields: return TqrFieldsDescriptor::StaticClass();
    case TqrListenKind::Files: return TqrFilesDescriptor::StaticClass();
    case TqrListenKind::Indices: break;
  }
  return TqrMainIndicesDescriptor::StaticClass();
}
}  // namespace

void TqrDictionaryItem::Listen(TqrListenKind kind) {
  // Leaving the old list first lets a repeated call switch to the descriptor that is related now.
  // If none is found the item is simply left not listening, without an error.
  StopListening(kind);
  TqrDictionaryItem* d = nullptr;
  // FindRelated can succeed with a null item when a node owns the slot but it is empty, so both
  // answers are tested.
  if (!FindRelated(ListenedClass(kind), d, nullptr) || !d) return;
  TqrItemListeners* list = ListenersOf(d, kind);
  if (!list) return;
  list->Add(this);
  listening_[static_cast<int>(kind)] = d;
}

void TqrDictionaryItem::StopListening(TqrListenKind kind) {
  // A reference to the slot, so the assignment at the end clears the member itself.
  TqrDictionaryItem*& d = listening_[static_cast<int>(kind)];
  if (!d) return;
  if (TqrItemListeners* list = ListenersOf(d, kind)) list->Remove(this);
  d = nullptr;
}

// ---- item ------------------------------------------------------------------

int TqrDictionaryItem::AssignDepth() { return tAssignDepth; }
void TqrDictionaryItem::SetAssignDepth(int depth) { tAssignDepth = depth; }

void TqrDictionaryItem::ThrowError(int32_t code, const std::string* text) const {
  // The pointer separates no text (null) from an empty text. Classes declared with
  // QR_ITEM_EXCEPTION override this to throw their own exception type.
  if (text) throw EqrDictionaryItemException(code, std::string_view(*text));
  throw EqrDictionaryItemException(code);
}

// ThrowError always throws; the throws after it only tell the compiler so.
void TqrDictionaryItem::RaiseError(int32_t code) const {
  ThrowError(code, nullptr);
  throw EqrDictionaryItemException(code);
}

void TqrDictionaryItem::RaiseError(int32_t code, std::string_view text) const {
  std::string t(text);
  ThrowError(code, &t);
  throw EqrDictionaryItemException(code, t);
}

void TqrDictionaryItem::RaiseError(int32_t code, std::string_view fmt, const FormatArgs& args) const {
  std::string t = Format(fmt, args);
  ThrowError(code, &t);
  throw EqrDictionaryItemException(code, t);
}

void TqrDictionaryItem::Create(TqrObject* owner) {
  // Must come first, since both lookups below start from the parent. Outside a dictionary the ID
  // stays as it was.
  parent_ = owner;
  if (TqrDataDictionary* d = FindParent<TqrDataDictionary>()) id_ = d->NextID();
  if (TqrDictionaryItem* p = GetParentItem()) p->AddChild(this);
}

TqrDictionaryItem* TqrDictionaryItem::GetParentItem() const {
  if (parent_ && parent_->Is<TqrDictionaryItem>()) return static_cast<TqrDictionaryItem*>(parent_);
  return nullptr;
}

// Unlinks the item from everything that points to it, while its parent link still works for the
// calls that climb.
void TqrDictionaryItem::BeforeDestruction() {
  for (int k = 0; k < 3; ++k) StopListening(static_cast<TqrListenKind>(k));
  // Only forgets the children; their containers free them. A child that leaves later finds no
  // entry and changes nothing.
  children_.clear();
  children_.shrink_to_fit();
  if (TqrDictionaryItem* p = GetParentItem()) p->RemoveChild(this);
  if (!constraintName_.empty()) {
    // The member is emptied before the call, so the name is gone from the item even if
    // unregistering raises.
    std::string old = std::move(constraintName_);
    constraintName_.clear();
    try {
      UnregisterConstraintName(this, old);
    } catch (...) {
      // Unregistering only removes a list entry; nothing to report while
      // the item goes away.
    }
  }
  nameValues_.clear();
  TqrObject::BeforeDestruction();
}

// Starts at the parent, so an item does not find itself. An object that is not an item is still
// tested, but ends the climb because it has no parent link to follow.
bool TqrDictionaryItem::FindParentOfClass(const ClassInfo& cls, TqrObject*& found) const {
  TqrObject* p = parent_;
  while (p) {
    if (p->InheritsFrom(cls)) {
      found = p;
      return true;
    }
    if (!p->Is<TqrDictionaryItem>()) break;
    p = static_cast<TqrDictionaryItem*>(p)->parent_;
  }
  found = nullptr;
  return false;
}

TqrObject* TqrDictionaryItem::GetParentOfClass(const ClassInfo& cls) const {
  TqrObject* found = nullptr;
  if (!FindParentOfClass(cls, found))
    throw EqrDictionaryItemException(qrErrObjectNotFound, "No Parent of type %s could be found", {cls.Name()});
  return found;
}

TqrDataDictionary* TqrDictionaryItem::GetDictionary() const {
  // The parent search skips the item itself, so a dictionary has to be recognised here.
  if (Is<TqrDataDictionary>()) return static_cast<TqrDataDictionary*>(const_cast<TqrDictionaryItem*>(this));
  return FindParent<TqrDataDictionary>();
}

void TqrDictionaryItem::CheckModifiable() const {
  // An item with no dictionary above it has nothing to forbid the change and passes.
  if (TqrDataDictionary* d = FindParent<TqrDataDictionary>()) d->CheckModifiable();
}

void TqrDictionaryItem::BeginCache() {
  if (cacheActive_) return;
  // Set before the children are visited, so a child that asks upward already gets this item's
  // cached answers. There is no nesting count: one EndCache undoes any number of BeginCache calls.
  cacheActive_ = true;
  // Works on a copy, so a change to the child list during the calls cannot invalidate the loop.
  std::vector<TqrDictionaryItem*> copy = children_;
  for (TqrDictionaryItem* c : copy) c->BeginCache();
}

void TqrDictionaryItem::EndCache() {
  if (!cacheActive_) return;
  cacheActive_ = false;
  std::vector<TqrDictionaryItem*> copy = children_;
  for (TqrDictionaryItem* c : copy) c->EndCache();
}

void TqrDictionaryItem::AddChild(TqrDictionaryItem* item) { children_.push_back(item); }

void TqrDictionaryItem::RemoveChild(TqrDictionaryItem* item) {
  // Members usually leave from the end, so search from there.
  for (size_t i = children_.size(); i-- > 0;) {
    if (children_[i] == item) {
      children_.erase(children_.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
  if (children_.empty()) children_.shrink_to_fit();
}

void TqrDictionaryItem::RegisterConstraintName(TqrDictionaryItem* item, const std::string& name) {
  // Hands the name upward until an override deals with it; if no item parent is left, nothing is
  // recorded and no error is raised.
  if (TqrDictionaryItem* p = GetParentItem()) p->RegisterConstraintName(item, name);
}

void TqrDictionaryItem::UnregisterConstraintName(TqrDictionaryItem* item, const std::string& name) {
  if (TqrDictionaryItem* p = GetParentItem()) p->UnregisterConstraintName(item, name);
}

bool TqrDictionaryItem::FindRelated(const ClassInfo& cls, TqrDictionaryItem*& item, TqrDictionaryItem* requester) {
  if (InheritsFrom(cls)) {
    item = this;
    return true;
  }
  TqrDictionaryItem* ancestor = FindParent<TqrDictionaryItem>();
  if (!ancestor) {
    item = nullptr;
    return false;
  }
  // The first asker is passed along unchanged during the climb, so an override can tell where the
  // request began.
  return ancestor->FindRelated(cls, item, requester ? requester : this);
}

TqrDictionaryItem* TqrDictionaryItem::GetRelatedDescriptor(const ClassInfo& cls) {
  TqrDictionaryItem* item = nullptr;
  if (!FindRelated(cls, item, nullptr))
    throw EqrDictionaryItemException(qrErrObjectNotFound, "No related Descriptor of type %s could be found", {cls.Name()});
  // May be null: an owned but empty slot counts as found, and only an unanswered search raises.
  return item;
}

// Requires the identical class, not a common base; overrides rely on this before they cast the
// other item to their own type.
bool TqrDictionaryItem::IsEqual(const TqrDictionaryItem& other) const { return &ClassType() == &other.ClassType(); }

void TqrDictionaryItem::SetUniqueName(const std::string& name) {
  qrCheckItemName<EqrDictionaryItemException>(name, qrErrInvalidName, true, true);
  // Setting the same name again is no change, so it succeeds even when the dictionary is
  // read-only.
  if (name == constraintName_) return;
  CheckModifiable();
  // The new name is registered before the old one is released. Going from A to B, a refusal of B
  // leaves A in place, and a failure to release A takes B out again. The member changes last, once
  // both steps have succeeded.
  if (!name.empty()) RegisterConstraintName(this, name);
  if (!constraintName_.empty()) {
    try {
      UnregisterConstraintName(this, constraintName_);
    } catch (...) {
      if (!name.empty()) UnregisterConstraintName(this, name);
      throw;
    }
  }
  constraintName_ = name;
}

uint8_t TqrDictionaryItem::IterateChildren(intptr_t argument, const TqrDictionaryItem* item,
                                           TqrIterateChildrenCallback callback, void* context, bool recursive) {
  uint8_t result = 0;
  std::vector<TqrDictionaryItem*> copy = children_;
  for (TqrDictionaryItem* child : copy) {
    // The base AppliesTo answers false, so only children whose class overrides it can reach the
    // callback. Recursion below does not depend on this answer, so matching items under a skipped
    // child are still visited.
    if (child->AppliesTo(item)) {
      result = callback(context, child, argument);
      if (result == 1) return result;
    }
    if (recursive) {
      result = child->IterateChildren(argument, item, callback, context, true);
      // A stop request of 1 is handed up through each level of the recursion, ending the whole
      // walk.
      if (result == 1) return result;
    }
  }
  return result;
}

bool qrItemsEqual(const TqrDictionaryItem* a, const TqrDictionaryItem* b) {
  if (!a || !b) return !a && !b;
  return a->IsEqual(*b);
}

TqrObject* qrInstantiateDescriptor(const ClassInfo& cls, const ClassInfo& family) {
  // qrInstantiate casts the result to the family without a check of its own, so the class must be
  // tested before anything is made. A class without a factory cannot be instantiated.
  if (!cls.InheritsFrom(family) || !cls.factory)
    throw EqrDictionaryItemException(qrErrUnsupportedDescriptor, "%s class is not supported: %s", {family.Name(), cls.Name()});
  return cls.factory();
}

// ---- localized item ------------------------------------------------------

TqrLocalizedDictionaryItem::TqrLocalizedDictionaryItem() = default;
TqrLocalizedDictionaryItem::~TqrLocalizedDictionaryItem() = default;

TqrLocaleDescriptor* TqrLocalizedDictionaryItem::GetLocaleDescriptor() {
  // A cached null is an answer too: it means there is no locale, and no search follows.
  if (GetCacheActive()) return cachedLocale_;
  if (ownLocale_) return ownLocale_.get();
  return GetInheritedLocaleDescriptor();
}

TqrLocaleDescriptor* TqrLocalizedDictionaryItem::GetInheritedLocaleDescriptor() {
  TqrDictionaryItem* ancestor = FindParent<TqrDictionaryItem>();
  if (!ancestor) return nullptr;
  TqrDictionaryItem* found = nullptr;
  // The search begins at the ancestor. Asking this item would come back through its own
  // FindRelated and GetLocaleDescriptor without end.
  if (!ancestor->FindRelated(TqrLocaleDescriptor::StaticClass(), found, this)) return nullptr;
  return static_cast<TqrLocaleDescriptor*>(found);
}

TqrLocaleDescriptor* TqrLocalizedDictionaryItem::CreateLocaleDescriptor(const ClassInfo* cls) {
  CheckModifiable();
  // The old locale goes before the new one is made; if making it fails, the item has no own locale
  // and uses the inherited one.
  FreeLocaleDescriptor();
  ownLocale_ = qrMakeItemOfClass<TqrLocaleDescriptor>(cls ? *cls : TqrLocaleDescriptor::StaticClass(),
                                                      static_cast<TqrObject*>(this));
  return ownLocale_.get();
}

void TqrLocalizedDictionaryItem::RemoveLocaleDescriptor() {
  CheckModifiable();
  FreeLocaleDescriptor();
}

void TqrLocalizedDictionaryItem::FreeLocaleDescriptor() { ownLocale_.reset(); }

uint16_t TqrLocalizedDictionaryItem::GetStorageCodePage() {
  if (GetCacheActive()) return cachedCodePage_;
  TqrLocaleDescriptor* locale = GetLocaleDescriptor();
  return locale ? locale->GetStorageCodePage() : 0;
}

void TqrLocalizedDictionaryItem::BeginCache() {
  if (!GetCacheActive()) {
    // Must run before the base call sets the active flag, because from then on GetLocaleDescriptor
    // returns cachedLocale_ itself.
    cachedLocale_ = GetLocaleDescriptor();
    cachedCodePage_ = cachedLocale_ ? cachedLocale_->GetStorageCodePage() : 0;
  }
  TqrDictionaryItem::BeginCache();
}

bool TqrLocalizedDictionaryItem::FindRelated(const ClassInfo& cls, TqrDictionaryItem*& item,
                                             TqrDictionaryItem* requester) {
  if (cls.InheritsFrom(TqrLocaleDescriptor::StaticClass())) {
    // Answers true even when the locale is null: GetLocaleDescriptor has already looked upward, so
    // climbing again would find nothing more.
    item = GetLocaleDescriptor();
    return true;
  }
  return TqrDictionaryItem::FindRelated(cls, item, requester);
}

void TqrLocalizedDictionaryItem::Validate() {
  TqrDictionaryItem::Validate();
  if (ownLocale_) ownLocale_->Validate();
}

bool TqrLocalizedDictionaryItem::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  // Compares own locales only, so two items without one are equal here even if they inherit
  // different locales.
  return qrItemsEqual(ownLocale_.get(), static_cast<const TqrLocalizedDictionaryItem&>(other).ownLocale_.get());
}

void TqrLocalizedDictionaryItem::BeforeDestruction() {
  // The own locale is freed while this item's child list still stands, since its tear-down removes
  // it from its parent's children.
  FreeLocaleDescriptor();
  cachedLocale_ = nullptr;
  TqrDictionaryItem::BeforeDestruction();
}

}  // namespace qr
