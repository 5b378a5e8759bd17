#include "foundation/memory_stream.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllFastMove.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>

namespace qr {

namespace {

constexpr int64_t kMaxReservationToDouble = 1073741822;
constexpr int64_t kMaxStreamEnd = INT32_MAX;

int64_t RoundUp(int64_t v, int64_t unit) { return (v + unit - 1) / unit * unit; }

uint8_t* ReserveRange(void* hint, int64_t bytes, bool exact) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (exact) flags |= MAP_FIXED_NOREPLACE;
  void* p = mmap(hint, static_cast<size_t>(bytes), PROT_NONE, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (exact && p != hint) {  // kernels without MAP_FIXED_NOREPLACE take it as a hint
    munmap(p, static_cast<size_t>(bytes));
    errno = EEXIST;
    return nullptr;
  }
  return static_cast<uint8_t*>(p);
}

// Reservations of destroyed streams, kept by their thread for its next
// streams.  Plain data, so a stream destroyed while the thread ends still
// finds them; the owner below unmaps them at the thread's end.
struct KeptRange {
  uint8_t* base;
  int64_t reserved;
  int64_t writable;
};
constexpr int kKeptRanges = 2;
constexpr int64_t kLargestKept = int64_t{1} << 20;
thread_local KeptRange tKept[kKeptRanges];
thread_local int tKeptCount = 0;
thread_local bool tKeptClosed = false;

struct KeptRangesOwner {
  ~KeptRangesOwner() {
    tKeptClosed = true;
    for (int i = 0; i < tKeptCount; ++i) munmap(tKept[i].base, static_cast<size_t>(tKept[i].reserved));
    tKeptCount = 0;
  }
};
thread_local KeptRangesOwner tKeptOwner;

bool KeepRange(uint8_t* base, int64_t reserved, int64_t writable) noexcept {
  if (tKeptClosed || reserved > kLargestKept) return false;
  (void)&tKeptOwner;  // the first use in a thread registers its end
  if (tKeptCount == kKeptRanges) {
    // The oldest goes: the newest is the likeliest to fit the next stream.
    munmap(tKept[0].base, static_cast<size_t>(tKept[0].reserved));
    for (int i = 1; i < kKeptRanges; ++i) tKept[i - 1] = tKept[i];
    --tKeptCount;
  }
  tKept[tKeptCount++] = {base, reserved, writable};
  return true;
}

// The smallest kept range of at least `reserve` bytes, trimmed to exactly
// that; null when none is large enough.
uint8_t* TakeKeptRange(int64_t reserve, int64_t& writable) noexcept {
  int best = -1;
  for (int i = 0; i < tKeptCount; ++i)
    if (tKept[i].reserved >= reserve && (best < 0 || tKept[i].reserved < tKept[best].reserved)) best = i;
  if (best < 0) return nullptr;
  const KeptRange k = tKept[best];
  for (int i = best + 1; i < tKeptCount; ++i) tKept[i - 1] = tKept[i];
  --tKeptCount;
  if (k.reserved > reserve) munmap(k.base + reserve, static_cast<size_t>(k.reserved - reserve));
  writable = std::min(k.writable, reserve);
  return k.base;
}

}  // namespace

// --- TqrCustomMemoryStream ---------------------------------------------------

int32_t TqrCustomMemoryStream::Read(void* buffer, int32_t count) {
  if (position_ < 0 || count < 0) return 0;
  int64_t avail = size_ - position_;
  if (avail <= 0) return 0;
  int32_t n = avail < count ? static_cast<int32_t>(avail) : count;
  qrMove(memory_ + position_, buffer, n);
  position_ += n;
  return n;
}

int64_t TqrCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning: position_ = offset; break;
    case soCurrent: position_ += offset; break;
    case soEnd: position_ = size_ + offset; break;
  }
  return position_;
}

void TqrCustomMemoryStream::SetPointer(void* memory, int64_t size) {
  memory_ = static_cast<uint8_t*>(memory);
  size_ = size;
}

void TqrCustomMemoryStream::Clear() {
  SetPointer(nullptr, 0);
  position_ = 0;
}

// --- TqrMemoryStream -----------------------------------------------------------

TqrMemoryStream::TqrMemoryStream(int64_t reserveSize)
    : initialReserve_(reserveSize < kReserveGranularity ? kDefaultReserveSize
                                                        : RoundUp(reserveSize, kReserveGranularity)) {}

TqrMemoryStream::~TqrMemoryStream() {
  // The reservation is one range even after extensions in place: the bases
  // follow each other without a gap.
  if (memory_ && KeepRange(memory_, reserved_, writable_)) {
    memory_ = nullptr;
    try {
      qrFreeAndNil(bases_);
    } catch (...) {
      bases_ = nullptr;
    }
    return;
  }
  ReleaseAll();
}

int32_t TqrMemoryStream::Write(const void* buffer, int32_t count) {
  if (position_ < 0 || count < 0) return 0;
  int64_t end = position_ + count;
  if (end <= 0 || end > kMaxStreamEnd) return 0;
  if (end > size_) {
    if (end > committed_) SetCapacity(end);
    size_ = end;
  }
  qrMove(buffer, memory_ + position_, count);
  position_ = end;
  return count;
}

void TqrMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EStreamError("Invalid stream size");
  if (newSize > kMaxStreamEnd) throw EOutOfMemory("Out of memory");
  if (committed_ < newSize) SetCapacity(newSize);
  size_ = newSize;
  if (position_ > newSize) position_ = newSize;
}

void TqrMemoryStream::SetCapacity(int64_t newCapacity) {
  uint8_t* m = Realloc(newCapacity);
  memory_ = m;
  committed_ = newCapacity;
}

