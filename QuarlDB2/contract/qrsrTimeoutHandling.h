// The engine contract's side of the per-thread request deadlines
// (foundation/thread_deadline.h): starting the module joins them to the
// session lock (contract/simple_lock.h), whose scopes and failed-session flag
// they serve.
#pragma once

#include "foundation/thread_deadline.h"

namespace qr {

// Starting the module points the session lock's hooks (simple_lock.h) at the
// routines of foundation/thread_deadline.h; ending it points them back at the inert defaults.
void qrStartTimeoutHandling();
void qrStopTimeoutHandling();

}  // namespace qr
