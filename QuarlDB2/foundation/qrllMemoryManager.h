// Engine object bases and the allocation interface.
//
// Every engine allocation goes through one process-wide table of memory
// operations (TqrMemoryOperations).  The routines here do no memory
// management of their own: each is a nil test and one call through the
// module's copy of the table.  Until the engine's own manager exists the
// table is the minimal one on the ordinary heap (malloc/realloc/free), so a
// block from any allocation routine may also be released with free().
//
// Objects: every engine object is a TqrObject made by qr::create<T>()
// (construct, then AfterConstruction) and destroyed only through qrFreeAndNil
// / qr::free (BeforeDestruction, then delete), so virtual calls work at both
// ends of an object's life; its memory comes from the table too.  While an
// object made by create lives (from the end of AfterConstruction to the start
// of its delete) it is in the registry of live objects, so a pointer handed
// back by a caller can be checked without reading it.
// Destructors never throw; checks the platform made while destroying happen
// in BeforeDestruction.
//
// Invariants:
//   1. The ...AndNil routines take the value out of the variable with one
//      atomic exchange before releasing it: two threads releasing the same
//      variable release it once, and a later reader sees null.
//   2. A nil from the table is never passed on as a result, except by
//      qrGetMem / qrAllocMem / qrAllocMemZeroed for size 0: it raises
//      EOutOfMemory.  A block the table refuses raises EInvalidPointer, with
//      the ...AndNil variable already null.
//   3. A TqrInterfacedObject's count is 1 while its constructors run, so
//      interface references taken and dropped during construction never
//      destroy a half-built object; DestroyGuard makes self-destruction
//      happen at most once.
#pragma once

#include "foundation/class_info.h"
#include "foundation/platform_exceptions.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qr {

// ---------------------------------------------------------------------------
// The memory operations table

using TqrPoolHandle = uintptr_t;
using TqrBlockPoolHandle = uintptr_t;
using TqrChunkHandle = uintptr_t;

// The platform's heap status record.
struct TqrHeapStatus {
  size_t TotalAddrSpace = 0;
  size_t TotalUncommitted = 0;
  size_t TotalCommitted = 0;
  size_t TotalAllocated = 0;
  size_t TotalFree = 0;
  size_t FreeSmall = 0;
  size_t FreeBig = 0;
  size_t Unused = 0;
  size_t Overhead = 0;
  int32_t HeapErrorCode = 0;
};

// Entries in the order the engine's manager fills them.  Entries that free
// answer 0 for success (Free, PoolDispose) or true (the Boolean ones).
struct TqrMemoryOperations {
  void* (*Allocate)(size_t size);
  int32_t (*Free)(void* p);
  void* (*Reallocate)(void* p, size_t size);
  TqrPoolHandle (*GetPool)(size_t itemSize);
  size_t (*GetAllocSize)(void* p);
  void (*GetHeapStatus)(TqrHeapStatus& status);
  TqrBlockPoolHandle BlockPools[5];  // classes 4096, 8192, 16384, 32768, 65536
  const void* ZeroRegion;            // 65536 read-only zero bytes
  TqrBlockPoolHandle PhysicalBlockPools[5];
  void* (*BlockPoolCommittedAlloc)(TqrBlockPoolHandle pool);
  bool (*BlockPoolCommittedDispose)(TqrBlockPoolHandle pool, void* block);
  void* (*BlockPoolPhysicalAlloc)(TqrBlockPoolHandle pool);
  bool (*BlockPoolPhysicalDispose)(TqrBlockPoolHandle pool, void* block);
  void* (*PoolAlloc)(TqrPoolHandle pool);
  int32_t (*PoolDispose)(TqrPoolHandle pool, void* item);
  uint32_t PhysicalMemory;  // all bits set when physical memory is available
  TqrChunkHandle (*ChunkAlloc)(int32_t sizeClass);
  bool (*ChunkFree)(TqrChunkHandle handle);
  void* (*ChunkMap)(TqrChunkHandle handle);
  bool (*ChunkUnmap)(TqrChunkHandle handle, void* address);
  void* (*SlotAlloc)();
  bool (*SlotRelease)(void* address);
  void* Reserved1;
  void* Reserved2;
  void (*Attach)();
  void (*Detach)();
};

// The minimal table on the ordinary heap: get-pool answers ItemSize + 500 and
// pool items are plain blocks of that size; block pools and chunks give
// blocks aligned to their class size (a chunk's handle is its address); no
// physical memory; attach and detach do nothing.
const TqrMemoryOperations& qrMinimalMemoryOperations();

