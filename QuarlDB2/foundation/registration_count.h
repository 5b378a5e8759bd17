// The count behind a register/unregister pair (qrRegister<Subsystem> /
// qrUnregister<Subsystem>): the first start registers, the last stop
// unregisters, so nested start-up scopes and fixtures may start the same
// subsystem again.
//
// Owns: nothing but the count.  Invariants:
//   1. the pair's register step has run exactly when the count is above 0;
//   2. starts and stops of one pair never overlap: a second thread's start
//      waits until the first one's register step has ended, so nobody sees a
//      half-registered subsystem;
//   3. a start whose register step raises leaves the count as it was; a stop
//      without a start does nothing.
// The mutex is held while the step runs; a step may start other pairs (each
// has its own count), never its own.
#pragma once

#include <atomic>
#include <mutex>

namespace qr {

class RegistrationCount {
 public:
  constexpr RegistrationCount() = default;
  RegistrationCount(const RegistrationCount&) = delete;
  RegistrationCount& operator=(const RegistrationCount&) = delete;

  // Runs `registerStep` when nothing is started, then counts the start.
  template <class F>
  void Start(F&& registerStep) {
    std::lock_guard<std::mutex> g(padlock_);
    if (count_.load() == 0) registerStep();
    count_.fetch_add(1);
  }
  // Counts the stop and runs `unregisterStep` when it was the last start.
  template <class F>
  void Stop(F&& unregisterStep) {
    std::lock_guard<std::mutex> g(padlock_);
    const int n = count_.load();
    if (n == 0) return;
    count_.store(n - 1);
    if (n == 1) unregisterStep();
  }
  // Starts not yet stopped.
  int Count() const { return count_.load(); }

 private:
  std::mutex padlock_;
  std::atomic<int> count_{0};
};

}  // namespace qr
