// The file-system interface: every byte the storage layer reads or writes goes
// through it.
//
// Two implementations exist: PosixFileSystem (the real one) and
// SimulatedFileSystem (in memory, with power loss and fault injection), so that
// crash-safety is proved on the simulation and the same code runs on disk.
//
// Contract shared by both implementations:
//   1. Calls answer an errno value, 0 for success; they never throw.  Short
//      reads happen only at the end of the file; a short write comes with the
//      errno that stopped it (or EIO when the system wrote nothing without one).
//   2. Data written through a handle is volatile until Sync() on that handle
//      returns 0.  A failed Sync() may have dropped the dirty data (as Linux
//      does after a write-back error), so the caller must treat it as loss.
//   3. Creating a file (Open with create), Remove and Rename make the name
//      change durable before they return: they sync the directory.
//      RemoveUnsynced leaves the removal volatile until the directory is
//      synced (by SyncDirectory or any later create, remove or rename in it):
//      a crash before that may bring the name back.  So does a create asked
//      with unsyncedName: a crash before that may lose the name.
//   4. Share codes are enforced between all opens, in this process and in
//      others: a conflicting open answers EBUSY and leaves the file untouched
//      (create does not truncate a file that is in use).
//   5. Rename never replaces an existing target: it answers EEXIST.  Replace
//      does: the target names the old file or the new one, never neither.
#pragma once

