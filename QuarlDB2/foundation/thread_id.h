// The calling thread's 32-bit identifier (the kernel's thread id), which
// locks record as their owner and hash on.  Unique among live threads.
#pragma once

#include <cstdint>

namespace qr {

namespace detail {
// 0 until the thread first asks (no thread has id 0).
extern constinit thread_local uint32_t tlsThreadId;
uint32_t FetchThreadId();
}  // namespace detail

inline uint32_t CurrentThreadId() {
  const uint32_t id = detail::tlsThreadId;
  return id != 0 ? id : detail::FetchThreadId();
}

}  // namespace qr
