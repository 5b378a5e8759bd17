// The calling thread's scheduling priority, in the engine's priority scale
// (-15 idle, -2 lowest, -1 below normal, 0 normal, 1 above normal, 2 highest,
// 15 time-critical).
//
// Linux has no per-thread priority of that kind; the default shim maps the
// scale onto the thread's nice value (setpriority on the thread id) and gives
// up quietly where the system refuses (raising priority needs privileges).
// Tests install their own shim to see what the engine asked for.
#pragma once

#include <cstdint>

namespace qr {

struct TqrThreadPriorityShim {
  int32_t (*Get)();
  void (*Set)(int32_t priority);
};

int32_t qrGetCurrentThreadPriority();
void qrSetCurrentThreadPriority(int32_t priority);

// Installs a shim (both routines set) and answers the previous one; a shim
// with null routines restores the system's.
TqrThreadPriorityShim qrSetThreadPriorityShim(TqrThreadPriorityShim shim);

// The mapping of the default shim, exposed for its tests.
int qrThreadPriorityToNice(int32_t priority);
int32_t qrNiceToThreadPriority(int nice);

}  // namespace qr
