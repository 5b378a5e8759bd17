// Basic synchronisation objects of the engine: the re-entrant padlock, the
// pooled auto-reset event, the lock-free stack of pointers that carries the
// event pool, and the per-thread callback slot through which a transport
// learns that long engine work is still alive.
//
// Owns: the global event pool (made at module start with 250 events and a
// retain count of 2500, released at module stop).  Events made while no pool
// exists make and close their own handles.
//
// Invariants:
//   1. A padlock is held by one thread at a time, any number of times; it is
//      free again after as many Unlocks as Locks, and must be free when it is
//      destroyed (checked in BeforeDestruction).
//   2. An event taken from the pool is unsignalled; a handle goes back to the
//      pool when its event is destroyed and is closed only when the pool is.
//   3. The stack allocates only whole node pages and gives them back only
//      when it is destroyed, so a node stays readable while any thread can
//      still reach it through a head (see qrllLockedFuncs).
//   4. A thread's callback slot is either empty (both halves nil) or set.
//   5. A padlock's level (foundation/lock_levels.h) is fixed when it is made;
//      builds with lock checks refuse a padlock taken out of level order
//      (foundation/lock_order.h).
#pragma once

#include "foundation/lock_levels.h"
#include "foundation/os_event.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllLockedFuncs.h"
#include "foundation/qrllMemoryManager.h"
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrSyncException, EqrBaseException);

// ---------------------------------------------------------------------------
// Padlock

namespace detail {
extern constinit thread_local char tlsPadlockIdentity;
// The calling thread as a padlock's owner: the address of a thread-local
// byte, unique among live threads and never 0, read without a library call.
inline uintptr_t PadlockIdentity() { return reinterpret_cast<uintptr_t>(&tlsPadlockIdentity); }
// The calling thread's reader slot in a padlock with striped shared holds:
// numbers are handed out in turn at a thread's first shared hold, so the
// few threads that read side by side mostly count on lines of their own.
extern constinit thread_local uint32_t tlsReaderSlot;  // 0 until handed out, else number + 1
// Numbers handed out so far: a Lock reads only the slots some thread may
// count on.  Taken before a thread first counts on its slot, so a Lock that
// reads it after taking state_ (both sequentially consistent) either sees
// the slot or is seen by that reader, which then leaves.
extern std::atomic<uint32_t> gReaderSlotsHandedOut;
inline constexpr uint32_t kReaderSlots = 16;
uint32_t AssignReaderSlot();
inline uint32_t ReaderSlot() {
  const uint32_t s = tlsReaderSlot;
  return s != 0 ? s - 1 : AssignReaderSlot();
}
}  // namespace detail

class TqrPadlock : public TqrObject {
  QR_CLASS(TqrPadlock, TqrObject)
 public:
  // With useSpinCount a busy padlock is retried up to 4000 times before the
  // thread sleeps on it.  Without a level the padlock is unranked: only
  // tests and generic containers whose owner gives no level make those.
  explicit TqrPadlock(bool useSpinCount = false) : spin_(useSpinCount) {}
  explicit TqrPadlock(TqrLockLevel level, bool useSpinCount = false) : spin_(useSpinCount), level_(level) {}
  // How shared holds are counted: on one counter (every padlock), or on
  // one cache line per reader slot, for a padlock that many threads hold
  // shared at once and often (a count on one line moves between the
  // processors at each hold and release; Lock then reads every slot).
  enum class Shares { Counted, Striped };
  TqrPadlock(TqrLockLevel level, bool useSpinCount, Shares shares);

  // Re-entrant: the holder may lock again; each Lock needs its Unlock.  In
  // builds with lock checks a first Lock out of level order raises
  // ELockOrderError instead of waiting.
  void Lock() {
    const uintptr_t me = detail::PadlockIdentity();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    uint32_t expected = 0;
    // Sequentially consistent, as the shared holders' count is read after
    // it (on x86 the same instruction as an acquire).
    if (qrLockChecks ||
        !state_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      LockFirst(me);
      return;
    }
    if (HasReaders()) WaitForReaders();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }
  // Fails a consistency check when the calling thread does not hold it.
  void Unlock() {
    if (owner_.load(std::memory_order_relaxed) != detail::PadlockIdentity()) NotHeldOnUnlock();
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    if (qrLockChecks) {
      UnlockChecked();
      return;
    }
    if (state_.exchange(0, std::memory_order_release) == 2) WakeOne();
  }

