// Named sync points: places in the engine where a test can stop a thread, so
// that the interleaving of two sessions, or of a session and the flush
// thread, is fixed instead of left to the scheduler.
//
// QR_SYNC_POINT("name") marks a place.  It compiles to nothing unless
// QR_SYNC_POINTS is 1 (the build's QR_DEBUG_CHECKS: sanitizer and Debug
// builds); with it, a point costs one atomic load while no test has installed
// anything.  The points of the engine are listed with the lock table
// (foundation/lock_levels.h).
//
// A test installs a callback for a name (qrSetSyncPointCallback), or, for the
// common case, a TqrSyncPointGate: the first thread that reaches the point
// waits there until the test releases it, and the test can wait until it has
// arrived.  Callbacks run in the thread that reached the point, with whatever
// padlocks it holds; none runs under the registry's own mutex.
//
// Invariants:
//   1. The registry maps each name to at most one callback; installing
//      replaces, an empty callback removes.
//   2. A callback removed while a thread runs it stays alive until that run
//      ends.
//   3. A gate parks one thread once; a gate that goes away releases it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#ifndef QR_SYNC_POINTS
#if !defined(NDEBUG) || defined(QR_SANITIZED)
#define QR_SYNC_POINTS 1
#else
#define QR_SYNC_POINTS 0
#endif
#endif

#if QR_SYNC_POINTS
#define QR_SYNC_POINT(name) ::qr::qrSyncPoint(name)
#else
#define QR_SYNC_POINT(name) ((void)0)
#endif

namespace qr {

// True when QR_SYNC_POINT marks reach the registry in this build.
inline constexpr bool qrSyncPointsCompiled = QR_SYNC_POINTS != 0;

using TqrSyncPointCallback = std::function<void()>;

// Runs the callback installed for `name`, if any (what QR_SYNC_POINT calls).
void qrSyncPoint(std::string_view name);
// Installs the callback for `name`, replacing one installed before; an empty
// callback removes it.
void qrSetSyncPointCallback(std::string_view name, TqrSyncPointCallback callback);
// Removes every callback.
void qrClearSyncPoints();

// Holds the first thread that reaches a sync point until Release (or the
// gate's end).
class TqrSyncPointGate {
 public:
  explicit TqrSyncPointGate(std::string_view name);
  // Removes the callback and lets a parked thread go.
  ~TqrSyncPointGate();
  TqrSyncPointGate(const TqrSyncPointGate&) = delete;
  TqrSyncPointGate& operator=(const TqrSyncPointGate&) = delete;

  // Waits until a thread is parked at the point; false when none arrived
  // within timeoutMs.
  bool WaitReached(uint32_t timeoutMs);
  // True once a thread has arrived (it may have gone on since).
  bool Reached() const;
  // Lets the parked thread (or the one that arrives next) go on.
  void Release();

 private:
  struct State;
  std::string name_;
  std::shared_ptr<State> state_;
};

}  // namespace qr
