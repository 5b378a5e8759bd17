// Engine object bases and the allocation interface.
//
// Every engine object is a TqrObject made by qr::create<T>() (construct, then
// AfterConstruction) and destroyed only through qrFreeAndNil / qr::free
// (BeforeDestruction, then delete), so virtual calls work at both ends of an
// object's life.  Destructors never throw; checks that the platform made while
// destroying happen in BeforeDestruction.
//
// qrFreeAndNil takes the reference out of its variable with one atomic
// exchange: two threads releasing the same variable destroy the object once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "class_info.h"
#include "platform_exceptions.h"

namespace qr {

class TqrObject {
  QR_ROOT_CLASS(TqrObject)
 public:
  TqrObject() = default;
  TqrObject(const TqrObject&) = delete;
  TqrObject& operator=(const TqrObject&) = delete;
  virtual ~TqrObject() = default;

  // Runs after the most derived constructor, with virtual calls in place.
  virtual void AfterConstruction() {}
  // Runs before the destructor, with virtual calls still in place; may throw
  // (the object is then not destroyed).
  virtual void BeforeDestruction() {}
};

// Makes an engine object: construct, then AfterConstruction.  When
// AfterConstruction fails the object is deleted and the failure passes on.
template <class T, class... A>
T* create(A&&... args) {
  static_assert(std::is_base_of_v<TqrObject, T>);
  std::unique_ptr<T> p(new T(std::forward<A>(args)...));
  p->AfterConstruction();
  return p.release();
}

// Destroys an engine object: BeforeDestruction, then delete.  Null is ignored.
inline void free(TqrObject* obj) {
  if (!obj) return;
  obj->BeforeDestruction();
  delete obj;
}

// Takes the reference out of `obj` with one atomic exchange, leaving null,
// then destroys a non-null object.
template <class T>
void qrFreeAndNil(T*& obj) {
  static_assert(std::is_base_of_v<TqrObject, T>);
  T* p = std::atomic_ref<T*>(obj).exchange(nullptr, std::memory_order_acq_rel);
  free(p);
}

// std::unique_ptr deleter for engine objects held locally.
struct TqrObjectDeleter {
  void operator()(TqrObject* p) const { free(p); }
};
template <class T>
using qrOwned = std::unique_ptr<T, TqrObjectDeleter>;

// ---------------------------------------------------------------------------
// Interfaces

constexpr int32_t S_OK = 0;
constexpr int32_t E_NOINTERFACE = static_cast<int32_t>(0x80004002u);

template <class I>
class IntfPtr;

// The root of every interface: an abstract class with an intrusive reference
// count.  Interfaces derive from it virtually, so a class that implements
// several of them has one count.
class IInterface {
 public:
  // Both answer the new count.
  virtual int32_t _AddRef() = 0;
  virtual int32_t _Release() = 0;

  // The class's interface lookup: S_OK with `out` set, or E_NOINTERFACE with
  // `out` cleared.
  template <class I>
  int32_t QueryInterface(IntfPtr<I>& out);

 protected:
  ~IInterface() = default;
};

// A counted reference to an interface: adds a reference when it takes a
// pointer and releases it when it lets go.
template <class I>
class IntfPtr {
 public:
  IntfPtr() = default;
  IntfPtr(std::nullptr_t) {}
  IntfPtr(I* p) : p_(p) {
    if (p_) p_->_AddRef();
  }
  IntfPtr(const IntfPtr& o) : IntfPtr(o.p_) {}
  IntfPtr(IntfPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class J>
    requires std::is_convertible_v<J*, I*>
  IntfPtr(const IntfPtr<J>& o) : IntfPtr(o.get()) {}
  ~IntfPtr() { reset(); }

  IntfPtr& operator=(IntfPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  void reset() {
    if (I* p = std::exchange(p_, nullptr)) p->_Release();
  }
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  I& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const IntfPtr& a, const IntfPtr& b) { return a.p_ == b.p_; }

 private:
  I* p_ = nullptr;
};

template <class I>
int32_t IInterface::QueryInterface(IntfPtr<I>& out) {
  I* p = dynamic_cast<I*>(this);
  out = IntfPtr<I>(p);
  return p ? S_OK : E_NOINTERFACE;
}

// A reference-counted engine object.  Made with qr::create<T>(...) like any
// TqrObject: the count is 1 while it is constructed and drops to 0 after
// AfterConstruction; the first reference taken and dropped afterwards
// destroys it, unless its owner holds it (OwnerHeld), in which case the owner
// destroys it or gives up the hold with ReleaseOwnerHold.
class TqrInterfacedObject : public TqrObject, public virtual IInterface {
  QR_CLASS(TqrInterfacedObject, TqrObject)
 public:
  explicit TqrInterfacedObject(bool ownerHeld = false) : OwnerHeld_(ownerHeld) {}

  void AfterConstruction() override {
    TqrObject::AfterConstruction();
    RefCount_.fetch_sub(1);
  }
  // Raises EInvalidPointer while references remain.
  void BeforeDestruction() override {
    if (RefCount_.load() != 0) throw EInvalidPointer("Invalid pointer operation");
    TqrObject::BeforeDestruction();
  }

  int32_t _AddRef() override { return RefCount_.fetch_add(1) + 1; }
  int32_t _Release() override {
    int32_t n = RefCount_.fetch_sub(1) - 1;
    if (n == 0 && !OwnerHeld_.load()) {
      int32_t expected = 0;
      if (DestroyGuard_.compare_exchange_strong(expected, 1)) free(this);
    }
    return n;
  }

  int32_t RefCount() const { return RefCount_.load(); }
  bool OwnerHeld() const { return OwnerHeld_.load(); }

 private:
  std::atomic<int32_t> RefCount_{1};
  std::atomic<bool> OwnerHeld_;
  std::atomic<int32_t> DestroyGuard_{0};
};

}  // namespace qr
