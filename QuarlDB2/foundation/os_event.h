// Event objects with the wait results of the platform the engine was written
// for, built on a mutex and a condition variable.
//
// An OsEvent* plays the part of an event handle: made by qrCreateEvent
// (nullptr when it cannot be made), released by qrCloseEvent.  Waiting on a
// null handle fails with WAIT_FAILED and errno EINVAL, as a wait on an
// invalid handle does.
//
// Invariants:
//   1. An auto-reset event releases exactly one waiter per Set, also when
//      several Sets come before the released threads run, and is unsignalled
//      again when that waiter returns; a Set with nobody waiting stays (once)
//      until the next wait.
//   2. A manual-reset event stays signalled, releasing every waiter, until
//      Reset.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qr {

constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

class OsEvent {
 public:
  OsEvent(bool manualReset, bool initialState) : manual_(manualReset), signalled_(initialState) {}
  OsEvent(const OsEvent&) = delete;
  OsEvent& operator=(const OsEvent&) = delete;

  void Set();
  void Reset();
  // WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT after timeoutMs (INFINITE:
  // no limit, 0: only a test).
  uint32_t Wait(uint32_t timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  const bool manual_;
  bool signalled_;
  // Auto reset: threads waiting, and Sets granted to them but not yet taken.
  uint32_t waiters_ = 0;
  uint32_t releases_ = 0;
};

// nullptr when the event cannot be made.
OsEvent* qrCreateEvent(bool manualReset, bool initialState);
// Null is ignored.
void qrCloseEvent(OsEvent* event);
// False (errno EINVAL) for a null handle.
bool qrSetEvent(OsEvent* event);
bool qrResetEvent(OsEvent* event);
// As OsEvent::Wait; WAIT_FAILED (errno EINVAL) for a null handle.
uint32_t qrWaitForSingleObject(OsEvent* event, uint32_t timeoutMs);

}  // namespace qr
