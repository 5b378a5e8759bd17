// The file object over the file-system interface: opening with access and
// share codes, positional reads and writes of whole blocks, growing the file
// for a commit, writing its pending blocks and flushing (now, or through the
// flush thread).
//
// States: closed -> (Open) open -> (Close) closed; a failed Open leaves
// "closed with an open error", which operations report (`qrErrCannotAccessFile` (9221)) until Close
// clears it.  A temporary file (flag bit 0) has no operating-system file: it
// only marks itself open, and reads, writes and flushes do nothing.
//
// Invariants:
//   1. A failed sync (here or in the flush thread) sticks to the file: the
//      next write, flush or close raises `qrErrWriteFailure` (9218) with its errno text, since the
//      kernel may have dropped the data; so does a forced flush during whose
//      writes a background sync failed.  Close clears it, and so does a
//      recovery that rewrote the file and synced it (Recovered).
//   2. Writes not yet synced are synced by Close before the descriptor goes.
//   3. The pending list is empty whenever the file is closed.
//   4. The flush thread's padlock is never taken while this file's padlock
//      is held.
//   5. Read-ahead (only while switched on by SetReadAhead): after a few
//      block loads in ascending order the next blocks are read with one call and kept in a window that later loads
//      copy from.  The window always equals the file's bytes: every write,
//      size change, open and close drops it, and a load outside it drops it
//      too.  A failed window read raises as the block's own read would; a
//      short one (the file's end) lets the block be read alone.  The flush event is reset only while the flush thread
//      syncs this file; closing or freeing the file leaves the queue first and then waits for the event under the
//      padlock.
#pragma once

#include "foundation/os_event.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllSync.h"
#include "storage/file_system.h"
#include "storage/flush_thread.h"
#include "storage/qrsrBufferManager.h"
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrSystemFileException, EqrBaseFileException);

// The texts of failed file operations, shared by every module that raises
// them; arguments [file name, OS error, its text] (the short forms: [file
// name, byte count]).
inline constexpr const char* qrFileOpenText = "INTERNAL: File could not be opened [%s, error %d, %s]";
inline constexpr const char* qrFileReadText = "INTERNAL: Error when reading from file [%s, error %d, %s]";
inline constexpr const char* qrFileShortReadText =
    "INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]";
inline constexpr const char* qrFileWriteText = "INTERNAL: Error when writing to file [%s, error %d, %s]";
inline constexpr const char* qrFileFlushText = "INTERNAL: Error when flushing file [%s, error %d, %s]";

// Raises E with code and format over [name, osError, its text], the OS
// error also in the exception's details.
template <class E>
[[noreturn]] void qrRaiseFileError(int32_t code, const char* format, const std::string& name, int osError) {
  E e(code, format, {name, osError, SysErrorMessage(osError)});
  e.OSError = osError;
  e.Details.SetValue("OSError", std::to_string(osError));
  throw e;
}

class TqrSystemFile : public TqrBaseFile, public FlushTarget {
  QR_CLASS(TqrSystemFile, TqrBaseFile)
 public:
  TqrSystemFile() = default;
  // Leaves the flush queue and waits for a running flush; closes an open
  // descriptor without raising.
  void BeforeDestruction() override;
  ~TqrSystemFile() override;

  static TqrBaseFile* CreateInstance() { return qr::create<TqrSystemFile>(); }

  void Close() override;
  bool IsOpen() const override { return handle_ != nullptr || tempOpen_; }
  void PrepareWrite() override;
  void WritePending(bool flushNow) override;
  void Open(uint8_t access, uint8_t share, bool create, bool writeThrough) override;
  uint64_t GetSize() override;
  uint64_t GetSizeDirect() override { return GetSize(); }
  uint32_t Read(uint32_t count, void* buffer) override;
  void ReadExact(uint32_t count, void* buffer) override;
  uint32_t ReadAt(uint32_t count, void* buffer, uint64_t offset) override;
  void ReadAtExact(uint32_t count, void* buffer, uint64_t offset) override;
  void WriteExact(uint32_t count, const void* buffer) override;
  void WriteAtExact(uint32_t count, const void* buffer, uint64_t offset) override;
  uint64_t GetMaxFileSize() override;
  void ReadBlock(uint32_t count, void* buffer, uint64_t offset) override;
  void WriteBlock(uint32_t count, const void* buffer, uint64_t offset) override;
  // Unencrypted, with one request.
  void WriteBlocks(const uint8_t* const* images, uint32_t count, uint64_t offset) override;
  void LoadCacheBlock(uint32_t blockNumber, void* image) override;
  void SetReadAhead(bool on) override;
  void AddPendingBlock(PendingBlock* block) override;
  void DiscardPending() override;

