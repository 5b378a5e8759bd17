// Locked primitives: atomic operations on integers and pointers, and the
// lock-free list head that the memory pools and the thread-safe stack use.
//
// Every operation is one locked instruction (or a short retry loop around
// one) with a full barrier (sequentially consistent order); none blocks.
//
// TqrLockFreeHead invariants:
//   1. The head is a (First, Sequence) pair changed only as a whole by one
//      16-byte compare-exchange; Sequence grows by one with every push and
//      every pop, so a compare-exchange that read the pair before a node was
//      popped and pushed back fails (no ABA).
//   2. A node is any block whose first pointer-sized word is its Next link
//      (TqrLockFreeNode).  The head never allocates or frees nodes.
//   3. A popped node may still be read by a concurrent pop that is about to
//      fail, so nodes stay readable memory while a head can reach them; Next
//      is therefore always read and written atomically.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace qr {

template <class T>
concept LockedInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Previous value; Target becomes Exchange only when it equalled Comparand.
template <LockedInteger T>
T qrLockedCompareExchange(std::atomic<T>& target, T exchange, T comparand) {
  target.compare_exchange_strong(comparand, exchange);
  return comparand;
}

// Previous pointer; Target becomes Exchange only when it equalled Comparand.
template <class T>
T* qrLockedCompareExchangePointer(std::atomic<T*>& target, T* exchange, T* comparand) {
  target.compare_exchange_strong(comparand, exchange);
  return comparand;
}

// Previous reference; publishes a lazily created object into a variable that
// must still be null (the caller releases its own object when the answer is
// not null: another thread won).
template <class T>
T* qrLockedCompareExchangeObject(std::atomic<T*>& target, T* exchange, T* comparand) {
  target.compare_exchange_strong(comparand, exchange);
  return comparand;
}

// Previous value.
template <LockedInteger T>
T qrLockedExchange(std::atomic<T>& target, T value) {
  return target.exchange(value);
}

// Previous pointer.
template <class T>
T* qrLockedExchangePointer(std::atomic<T*>& target, T* value) {
  return target.exchange(value);
}

// Previous value.
template <LockedInteger T>
T qrLockedExchangeAdd(std::atomic<T>& target, T value) {
  return target.fetch_add(value);
}

// New value.
template <LockedInteger T>
T qrLockedAdd(std::atomic<T>& target, T value) {
  return target.fetch_add(value) + value;
}

// New value.
template <LockedInteger T>
T qrLockedSub(std::atomic<T>& target, T value) {
  return target.fetch_sub(value) - value;
}

// New value.
template <LockedInteger T>
T qrLockedIncrement(std::atomic<T>& target) {
  return target.fetch_add(1) + 1;
}

// New value.
template <LockedInteger T>
T qrLockedDecrement(std::atomic<T>& target) {
  return target.fetch_sub(1) - 1;
}

// The link word at the start of every node a lock-free head chains.
struct TqrLockFreeNode {
  TqrLockFreeNode* Next;
};

// The pair a head holds, read or compared as a whole.
struct alignas(16) TqrLockFreeHeadValue {
  TqrLockFreeNode* First;
  uint64_t Sequence;
};

struct TqrLockFreeHead {
  std::atomic<TqrLockFreeHeadValue> Value{TqrLockFreeHeadValue{nullptr, 0}};

  TqrLockFreeHeadValue Load() const { return Value.load(); }
};
static_assert(sizeof(TqrLockFreeHead) == 16 && alignof(TqrLockFreeHead) == 16);

// First := nil, Sequence := 0.  Only before the head is shared.
void qrLockFreeInit(TqrLockFreeHead& head);
// Node.Next := First; the head becomes (Node, Sequence + 1).
void qrLockFreePush(TqrLockFreeHead& head, void* node);
// LastNode.Next := First; the head becomes (FirstNode, Sequence + 1): pushes
// a chain already linked from FirstNode to LastNode in one step.
void qrLockFreePushChain(TqrLockFreeHead& head, void* firstNode, void* lastNode);
// The first node, or null when the head is empty (then nothing changes); the
// head becomes (Node.Next, Sequence + 1).
void* qrLockFreePop(TqrLockFreeHead& head);
// The whole chain (the former First) or null; First becomes null.  For owners
// that are being destroyed, when no other thread can reach the head.
void* qrLockFreeTakeAll(TqrLockFreeHead& head);

// Reads and writes of a node's link: atomic, because a failing pop may read a
// node that another thread is relinking (invariant 3).
inline TqrLockFreeNode* qrLockFreeNextOf(void* node) {
  return std::atomic_ref<TqrLockFreeNode*>(static_cast<TqrLockFreeNode*>(node)->Next).load(std::memory_order_relaxed);
}
inline void qrLockFreeSetNext(void* node, void* next) {
  std::atomic_ref<TqrLockFreeNode*>(static_cast<TqrLockFreeNode*>(node)->Next)
      .store(static_cast<TqrLockFreeNode*>(next), std::memory_order_relaxed);
}

namespace detail {
// One pop attempt against the pair `seen` read earlier: true with the node
// (null for an empty head) when the head still held `seen`; false otherwise,
// with `seen` updated to the current pair.  qrLockFreePop loops over it.
bool qrLockFreeTryPop(TqrLockFreeHead& head, TqrLockFreeHeadValue& seen, void*& node);
}  // namespace detail

}  // namespace qr
