// Memory streams: the engine's in-memory byte streams.
//
// TqrMemoryStream holds dictionaries, settings blocks, record batches and the
// bodies of requests and replies.  It grows by reserving address space first
// (doubling from its initial reservation) and committing it 4 KB at a time, so
// a large stream is not copied on every growth; when the address range right
// after the reservation is free the reservation is extended in place and the
// data never moves.
//
// Invariants of TqrMemoryStream:
//   1. Memory() is null exactly when ReservedSize() is 0.
//   2. Capacity() (the committed bytes) is a multiple of 4096 and never above
//      ReservedSize(); nothing is committed without memory.
//   3. Committed memory stays committed until Clear or destruction: shrinking
//      the size or asking for a smaller capacity gives nothing back.
//   4. A failed growth leaves memory, size and position as they were.
//   5. Memory a growth makes usable reads as zeros, as fresh pages do.
//   6. A stream destroyed hands a reservation of at most 1 MB to its thread,
//      which keeps two at most, unmapped when the thread ends; the thread's
//      next new stream starts in one that is large enough, trimmed to its
//      own reservation, so a short-lived stream (a batch, a request) costs
//      neither the mapping nor a page fault per page.  Clear unmaps.
// TqrStaticMemoryStream reads and writes a caller's buffer of fixed size.
// Streams belong to one thread at a time; nothing is locked.
#pragma once

#include "foundation/qrllList.h"
#include "foundation/stream.h"
#include <cstdint>

namespace qr {

class TqrCustomMemoryStream : public TStream {
  QR_CLASS(TqrCustomMemoryStream, TStream)
 public:
  // Copies min(count, size - position) bytes; 0 when the position or count is
  // negative or nothing lies after the position.
  int32_t Read(void* buffer, int32_t count) override;
  // Sets the position (it may lie outside 0..size) and answers it.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }

  void* Memory() const { return memory_; }
  TStream* AsStream() { return this; }
  // Forgets the memory: size 0, position 0 (TqrMemoryStream also releases it).
  virtual void Clear();

 protected:
  void SetPointer(void* memory, int64_t size);

  uint8_t* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

class TqrMemoryStream : public TqrCustomMemoryStream {
  QR_CLASS(TqrMemoryStream, TqrCustomMemoryStream)
 public:
  static constexpr int64_t kDefaultReserveSize = 524288;
  static constexpr int64_t kReserveGranularity = 65536;
  static constexpr int64_t kPageSize = 4096;

  // The initial reservation is reserveSize rounded up to 64 KB, or 512 KB when
  // reserveSize is below 64 KB.  Nothing is reserved before the first growth.
  explicit TqrMemoryStream(int64_t reserveSize = 0);
  ~TqrMemoryStream() override;

  // Stores count bytes at the position, growing the stream; 0 (nothing
  // written) when the position or count is negative or the end would pass
  // 2^31 - 1.
  int32_t Write(const void* buffer, int32_t count) override;
  // Commits memory for a larger size; a position beyond the new size moves to
  // the new end.  Raises EStreamError for a negative size.
  void SetSize(int64_t newSize) override;
  // Capacity 0 releases everything; otherwise see Realloc.
  void SetCapacity(int64_t newCapacity);
  // Releases all memory: capacity, size and position 0.
  void Clear() override;

  int64_t Capacity() const { return committed_; }
  int64_t ReservedSize() const { return reserved_; }
  int64_t InitialReserveSize() const { return initialReserve_; }
  // Number of reservation bases kept after an in-place extension (0 while the
  // memory is one reservation).
  size_t ReservationBaseCount() const { return bases_ ? static_cast<size_t>(bases_->Count()) : 0; }

 protected:
  // Makes newCapacity (rounded up to 4096, never below the committed size)
  // bytes usable and answers the memory; raises EOutOfMemory beyond the
  // reservation limit and the OS error `qrErrOsError` (11047) when the system refuses.
  virtual uint8_t* Realloc(int64_t& newCapacity);

 private:
  // Makes [from, to) usable: bytes still mapped from earlier use are
  // zeroed, the rest are committed.
  void Expose(int64_t from, int64_t to);
  [[noreturn]] void RaiseOSError(int osError);
  // Unmaps every reserved range; answers the errno of a failed unmap or 0.
  int ReleaseAll() noexcept;

  int64_t initialReserve_;
  int64_t reserved_ = 0;
  int64_t committed_ = 0;
  // Bytes from memory_ that are mapped read-write (a reservation taken from
  // the thread's kept ones may have more than committed_); never below
  // committed_ while there is memory.
  int64_t writable_ = 0;
  // Made only once the reservation was extended in place: the first base and
  // each extension's base, in address order; together they cover
  // [memory_, memory_ + reserved_) without a gap.
  TqrList* bases_ = nullptr;
};

class TqrStaticMemoryStream : public TqrCustomMemoryStream {
  QR_CLASS(TqrStaticMemoryStream, TqrCustomMemoryStream)
 public:
  // The caller owns the buffer and keeps it alive as long as the stream.
  TqrStaticMemoryStream(void* memory, int64_t size);
  // Copies at most size - position bytes; 0 when the write starts at or past
  // the end.
  int32_t Write(const void* buffer, int32_t count) override;
  // The size is the buffer's; raises EStreamError for any other size.
  void SetSize(int64_t newSize) override;
};

}  // namespace qr
