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
#include <memory>
#include <type_traits>
#include <utility>

#include "class_info.h"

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

}  // namespace qr
