#include "foundation/qrllSync.h"
#include "foundation/consistency_check.h"
#include "foundation/lock_order.h"
#include <cerrno>

namespace qr {

namespace {
constexpr const char* kSyncModule = "qrllSync";
constexpr int kSpinCount = 4000;
}  // namespace

// ---- padlock

namespace detail {
constinit thread_local char tlsPadlockIdentity = 0;
constinit thread_local uint32_t tlsReaderSlot = 0;

std::atomic<uint32_t> gReaderSlotsHandedOut{0};

uint32_t AssignReaderSlot() {
  static std::atomic<uint32_t> next{0};
  const uint32_t slot = next.fetch_add(1, std::memory_order_relaxed) % kReaderSlots;
  // The bound is raised (or found raised) before the slot is first counted
  // on, both sequentially consistent.
  uint32_t bound = gReaderSlotsHandedOut.load(std::memory_order_seq_cst);
  while (bound < slot + 1 &&
         !gReaderSlotsHandedOut.compare_exchange_weak(bound, slot + 1, std::memory_order_seq_cst,
                                                      std::memory_order_seq_cst)) {
  }
  tlsReaderSlot = slot + 1;
  return slot;
}
}  // namespace detail

TqrPadlock::TqrPadlock(TqrLockLevel level, bool useSpinCount, Shares shares) : spin_(useSpinCount), level_(level) {
  if (shares == Shares::Striped) striped_.reset(new StripedSlot[kStripedSlots]);
}

void TqrPadlock::LockFirst(uintptr_t me) {
  // Checked before waiting: a thread that took its padlocks out of order
  // hears of it instead of deadlocking.
  if constexpr (qrLockChecks) qrCheckLockOrder(this, level_);
  uint32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst, std::memory_order_relaxed))
    LockContended();
  if (HasReaders()) WaitForReaders();
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
  if constexpr (qrLockChecks) qrPushHeldLock(this, level_);
}

void TqrPadlock::LockContended() {
  if (spin_) {
    for (int i = 0; i < kSpinCount; ++i) {
      uint32_t expected = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(expected, 1, std::memory_order_seq_cst, std::memory_order_relaxed))
        return;
      __builtin_ia32_pause();
    }
  }
  // Whoever takes it from here leaves the mark 2: a sleeper may still be
  // there, so its Unlock must wake one.
  while (state_.exchange(2, std::memory_order_seq_cst) != 0) state_.wait(2, std::memory_order_relaxed);
}

// The padlock is held (state_ set before readers_ was read, both
// sequentially consistent), so every reader that comes now sees it and
// leaves; the last one to leave sees it too and wakes this thread.  Shared
// holds are short (one key read), so a spin usually ends the wait.
void TqrPadlock::WaitForReaders() {
  auto drain = [](std::atomic<uint32_t>& slot) {
    for (int i = 0; i < kSpinCount; ++i) {
      if (slot.load(std::memory_order_seq_cst) == 0) return;
      __builtin_ia32_pause();
    }
    for (;;) {
      const uint32_t n = slot.load(std::memory_order_seq_cst);
      if (n == 0) return;
      slot.wait(n, std::memory_order_seq_cst);
    }
  };
  // A slot found empty stays so: no shared hold is granted meanwhile.
  if (!striped_) return drain(readers_);
  for (uint32_t i = 0; i < kStripedSlots; ++i) drain(striped_[i].Count);
}

bool TqrPadlock::TryLockSharedSpinning() {
  if (TryLockShared()) return true;
  if (HeldByCurrentThread()) return false;
  for (int i = 0; i < kSpinCount; ++i) {
    if (state_.load(std::memory_order_relaxed) == 0 && TryLockShared()) return true;
    __builtin_ia32_pause();
  }
  return false;
}

void TqrPadlock::SharedTaken() {
  if constexpr (qrLockChecks) {
    qrCheckLockOrder(this, level_);
    qrPushHeldLock(this, level_);
  }
}

void TqrPadlock::SharedGiven() {
  if constexpr (qrLockChecks) qrPopHeldLock(this, level_);
}

void TqrPadlock::NotHeldOnUnlock() { QR_CHECK(HeldByCurrentThread(), kSyncModule); }

void TqrPadlock::UnlockChecked() {
  if constexpr (qrLockChecks) qrPopHeldLock(this, level_);
  if (state_.exchange(0, std::memory_order_release) == 2) WakeOne();
}

void TqrPadlock::WakeOne() { state_.notify_one(); }

void TqrPadlock::LazyLock(std::atomic<TqrPadlock*>& padlock, bool useSpinCount) {
  LazyLock(padlock, TqrLockLevel::Unranked, useSpinCount);
}

void TqrPadlock::LazyLock(std::atomic<TqrPadlock*>& padlock, TqrLockLevel level, bool useSpinCount) {
  TqrPadlock* p = padlock.load();
  if (!p) {
    qrOwned<TqrPadlock> mine(create<TqrPadlock>(level, useSpinCount));
    mine->Lock();
    p = qrLockedCompareExchangeObject(padlock, mine.get(), static_cast<TqrPadlock*>(nullptr));
    if (!p) {
      mine.release();  // published, and held by this thread
      return;
    }
    mine->Unlock();
  }
  p->Lock();
}

void TqrPadlock::BeforeDestruction() {
  QR_CHECK(owner_.load(std::memory_order_relaxed) == 0 && !HasReaders(), kSyncModule);
  TqrObject::BeforeDestruction();
}

// ---- lock-free stack

TqrThreadSafeStack::TqrThreadSafeStack() : blockPool_(qrBlockPools[0]) { AddPage(); }

