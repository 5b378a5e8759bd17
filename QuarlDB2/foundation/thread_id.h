// The calling thread's 32-bit identifier (the kernel's thread id), which
// locks record as their owner and hash on.  Unique among live threads.
#pragma once

#include <cstdint>

namespace qr {

uint32_t CurrentThreadId();

}  // namespace qr
