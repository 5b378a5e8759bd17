#include "os_event.h"

#include <cerrno>
#include <chrono>
#include <new>

#include "qrllMemoryManager.h"

namespace qr {

void OsEvent::Set() {
  // Notified under the mutex: a released waiter may close the event as soon
  // as it returns, so Set must not touch it after unlocking.
  std::lock_guard<std::mutex> g(mutex_);
  signalled_ = true;
  if (manual_)
    cond_.notify_all();
  else
    cond_.notify_one();
}

void OsEvent::Reset() {
  std::lock_guard<std::mutex> g(mutex_);
  signalled_ = false;
}

uint32_t OsEvent::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(mutex_);
  auto ready = [this] { return signalled_; };
  if (timeoutMs == INFINITE) {
    cond_.wait(g, ready);
  } else if (!cond_.wait_for(g, std::chrono::milliseconds(timeoutMs), ready)) {
    return WAIT_TIMEOUT;
  }
  if (!manual_) signalled_ = false;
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
