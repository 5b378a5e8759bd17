// An in-memory file system that can lose power.
//
// It keeps, for every file, what the disk holds (durable) and what the page
// cache shows (current), and, for the name space, the durable and the current
// directory entries.  Tests use it to prove that a commit is all-or-nothing:
//   - data written through a handle stays volatile until that handle syncs
//     (a write-through handle's writes are durable at once); a gathered
//     write is one write;
//   - creates, renames and removes stay volatile until their directory is
//     synced; syncing a directory makes every earlier name change durable too
//     (the order a journalling file system keeps); Open with create, Remove
//     and Rename sync it themselves, RemoveUnsynced does not;
//   - Crash() keeps only what is durable; CrashRandomly(seed) keeps, besides,
//     a random subset of the volatile writes, some torn at 512-byte sector
//     boundaries, and a random prefix of the volatile name changes;
//   - a failed Sync drops the dirty data without making it durable (as Linux
//     does after a write-back error), so a later Sync succeeds while the data
//     is gone: only the error reported once tells;
//   - CutPower(n, seed) stops the power during the nth operation: it fails
//     with EIO having done part of its work on the disk (a write-through
//     write: some of its sectors; a sync: each of the writes it was flushing
//     kept, torn at sectors or not reached; any other operation: a random
//     prefix of the volatile name changes), and every later operation fails
//     with EIO until Crash or CrashRandomly settles the disk;
//   - InjectFault makes the Nth matching operation (or every one from it on)
//     fail with a chosen errno; a failing write or size change changes nothing;
//   - every operation is appended to a log that tests read.
// Handles opened before a crash belong to the dead process: every call on them
// answers EIO.  All directories exist.  Share codes are enforced as on disk.
// Thread-safe: one mutex guards everything.
#pragma once

#include "storage/file_system.h"
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qr {

class SimulatedFileSystem : public FileSystem {
 public:
  enum Op : uint8_t { kOpen, kRead, kWrite, kGetSize, kSetSize, kSync, kClose, kStat, kRemove, kRename, kSyncDirectory };
  static constexpr uint32_t OpMask(Op op) { return 1u << op; }
  static constexpr uint32_t kAllOps = 0x7FF;

  struct Operation {
    Op op;
    std::string path;
    std::string target;  // the new name of a rename
    uint64_t offset = 0; // read/write offset
    uint64_t size = 0;   // bytes moved, or the size set
    int error = 0;
    // "write /d/t.dat @4096 +4096", "sync /d/t.dat !EIO", ...
    std::string ToString() const;
  };

  SimulatedFileSystem();
  ~SimulatedFileSystem() override;

  [[nodiscard]] int Open(const std::string& path, const FileOpenMode& mode, std::unique_ptr<FileHandle>* handle) override;
  // A file of its own that no name reaches; logged as "DIRECTORY/(unnamed)".
  [[nodiscard]] int OpenUnnamed(const std::string& directory, std::unique_ptr<FileHandle>* handle) override;
  [[nodiscard]] int Stat(const std::string& path, FileStatus* status) override;
  [[nodiscard]] int Remove(const std::string& path) override;
  [[nodiscard]] int RemoveUnsynced(const std::string& path) override;
  [[nodiscard]] int Rename(const std::string& from, const std::string& to) override;
  // Logged and faulted as a rename.
  [[nodiscard]] int Replace(const std::string& from, const std::string& to) override;
  [[nodiscard]] int SyncDirectory(const std::string& directory) override;
  // Neither logged nor subject to faults: it changes nothing.
  [[nodiscard]] int ListDirectory(const std::string& directory, std::vector<std::string>* names) override;
  uint64_t GetMaxFileSize(const std::string& path) override;
  // What SetFreeSpace set (1 TiB at first); ENOSYS after SetFreeSpace(-1).
  [[nodiscard]] int GetFreeSpace(const std::string& path, uint64_t* bytes) override;

  // --- test controls -------------------------------------------------------
  std::vector<Operation> Log() const;
  void ClearLog();
  // The nth operation (1 = the next) whose kind is in opMask fails with error;
  // with persistent, every later matching operation fails as well.
  void InjectFault(uint64_t nth, int error, uint32_t opMask = kAllOps, bool persistent = false);
  void ClearFaults();
  // The power goes during the nth operation from now (1 = the next); seed
  // picks what of it reaches the disk.  Cleared by Crash and CrashRandomly.
  void CutPower(uint64_t nth, uint64_t seed);
  bool PowerCut() const;
  void Crash();
  void CrashRandomly(uint64_t seed);
  void SetMaxFileSize(uint64_t bytes);
  // The free space every volume reports; -1: it cannot be read.
  void SetFreeSpace(int64_t bytes);
  // Marks an existing file read-only (Stat reports it not writable and
  // opens for writing answer EACCES).  ENOENT when absent.
  [[nodiscard]] int SetReadOnly(const std::string& path, bool readOnly);
  // What a reader sees now / what survives a crash; nullopt when no such name.
  // With offset and length, only those bytes (fewer at the end, none past
  // it): a test that looks at one block of a large file copies that block.
  std::optional<std::string> Contents(const std::string& path, uint64_t offset = 0,
                                      uint64_t length = UINT64_MAX) const;
  std::optional<std::string> DurableContents(const std::string& path, uint64_t offset = 0,
                                             uint64_t length = UINT64_MAX) const;
  // Writes that have not been synced yet, over all files.
  size_t VolatileWriteCount() const;
  // A second file system holding all this one holds now: names, bytes seen
  // and durable, unsynced writes and name changes, log, faults, power and
  // limits.  No handle of this one reaches it, and none is open on it.  The
  // two share no state: tests build a world once and start each run from
  // a copy (the bytes are shared until either side writes them).
  std::shared_ptr<SimulatedFileSystem> Copy() const;

 private:
  struct Inode;
  struct NameChange;
  class Handle;
  friend class Handle;

  // Counts op against the armed fault and the power cut; answers the errno
  // to fail with, or 0.  When the cut strikes this op, cutNow_ is set for
  // the caller to do the op's part (and clear it).
  [[nodiscard]] int TakeFault(Op op);
  [[nodiscard]] int RemoveLocked(const std::string& path, bool syncDirectory);
  [[nodiscard]] int RenameLocked(const std::string& from, const std::string& to, bool replace);
  // A random prefix of the volatile name changes becomes durable.
  void KeepSomeNameChanges();
  void Record(Operation entry);
  void ApplyNameChange(const NameChange& change);
  [[nodiscard]] int SyncDirectoryLocked(const std::string& directory);
  void CrashLocked(bool random, uint64_t seed);

  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<Inode>> names_;
  std::map<std::string, std::shared_ptr<Inode>> durableNames_;
  std::vector<NameChange> volatileNameChanges_;
  std::vector<Operation> log_;
  uint64_t epoch_ = 0;  // bumped by a crash; handles of older epochs are dead
  uint64_t nextHandleId_ = 1;
  uint64_t maxFileSize_;
  int64_t freeSpace_ = int64_t{1} << 40;
  struct Fault {
    bool armed = false;
    uint64_t countdown = 0;
    int error = 0;
    uint32_t mask = 0;
    bool persistent = false;
  } fault_;
  struct PowerCutState {
    uint64_t countdown = 0;  // 0: not armed
    bool dead = false;
    uint64_t seed = 0;
  } cut_;
  bool cutNow_ = false;
};

}  // namespace qr