void TqrMemoryStream::Clear() {
  int err = ReleaseAll();
  TqrCustomMemoryStream::Clear();
  if (err != 0) RaiseOSError(err);
}

void TqrMemoryStream::RaiseOSError(int osError) { qrRaiseOSError(ClassName(), 0, osError); }

void TqrMemoryStream::Expose(int64_t from, int64_t to) {
  if (from < writable_) std::memset(memory_ + from, 0, static_cast<size_t>(std::min(to, writable_) - from));
  from = std::max(from, writable_);
  if (to <= from) return;
  if (mprotect(memory_ + from, static_cast<size_t>(to - from), PROT_READ | PROT_WRITE) != 0) RaiseOSError(errno);
  writable_ = to;
}

int TqrMemoryStream::ReleaseAll() noexcept {
  int err = 0;
  if (!bases_) {
    if (memory_ && munmap(memory_, static_cast<size_t>(reserved_)) != 0) err = errno;
  } else {
    // Each base runs up to the next one; the last to the reservation's end.
    uint8_t* const end = memory_ + reserved_;
    for (int32_t i = 0; i < bases_->Count(); ++i) {
      auto* base = static_cast<uint8_t*>(bases_->Items()[i]);
      auto* next = i + 1 < bases_->Count() ? static_cast<uint8_t*>(bases_->Items()[i + 1]) : end;
      if (munmap(base, static_cast<size_t>(next - base)) != 0) err = errno;
    }
    try {
      qrFreeAndNil(bases_);
    } catch (...) {
      bases_ = nullptr;  // a list of plain pointers has nothing left to lose
    }
  }
  memory_ = nullptr;
  reserved_ = 0;
  committed_ = 0;
  writable_ = 0;
  return err;
}

uint8_t* TqrMemoryStream::Realloc(int64_t& newCapacity) {
  if (newCapacity <= 0) {
    int err = ReleaseAll();
    newCapacity = 0;
    size_ = 0;
    if (position_ > 0) position_ = 0;
    if (err != 0) RaiseOSError(err);
    return nullptr;
  }
  newCapacity = RoundUp(newCapacity, kPageSize);
  if (newCapacity == committed_) return memory_;
  if (newCapacity < committed_) {
    newCapacity = committed_;
    return memory_;
  }
  if (newCapacity <= reserved_) {
    Expose(committed_, newCapacity);
    return memory_;
  }

  int64_t newReserve = reserved_ ? reserved_ : initialReserve_;
  if (newReserve > kMaxReservationToDouble) throw EOutOfMemory("Out of memory");
  while (newReserve < newCapacity) newReserve *= 2;

  if (!memory_) {
    int64_t writable = 0;
    if (uint8_t* kept = TakeKeptRange(newReserve, writable)) {
      memory_ = kept;
      reserved_ = newReserve;
      writable_ = writable;
      try {
        Expose(0, newCapacity);
      } catch (...) {
        ReleaseAll();
        throw;
      }
      return kept;
    }
    uint8_t* p = ReserveRange(nullptr, newReserve, false);
    if (!p) RaiseOSError(errno);
    if (mprotect(p, static_cast<size_t>(newCapacity), PROT_READ | PROT_WRITE) != 0) {
      int e = errno;
      munmap(p, static_cast<size_t>(newReserve));
      RaiseOSError(e);
    }
    reserved_ = newReserve;
    writable_ = newCapacity;
    return p;
  }

  // In place: the range right after the reservation.
  const int64_t extra = newReserve - reserved_;
  if (uint8_t* ext = ReserveRange(memory_ + reserved_, extra, true)) {
    const bool newList = !bases_;
    try {
      // Room for the new base first, so that recording it cannot fail once
      // the memory is committed.
      if (newList) {
        bases_ = create<TqrList>(2);
        bases_->Add(memory_);
      } else if (bases_->Count() == bases_->Capacity()) {
        bases_->Grow();
      }
      Expose(committed_, newCapacity);
    } catch (...) {
      // The old range may now be partly writable beyond the committed size;
      // it stays reserved and is committed again by the next growth.
      munmap(ext, static_cast<size_t>(extra));
      if (newList) qrFreeAndNil(bases_);
      throw;
    }
    bases_->Add(ext);
    reserved_ = newReserve;
    return memory_;
  }

  // Elsewhere: a whole new range, then move the data.
  uint8_t* p = ReserveRange(nullptr, newReserve, false);
  if (!p) RaiseOSError(errno);
  if (mprotect(p, static_cast<size_t>(newCapacity), PROT_READ | PROT_WRITE) != 0) {
    int e = errno;
    munmap(p, static_cast<size_t>(newReserve));
    RaiseOSError(e);
  }
  qrMove(memory_, p, size_);
  int64_t keepSize = size_, keepPos = position_;
  ReleaseAll();  // unmapping ranges we mapped ourselves cannot fail
  size_ = keepSize;
  position_ = keepPos;
  reserved_ = newReserve;
  writable_ = newCapacity;
  return p;
}

// --- TqrStaticMemoryStream -----------------------------------------------------

TqrStaticMemoryStream::TqrStaticMemoryStream(void* memory, int64_t size) { SetPointer(memory, size); }

int32_t TqrStaticMemoryStream::Write(const void* buffer, int32_t count) {
  if (position_ < 0 || count < 0 || position_ >= size_) return 0;
  int64_t avail = size_ - position_;
  int32_t n = avail < count ? static_cast<int32_t>(avail) : count;
  qrMove(buffer, memory_ + position_, n);
  position_ += n;
  return n;
}

void TqrStaticMemoryStream::SetSize(int64_t newSize) {
  if (newSize != size_) throw EStreamError("Invalid stream size");
}

}  // namespace qr
