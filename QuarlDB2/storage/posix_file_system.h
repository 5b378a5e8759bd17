// The file-system interface on a real Linux file system.
//
// One descriptor per open (O_CLOEXEC); pread/pwrite loop over short counts and
// EINTR; growth reserves space with posix_fallocate and falls back to
// ftruncate where the file system cannot; Sync is fdatasync; create, remove
// and rename sync the directory.
//
// Share codes become open-file-description locks (F_OFD_SETLK) on four bytes
// far beyond any real file end: "reads", "writes", "denies reads", "denies
// writes".  An open first announces itself (shared locks on the bytes that
// describe it), then checks that nobody holds a byte that contradicts it.  Two
// racing opens may both be refused, never both admitted.  OFD locks belong to
// the description, so closing one descriptor never drops another's locks (as
// process-wide fcntl locks would).  Where OFD locks are missing the open falls
// back to flock: exclusive for any writer or denier, shared otherwise.
#pragma once

#include "storage/file_system.h"
#include <cstdint>

namespace qr {

class PosixFileSystem : public FileSystem {
 public:
  [[nodiscard]] int Open(const std::string& path, const FileOpenMode& mode, std::unique_ptr<FileHandle>* handle) override;
  // O_TMPFILE, or where the file system lacks it a file created under a
  // unique name and unlinked at once.
  [[nodiscard]] int OpenUnnamed(const std::string& directory, std::unique_ptr<FileHandle>* handle) override;
  [[nodiscard]] int LockDirectory(const std::string& directory, bool shared, std::unique_ptr<FileHandle>* handle) override;
  [[nodiscard]] int Stat(const std::string& path, FileStatus* status) override;
  // openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel
  // has it, else one openat per component with O_NOFOLLOW; O_NONBLOCK.
  [[nodiscard]] int OpenInside(const std::string& directory, const std::string& name,
                               std::unique_ptr<FileHandle>* handle, bool* regular) override;
  [[nodiscard]] int Remove(const std::string& path) override;
  [[nodiscard]] int RemoveUnsynced(const std::string& path) override;
  [[nodiscard]] int Rename(const std::string& from, const std::string& to) override;
  [[nodiscard]] int Replace(const std::string& from, const std::string& to) override;
  [[nodiscard]] int SyncDirectory(const std::string& directory) override;
  [[nodiscard]] int ListDirectory(const std::string& directory, std::vector<std::string>* names) override;
  [[nodiscard]] int MakeDirectory(const std::string& directory) override;
  [[nodiscard]] int RemoveDirectory(const std::string& directory) override;
  [[nodiscard]] int ListSubdirectories(const std::string& directory, std::vector<std::string>* names) override;
  uint64_t GetMaxFileSize(const std::string& path) override;
  [[nodiscard]] int GetFreeSpace(const std::string& path, uint64_t* bytes) override;
};

// The maximum file size for a volume, from statfs's file-system type and
// pathconf's FILESIZEBITS (-1 when pathconf reports no limit).  FAT volumes
// keep their 4 GB limit less 2, CD-ROM volumes hold no table files (0).
uint64_t qrMaxFileSizeFor(int64_t fileSystemType, long fileSizeBits);

// The syncs the POSIX file system has asked of the disk since the process
// started (file data and directories apart), so that the cost of a durable
// commit can be read as syncs per commit.  Counted whether or not they failed.
struct TqrSyncCounts {
  uint64_t Files = 0;
  uint64_t Directories = 0;
};
TqrSyncCounts qrSyncCounts();

}  // namespace qr
