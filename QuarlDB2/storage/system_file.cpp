// The file object over the file-system interface (see the header).
#include "storage/system_file.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/lock_order.h"
#include "storage/block_cache.h"
#include "storage/crash_point.h"
#include "storage/flush_thread.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
namespace qr {

namespace {

const char* const kCloseText = "INTERNAL: File could not be closed [%s, error %d, %s]";
const char* const kSeekText = "INTERNAL: Error when seeking to position in file [%s, offset %d, error %d, %s]";
const char* const kShortWriteText = "INTERNAL: Could not write exact number of bytes to file [%s, %d bytes]";
const char* const kEndOfFileText = "INTERNAL: Error when setting end-of-file [%s, error %d, %s]";

// Write order of a commit: new blocks (3 and up, at or past the end), then
// existing blocks, then blocks 1, 2 and the header, block 0, last: a header
// that counts blocks or names a transaction reaches the disk after them.
int WriteCategory(uint32_t block, uint64_t blockCount) {
  if (block < 3) return 2;
  return block >= blockCount ? 0 : 1;
}
uint64_t WriteOrderKey(uint32_t block, uint64_t blockCount) {
  return uint64_t(WriteCategory(block, blockCount)) << 33 | (block == 0 ? uint64_t{1} << 32 : block);
}

// A scratch block for encrypting into: from the block pool of its size when
// there is one, else from the heap.
class ScratchBlock {
 public:
  explicit ScratchBlock(uint32_t size) {
    for (uint8_t code = 0; code <= qrMaxBlockSizeCode; ++code) {
      if (qrBlockSize(code) == size) {
        pool_ = qrBlockPools[code];
        data_ = static_cast<uint8_t*>(qrBlockPoolAlloc(pool_));
        pooled_ = true;
        return;
      }
    }
    heap_.resize(size);
    data_ = heap_.data();
  }
  ~ScratchBlock() {
    if (pooled_) qrBlockPoolFreeAndNil(pool_, data_);
  }
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;
  uint8_t* data() const { return data_; }

