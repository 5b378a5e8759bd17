// Cache chunks: a chunk of size class c is a block of block pool c, and its
// handle is its address (mapping a committed chunk is the identity).
#pragma once

#include <cstdint>

namespace qr::mm {

// A block of 4096 shl sizeClass bytes as a handle, or 0 (also for a class
// outside 0 .. 4).
uintptr_t qrChunkAlloc(int32_t sizeClass);
// Frees into the pool owning the handle's slot; false for a handle that is
// not 4096-aligned, not a block of any pool, or already free.
bool qrChunkFree(uintptr_t handle);

}  // namespace qr::mm
