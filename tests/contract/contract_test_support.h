// Small fixtures the contract tests share: a fake tick clock, the per-thread
// callback slot and a recorder in place of the system's thread priorities.
#pragma once

#include "contract/qrsrTimeoutHandling.h"
#include "foundation/qrllSync.h"
#include "foundation/thread_priority.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace qr::test {

// Installs a tick source the test moves by hand; restores the real one.
class FakeClock {
 public:
  explicit FakeClock(uint64_t start) {
    Ticks().store(start);
    previous_ = qrSetTickSource(&Read);
  }
  ~FakeClock() { qrSetTickSource(previous_); }
  uint64_t Now() const { return Ticks().load(); }
  void Set(uint64_t t) { Ticks().store(t); }
  void Advance(uint64_t ms) { Ticks().fetch_add(ms); }

 private:
  static std::atomic<uint64_t>& Ticks() {
    static std::atomic<uint64_t> t{0};
    return t;
  }
  static uint64_t Read() { return Ticks().load(); }
  TqrTickSource previous_;
};

// Sets the calling thread's callback slot for a scope.
class ThreadCallbackScope {
 public:
  explicit ThreadCallbackScope(void (*fn)()) : fn_(fn) {
    qrSetThreadCallback({[](void* self) { static_cast<ThreadCallbackScope*>(self)->fn_(); }, this});
  }
  ~ThreadCallbackScope() { qrClearThreadCallback(); }

 private:
  void (*fn_)();
};

// Stands in for the system's thread priorities: Get answers `current`, Set
// records the value and makes it current.
class PriorityRecorder {
 public:
  explicit PriorityRecorder(int32_t current) {
    State& s = Shared();
    std::lock_guard<std::mutex> g(s.m);
    s.current = current;
    s.sets.clear();
    previous_ = qrSetThreadPriorityShim({&Get, &Set});
  }
  ~PriorityRecorder() { qrSetThreadPriorityShim(previous_); }
  std::vector<int32_t> Sets() const {
    std::lock_guard<std::mutex> g(Shared().m);
    return Shared().sets;
  }

 private:
  struct State {
    std::mutex m;
    int32_t current = 0;
    std::vector<int32_t> sets;
  };
  static State& Shared() {
    static State s;
    return s;
  }
  static int32_t Get() {
    std::lock_guard<std::mutex> g(Shared().m);
    return Shared().current;
  }
  static void Set(int32_t p) {
    std::lock_guard<std::mutex> g(Shared().m);
    Shared().current = p;
    Shared().sets.push_back(p);
  }
  TqrThreadPriorityShim previous_;
};

}  // namespace qr::test
