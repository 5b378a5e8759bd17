#include "foundation/thread_id.h"
#include <unistd.h>

namespace qr {

uint32_t CurrentThreadId() {
  thread_local const uint32_t id = static_cast<uint32_t>(gettid());
  return id;
}

}  // namespace qr
