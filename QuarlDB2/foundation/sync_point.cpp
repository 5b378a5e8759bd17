/*
 * Keeps a process-wide map from names to callbacks, with an atomic count of its entries beside it,
 * and builds on it a gate that parks a thread inside its callback. A point reads the count first,
 * looks its name up under the registry's mutex only when something is installed, and runs the
 * callback after letting the mutex go. Gate and callback share one state object that either may
 * outlive.
 */
#include "foundation/sync_point.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace qr {
namespace {

struct SyncPointRegistry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<TqrSyncPointCallback>, std::less<>> callbacks;
};

// Callbacks installed: the fast path of a point reads only this.
std::atomic<int> gInstalledSyncPoints{0};

SyncPointRegistry& SyncRegistry() {
  static SyncPointRegistry* registry = new SyncPointRegistry;  // lives to the end of the process
  return *registry;
}

}  // namespace

void qrSyncPoint(std::string_view name) {
  if (gInstalledSyncPoints.load(std::memory_order_acquire) == 0) return;
  // This copy keeps the callback alive once the mutex is dropped. A parked callback holding that
  // mutex would block the gate's destructor, which needs it to remove the name.
  std::shared_ptr<TqrSyncPointCallback> callback;
  {
    SyncPointRegistry& r = SyncRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.callbacks.find(name);
    if (it == r.callbacks.end()) return;
    callback = it->second;
  }
  (*callback)();
}

void qrSetSyncPointCallback(std::string_view name, TqrSyncPointCallback callback) {
  SyncPointRegistry& r = SyncRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.callbacks.find(name);
  if (!callback) {
    if (it != r.callbacks.end()) r.callbacks.erase(it);
  } else if (it != r.callbacks.end()) {
    // A new object replaces the pointer, since another thread may still be running the old
    // callback.
    it->second = std::make_shared<TqrSyncPointCallback>(std::move(callback));
  } else {
    r.callbacks.emplace(std::string(name), std::make_shared<TqrSyncPointCallback>(std::move(callback)));
  }
  gInstalledSyncPoints.store(static_cast<int>(r.callbacks.size()), std::memory_order_release);
}

void qrClearSyncPoints() {
  SyncPointRegistry& r = SyncRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  r.callbacks.clear();
  gInstalledSyncPoints.store(0, std::memory_order_release);
}

// --- gate -------------------------------------------------------------------------------

struct TqrSyncPointGate::State {
  std::mutex lock;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
};

TqrSyncPointGate::TqrSyncPointGate(std::string_view name) : name_(name), state_(std::make_shared<State>()) {
  // The callback captures the shared state and not the gate, so a parked thread can still wake up
  // after the gate is destroyed.
  std::shared_ptr<State> s = state_;
  qrSetSyncPointCallback(name_, [s] {
    std::unique_lock<std::mutex> g(s->lock);
    if (s->reached) return;  // parks one thread, once
    s->reached = true;
    s->changed.notify_all();
    // Waiting gives up the state's lock, which lets WaitReached and Release in. If Release came
    // first, the predicate already holds and the thread does not park.
    s->changed.wait(g, [&] { return s->released; });
  });
}

TqrSyncPointGate::~TqrSyncPointGate() {
  qrSetSyncPointCallback(name_, {});
  Release();
}

bool TqrSyncPointGate::WaitReached(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(state_->lock);
  return state_->changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return state_->reached; });
}

bool TqrSyncPointGate::Reached() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->reached;
}

void TqrSyncPointGate::Release() {
  {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->released = true;
  }
  state_->changed.notify_all();
}

}  // namespace qr
