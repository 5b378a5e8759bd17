// The node base of the data dictionary tree and the base of nodes that carry
// a locale.
//
// A dictionary is a tree of descriptor items.  Each item knows its owner (the
// parent), the items that registered with it (children, in insertion order so
// iteration is deterministic), an ID handed out by the owning dictionary, an
// optional constraint name unique in its table, and free name=value strings.
//
// Life cycle: an item is made by default construction through its class's
// factory (qr::create) and then initialised by the virtual Create of its
// family; qrNewItem / qrNewItemOfClass do both and free the half-made item
// when Create fails.  Items are released only through qr::free /
// qrFreeAndNil; the tear-down runs in BeforeDestruction, so it can call
// virtual operations (the chain runs from the most derived class down).
//
// Invariants:
//   1. An item is a child of its parent exactly while it is alive and its
//      parent is an item; the parent never frees through the children list
//      (each container frees its own members).
//   2. A listener registered with a fields, files or indices descriptor
//      knows that descriptor; whichever of the two dies first detaches the
//      other, so no dangling pointer remains.
//   3. Every change of a dictionary calls CheckModifiable first; destruction
//      never does (it must not fail).
#pragma once

#include "dictionary/dictionary_exceptions.h"
#include "foundation/class_info.h"
#include "foundation/engine_registry.h"
#include "foundation/format.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllUtils.h"
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qr {

class TqrReader;
class TqrWriter;
class TqrDataDictionary;
class TqrLocaleDescriptor;
class TqrDictionaryItem;

// The engine's own version number: what table files and in-process copies
// are written for.
constexpr int32_t qrDictionaryOwnVersion = 20705;

// The engine name that index, indices and storage descriptors start with.
extern const char* const qrDefaultEngineName;

// Field number of a key field that indexes the field descriptor above it.
constexpr int32_t qrKeyFieldOfParent = INT32_MIN;

// Renumbering of a listener's own number m when item o moves to n (o < 0: an
// insertion at n; n < 0: a removal of o).
int32_t qrRenumber(int32_t m, int32_t o, int32_t n);

// The listener lists of fields, files and indices descriptors.
enum class TqrListenKind { Fields = 0, Files = 1, Indices = 2 };

class TqrItemListeners {
 public:
  void Add(TqrDictionaryItem* item);
  void Remove(TqrDictionaryItem* item);
  bool Empty() const { return items_.empty(); }
  // Sends the change to every listener in registration order.
  void Notify(TqrListenKind kind, bool checking, int32_t oldNumber, int32_t newNumber) const;
  // Makes every listener forget the descriptor that owns this list.
  void DetachAll(TqrListenKind kind);

 private:
  std::vector<TqrDictionaryItem*> items_;
};

// The callback of IterateChildren: answers 1 to stop.
using TqrIterateChildrenCallback = uint8_t (*)(void* context, TqrDictionaryItem* child, intptr_t argument);

class TqrDictionaryItem : public TqrBaseRegisterableDescriptor {
  QR_CLASS(TqrDictionaryItem, TqrBaseRegisterableDescriptor)
 public:
  TqrDictionaryItem() = default;

  // Initialises the item: the owner becomes the parent; inside a dictionary
  // the item takes the dictionary's next ID; an item parent registers it as
  // a child.
  virtual void Create(TqrObject* owner);

  TqrObject* GetParent() const { return parent_; }
  TqrDictionaryItem* GetParentItem() const;
  uint32_t GetID() const { return id_; }
  const std::string& GetConstraintName() const { return constraintName_; }
  bool GetCacheActive() const { return cacheActive_; }
  const std::vector<TqrDictionaryItem*>& GetChildren() const { return children_; }

  // The free name=value strings kept with the item.
  std::vector<std::string>& GetNameValues() { return nameValues_; }
  const std::vector<std::string>& GetNameValues() const { return nameValues_; }

  // Copies a source of exactly the same class through the item's stream body
  // at the own version; the target keeps its ID.
  virtual void Assign(const TqrDictionaryItem& source);

  // Raises `qrErrDictionaryReadOnly` (15500) when the owning dictionary is read-only.
  virtual void CheckModifiable() const;
  virtual void BeginCache();
  virtual void EndCache();
  virtual void AddChild(TqrDictionaryItem* item);
  virtual void RemoveChild(TqrDictionaryItem* item);
  virtual void RegisterConstraintName(TqrDictionaryItem* item, const std::string& name);
  virtual void UnregisterConstraintName(TqrDictionaryItem* item, const std::string& name);
  // Renumbering notifications (checking: a listener may refuse by raising).
  virtual void FieldsChanged(bool checking, int32_t oldNumber, int32_t newNumber) {}
  virtual void FilesChanged(bool checking, int32_t oldNumber, int32_t newNumber) {}
  virtual void IndicesChanged(bool checking, int32_t oldNumber, int32_t newNumber) {}
  // Finds the nearest item of the class as seen from this item: itself, a
  // slot it owns, or (asking upward) an ancestor's.  True with a null item
  // means a node owns such a slot and it is empty.
  virtual bool FindRelated(const ClassInfo& cls, TqrDictionaryItem*& item, TqrDictionaryItem* requester);
  // The item's body in the dictionary stream.
  virtual void WriteTo(TqrWriter& writer, int32_t peerVersion) const;
  virtual void ReadFrom(TqrReader& reader);
  // Raises when the item is not consistent.
  virtual void Validate() {}
  virtual bool IsEqual(const TqrDictionaryItem& other) const;
  virtual bool AppliesTo(const TqrDictionaryItem* item) const { return false; }

  // The class registered under name in Family's registry, or null.
  template <class Family>
  static const ClassInfo* FindDescriptorClass(std::string_view name) {
    return LookupDescriptorClass<Family>(name);
  }

  bool FindParentOfClass(const ClassInfo& cls, TqrObject*& found) const;
  // As FindParentOfClass; raises `qrErrObjectNotFound` (8712) when there is none.
  TqrObject* GetParentOfClass(const ClassInfo& cls) const;
  template <class T>
  T* FindParent() const {
    TqrObject* o = nullptr;
    return FindParentOfClass(T::StaticClass(), o) ? static_cast<T*>(o) : nullptr;
  }
  template <class T>
  T* GetParentOf() const { return static_cast<T*>(GetParentOfClass(T::StaticClass())); }
  // FindRelated that raises `qrErrObjectNotFound` (8712) when no node answers.
  TqrDictionaryItem* GetRelatedDescriptor(const ClassInfo& cls);
  template <class T>
  T* FindRelatedOf() {
    TqrDictionaryItem* it = nullptr;
    return FindRelated(T::StaticClass(), it, nullptr) ? static_cast<T*>(it) : nullptr;
  }
  // The owning data dictionary, or null.
  TqrDataDictionary* GetDictionary() const;

  void SetUniqueName(const std::string& name);

  uint8_t IterateChildren(intptr_t argument, const TqrDictionaryItem* item, TqrIterateChildrenCallback callback,
                          void* context, bool recursive);

  void ListenToFields() { Listen(TqrListenKind::Fields); }
  void ListenToFiles() { Listen(TqrListenKind::Files); }
  void ListenToIndices() { Listen(TqrListenKind::Indices); }
  void StopListeningToFields() { StopListening(TqrListenKind::Fields); }
  void StopListeningToFiles() { StopListening(TqrListenKind::Files); }
  void StopListeningToIndices() { StopListening(TqrListenKind::Indices); }
  bool IsListening(TqrListenKind kind) const { return listening_[static_cast<int>(kind)] != nullptr; }

  // Raise this node's exception class (the class named after the item's).
  [[noreturn]] void RaiseError(int32_t code) const;
  [[noreturn]] void RaiseError(int32_t code, std::string_view text) const;
  [[noreturn]] void RaiseError(int32_t code, std::string_view fmt, const FormatArgs& args) const;

  void BeforeDestruction() override;

  // Per-thread depth of Assign: while above 0 a read keeps the target's ID.
  static int AssignDepth();

 protected:
  [[noreturn]] virtual void ThrowError(int32_t code, const std::string* text) const;
  // The header every body begins with.
  void WriteItemHeader(TqrWriter& writer, int32_t peerVersion) const;
  void ReadItemHeader(TqrReader& reader);

  static void SetAssignDepth(int depth);
  friend class TqrAssignDepthScope;

 private:
  friend class TqrItemListeners;
  void Listen(TqrListenKind kind);
  void StopListening(TqrListenKind kind);

  TqrObject* parent_ = nullptr;
  std::vector<TqrDictionaryItem*> children_;
  std::vector<std::string> nameValues_;
  uint32_t id_ = 0;
  std::string constraintName_;
  bool cacheActive_ = false;
  TqrDictionaryItem* listening_[3] = {nullptr, nullptr, nullptr};
};

// Raises the assign depth for its lifetime.
class TqrAssignDepthScope {
 public:
  TqrAssignDepthScope() { TqrDictionaryItem::SetAssignDepth(TqrDictionaryItem::AssignDepth() + 1); }
  ~TqrAssignDepthScope() { TqrDictionaryItem::SetAssignDepth(TqrDictionaryItem::AssignDepth() - 1); }
  TqrAssignDepthScope(const TqrAssignDepthScope&) = delete;
  TqrAssignDepthScope& operator=(const TqrAssignDepthScope&) = delete;
};

// Declares the exception class a descriptor class raises with RaiseError.
#define QR_ITEM_EXCEPTION(Exc)                                                   \
 protected:                                                                      \
  [[noreturn]] void ThrowError(int32_t code, const std::string* text) const override { \
    if (text) throw Exc(code, std::string_view(*text));                          \
    throw Exc(code);                                                             \
  }                                                                              \
                                                                                 \
 private:

// Declares a descriptor class that registries create by name.
#define QR_DESCRIPTOR_CLASS(Cls, Parent)                                         \
  QR_CLASS_WITH_FACTORY(Cls, Parent, []() -> ::qr::TqrObject* { return ::qr::create<Cls>(); })

// Makes an instance of a class of the family Base through its factory;
// raises `qrErrUnsupportedDescriptor` (15499) when the class is abstract or not of the family.
TqrObject* qrInstantiateDescriptor(const ClassInfo& cls, const ClassInfo& family);

template <class Base>
qrOwned<Base> qrInstantiate(const ClassInfo& cls) {
  return qrOwned<Base>(static_cast<Base*>(qrInstantiateDescriptor(cls, Base::StaticClass())));
}

// Makes an item of class T and runs its Create with the arguments.
template <class T, class... A>
T* qrNewItem(A&&... args) {
  qrOwned<T> p(create<T>());
  p->Create(std::forward<A>(args)...);
  return p.release();
}

// Makes an item of the class cls (of the family Base) and runs the family's
// Create with the arguments.
template <class Base, class... A>
qrOwned<Base> qrMakeItemOfClass(const ClassInfo& cls, A&&... args) {
  qrOwned<Base> p = qrInstantiate<Base>(cls);
  p->Create(std::forward<A>(args)...);
  return p;
}
template <class Base, class... A>
Base* qrNewItemOfClass(const ClassInfo& cls, A&&... args) {
  return qrMakeItemOfClass<Base>(cls, std::forward<A>(args)...).release();
}

// Puts a newly made item into an owned slot.  The old item is freed first,
// while the slot reads null, so nothing reaches it half torn down.
template <class T, class U>
T* qrFillSlot(qrOwned<T>& slot, qrOwned<U> made) {
  slot.reset();
  slot = std::move(made);
  return slot.get();
}

// Two optional sub-items are equal when both are absent, or both present
// and equal.
bool qrItemsEqual(const TqrDictionaryItem* a, const TqrDictionaryItem* b);

// Raises E with the code and the identifier check's reason when the name is
// not a valid identifier.
template <class E>
void qrCheckItemName(const std::string& name, int32_t code, bool allowEmpty, bool allowReserved) {
  if (qrCheckIdentifier(name, code, allowEmpty, allowReserved) != 0) throw E(code);
}

class TqrLocalizedDictionaryItem : public TqrDictionaryItem {
  QR_CLASS(TqrLocalizedDictionaryItem, TqrDictionaryItem)
  QR_ITEM_EXCEPTION(EqrLocaleizedDictionaryItemException)
 public:
  // Out of line: the owned slot's class is only declared here.
  TqrLocalizedDictionaryItem();
  ~TqrLocalizedDictionaryItem() override;

  // The effective locale: the cached one while caching, else the own one,
  // else the inherited one.
  virtual TqrLocaleDescriptor* GetLocaleDescriptor();
  virtual TqrLocaleDescriptor* GetInheritedLocaleDescriptor();
  virtual void WriteLocale(TqrWriter& writer, int32_t peerVersion) const;
  virtual void ReadLocale(TqrReader& reader);

  TqrLocaleDescriptor* GetOwnLocaleDescriptor() const { return ownLocale_.get(); }
  // Replaces the own locale by a new one of the class (default
  // TqrLocaleDescriptor).
  TqrLocaleDescriptor* CreateLocaleDescriptor(const ClassInfo* cls = nullptr);
  void RemoveLocaleDescriptor();
  // The storage code page of the effective locale, 0 without one.
  uint16_t GetStorageCodePage();

  void BeginCache() override;
  bool FindRelated(const ClassInfo& cls, TqrDictionaryItem*& item, TqrDictionaryItem* requester) override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void BeforeDestruction() override;

 protected:
  // Frees the own locale without the modifiability check.
  void FreeLocaleDescriptor();

 private:
  qrOwned<TqrLocaleDescriptor> ownLocale_;
  TqrLocaleDescriptor* cachedLocale_ = nullptr;
  uint16_t cachedCodePage_ = 0;
};

}  // namespace qr