  // One open of the file system; attributes are kept for callers and unused.
  virtual std::unique_ptr<FileHandle> CreateHandle(const std::string& fileName, uint8_t access, uint8_t share,
                                                   bool writeThrough, bool create, uint32_t attributes);
  // Reports the remembered open error (`qrErrCannotAccessFile` (9221)) or a
  // closed file (`qrErrInvalidFileData` (15360)).  An open descriptor stays
  // valid across growth and flushes, and closing it would give its share
  // locks away, so nothing else happens.
  virtual void Reopen();

  // The flush thread this file queues with; null (the default) means the
  // process's.  Without any flush thread a queued flush happens at once.
  // Changed only while the file is not queued.
  void SetFlushThread(TqrFlushThread* thread) { flushThread_ = thread; }
  // The errno of a failed sync not yet reported by Close, or 0.
  int StickyError() const { return stickyError_.load(); }
  // The open descriptor (null when closed or temporary), for a recovery that
  // rewrites the file while it stays open.
  FileHandle* Handle() const { return handle_.get(); }
  // Recovery rewrote and synced the file through Handle(): what the file
  // held before is gone, so a failed sync no longer sticks (invariant 1) and
  // the read-ahead window is dropped (invariant 5).
  void Recovered();
  const std::vector<PendingBlock*>& PendingBlocks() const { return pending_; }
  uint64_t Position() const { return position_.load(std::memory_order_relaxed); }

 private:
  [[noreturn]] void RaiseFile(int32_t code, const char* format, int osError) const;
  [[noreturn]] void RaiseShort(int32_t code, const char* format, uint32_t count) const;
  void RequireOpen() const;
  void CheckSticky() const;
  // WriteAtExact for slices written one after another from offset (bytes in
  // all) with one request.
  void WriteGatheredExact(const FileSlice* slices, size_t count, uint64_t offset, size_t bytes);
  // Syncs the descriptor; a failure sticks and is answered.
  int SyncHandle();
  void QueueForFlush();
  void LeaveFlushQueue();
  void BeginBackgroundSync() override;
  void EndBackgroundSync() override;
  // Invariant 5: copies block n from the window (reading the window first
  // when the loads so far run in order); false when the caller must read it.
  bool LoadAhead(uint32_t n, void* image);
  void DropAhead();

  std::unique_ptr<FileHandle> handle_;
  bool tempOpen_ = false;
  int lastOpenError_ = 0;
  std::vector<PendingBlock*> pending_;
  // The end of the last transfer, for Read and Write: orders nothing, so it is
  // stored relaxed (a full fence after every block copy cost the read path
  // about a twentieth of its time).
  std::atomic<uint64_t> position_{0};
  std::atomic<int> stickyError_{0};
  std::atomic<uint64_t> writeGeneration_{0};
  std::atomic<uint64_t> syncedGeneration_{0};
  mutable TqrPadlock padlock_{TqrLockLevel::SystemFile};
  OsEvent flushEvent_{true, true};  // manual reset; set unless a background sync runs
  TqrFlushThread* flushThread_ = nullptr;
  // Invariant 5, under aheadMutex_ (a leaf: nothing else is taken under it);
  // with readAhead_ at 0 the window is empty and the streak 0.
  std::mutex aheadMutex_;
  std::unique_ptr<uint8_t[]> ahead_;
  uint32_t aheadFirst_ = 0;
  uint32_t aheadCount_ = 0;
  uint32_t lastLoaded_ = 0;
  uint32_t streak_ = 0;
  // SetReadAhead(true) calls not yet switched off; written under aheadMutex_,
  // read without it to skip the mutex while read-ahead is off.
  std::atomic<int32_t> readAhead_{0};
};

}  // namespace qr