TqrThreadSafeStack::~TqrThreadSafeStack() {
  void* page = qrLockFreeTakeAll(pages_);
  qrLockFreeTakeAll(freeNodes_);
  qrLockFreeTakeAll(stack_);
  while (page) {
    void* next = qrLockFreeNextOf(page);
    try {
      qrBlockPoolFreeAndNil(blockPool_, page);
    } catch (...) {
      // The pool refused its own page; nothing sound is left to do with it.
    }
    page = next;
  }
}

void TqrThreadSafeStack::AddPage() {
  static_assert(16 + NodesPerPage * sizeof(Node) <= 4096);
  auto* page = static_cast<unsigned char*>(qrBlockPoolAlloc(blockPool_));
  Node* nodes = reinterpret_cast<Node*>(page + 16);
  for (int32_t k = 0; k < NodesPerPage; ++k) {
    nodes[k].Value = nullptr;
    nodes[k].Link.Next = k + 1 < NodesPerPage ? &nodes[k + 1].Link : nullptr;
  }
  qrLockFreePush(pages_, page);
  qrLockFreePushChain(freeNodes_, &nodes[0], &nodes[NodesPerPage - 1]);
}

void TqrThreadSafeStack::Push(void* value) {
  Node* node;
  while (!(node = static_cast<Node*>(qrLockFreePop(freeNodes_)))) AddPage();
  node->Value = value;
  qrLockFreePush(stack_, node);
  count_.fetch_add(1);
}

void* TqrThreadSafeStack::Pop() {
  auto* node = static_cast<Node*>(qrLockFreePop(stack_));
  if (!node) return nullptr;
  void* value = node->Value;
  qrLockFreePush(freeNodes_, node);
  count_.fetch_sub(1);
  return value;
}

// ---- events

namespace {
std::atomic<TqrEventPool*> gEventPool{nullptr};
}  // namespace

TqrEventPool::TqrEventPool(int32_t count, int32_t retainCount) : retainCount_(retainCount) {
  stack_ = create<TqrThreadSafeStack>();
  try {
    for (int32_t i = 0; i < count; ++i) stack_->Push(qrCreateEvent(false, false));
  } catch (...) {
    retainCount_ = 0;
    Trim();
    qrFreeAndNil(stack_);
    throw;
  }
}

TqrEventPool::~TqrEventPool() {
  retainCount_.store(0);
  Trim();
  try {
    qrFreeAndNil(stack_);
  } catch (...) {
  }
}

OsEvent* TqrEventPool::Get() {
  if (auto* h = static_cast<OsEvent*>(stack_->Pop())) return h;
  return qrCreateEvent(false, false);
}

void TqrEventPool::Put(OsEvent* handle) { stack_->Push(handle); }

void TqrEventPool::Trim() {
  while (stack_->Count() > retainCount_.load()) qrCloseEvent(static_cast<OsEvent*>(stack_->Pop()));
}

TqrEventPool* qrGlobalEventPool() { return gEventPool.load(); }

TqrEvent::TqrEvent() {
  if (TqrEventPool* pool = gEventPool.load()) {
    handle_ = pool->Get();
    qrResetEvent(handle_);
  } else {
    handle_ = qrCreateEvent(false, false);
  }
}

TqrEvent::~TqrEvent() {
  OsEvent* h = std::exchange(handle_, nullptr);
  if (!h) return;
  if (TqrEventPool* pool = gEventPool.load()) {
    try {
      pool->Put(h);
      return;
    } catch (...) {
      // No node page for it: close it instead.
    }
  }
  qrCloseEvent(h);
}

uint32_t TqrEvent::Wait(uint32_t timeoutMs) {
  return qrWaitForSingleObject(handle_, timeoutMs == 0 ? INFINITE : timeoutMs);
}

int32_t TqrEvent::WaitFor(uint32_t timeoutMs) {
  uint32_t r = Wait(timeoutMs);
  if (r == WAIT_OBJECT_0) return 0;
  int osError = errno;
  if (r == WAIT_TIMEOUT) throw EqrSyncException(qrErrTimeout);
  throw EqrBaseException::CreateOSError<EqrSyncException>(0, "calling WaitForSingleObject", osError);
}

void TqrEvent::Signal() { qrSetEvent(handle_); }

void qrSyncModuleStart() {
  if (gEventPool.load()) return;
  TqrEventPool* pool = create<TqrEventPool>(250, 2500);
  if (qrLockedCompareExchangeObject(gEventPool, pool, static_cast<TqrEventPool*>(nullptr))) free(pool);
}

void qrSyncModuleStop() {
  TqrEventPool* pool = gEventPool.exchange(nullptr);
  free(pool);
}

namespace {
// The module's start and stop, with the program's static initialisation and
// shut-down.
struct SyncModule {
  SyncModule() { qrSyncModuleStart(); }
  ~SyncModule() { qrSyncModuleStop(); }
} gSyncModule;
}  // namespace

// ---- per-thread callback slot

namespace {
thread_local TqrThreadCallback tCallback;
}  // namespace

void qrSetThreadCallback(TqrThreadCallback callback) {
  QR_CHECK(!tCallback.Code && !tCallback.Data, kSyncModule);
  QR_CHECK(callback.Code && callback.Data, kSyncModule);
  tCallback = callback;
}

void qrClearThreadCallback() {
  QR_CHECK(tCallback.Code && tCallback.Data, kSyncModule);
  tCallback = TqrThreadCallback{};
}

void qrCallThreadCallback() {
  if (tCallback.Data && tCallback.Code) tCallback.Code(tCallback.Data);
}

}  // namespace qr