#include "storage/path_names.h"
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qr {

// What an open asks for.  access: 0 read, 1 write, 2 read and write.  share:
// 0 exclusive, 2 others may read, any other value others may read and write.
// create: always make a new, empty file (an existing one is emptied, whatever
// the access: a handle that may not write still refuses changes, EBADF), else
// the file must exist.  writeThrough: every write reaches the disk before it
// returns (O_DSYNC).  exclusive (with create): a name that exists already
// answers EEXIST and is left as it is (O_EXCL).
struct FileOpenMode {
  uint8_t access = 2;
  uint8_t share = 0;
  bool create = false;
  bool writeThrough = false;
  bool exclusive = false;
  // A file no crash needs (removed before anyone could reopen it): its new
  // name is not synced to the directory.
  bool unsyncedName = false;
};

// Result of a positional read or write: the bytes moved and the errno that
// stopped the transfer early (0 when it stopped at the end of the file or was
// complete).
struct FileIoResult {
  size_t bytes = 0;
  int error = 0;
};

// One piece of a gathered write.
struct FileSlice {
  const void* data = nullptr;
  size_t size = 0;
};

struct FileStatus {
  bool exists = false;
  bool isDirectory = false;
  bool writable = false;  // false for a read-only file (mode bits or read-only mount)
  uint64_t size = 0;
  int64_t modifiedTime = 0;  // last write, seconds since 1970-01-01 UTC
};

// One open file description.  Destroying an open handle closes it and ignores
// the close's error; call Close() to see it.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  // Reads up to count bytes at offset, looping over short transfers.
  [[nodiscard]] virtual FileIoResult ReadAt(void* buffer, size_t count, uint64_t offset) = 0;
  // Writes count bytes at offset, looping over short transfers.
  [[nodiscard]] virtual FileIoResult WriteAt(const void* buffer, size_t count, uint64_t offset) = 0;
  // Writes the slices one after another from offset as one request
  // (pwritev), looping over short transfers; bytes counts over all slices.
  [[nodiscard]] virtual FileIoResult WriteGatheredAt(const FileSlice* slices, size_t count, uint64_t offset);
  [[nodiscard]] virtual int GetSize(uint64_t* size) = 0;
  // Grows (reserving the space when the file system can) or shrinks the file.
  [[nodiscard]] virtual int SetSize(uint64_t size) = 0;
  // Makes the data written so far durable (fdatasync).
  [[nodiscard]] virtual int Sync() = 0;
  // Releases the description and its share locks; further calls answer EBADF.
  [[nodiscard]] virtual int Close() = 0;
  // Gives the space of [offset, offset + length) back to the file system;
  // the range reads as zeros and the size stays.  EOPNOTSUPP where the file
  // system cannot.
  [[nodiscard]] virtual int PunchHole(uint64_t offset, uint64_t length) {
    (void)offset, (void)length;
    return EOPNOTSUPP;
  }
  // Bytes the file really occupies on its volume (holes not counted).
  [[nodiscard]] virtual int GetAllocatedSize(uint64_t* size) {
    (void)size;
    return EOPNOTSUPP;
  }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  [[nodiscard]] virtual int Open(const std::string& path, const FileOpenMode& mode, std::unique_ptr<FileHandle>* handle) = 0;
  // A new, empty file in directory for reading and writing that no name
  // reaches (unlinked at birth), so nothing of it outlives the process.
  // EOPNOTSUPP where the file system has no such files.
  [[nodiscard]] virtual int OpenUnnamed(const std::string& directory, std::unique_ptr<FileHandle>* handle) {
    (void)directory, (void)handle;
    return EOPNOTSUPP;
  }
  // Locks the directory itself, shared or alone, without making any file in
  // it; the lock goes with *handle (and with the process).  EBUSY when
  // another holder's lock conflicts; EOPNOTSUPP where the file system has no
  // such locks.
  [[nodiscard]] virtual int LockDirectory(const std::string& directory, bool shared, std::unique_ptr<FileHandle>* handle) {
    (void)directory, (void)shared, (void)handle;
    return EOPNOTSUPP;
  }
  // ENOENT (with status->exists false) when nothing has that name.
  [[nodiscard]] virtual int Stat(const std::string& path, FileStatus* status) = 0;
  // Opens name, a relative path of "/"-separated components without "..",
  // inside directory to read it (others may read and write it), for a file
  // whose name came from data: no symbolic link is followed on the way, at
  // any component (ELOOP), so nothing outside directory is reached, and the
  // open never waits on the file (a FIFO or a device opens at once).
  // *regular tells whether a regular file was found; only then is *handle
  // set (anything else is closed again).
  [[nodiscard]] virtual int OpenInside(const std::string& directory, const std::string& name,
                                       std::unique_ptr<FileHandle>* handle, bool* regular);
  [[nodiscard]] virtual int Remove(const std::string& path) = 0;
  // Removes the name without syncing its directory (contract 3).
  [[nodiscard]] virtual int RemoveUnsynced(const std::string& path) { return Remove(path); }
  [[nodiscard]] virtual int Rename(const std::string& from, const std::string& to) = 0;
  // Renames over an existing target in one step (contract 5), then syncs
  // the directories as Rename does.
  [[nodiscard]] virtual int Replace(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual int SyncDirectory(const std::string& directory) = 0;
  // The names (without the folder) of the regular files directly inside
  // directory, sorted.
  [[nodiscard]] virtual int ListDirectory(const std::string& directory, std::vector<std::string>* names) = 0;
  // Makes the directory (its parent must exist), readable by its owner
  // only; EEXIST when the name is taken.  A file system where every
  // directory exists answers 0.
  [[nodiscard]] virtual int MakeDirectory(const std::string& directory) {
    (void)directory;
    return 0;
  }
  // Removes an empty directory (ENOTEMPTY otherwise).
  [[nodiscard]] virtual int RemoveDirectory(const std::string& directory) {
    (void)directory;
    return 0;
  }
  // The names of the directories directly inside directory, sorted (none
  // where directories are not entries of their own).
  [[nodiscard]] virtual int ListSubdirectories(const std::string& directory, std::vector<std::string>* names) {
    (void)directory;
    names->clear();
    return 0;
  }
  // The largest file size the volume holding path allows; 0 when the volume
  // cannot be queried or cannot hold table files.
  virtual uint64_t GetMaxFileSize(const std::string& path) = 0;
  // The bytes of the volume holding path that the caller may still use.
  [[nodiscard]] virtual int GetFreeSpace(const std::string& path, uint64_t* bytes) = 0;
};

// The process's file system (PosixFileSystem unless replaced).  Files keep a
// reference to the one that was current when they were made.
std::shared_ptr<FileSystem> qrGetFileSystem();
// Replaces the process's file system (nullptr restores the POSIX one) and
// answers the previous one.  Meant for start-up and test fixtures.
std::shared_ptr<FileSystem> qrSetFileSystem(std::shared_ptr<FileSystem> fileSystem);

}  // namespace qr
