#include "foundation/os_event.h"
#include "foundation/qrllMemoryManager.h"
#include <cerrno>
#include <chrono>
#include <new>

namespace qr {

void OsEvent::Set() {
  // Notified under the mutex: a released waiter may close the event as soon
  // as it returns, so Set must not touch it after unlocking.
  std::lock_guard<std::mutex> g(mutex_);
  if (manual_) {
    signalled_ = true;
    cond_.notify_all();
  } else if (waiters_ > releases_) {
    // Each Set releases its own waiter: two Sets before the first released
    // thread runs release two threads, not one.
    ++releases_;
    cond_.notify_one();
  } else {
    signalled_ = true;
  }
}

void OsEvent::Reset() {
  std::lock_guard<std::mutex> g(mutex_);
  signalled_ = false;
}

uint32_t OsEvent::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(mutex_);
  auto until = [&](auto ready) {
    if (timeoutMs == INFINITE) {
      cond_.wait(g, ready);
      return true;
    }
    return cond_.wait_for(g, std::chrono::milliseconds(timeoutMs), ready);
  };
  if (manual_) return until([this] { return signalled_; }) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  if (signalled_) {
    signalled_ = false;
    return WAIT_OBJECT_0;
  }
  ++waiters_;
  const bool released = until([this] { return releases_ > 0; });
  --waiters_;
  if (!released) return WAIT_TIMEOUT;
  --releases_;
  return WAIT_OBJECT_0;
}

OsEvent* qrCreateEvent(bool manualReset, bool initialState) {
  void* memory = qrMemoryOperations().Allocate(sizeof(OsEvent));
  return memory ? new (memory) OsEvent(manualReset, initialState) : nullptr;
}

void qrCloseEvent(OsEvent* event) {
  if (!event) return;
  event->~OsEvent();
  qrMemoryOperations().Free(event);
}

bool qrSetEvent(OsEvent* event) {
  if (!event) {
    errno = EINVAL;
    return false;
  }
  event->Set();
  return true;
}

bool qrResetEvent(OsEvent* event) {
  if (!event) {
    errno = EINVAL;
    return false;
  }
  event->Reset();
  return true;
}

uint32_t qrWaitForSingleObject(OsEvent* event, uint32_t timeoutMs) {
  if (!event) {
    errno = EINVAL;
    return WAIT_FAILED;
  }
  return event->Wait(timeoutMs);
}

}  // namespace qr
