// The engine's many-readers/one-writer lock (the read/write portal), made
// for code that calls back into itself: reads nest per thread, the writer may
// read and write again, a reader may start to write, and acquiring the write
// side tells whether another writer got in first.
//
// Counter (starts at 65535):
//   65535        free
//   65535 - n    n threads hold an outermost read
//   0            one writer, no readers
//   below 0      a writer whose own thread also reads
// States: free -> read by n threads -> a writer waits (ReadEvent reset: new
// outermost reads wait, readers already in finish; nested reads go on, so a
// re-entering reader cannot deadlock against the waiting writer) -> written
// (WriterID set) -> free at the writer's last EndWrite.
//
// Rules for callers: every BeginRead has its EndRead and every BeginWrite
// its EndWrite on the same thread; a read begun inside a write ends before
// that write.  A read begun before the same thread's write may end inside
// it: its EndRead gives its unit of the counter back then.  Waits have no
// limit, so breaking the rules can wait for ever.
//
// TqrThreadStates keeps each thread's read nesting in small records hashed
// into 16 buckets; records are only ever added to a bucket (walked
// without locks) and are reused by any thread of the bucket once released.
#pragma once

#include "foundation/os_event.h"
#include "foundation/qrllMemoryManager.h"
#include <atomic>
#include <cstdint>

namespace qr {

class TqrThreadStates : public TqrObject {
  QR_CLASS(TqrThreadStates, TqrObject)
 public:
  struct TqrThreadState {
    std::atomic<TqrThreadState*> Next{nullptr};
    std::atomic<uint32_t> Claimed{0xFFFFFFFFu};  // 0xFFFFFFFF owned, 0 free
    int32_t ReadCount = 0;                        // touched by the owner only
    bool Counted = false;  // the outermost read holds one unit of the counter (owner only)
    std::atomic<uint32_t> ThreadID{0};            // 0 when none
  };

  TqrThreadStates() = default;
  // Returns every record to the pool.
  ~TqrThreadStates() override;

  // The calling thread's record: its own, else a free one of its bucket
  // claimed, else a new one.
  TqrThreadState* GetState();
  // Gives the record up (ThreadID, then Claimed back to 0).
  void ReleaseState(TqrThreadState* state);

  // The bucket of a thread: (b0 xor b1) and 15 of its identifier's two
  // lowest bytes.
  static int BucketOf(uint32_t threadId) { return ((threadId & 0xFF) ^ ((threadId >> 8) & 0xFF)) & 15; }

 private:
  std::atomic<TqrThreadState*> buckets_[16] = {};
};

class TqrInternalReadWritePortal : public TqrObject {
  QR_CLASS(TqrInternalReadWritePortal, TqrObject)
 public:
  TqrInternalReadWritePortal();
  ~TqrInternalReadWritePortal() override;

  void BeginRead();
  void EndRead();
  // True when no other thread acquired the write side between this call's
  // start and its acquisition (always true for a nested call of the writer).
  bool BeginWrite();
  // Fails a consistency check when the calling thread is not the writer.
  void EndWrite();

  // When `portal` is nil: makes a portal, begins reading on it and publishes
  // it with a compare-exchange against nil; when another thread published
  // one first, the new one is released and reading begins on the published
  // one.  When `portal` is set, begins reading on it.
  static void LazyBeginRead(std::atomic<TqrInternalReadWritePortal*>& portal);

  // Waits until every reader and writer has left.
  void BeforeDestruction() override;

  int32_t Counter() const { return counter_.load(); }
  uint32_t Generation() const { return generation_.load(); }
  uint32_t WriterID() const { return writerId_.load(); }
  // Nesting of the writer's BeginWrite calls; meaningful on the writer's
  // thread.
  int32_t WriterCount() const { return writerCount_; }
  // Threads blocked in BeginRead, BeginWrite or the destruction until the
  // portal lets them in: a test waits on it to know that a thread is held up,
  // instead of sleeping and hoping it got there.
  int32_t Waiting() const { return waiting_.load(); }

 private:
  std::atomic<int32_t> counter_{65535};
  TqrThreadStates* threadStates_ = nullptr;
  OsEvent* readEvent_ = nullptr;   // manual reset, signalled while no writer waits or writes
  OsEvent* writeEvent_ = nullptr;  // auto reset, set when the last reader or the writer leaves
  std::atomic<uint32_t> writerId_{0};
  int32_t writerCount_ = 0;  // touched by the writer only
  std::atomic<uint32_t> generation_{0};
  // Threads between giving the portal free and their last touch of it; the
  // destroying thread waits for them.
  std::atomic<int32_t> leaving_{0};
  std::atomic<int32_t> waiting_{0};

  // Waits for `event` with no limit; counted in Waiting() while it blocks.
  void WaitWithoutLimit(OsEvent* event);
};

// Holds a read for one scope.
class PortalReadGuard {
 public:
  explicit PortalReadGuard(TqrInternalReadWritePortal& portal) : portal_(portal) { portal_.BeginRead(); }
  ~PortalReadGuard() { portal_.EndRead(); }
  PortalReadGuard(const PortalReadGuard&) = delete;
  PortalReadGuard& operator=(const PortalReadGuard&) = delete;

 private:
  TqrInternalReadWritePortal& portal_;
};

// Holds the write side for one scope; Unchanged() is BeginWrite's answer.
class PortalWriteGuard {
 public:
  explicit PortalWriteGuard(TqrInternalReadWritePortal& portal) : portal_(portal), unchanged_(portal_.BeginWrite()) {}
  ~PortalWriteGuard() { portal_.EndWrite(); }
  PortalWriteGuard(const PortalWriteGuard&) = delete;
  PortalWriteGuard& operator=(const PortalWriteGuard&) = delete;
  bool Unchanged() const { return unchanged_; }

 private:
  TqrInternalReadWritePortal& portal_;
  bool unchanged_;
};

}  // namespace qr