// The table in use (the module's copy).
const TqrMemoryOperations& qrMemoryOperations();

// Installs another table and answers the previous one: attaches and copies
// the new, refreshes the exported values, then detaches the old.  Only while no
// other thread allocates, and only for tables that can release what the old
// one gave out (the engine's own manager at start, test doubles that wrap the
// minimal table).
TqrMemoryOperations qrSetMemoryOperations(const TqrMemoryOperations& ops);

// Exported read-only values, copied from the table.
extern TqrBlockPoolHandle qrBlockPools[5];
extern const void* qrZeroRegion;
extern bool qrPhysicalMemoryAvailable;

constexpr int32_t qrBlockPoolClassCount = 5;
constexpr size_t qrZeroRegionSize = 65536;

// ---------------------------------------------------------------------------
// Allocation routines

[[noreturn]] void qrRaiseOutOfMemory();
[[noreturn]] void qrRaiseInvalidPointer();

// Size 0: nil, nothing allocated.  Otherwise a new block (contents undefined).
void* qrAllocMem(size_t size);
// As qrAllocMem, then zero-filled by the engine's fill routine.
void* qrAllocMemZeroed(size_t size);
// nil is ignored.
void qrFreeMem(void* p);

// Size 0: p := nil.  Otherwise p := a new block of size bytes.
template <class T>
void qrGetMem(T*& p, size_t size) {
  p = static_cast<T*>(qrAllocMem(size));
}

namespace detail {
// The table's reallocate of a non-nil block to a non-zero size; raises
// EOutOfMemory (the block untouched) when the table answers nil.
void* qrResizeBlock(void* p, size_t newSize);
}  // namespace detail

// p nil and newSize 0: nothing.  p nil: a new block.  newSize 0: p := nil,
// then the old block is freed.  Otherwise resized, contents kept up to the
// smaller size; when that fails p still holds the old, intact block.
template <class T>
void qrReallocMem(T*& p, size_t newSize) {
  if (!p) {
    if (newSize != 0) p = static_cast<T*>(qrAllocMem(newSize));
  } else if (newSize == 0) {
    T* old = p;
    p = nullptr;
    qrFreeMem(old);
  } else {
    p = static_cast<T*>(detail::qrResizeBlock(p, newSize));
  }
}

template <class T>
void qrFreeMemAndNil(T*& p) {
  qrFreeMem(std::atomic_ref<T*>(p).exchange(nullptr));
}
template <class T>
void qrFreeMemAndNil(std::atomic<T*>& p) {
  qrFreeMem(p.exchange(nullptr));
}

// Item pools: the table's get-pool; items of the pool's size.
TqrPoolHandle qrGetPool(size_t itemSize);
void* qrPoolAlloc(TqrPoolHandle pool);
// nil is ignored.
void qrPoolFree(TqrPoolHandle pool, void* item);
template <class T>
void qrPoolFreeAndNil(TqrPoolHandle pool, T*& item) {
  qrPoolFree(pool, std::atomic_ref<T*>(item).exchange(nullptr));
}

// Block pools (one of qrBlockPools): blocks of the class size, aligned to it.
void* qrBlockPoolAlloc(TqrBlockPoolHandle blockPool);
void qrBlockPoolFreeRaw(TqrBlockPoolHandle blockPool, void* block);
template <class T>
void qrBlockPoolFreeAndNil(TqrBlockPoolHandle blockPool, T*& block) {
  void* b = std::atomic_ref<T*>(block).exchange(nullptr);
  if (b) qrBlockPoolFreeRaw(blockPool, b);
}

// Cache chunks of 4096 shl sizeClass bytes: allocate, map before each use,
// unmap after it, free when no longer needed.
TqrChunkHandle qrChunkAlloc(int32_t sizeClass);
// As qrChunkAlloc; zero tells whether the chunk is known to hold only zero
// bytes already (the plain-heap table clears the chunks it reuses and knows
// its fresh ones are), so that a caller needing zeros clears only when not.
TqrChunkHandle qrChunkAllocZeroed(int32_t sizeClass, bool& zero);
void qrChunkFree(TqrChunkHandle handle);
void* qrChunkMap(TqrChunkHandle handle);
void qrChunkUnmap(TqrChunkHandle handle, void* address);

// The table's heap statistics.
TqrHeapStatus qrGetHeapStatus();

// ---------------------------------------------------------------------------
// Object bases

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
  // Whether create and free keep the object in the registry of live objects.
  // Objects nobody hands back by address, made and freed by the thousand
  // (cache blocks, block versions), answer false and skip it.
  virtual bool IsLiveRegistered() const { return true; }

  // Instances live in blocks of the memory operations table.
  static void* operator new(size_t size);
  static void operator delete(void* p) noexcept;
  static void* operator new(size_t, void* place) noexcept { return place; }
  static void operator delete(void*, void*) noexcept {}
};