  // Shared holds, for readers that touch nothing of what the padlock guards
  // but what they only read: any number of threads hold it shared at once
  // while no thread holds it; Lock waits until the shared holders are gone,
  // and a shared hold is refused (false) while a thread holds or takes it.
  // The caller then takes it with Lock instead: a refused reader never
  // sleeps here, so no wake-up of a Lock's waiter goes to a reader.  A
  // thread that holds the padlock gets false too.  A shared holder must not
  // Lock the same padlock (Lock would wait for it).
  bool TryLockShared() {
    if (HeldByCurrentThread()) return false;
    if constexpr (qrLockChecks) SharedTaken();
    std::atomic<uint32_t>& slot = MySlot();
    slot.fetch_add(1, std::memory_order_seq_cst);
    if (state_.load(std::memory_order_seq_cst) == 0) return true;
    LeaveShared(slot);
    if constexpr (qrLockChecks) SharedGiven();
    return false;
  }
  // TryLockShared after waiting, spinning a bounded while, for a holder to
  // leave: readers that meet a brief holder then share again instead of all
  // queueing behind it one at a time.
  bool TryLockSharedSpinning();
  void UnlockShared() {
    if constexpr (qrLockChecks) SharedGiven();
    LeaveShared(MySlot());
  }

  // When `padlock` is nil: makes a padlock, locks it and publishes it with a
  // compare-exchange against nil; when another thread published one first,
  // the new one is released and the published one locked.  When `padlock` is
  // set, locks it.  The variable's owner releases the padlock.
  static void LazyLock(std::atomic<TqrPadlock*>& padlock, bool useSpinCount = false);
  // The same, the padlock made with `level`.
  static void LazyLock(std::atomic<TqrPadlock*>& padlock, TqrLockLevel level, bool useSpinCount = false);

  TqrLockLevel Level() const { return level_; }

  // True when the calling thread holds the padlock.
  bool HeldByCurrentThread() const { return owner_.load(std::memory_order_relaxed) == detail::PadlockIdentity(); }

  void BeforeDestruction() override;

 private:
  // The first Lock of the holder past the inline compare-exchange: the
  // order checks, and the wait when the padlock is held.
  void LockFirst(uintptr_t me);
  // Taken when the first compare-exchange finds the padlock held.
  void LockContended();
  void NotHeldOnUnlock();
  // The release of the last Unlock in builds with lock checks.
  void UnlockChecked();
  void WakeOne();
  // Taken by a Lock that found shared holders: waits until none is left
  // (new ones are refused while the padlock is held).
  void WaitForReaders();
  // The last shared holder of a slot to leave wakes a Lock that waits for
  // it.
  void LeaveShared(std::atomic<uint32_t>& slot) {
    if (slot.fetch_sub(1, std::memory_order_seq_cst) == 1 && state_.load(std::memory_order_seq_cst) != 0)
      slot.notify_all();
  }
  std::atomic<uint32_t>& MySlot() {
    return striped_ ? striped_[detail::ReaderSlot()].Count : readers_;
  }
  // Read after state_ was set, sequentially consistent.
  bool HasReaders() const {
    if (!striped_) return readers_.load(std::memory_order_seq_cst) != 0;
    const uint32_t handedOut = std::min(kStripedSlots, detail::gReaderSlotsHandedOut.load(std::memory_order_seq_cst));
    for (uint32_t i = 0; i < handedOut; ++i)
      if (striped_[i].Count.load(std::memory_order_seq_cst) != 0) return true;
    return false;
  }
  // The order checks and the held list of builds with lock checks.
  void SharedTaken();
  void SharedGiven();

  // 0 free, 1 held, 2 held while a thread may sleep on it (its holder's last
  // Unlock wakes one).  An uncontended Lock and Unlock are one atomic each.
  std::atomic<uint32_t> state_{0};
  std::atomic<uintptr_t> owner_{0};
  // Shared holders, and refused ones on their way out: on readers_, or on
  // the striped slots when the padlock has them.
  std::atomic<uint32_t> readers_{0};
  static constexpr uint32_t kStripedSlots = detail::kReaderSlots;
  struct alignas(64) StripedSlot {
    std::atomic<uint32_t> Count{0};
  };
  std::unique_ptr<StripedSlot[]> striped_;
  int32_t depth_ = 0;  // changed only by the holder
  const bool spin_;
  const TqrLockLevel level_ = TqrLockLevel::Unranked;
};

