// The engine's memory operations table: item pools and large blocks for
// ordinary allocations, block pools for blocks and cache chunks, and the
// clean-up thread that gives free memory back in the background.
//
// Lifecycle: the table is built once per process (qrBuildOperations); each
// user attaches and detaches through the table's entries; the last detach
// stops the clean-up thread and the modules below.  Separately linked copies
// of this code in one process (shared objects) find the one table through a
// small shared-memory object named after the process (qrMemoryManagerStart):
// the first copy creates it, builds the table and publishes its address;
// later copies wait until it is published and use that table.
//
// An instrumentation library, when one is found and it has all sixteen entry
// points, wraps the table's allocating and freeing entries with its calls.  The clean-up thread
// ticks every 500 ms: every tick cleans the item pools, steps 1 and 3 clean
// the block pools, step 5 returns cached slots to the system and starts the
// cycle again.  A tick that raises is counted; after more than 10 the thread
// ends (memory is then no longer given back in the background).
#pragma once

#include "foundation/qrllMemoryManager.h"
#include <atomic>
#include <cstdint>
#include <string>

namespace qr {

// The engine's table, built and started on the first call.
const TqrMemoryOperations& qrBuildOperations();

// This copy's start and stop of the process's one engine table: creates the
// shared object and builds the table, or joins the table another copy
// published there; then attaches.  Raises EInvalidPointer when the shared
// object cannot be made or read.  Stop detaches; the copy that created the
// shared object removes its name.
const TqrMemoryOperations& qrMemoryManagerStart();
void qrMemoryManagerStop();

// Users attached to the engine's table (0 once it has shut down).
int32_t qrEngineMemoryUsers();

// The name of the per-process sharing mapping: "__QuarlMM4__" and the four
// bytes of the process id, lowest first, as two upper-case hex digits each.
std::string qrMemoryMappingName(uint32_t processId);

// The allocator behind the allocation routines.  The setting chooses unless
// the environment variable QR_MM says "engine" or "heap".  Choosing the
// engine installs a table that frees blocks by address: blocks of the engine
// (inside its slot arena or in its large-block directory) go to the engine,
// anything else to the heap table that gave it out before the switch; the
// same for block-pool blocks and chunks, and block-pool handles copied from
// the heap table keep naming their class.  The switch happens once per
// process and is never undone.
enum class TqrMemoryManagerChoice { Heap, Engine };
TqrMemoryManagerChoice qrSelectMemoryManager(TqrMemoryManagerChoice setting = TqrMemoryManagerChoice::Heap);

// The setting an engine's start passes to qrSelectMemoryManager: the heap
// until the engine's table is shown to be at least as fast.
extern std::atomic<TqrMemoryManagerChoice> qrMemoryManagerSetting;

// Clean-up thread state, for diagnostics and tests.
struct TqrCleanupThreadState {
  bool Running = false;
  bool Done = false;     // the thread has ended (stop or too many failures)
  int64_t Ticks = 0;
  int32_t Errors = 0;
};
TqrCleanupThreadState qrCleanupThreadState();

// The instrumentation library's entry points, in the order they are looked up
// by name.  References of the original are pointers here.
struct TqrMemoryHooks {
  void (*BeforeGetMem)(size_t* size);
  void (*AfterGetMem)(size_t size, void** result);
  void (*BeforeFreeMem)(void** p);
  void (*BeforeReallocMem)(void** p, size_t* size);
  void (*AfterReallocMem)(size_t size, void** result);
  void (*BeforeGetAllocSize)(void** p);
  void (*AfterGetAllocSize)(void* p, size_t* result);
  void (*AfterBlockPoolCommittedAlloc)(void* block);
  void (*BeforeBlockPoolCommittedDispose)(void* block);
  void (*AfterBlockPoolCommittedLargeAlloc)(void* block);     // looked up only
  void (*BeforeBlockPoolCommittedLargeDispose)(void* block);  // looked up only
  void (*AfterBlockPoolPhysicalAlloc)(void* block);
  void (*BeforeBlockPoolPhysicalDispose)(void* block);
  void (*BeforeGetPool)(size_t* itemSize);
  void (*AfterMemoryPoolAlloc)(TqrPoolHandle pool, void** item);
  void (*BeforeMemoryPoolDispose)(void** item);
};
constexpr int32_t qrMemoryHookCount = 16;
extern const char* const qrMemoryHookNames[qrMemoryHookCount];

namespace detail {
// The table published under `name`, or (when there is none, or only one a
// dead process left behind) the one `build` makes, then published there;
// `created` tells which.  The creator's descriptor stays open in *keptFd.
const TqrMemoryOperations* qrShareOperations(const std::string& name, const TqrMemoryOperations* (*build)(),
                                             bool& created, int* keptFd);

// Loads the library at `path`; true, with every entry filled, only when it has
// all sixteen entry points (a library without them stays loaded but unused).
bool qrLoadMemoryHooks(const std::string& path, TqrMemoryHooks& hooks);
// Looks for the library as the table's builder does: one already loaded as
// libQuarlMM4Hook.so; beside the program, named like it with its extension
// replaced by "_QuarlMM4Hook.so"; the same beside the shared object that
// holds this code; the path in the environment variable QuarlMM4Hook.
bool qrFindMemoryHooks(TqrMemoryHooks& hooks);
// `table` with its allocating and freeing entries calling the hooks around
// the table's own.  One wrapped table per process: a later call replaces the
// hooks and entries the wrappers call.
TqrMemoryOperations qrWrapOperations(const TqrMemoryOperations& table, const TqrMemoryHooks& hooks);

// Test hooks: a tick length other than 500 ms, and a function run at the
// start of every tick (it may raise to simulate a failing clean-up step).
void qrSetCleanupTickMs(int32_t ms);
void qrSetCleanupTickHook(void (*hook)(int64_t tick));
// Starts and stops the clean-up thread on its own (the table does both).
void qrStartCleanupThread();
// Stops the thread: sets the stop event and waits up to one second for it.
void qrStopCleanupThread();
}  // namespace detail

}  // namespace qr
