// A short watch before a blocking wait, for the shared-memory channels'
// request and reply hand-overs.
//
// On one machine a request's answer usually comes within microseconds, and
// a sleep costs each end a trip through the scheduler; so a waiter first
// checks for a bounded time (kSpinLimit) whether what it waits for came,
// and only then sleeps.  A waiter whose watches keep running out stops
// watching for a while, so an idle connection costs no processor time.
// Sockets do not watch: each look there is a system call, and watching made
// round trips over loopback TCP slower, not faster, on a busy machine.
//
// Invariants: a watch never lasts longer than kSpinLimit plus two looks;
// the budget's counters are hints (relaxed atomics), never a correctness
// condition: the blocking wait that follows decides.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qr {

class TqrSpinBudget {
 public:
  static constexpr std::chrono::nanoseconds kSpinLimit{20000};
  // Watches missed in a row before the watching pauses, and the waits the
  // pause lasts.
  static constexpr uint32_t kMissesBeforePause = 4;
  static constexpr uint32_t kWaitsPaused = 64;

  // Calls ready() until it answers true (then true) or the limit passes
  // (then false); while the budget is paused, after one look.
  template <class Ready>
  bool Spin(Ready&& ready) {
    if (ready()) return true;
    const uint32_t paused = paused_.load(std::memory_order_relaxed);
    if (paused > 0) {
      paused_.store(paused - 1, std::memory_order_relaxed);
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + kSpinLimit;
    for (uint32_t i = 1;; ++i) {
      if (ready()) {
        misses_.store(0, std::memory_order_relaxed);
        return true;
      }
      Relax();
      if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    const uint32_t misses = misses_.load(std::memory_order_relaxed) + 1;
    misses_.store(misses >= kMissesBeforePause ? 0 : misses, std::memory_order_relaxed);
    if (misses >= kMissesBeforePause) paused_.store(kWaitsPaused, std::memory_order_relaxed);
    return false;
  }

 private:
  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<uint32_t> misses_{0};
  std::atomic<uint32_t> paused_{0};
};

}  // namespace qr
