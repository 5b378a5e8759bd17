/*
 * Turns chunk requests into block pool calls; a freed handle carries no size class, so the owning
 * pool is looked up from its address.
 */
#include "foundation/qrmmChunkManager.h"
#include "foundation/qrmmBlockManagerCommitted.h"

namespace qr::mm {

uintptr_t qrChunkAlloc(int32_t sizeClass) {
  if (sizeClass < 0 || sizeClass >= qrBlockClassCount) return 0;
  return reinterpret_cast<uintptr_t>(qrBlockPoolAllocBlock(qrBlockPoolOfClass(sizeClass)));
}

bool qrChunkFree(uintptr_t handle) {
  if (handle == 0 || handle % 4096 != 0) return false;
  void* p = reinterpret_cast<void*>(handle);
  TqrBlockPool* pool = qrBlockPoolOwning(p);
  return pool && qrBlockPoolFreeBlock(*pool, p);
}

}  // namespace qr::mm
