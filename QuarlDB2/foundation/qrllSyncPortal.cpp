#include "foundation/qrllSyncPortal.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllLockedFuncs.h"
#include "foundation/thread_id.h"
#include <new>
#include <thread>

namespace qr {

namespace {

constexpr const char* kPortalModule = "qrllSyncPortal";
constexpr int32_t kFree = 65535;
constexpr uint32_t kClaimed = 0xFFFFFFFFu;

// The record pool, made once for the module.
TqrPoolHandle StatePool() {
  static const TqrPoolHandle pool = qrGetPool(sizeof(TqrThreadStates::TqrThreadState));
  return pool;
}

}  // namespace

void TqrInternalReadWritePortal::WaitWithoutLimit(OsEvent* event) {
  // A signalled event is taken by the first try; only a thread that must
  // block is counted, so Waiting() tells a test which threads the portal
  // holds up.
  if (qrWaitForSingleObject(event, 0) == WAIT_OBJECT_0) return;
  waiting_.fetch_add(1);
  qrWaitForSingleObject(event, INFINITE);
  waiting_.fetch_sub(1);
}

// ---- thread states

TqrThreadStates::~TqrThreadStates() {
  for (auto& bucket : buckets_) {
    TqrThreadState* s = bucket.exchange(nullptr);
    while (s) {
      TqrThreadState* next = s->Next.load();
      s->~TqrThreadState();
      try {
        qrPoolFree(StatePool(), s);
      } catch (...) {
        // The pool refused its own record; nothing sound is left to do.
      }
      s = next;
    }
  }
}

TqrThreadStates::TqrThreadState* TqrThreadStates::GetState() {
  const uint32_t me = CurrentThreadId();
  std::atomic<TqrThreadState*>& bucket = buckets_[BucketOf(me)];

  for (TqrThreadState* s = bucket.load(); s; s = s->Next.load())
    if (s->ThreadID.load() == me) return s;

  TqrThreadState* state = nullptr;
  for (TqrThreadState* s = bucket.load(); s && !state; s = s->Next.load())
    if (s->Claimed.exchange(kClaimed) != kClaimed) state = s;

  if (!state) {
    state = new (qrPoolAlloc(StatePool())) TqrThreadState();
    // Link the record before it becomes the head, so a thread walking the
    // bucket at that moment still sees the whole chain.
    TqrThreadState* head = bucket.load();
    do {
      state->Next.store(head);
    } while (!bucket.compare_exchange_weak(head, state));
  }

  uint32_t expected = 0;
  state->ThreadID.compare_exchange_strong(expected, me);
  QR_CHECK(state->ThreadID.load() == me, kPortalModule);
  return state;
}

void TqrThreadStates::ReleaseState(TqrThreadState* state) {
  state->ThreadID.exchange(0);
  state->Claimed.exchange(0);
}

// ---- portal

TqrInternalReadWritePortal::TqrInternalReadWritePortal() {
  threadStates_ = create<TqrThreadStates>();
  readEvent_ = qrCreateEvent(true, true);
  writeEvent_ = qrCreateEvent(false, false);
  if (!readEvent_ || !writeEvent_) {
    qrCloseEvent(readEvent_);
    qrCloseEvent(writeEvent_);
    qrFreeAndNil(threadStates_);
    qrRaiseOutOfMemory();
  }
}

TqrInternalReadWritePortal::~TqrInternalReadWritePortal() {
  qrCloseEvent(readEvent_);
  qrCloseEvent(writeEvent_);
  try {
    qrFreeAndNil(threadStates_);
  } catch (...) {
  }
}

void TqrInternalReadWritePortal::BeforeDestruction() {
  BeginWrite();
  // The last reader or writer may still be setting an event or releasing
  // its record right after the counter let this thread in.
  while (leaving_.load() != 0) std::this_thread::yield();
  TqrObject::BeforeDestruction();
}

void TqrInternalReadWritePortal::BeginRead() {
  TqrThreadStates::TqrThreadState* state = threadStates_->GetState();
  ++state->ReadCount;
  if (writerId_.load() == CurrentThreadId() || state->ReadCount > 1) return;
  WaitWithoutLimit(readEvent_);
  for (;;) {
    if (counter_.fetch_sub(1) - 1 > 0) {
      state->Counted = true;
      return;
    }
    // A writer holds or is taking the portal: undo, and let a writer that
    // waits for the last reader go on.
    if (counter_.fetch_add(1) + 1 == kFree) qrSetEvent(writeEvent_);
    std::this_thread::yield();
    WaitWithoutLimit(readEvent_);
  }
}

void TqrInternalReadWritePortal::EndRead() {
  TqrThreadStates::TqrThreadState* state = threadStates_->GetState();
  if (--state->ReadCount != 0) return;
  const bool counted = state->Counted;
  state->Counted = false;
  threadStates_->ReleaseState(state);
  if (!counted) return;  // begun inside this thread's write
  if (writerId_.load() == CurrentThreadId()) {
    // Begun before this thread's write, which holds the portal: the unit
    // goes back now, or the write's end would leave the counter one short.
    counter_.fetch_add(1);
    return;
  }
  leaving_.fetch_add(1);
  int32_t n = counter_.fetch_add(1) + 1;
  if (n == kFree || (n <= 0 && n % kFree == 0)) qrSetEvent(writeEvent_);
  leaving_.fetch_sub(1);
}

bool TqrInternalReadWritePortal::BeginWrite() {
  const uint32_t me = CurrentThreadId();
  if (writerId_.load() == me) {
    ++writerCount_;
    return true;
  }
  qrResetEvent(readEvent_);
  const uint32_t generation = generation_.load();
  TqrThreadStates::TqrThreadState* state = threadStates_->GetState();
  const bool reads = state->Counted;
  if (reads) counter_.fetch_add(1);  // give the own read back while waiting
  for (;;) {
    if (counter_.fetch_add(-kFree) == kFree) break;
    // Undo.  When the value before the undo was 0, this undo itself made
    // the portal free: retry at once instead of waiting for a signal that
    // nobody will give.
    if (counter_.fetch_add(kFree) != 0) WaitWithoutLimit(writeEvent_);
  }
  qrResetEvent(readEvent_);
  if (reads) counter_.fetch_sub(1);
  writerId_.store(me);
  const uint32_t newGeneration = generation_.fetch_add(1) + 1;
  ++writerCount_;
  return newGeneration == generation + 1;
}

void TqrInternalReadWritePortal::EndWrite() {
  QR_CHECK(writerId_.load() == CurrentThreadId(), kPortalModule);
  TqrThreadStates::TqrThreadState* state = threadStates_->GetState();
  if (--writerCount_ != 0) {
    if (state->ReadCount == 0) threadStates_->ReleaseState(state);
    return;
  }
  leaving_.fetch_add(1);
  writerId_.store(0);
  counter_.fetch_add(kFree);
  qrSetEvent(writeEvent_);
  qrSetEvent(readEvent_);
  if (state->ReadCount == 0) threadStates_->ReleaseState(state);
  leaving_.fetch_sub(1);
}

void TqrInternalReadWritePortal::LazyBeginRead(std::atomic<TqrInternalReadWritePortal*>& portal) {
  TqrInternalReadWritePortal* p = portal.load();
  if (!p) {
    qrOwned<TqrInternalReadWritePortal> mine(create<TqrInternalReadWritePortal>());
    mine->BeginRead();
    p = qrLockedCompareExchangeObject(portal, mine.get(), static_cast<TqrInternalReadWritePortal*>(nullptr));
    if (!p) {
      mine.release();  // published, and read by this thread
      return;
    }
    mine->EndRead();
  }
  p->BeginRead();
}

}  // namespace qr
