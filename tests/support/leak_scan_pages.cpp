// Linked into the sanitizer build's test programs and qrtool: the pages of
// the program's zero-initialised globals mapped in one system call before
// the leak check reads them at exit.
//
// The leak check reads every word of the program's globals, some 12 MB of
// them, most in the sanitizer runtime's own tables and never touched: each
// untouched page cost a page fault of its own, a third of a short run's
// system time where faults are dear, and the shell checks start these
// programs thousands of times.  Mapped ahead (the kernel's shared zero page,
// read-only: no memory is used), the same words are read with none.  The
// leak check itself is unchanged: it still reads every word.
//
// Invariant: this handler is registered after the sanitizer runtime's own
// at-exit leak check (that is installed at its start, before any static
// constructor runs), so it runs before it.  A kernel without the advice
// (before Linux 5.14) refuses it and nothing changes.
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

extern "C" char __bss_start[], _end[];

namespace {

void MapGlobalsForTheLeakScan() {
  const uintptr_t page = 4096;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(__bss_start) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(_end) + page - 1) & ~(page - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ);
}

struct Registration {
  Registration() { std::atexit(MapGlobalsForTheLeakScan); }
} registration;

}  // namespace
