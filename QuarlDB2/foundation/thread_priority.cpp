#include "foundation/thread_priority.h"
#include <atomic>
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qr {
namespace {

int32_t SystemGet() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  if (nice == -1 && errno != 0) return 0;
  return qrNiceToThreadPriority(nice);
}

void SystemSet(int32_t priority) {
  // Best effort, as the platform's call: a refusal leaves the priority as it is.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), qrThreadPriorityToNice(priority));
}

std::atomic<int32_t (*)()> gGet{&SystemGet};
std::atomic<void (*)(int32_t)> gSet{&SystemSet};

}  // namespace

int qrThreadPriorityToNice(int32_t priority) {
  // Five nice steps per level, as the engine's threads are set, clamped to
  // what Linux allows (idle 19 ... time-critical -20).
  int64_t n = -5 * int64_t{priority};
  return static_cast<int>(n < -20 ? -20 : n > 19 ? 19 : n);
}

int32_t qrNiceToThreadPriority(int nice) {
  if (nice >= 15) return -15;
  if (nice >= 8) return -2;
  if (nice >= 3) return -1;
  if (nice > -3) return 0;
  if (nice > -8) return 1;
  if (nice > -15) return 2;
  return 15;
}

int32_t qrGetCurrentThreadPriority() { return gGet.load(std::memory_order_acquire)(); }

void qrSetCurrentThreadPriority(int32_t priority) { gSet.load(std::memory_order_acquire)(priority); }

TqrThreadPriorityShim qrSetThreadPriorityShim(TqrThreadPriorityShim shim) {
  if (!shim.Get || !shim.Set) shim = {&SystemGet, &SystemSet};
  TqrThreadPriorityShim old{gGet.exchange(shim.Get, std::memory_order_acq_rel),
                            gSet.exchange(shim.Set, std::memory_order_acq_rel)};
  return old;
}

}  // namespace qr
