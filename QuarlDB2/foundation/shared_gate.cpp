#include "foundation/shared_gate.h"
#include "foundation/consistency_check.h"
#include <algorithm>
#include <vector>

namespace qr {

namespace {

constexpr const char* kGateModule = "shared_gate";

// The gates this thread reads: how deep, and whether the read is counted in
// the gate's readers (a read begun by the gate's writer is not, until the
// write ends).  A thread reads a handful of gates at most.
struct HeldRead {
  const TqrSharedGate* Gate;
  uint32_t Depth;
  bool Counted;
};
thread_local std::vector<HeldRead> tReads;

HeldRead* Find(const TqrSharedGate* gate) {
  for (HeldRead& h : tReads)
    if (h.Gate == gate) return &h;
  return nullptr;
}

}  // namespace

TqrSharedGate::TqrSharedGate(TqrLockLevel level) { writers_.reset(qr::create<TqrPadlock>(level)); }

TqrSharedGate::~TqrSharedGate() = default;

void TqrSharedGate::EnterRead() {
  if (HeldRead* h = Find(this)) {
    ++h->Depth;
    return;
  }
  if (writer_.load(std::memory_order_relaxed) == detail::PadlockIdentity()) {
    tReads.push_back({this, 1, false});
    return;
  }
  for (;;) {
    // Counted first, then the look: a writer that closes the gate at the same
    // time either sees this reader and waits for it, or is seen here.
    readers_.fetch_add(1);
    if (closed_.load() == 0) break;
    readers_.fetch_sub(1);
    readers_.notify_all();
    closed_.wait(1);
  }
  tReads.push_back({this, 1, true});
}

void TqrSharedGate::LeaveRead() {
  HeldRead* h = Find(this);
  QR_CHECK(h != nullptr && h->Depth > 0, kGateModule);
  if (--h->Depth > 0) return;
  const bool counted = h->Counted;
  *h = tReads.back();
  tReads.pop_back();
  if (!counted) return;
  readers_.fetch_sub(1);
  // Only a closing writer waits for the count.
  if (closed_.load() != 0) readers_.notify_all();
}

void TqrSharedGate::EnterWrite() {
  writers_->Lock();
  if (writeDepth_++ > 0) return;
  writer_.store(detail::PadlockIdentity(), std::memory_order_relaxed);
  closed_.store(1);
  // This thread's own read stays inside; every other reader leaves.
  const HeldRead* own = Find(this);
  const uint32_t mine = own != nullptr && own->Counted ? 1 : 0;
  for (uint32_t n = readers_.load(); n != mine; n = readers_.load()) readers_.wait(n);
}

void TqrSharedGate::LeaveWrite() {
  QR_CHECK(writer_.load(std::memory_order_relaxed) == detail::PadlockIdentity() && writeDepth_ > 0, kGateModule);
  if (--writeDepth_ > 0) {
    writers_->Unlock();
    return;
  }
  // A read begun during the write goes on as a counted one, so no writer
  // comes in under it.
  if (HeldRead* h = Find(this); h != nullptr && !h->Counted) {
    h->Counted = true;
    readers_.fetch_add(1);
  }
  writer_.store(0, std::memory_order_relaxed);
  closed_.store(0);
  closed_.notify_all();
  writers_->Unlock();
}

}  // namespace qr
