// A stand-in instrumentation library for the memory manager's tests: each
// entry point counts its calls in HookCalls (in lookup order).  Built once
// whole and once without its last entry point.
#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {

std::atomic<int64_t> HookCalls[16];

void BeforeGetMem(size_t*) { ++HookCalls[0]; }
void AfterGetMem(size_t, void**) { ++HookCalls[1]; }
void BeforeFreeMem(void**) { ++HookCalls[2]; }
void BeforeReallocMem(void**, size_t*) { ++HookCalls[3]; }
void AfterReallocMem(size_t, void**) { ++HookCalls[4]; }
void BeforeGetAllocSize(void**) { ++HookCalls[5]; }
void AfterGetAllocSize(void*, size_t*) { ++HookCalls[6]; }
void AfterBlockPoolCommittedAlloc(void*) { ++HookCalls[7]; }
void BeforeBlockPoolCommittedDispose(void*) { ++HookCalls[8]; }
void AfterBlockPoolCommittedLargeAlloc(void*) { ++HookCalls[9]; }
void BeforeBlockPoolCommittedLargeDispose(void*) { ++HookCalls[10]; }
void AfterBlockPoolPhysicalAlloc(void*) { ++HookCalls[11]; }
void BeforeBlockPoolPhysicalDispose(void*) { ++HookCalls[12]; }
void BeforeGetPool(size_t*) { ++HookCalls[13]; }
void AfterMemoryPoolAlloc(uintptr_t, void**) { ++HookCalls[14]; }
#ifndef QR_HOOK_INCOMPLETE
void BeforeMemoryPoolDispose(void**) { ++HookCalls[15]; }
#endif
}