// Holds a padlock for one scope.
class PadlockGuard {
 public:
  explicit PadlockGuard(TqrPadlock& padlock) : padlock_(padlock) { padlock_.Lock(); }
  explicit PadlockGuard(TqrPadlock* padlock) : PadlockGuard(*padlock) {}
  ~PadlockGuard() { padlock_.Unlock(); }
  PadlockGuard(const PadlockGuard&) = delete;
  PadlockGuard& operator=(const PadlockGuard&) = delete;

 private:
  TqrPadlock& padlock_;
};

// ---------------------------------------------------------------------------
// Lock-free stack

class TqrThreadSafeStack : public TqrObject {
  QR_CLASS(TqrThreadSafeStack, TqrObject)
 public:
  // Allocates the first node page (EOutOfMemory when that fails).
  TqrThreadSafeStack();
  ~TqrThreadSafeStack() override;

  // Pushes a value; adds a node page when no node is free (EOutOfMemory when
  // that fails, the stack unchanged).
  void Push(void* value);
  // The most recently pushed value, or nil when the stack is empty (a pushed
  // nil cannot be told apart from that).
  void* Pop();
  // Values on the stack; only a hint while other threads work on it.
  int32_t Count() const { return count_.load(); }

  // Nodes per 4096-byte page (the page's first 16 bytes link the pages).
  static constexpr int32_t NodesPerPage = 255;

 private:
  struct Node {
    TqrLockFreeNode Link;
    void* Value;
  };
  static_assert(sizeof(Node) == 16);
  void AddPage();

  std::atomic<int32_t> count_{0};
  TqrLockFreeHead pages_;
  TqrLockFreeHead freeNodes_;
  TqrLockFreeHead stack_;
  TqrBlockPoolHandle blockPool_;
};

// ---------------------------------------------------------------------------
// Events

// A pool of auto-reset event handles, so that short waits need not make and
// close an event each time.
class TqrEventPool : public TqrObject {
  QR_CLASS(TqrEventPool, TqrObject)
 public:
  // Makes `count` unsignalled auto-reset events and pools them; trimming
  // keeps `retainCount` of them.
  TqrEventPool(int32_t count, int32_t retainCount);
  // Closes every pooled handle.
  ~TqrEventPool() override;

  // A pooled handle, or a new unsignalled auto-reset event when none is left.
  OsEvent* Get();
  // Pools the handle; never closes it.
  void Put(OsEvent* handle);
  // While more than RetainCount handles are pooled, closes one.
  void Trim();

  int32_t Count() const { return stack_->Count(); }
  int32_t RetainCount() const { return retainCount_.load(); }

 private:
  TqrThreadSafeStack* stack_ = nullptr;
  std::atomic<int32_t> retainCount_;
};

// The process's event pool, nil before module start and after module stop.
TqrEventPool* qrGlobalEventPool();

// An auto-reset event whose handle comes from the global pool.
class TqrEvent : public TqrObject {
  QR_CLASS(TqrEvent, TqrObject)
 public:
  // Takes a handle from the global pool and resets it (makes its own without
  // a pool).
  TqrEvent();
  // Gives the handle back to the pool (closes it without a pool).
  ~TqrEvent() override;

  // Waits for the event (timeoutMs 0: no limit) and answers 0.  A time-out
  // raises EqrSyncException `qrErrTimeout` (15461); a failed wait raises EqrSyncException
  // `qrErrOsError` (11047) "calling WaitForSingleObject" with the system's error.
  int32_t WaitFor(uint32_t timeoutMs);
  // Waits (0: no limit) and answers the wait result: WAIT_OBJECT_0,
  // WAIT_TIMEOUT or WAIT_FAILED.  Never raises.
  uint32_t Wait(uint32_t timeoutMs);
  // Releases one waiter (or the next wait); the event then resets itself.
  void Signal();

  OsEvent* Handle() const { return handle_; }

 private:
  OsEvent* handle_;
};

// Module start and stop: make and release the global event pool.  They run
// with the program's static initialisation and shut-down.
void qrSyncModuleStart();
void qrSyncModuleStop();

// ---------------------------------------------------------------------------
// Per-thread callback slot

// A routine and the object it runs on; empty when both are nil.
struct TqrThreadCallback {
  void (*Code)(void* data) = nullptr;
  void* Data = nullptr;
};

// Stores the callback in the calling thread's slot.  The slot must be empty
// and the callback must be set (consistency checks, module qrllSync).
void qrSetThreadCallback(TqrThreadCallback callback);
// The slot must be set (consistency check); clears both halves.
void qrClearThreadCallback();
// Runs the calling thread's callback when its object half is set.
void qrCallThreadCallback();

}  // namespace qr
