// The engine's memory operations table: item pools and large blocks for
// ordinary allocations, block pools for blocks and cache chunks, and the
// clean-up thread that gives free memory back in the background.
//
// Lifecycle: the table is built once per process (qrBuildOperations); each
// user attaches and detaches through the table's entries; the last detach
// stops the clean-up thread and the modules below.  The clean-up thread
// ticks every 500 ms: every tick cleans the item pools, steps 1 and 3 clean
// the block pools, step 5 returns cached slots to the system and starts the
// cycle again.  A tick that raises is counted; after more than 10 the thread
// ends (memory is then no longer given back in the background).
#pragma once

#include "foundation/qrllMemoryManager.h"
#include <cstdint>
#include <string>

namespace qr {

// The engine's table, built and started on the first call.
const TqrMemoryOperations& qrBuildOperations();

// Users attached to the engine's table (0 once it has shut down).
int32_t qrEngineMemoryUsers();

// The name of the per-process sharing mapping: "__QuarlMM4__" and the four
// bytes of the process id, lowest first, as two upper-case hex digits each.
std::string qrMemoryMappingName(uint32_t processId);

// The allocator behind the allocation routines.  The setting chooses unless
// the environment variable QR_MM says "engine" or "heap".  Choosing the
// engine installs a table that frees blocks by address: blocks of the engine
// (inside its slot arena or in its large-block directory) go to the engine,
// anything else to the heap table that gave it out before the switch.
enum class TqrMemoryManagerChoice { Heap, Engine };
TqrMemoryManagerChoice qrSelectMemoryManager(TqrMemoryManagerChoice setting = TqrMemoryManagerChoice::Heap);

// Clean-up thread state, for diagnostics and tests.
struct TqrCleanupThreadState {
  bool Running = false;
  bool Done = false;     // the thread has ended (stop or too many failures)
  int64_t Ticks = 0;
  int32_t Errors = 0;
};
TqrCleanupThreadState qrCleanupThreadState();

namespace detail {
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
