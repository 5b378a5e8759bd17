/*
 * Fetches the kernel's id of the calling thread and caches it for CurrentThreadId.
 */
#include "foundation/thread_id.h"
#include <unistd.h>

namespace qr {

namespace detail {

constinit thread_local uint32_t tlsThreadId = 0;

uint32_t FetchThreadId() {
  tlsThreadId = static_cast<uint32_t>(gettid());
  return tlsThreadId;
}

}  // namespace detail

}  // namespace qr
