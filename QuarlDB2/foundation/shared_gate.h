// A gate that readers pass together and a writer closes to have it alone.
//
// Readers take no lock between themselves: entering is an increment of one
// counter and a look at the gate's state, so many threads reading one table
// never queue behind each other.  A writer closes the gate, waits for the
// readers inside to leave, and readers that come meanwhile wait for it to
// open again.  Both sides are re-entrant per thread, and the writing thread
// may read as well (a read it begins while writing keeps the gate, as a read,
// until it ends).  A thread leaves what it entered; entering and leaving on
// different threads is not allowed.
//
// Writers are ranked by the padlock that orders them (its level); readers
// are not ranked.
#pragma once

#include "foundation/qrllSync.h"
#include <atomic>
#include <cstdint>

namespace qr {

class TqrSharedGate {
 public:
  explicit TqrSharedGate(TqrLockLevel level);
  ~TqrSharedGate();
  TqrSharedGate(const TqrSharedGate&) = delete;
  TqrSharedGate& operator=(const TqrSharedGate&) = delete;

  void EnterRead();
  void LeaveRead();
  void EnterWrite();
  void LeaveWrite();

  // The readers inside, counted once per thread (for tests).
  uint32_t Readers() const { return readers_.load(); }
  // The padlock writers take first; its address orders gates.
  const TqrPadlock* WriterPadlock() const { return writers_.get(); }

 private:
  qrOwned<TqrPadlock> writers_;
  std::atomic<uint32_t> readers_{0};
  std::atomic<uint32_t> closed_{0};
  std::atomic<uintptr_t> writer_{0};
  int32_t writeDepth_ = 0;  // changed only by the writer
};

}  // namespace qr