 private:
  TqrBlockPoolHandle pool_ = 0;
  bool pooled_ = false;
  uint8_t* data_ = nullptr;
  std::vector<uint8_t> heap_;
};

}  // namespace

TqrSystemFile::~TqrSystemFile() = default;

void TqrSystemFile::BeforeDestruction() {
  LeaveFlushQueue();
  {
    PadlockGuard g(padlock_);
    flushEvent_.Wait(INFINITE);
    if (handle_) {
      // Nobody is left to hear about it: a destructor must not raise.  Close()
      // is the call that reports.
      if (!Scratch && syncedGeneration_.load() != writeGeneration_.load()) (void)handle_->Sync();
      (void)handle_->Close();
      handle_.reset();
    }
  }
  TqrBaseFile::BeforeDestruction();
}

// --- errors ----------------------------------------------------------------------

void TqrSystemFile::RaiseFile(int32_t code, const char* format, int osError) const {
  qrRaiseFileError<EqrSystemFileException>(code, format, FileName, osError);
}

void TqrSystemFile::RaiseShort(int32_t code, const char* format, uint32_t count) const {
  throw EqrSystemFileException(code, format, {FileName, count});
}

void TqrSystemFile::RequireOpen() const {
  if (IsOpen()) return;
  if (lastOpenError_) RaiseFile(qrErrCannotAccessFile, qrFileOpenText, lastOpenError_);
  throw EqrSystemFileException(qrErrInvalidFileData);
}

void TqrSystemFile::CheckSticky() const {
  if (int e = stickyError_.load()) RaiseFile(qrErrWriteFailure, qrFileFlushText, e);
}

// --- opening and closing ------------------------------------------------------------

std::unique_ptr<FileHandle> TqrSystemFile::CreateHandle(const std::string& fileName, uint8_t access, uint8_t share,
                                                        bool writeThrough, bool create, uint32_t) {
  FileOpenMode mode;
  mode.access = access;
  mode.share = share;
  mode.create = create;
  mode.writeThrough = writeThrough && access != 0;
  mode.unsyncedName = Scratch;
  std::unique_ptr<FileHandle> h;
  if (int e = Fs->Open(fileName, mode, &h)) {
    lastOpenError_ = e;
    RaiseFile(qrErrCannotAccessFile, qrFileOpenText, e);
  }
  return h;
}

void TqrSystemFile::Open(uint8_t access, uint8_t share, bool create, bool writeThrough) {
  PadlockGuard g(padlock_);
  if (IsOpen() || FileName.empty()) throw EqrSystemFileException(qrErrInvalidFileData);
  lastOpenError_ = 0;
  if (IsTemporary()) {
    tempOpen_ = true;
    return;
  }
  if (!create && access != 0) {
    // A read-only file opens for reading whatever was asked; writing fails later.
    FileStatus st;
    if (Fs->Stat(FileName, &st) == 0 && st.exists && !st.writable) access = 0;
  }
  OpenAccess = access;
  OpenShare = share;
  OpenWriteThrough = writeThrough;
  DropAhead();
  handle_ = CreateHandle(FileName, access, share, writeThrough, create, 0);
  position_.store(0, std::memory_order_relaxed);
  stickyError_ = 0;
  writeGeneration_ = syncedGeneration_ = 0;
}

void TqrSystemFile::Recovered() {
  PadlockGuard g(padlock_);
  DropAhead();
  stickyError_ = 0;
  syncedGeneration_ = writeGeneration_.load();
}

void TqrSystemFile::Reopen() {
  PadlockGuard g(padlock_);
  RequireOpen();
}

void TqrSystemFile::Close() {
  LeaveFlushQueue();
  PadlockGuard g(padlock_);
  flushEvent_.Wait(INFINITE);
  if (lastOpenError_) {
    lastOpenError_ = 0;
    return;
  }
  if (!IsOpen()) throw EqrSystemFileException(qrErrInvalidFileData);
  QR_CHECK(pending_.empty(), "system_file");
  if (tempOpen_) {
    tempOpen_ = false;
    return;
  }
  DropAhead();
  int syncError = stickyError_.exchange(0);
  if (!syncError && !Scratch && syncedGeneration_.load() != writeGeneration_.load()) syncError = handle_->Sync();
  std::unique_ptr<FileHandle> h = std::move(handle_);
  int closeError = h->Close();
  if (syncError) RaiseFile(qrErrWriteFailure, qrFileFlushText, syncError);
  if (closeError) RaiseFile(qrErrCloseFailure, kCloseText, closeError);
}

// --- transfers --------------------------------------------------------------------------

uint64_t TqrSystemFile::GetSize() {
  RequireOpen();
  if (tempOpen_) return 0;
  uint64_t size = 0;
  if (int e = handle_->GetSize(&size)) {
    EqrSystemFileException x(qrErrReadFailure, kSeekText, {FileName, 0, e, SysErrorMessage(e)});
    x.OSError = e;
    x.Details.SetValue("OSError", std::to_string(e));
    throw x;
  }
  return size;
}

uint32_t TqrSystemFile::ReadAt(uint32_t count, void* buffer, uint64_t offset) {
  RequireOpen();
  if (tempOpen_) return 0;
  FileIoResult r = handle_->ReadAt(buffer, count, offset);
  position_.store(offset + r.bytes, std::memory_order_relaxed);
  if (r.error) RaiseFile(qrErrReadFailure, qrFileReadText, r.error);
  return static_cast<uint32_t>(r.bytes);
}

void TqrSystemFile::ReadAtExact(uint32_t count, void* buffer, uint64_t offset) {
  if (tempOpen_) return;
  if (ReadAt(count, buffer, offset) != count) RaiseShort(qrErrReadFailure, qrFileShortReadText, count);
}

uint32_t TqrSystemFile::Read(uint32_t count, void* buffer) {
  return ReadAt(count, buffer, position_.load(std::memory_order_relaxed));
}

void TqrSystemFile::ReadExact(uint32_t count, void* buffer) {
  ReadAtExact(count, buffer, position_.load(std::memory_order_relaxed));
}

void TqrSystemFile::WriteAtExact(uint32_t count, const void* buffer, uint64_t offset) {
  RequireOpen();
  if (tempOpen_) return;
  CheckSticky();
  DropAhead();
  FileIoResult r = handle_->WriteAt(buffer, count, offset);
  position_.store(offset + r.bytes, std::memory_order_relaxed);
  if (r.bytes) ++writeGeneration_;
  if (r.error) RaiseFile(qrErrWriteFailure, qrFileWriteText, r.error);
  if (r.bytes != count) RaiseShort(qrErrWriteFailure, kShortWriteText, count);
}

void TqrSystemFile::WriteExact(uint32_t count, const void* buffer) {
  WriteAtExact(count, buffer, position_.load(std::memory_order_relaxed));
}

void TqrSystemFile::WriteGatheredExact(const FileSlice* slices, size_t count, uint64_t offset, size_t bytes) {
  RequireOpen();
  if (tempOpen_) return;
  CheckSticky();
  DropAhead();
  FileIoResult r = count == 1 ? handle_->WriteAt(slices[0].data, slices[0].size, offset)
                              : handle_->WriteGatheredAt(slices, count, offset);
  position_.store(offset + r.bytes, std::memory_order_relaxed);
  if (r.bytes) ++writeGeneration_;
  if (r.error) RaiseFile(qrErrWriteFailure, qrFileWriteText, r.error);
  if (r.bytes != bytes) RaiseShort(qrErrWriteFailure, kShortWriteText, static_cast<uint32_t>(bytes));
}

uint64_t TqrSystemFile::GetMaxFileSize() { return Fs->GetMaxFileSize(FileName); }

void TqrSystemFile::ReadBlock(uint32_t count, void* buffer, uint64_t offset) {
  ReadAtExact(count, buffer, offset);
  if (EncryptionEngine && offset != 0) EncryptionEngine->Decrypt(static_cast<uint8_t*>(buffer), count, offset);
}

void TqrSystemFile::WriteBlock(uint32_t count, const void* buffer, uint64_t offset) {
  if (EncryptionEngine && offset != 0) {
    ScratchBlock crypt(count);
    EncryptionEngine->Encrypt(static_cast<const uint8_t*>(buffer), crypt.data(), offset, count);
    WriteAtExact(count, crypt.data(), offset);
  } else {
    WriteAtExact(count, buffer, offset);
  }
}

void TqrSystemFile::WriteBlocks(const uint8_t* const* images, uint32_t count, uint64_t offset) {
  if (EncryptionEngine || count < 2) {
    TqrBaseFile::WriteBlocks(images, count, offset);
    return;
  }
  const uint32_t size = GetBlockSize();
  std::vector<FileSlice> slices(count);
  for (uint32_t i = 0; i < count; ++i) slices[i] = {images[i], size};
  WriteGatheredExact(slices.data(), count, offset, size_t{count} * size);
}

void TqrSystemFile::LoadCacheBlock(uint32_t blockNumber, void* image) {
  if (!LoadAhead(blockNumber, image)) ReadBlock(GetBlockSize(), image, uint64_t{blockNumber} << GetBlockShift());
  if (BufferManager) BufferManager->CountBlockRead();
}

namespace {
// Loads in a row, one block after the other, before the window is read;
// and the window's size in bytes.
constexpr uint32_t kAheadAfter = 3;
constexpr uint32_t kAheadBytes = 256 * 1024;
}  // namespace

bool TqrSystemFile::LoadAhead(uint32_t n, void* image) {
  if (n == 0 || tempOpen_) return false;
  // Off (the usual case), the mutex is not taken: the window is empty then.
  if (readAhead_.load(std::memory_order_acquire) == 0) return false;
  const uint32_t size = GetBlockSize();
  const uint32_t shift = GetBlockShift();
  std::lock_guard<std::mutex> g(aheadMutex_);
  if (readAhead_.load(std::memory_order_relaxed) == 0) return false;
  streak_ = (n == lastLoaded_ + 1) ? streak_ + 1 : 0;
  lastLoaded_ = n;
  if (aheadCount_ != 0 && (n < aheadFirst_ || n - aheadFirst_ >= aheadCount_)) aheadCount_ = 0;
  if (aheadCount_ == 0) {
    if (streak_ + 1 < kAheadAfter || !handle_) return false;
    const uint32_t blocks = std::max<uint32_t>(kAheadBytes / size, 1);
    if (blocks < 2) return false;
    if (!ahead_) ahead_.reset(new uint8_t[size_t{blocks} * size]);
    const FileIoResult r = handle_->ReadAt(ahead_.get(), size_t{blocks} * size, uint64_t{n} << shift);
    if (r.error) RaiseFile(qrErrReadFailure, qrFileReadText, r.error);
    if (r.bytes < size) return false;  // past the end: the block's own read reports it
    aheadFirst_ = n;
    aheadCount_ = static_cast<uint32_t>(r.bytes >> shift);
  }
  const uint8_t* from = ahead_.get() + (size_t{n - aheadFirst_} << shift);
  std::memcpy(image, from, size);
  const uint64_t offset = uint64_t{n} << shift;
  position_.store(offset + size, std::memory_order_relaxed);
  if (EncryptionEngine) EncryptionEngine->Decrypt(static_cast<uint8_t*>(image), size, offset);
  return true;
}

void TqrSystemFile::SetReadAhead(bool on) {
  std::lock_guard<std::mutex> g(aheadMutex_);
  const int32_t n = std::max(readAhead_.load(std::memory_order_relaxed) + (on ? 1 : -1), 0);
  if (n == 0) {
    aheadCount_ = 0;
    streak_ = 0;
    ahead_.reset();
  }
  // Published after the window is emptied: a reader that sees 0 may skip it.
  readAhead_.store(n, std::memory_order_release);
}

void TqrSystemFile::DropAhead() {
  // Switched off, the window is already empty and the streak reset.
  if (readAhead_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> g(aheadMutex_);
  aheadCount_ = 0;
  streak_ = 0;
}

// --- commits -------------------------------------------------------------------------------

void TqrSystemFile::AddPendingBlock(PendingBlock* block) {
  block->SetPendingWrite(true);
  pending_.push_back(block);
}

void TqrSystemFile::DiscardPending() {
  std::vector<PendingBlock*> blocks;
  blocks.swap(pending_);
  // Null: written by a WritePending that failed later on (see there).
  for (PendingBlock* b : blocks)
    if (b) b->DiscardPendingWrite();
}

void TqrSystemFile::PrepareWrite() {
  if (IsTemporary() || pending_.empty()) return;
  RequireOpen();
  CheckSticky();
  const uint32_t shift = GetBlockShift();
  const uint64_t blockCount = GetSize() >> shift;
  uint64_t largest = std::max<uint64_t>(MinimumSize, 3);
  for (PendingBlock* b : pending_) {
    uint32_t n = b->PendingBlockNumber();
    if (WriteCategory(n, blockCount) == 0) largest = std::max<uint64_t>(largest, n);
  }
  std::stable_sort(pending_.begin(), pending_.end(), [&](PendingBlock* a, PendingBlock* b) {
    return WriteOrderKey(a->PendingBlockNumber(), blockCount) < WriteOrderKey(b->PendingBlockNumber(), blockCount);
  });
  if (largest < blockCount) return;
  const uint64_t g = GrowthStep;
  uint64_t newCount = (g > 1 && MinimumSize < largest) ? (largest / g + 1) * g : largest + 1;
  DropAhead();
  if (int e = handle_->SetSize(newCount << shift)) RaiseFile(qrErrWriteFailure, kEndOfFileText, e);
  // The grown size is metadata the next sync makes durable with the blocks.
  ++writeGeneration_;
}

void TqrSystemFile::WritePending(bool flushNow) {
  if (IsTemporary()) return;
  RequireOpen();
  CheckSticky();
  const uint32_t size = GetBlockSize();
  const uint32_t shift = GetBlockShift();
  std::unique_ptr<ScratchBlock> crypt;
  // Blocks that follow one another in the file go out with one request: a
  // large commit (a filled work table) would otherwise make a call per block.
  // Each image in a run is held in memory until the run is written: at most
  // 256 KiB of them.
  const size_t runLimit = std::max<size_t>(size_t{256 * 1024} >> shift, 1);
  // A block whose write is done leaves the list at once (its slot becomes
  // null): done, it may be freed (an image that lived only for the commit),
  // and a write failing later must not hand it to DiscardPending.
  std::vector<FileSlice> run;
  std::vector<PendingBlock**> runBlocks;
  uint32_t runFirst = 0;
  const auto writeRun = [&] {
    if (run.empty()) return;
    WriteGatheredExact(run.data(), run.size(), uint64_t{runFirst} << shift, run.size() * size);
    for (PendingBlock** w : runBlocks) {
      (*w)->SetPendingWrite(false);
      *w = nullptr;
    }
    run.clear();
    runBlocks.clear();
  };
  // Images held in memory go out first, those that must come back from
  // temporary storage after them (the header blocks last, as ever): each one
  // read back takes the place of another in the cache, and the one to go
  // would otherwise be a block still waiting for its write, out to temporary
  // storage and back.  An entry that repeats a block follows its first.
  std::vector<uint8_t> pass;
  bool twoPasses = false;
  if (pending_.size() > 1) {
    pass.resize(pending_.size());
    for (size_t i = 0; i < pending_.size(); ++i) {
      const uint32_t n = pending_[i]->PendingBlockNumber();
      const bool out = n >= 3 && !pending_[i]->ImageInMemory();
      twoPasses |= out;
      pass[i] = i > 0 && pending_[i - 1]->PendingBlockNumber() == n ? pass[i - 1] : uint8_t(out || n < 3);
    }
  }
  const auto writeEntries = [&](uint8_t current) {
    int64_t previous = -1;
    for (size_t i = 0; i < pending_.size(); ++i) {
      PendingBlock*& b = pending_[i];
      if (!b || (twoPasses && pass[i] != current)) continue;
      uint32_t n = b->PendingBlockNumber();
      if (int64_t{n} == previous) {
        // The same block twice: the image in the run already is its newest,
        // and the run's slot settles it.
        if (runBlocks.empty() || *runBlocks.back() != b) b->SetPendingWrite(false);
        b = nullptr;
        continue;
      }
      const uint8_t* image = b->ImageForWrite();
      if (HeaderFactory) HeaderFactory->VerifyImage(image, n);
      const uint64_t offset = uint64_t{n} << shift;
      if (EncryptionEngine && n != 0) {
        // Encrypted images share one scratch block: written one at a time.
        writeRun();
        if (!crypt) crypt = std::make_unique<ScratchBlock>(size);
        EncryptionEngine->Encrypt(image, crypt->data(), offset, size);
        WriteAtExact(size, crypt->data(), offset);
        b->SetPendingWrite(false);
        b = nullptr;
        previous = n;
        continue;
      }
      if (!run.empty() && (int64_t{n} != previous + 1 || run.size() == runLimit)) writeRun();
      if (run.empty()) runFirst = n;
      run.push_back({image, size});
      runBlocks.push_back(&b);
      previous = n;
    }
    writeRun();
  };
  writeEntries(0);
  if (twoPasses) writeEntries(1);
  const bool wrote = !pending_.empty();
  pending_.clear();
  if (flushNow) {
    // A crash here leaves blocks in the file that never reached the disk's
    // own order: the complete journal must undo them.
    if (wrote) qrCrashPoint("tables-written");
    PadlockGuard g(padlock_);
    if (int e = SyncHandle()) RaiseFile(qrErrWriteFailure, qrFileFlushText, e);
    // A background sync that failed while these blocks were written may have
    // dropped an earlier commit's data, which this sync cannot bring back.
    CheckSticky();
  } else if (!(Flags & qrffNoFlushQueue) && !Scratch) {
    QueueForFlush();
  }  // a file never queued is synced by Close
}

// --- flushing ----------------------------------------------------------------------------

int TqrSystemFile::SyncHandle() {
  uint64_t generation = writeGeneration_.load();
  int e = handle_->Sync();
  if (e) {
    int none = 0;
    stickyError_.compare_exchange_strong(none, e);
    return e;
  }
  uint64_t synced = syncedGeneration_.load();
  while (synced < generation && !syncedGeneration_.compare_exchange_weak(synced, generation)) {
  }
  return 0;
}

void TqrSystemFile::QueueForFlush() {
  qrAssertNotHeld(padlock_);  // invariant 4
  if (flushThread_) {
    flushThread_->Queue(this);
    return;
  }
  if (qrQueueForFlush(this)) return;
  PadlockGuard g(padlock_);
  if (int e = SyncHandle()) RaiseFile(qrErrWriteFailure, qrFileFlushText, e);
}

void TqrSystemFile::LeaveFlushQueue() {
  qrAssertNotHeld(padlock_);  // invariant 4
  // Always through the thread's padlock: a background sync that has begun is
  // then visible to the wait for the flush event that follows.
  if (flushThread_)
    flushThread_->Dequeue(this);
  else
    qrDequeueFromFlush(this);
}

void TqrSystemFile::BeginBackgroundSync() { flushEvent_.Reset(); }

void TqrSystemFile::EndBackgroundSync() {
  qrAssertNoPadlockHeld();
  // A failure sticks (SyncHandle) and is reported by the next operation.
  if (handle_) SyncHandle();
  flushEvent_.Set();
}

}  // namespace qr