// The registry of live objects: a set of addresses, sharded so that making
// and freeing objects on many threads rarely meets on one lock.  It never
// reads the memory of what it holds.
void qrLiveObjectAdd(const TqrObject* obj);
void qrLiveObjectRemove(const TqrObject* obj);
bool qrLiveObjectContains(const void* p);

// Makes an engine object: construct, then AfterConstruction, then it is
// registered as live (unless it answers IsLiveRegistered false).  When
// AfterConstruction fails the object is deleted and the failure passes on.
// A plain pointer and a catch, not a unique_ptr: that template, made for every
// class an engine file creates, cost the SQL node headers a third of their
// compile time in every file that includes them.
template <class T, class... A>
T* create(A&&... args) {
  static_assert(std::is_base_of_v<TqrObject, T>);
  static_assert(alignof(T) <= alignof(std::max_align_t), "table blocks have the heap's alignment");
  T* p = new T(std::forward<A>(args)...);
  try {
    p->AfterConstruction();
    if (p->IsLiveRegistered()) qrLiveObjectAdd(p);
  } catch (...) {
    delete p;
    throw;
  }
  return p;
}

// Destroys an engine object: BeforeDestruction, then it leaves the registry,
// then delete.  Null is ignored.  When BeforeDestruction throws the object
// lives on and stays registered.
inline void free(TqrObject* obj) {
  if (!obj) return;
  obj->BeforeDestruction();
  if (obj->IsLiveRegistered()) qrLiveObjectRemove(obj);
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
// The same for an owning holder: the holder is emptied first, then the object
// freed through the holder's deleter.  Unlike the holder's reset(), which may
// not throw, an exception from the object's destruction reaches the caller.
template <class T, class D>
void qrFreeAndNil(std::unique_ptr<T, D>& owned) {
  if (T* p = owned.release()) owned.get_deleter()(p);
}
template <class T>
void qrFreeAndNil(std::atomic<T*>& obj) {
  static_assert(std::is_base_of_v<TqrObject, T>);
  free(obj.exchange(nullptr, std::memory_order_acq_rel));
}

// std::unique_ptr deleter for engine objects held locally.
struct TqrObjectDeleter {
  void operator()(TqrObject* p) const { free(p); }
};
template <class T>
using qrOwned = std::unique_ptr<T, TqrObjectDeleter>;

// An owned engine object that two threads may let go of at once (an owner's
// shutdown from another thread and its own clean-up): the object leaves the
// holder with one atomic exchange, so exactly one of them frees it.  Readers
// see the object or null, never a freed one's address.
template <class T>
class qrOwnedAtomic {
 public:
  qrOwnedAtomic() = default;
  explicit qrOwnedAtomic(T* object) : object_(object) {}
  ~qrOwnedAtomic() { reset(); }
  qrOwnedAtomic(const qrOwnedAtomic&) = delete;
  qrOwnedAtomic& operator=(const qrOwnedAtomic&) = delete;

  T* get() const { return object_.load(std::memory_order_acquire); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  // Holds `object` instead and frees the one held before.
  void reset(T* object = nullptr) { qr::free(object_.exchange(object, std::memory_order_acq_rel)); }
  // Gives the object up without freeing it.
  [[nodiscard]] T* release() { return object_.exchange(nullptr, std::memory_order_acq_rel); }

 private:
  std::atomic<T*> object_{nullptr};
};
template <class T>
void qrFreeAndNil(qrOwnedAtomic<T>& owned) {
  free(owned.release());
}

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

  void AfterConstruction() override;
  // Raises EInvalidPointer while references remain.
  void BeforeDestruction() override;

  int32_t _AddRef() override;
  int32_t _Release() override;

  // nil does nothing.  Otherwise takes a reference; when the owner held the
  // object, calls OwnerHoldReleased and clears the hold; then drops the
  // reference, which destroys the object when no other reference is left.
  static void ReleaseOwnerHold(TqrInterfacedObject* obj);

  int32_t RefCount() const { return RefCount_.load(); }
  bool OwnerHeld() const { return OwnerHeld_.load(); }

 protected:
  // Called once when the owner gives up its hold.
  virtual void OwnerHoldReleased() {}

 private:
  std::atomic<int32_t> RefCount_{1};
  std::atomic<bool> OwnerHeld_;
  std::atomic<int32_t> DestroyGuard_{0};
};

}  // namespace qr
