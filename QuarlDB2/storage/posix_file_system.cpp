// The file-system interface on a real Linux file system (see the header for
// the share-lock scheme).
#include "storage/posix_file_system.h"
#include "storage/path_names.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <linux/openat2.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace qr {

namespace {

// Relaxed order is enough for both counters: they are plain totals and publish no other data.
std::atomic<uint64_t> fileSyncs{0};
std::atomic<uint64_t> directorySyncs{0};

constexpr int64_t kMsdosMagic = 0x4d44;
constexpr int64_t kIsoMagic = 0x9660;

// The four lock bytes, at the top of the offset range where no file reaches.
enum LockSlot { kSlotReads = 0, kSlotWrites = 1, kSlotDeniesReads = 2, kSlotDeniesWrites = 3 };
// The slots take offsets max - 15 to max - 12, so start plus length stays within off_t. A lock may
// lie past the end of the file, and taking one does not grow it.
constexpr off_t kLockBase = std::numeric_limits<off_t>::max() - 15;

[[nodiscard]] int OfdLock(int fd, int command, short type, LockSlot slot, short* heldType = nullptr) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + slot;
  fl.l_len = 1;
  // OFD commands demand a zero pid. Anything else fails with EINVAL, which TakeShareLocks would
  // read as a kernel without these locks.
  fl.l_pid = 0;
  int r;
  do r = fcntl(fd, command, &fl);
  while (r == -1 && errno == EINTR);
  if (r == -1) return errno;
  if (heldType) *heldType = fl.l_type;
  return 0;
}

// Takes the share locks for an open; EBUSY on a conflict.
[[nodiscard]] int TakeShareLocks(int fd, const FileOpenMode& mode) {
  // Access 0 reads, 1 writes, any other value does both; share 0 denies both, 2 denies writes, any
  // other value denies nothing. An open with access 0 and share 2 thus announces slots 0 and 3,
  // then looks for holders of slots 2 and 1.
  const bool reads = mode.access != 1;
  const bool writes = mode.access != 0;
  const bool deniesReads = mode.share == 0;
  const bool deniesWrites = mode.share == 0 || mode.share == 2;
  struct Need {
    bool on;
    LockSlot announce;
    LockSlot contradicts;
  } needs[] = {{reads, kSlotReads, kSlotDeniesReads},
               {writes, kSlotWrites, kSlotDeniesWrites},
               {deniesReads, kSlotDeniesReads, kSlotReads},
               {deniesWrites, kSlotDeniesWrites, kSlotWrites}};
  bool ofd = true;
  for (const Need& n : needs) {
    if (!n.on) continue;
    int e = OfdLock(fd, F_OFD_SETLK, F_RDLCK, n.announce);
    if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
      ofd = false;
      break;
    }
    // Locks taken before a refusal stay on the open file description; the callers drop them by
    // closing the descriptor.
    if (e == EAGAIN || e == EACCES) return EBUSY;
    if (e) return e;
  }
  if (ofd) {
    for (const Need& n : needs) {
      if (!n.on) continue;
      short held = F_UNLCK;
      // F_OFD_GETLK takes no lock; it asks whether a write lock would fit, and a shared lock of
      // any other description says no. The open's own locks do not count, so one that both writes
      // and denies writes does not refuse itself.
      int e = OfdLock(fd, F_OFD_GETLK, F_WRLCK, n.contradicts, &held);
      if (e) return e;
      if (held != F_UNLCK) return EBUSY;
    }
    return 0;
  }
  // No OFD locks here: one whole-file flock.
  const bool alone = writes || deniesReads || deniesWrites;
  // This is stricter than the four bytes: two readers that both deny writes get along above, but
  // here each wants LOCK_EX and the second gets EBUSY.
  int r;
  do r = flock(fd, (alone ? LOCK_EX : LOCK_SH) | LOCK_NB);
  while (r == -1 && errno == EINTR);
  if (r == -1) return errno == EWOULDBLOCK ? EBUSY : errno;
  return 0;
}

// Owns the descriptor; -1 marks a closed handle, on which each operation returns EBADF. Reads and
// writes carry their own offset, so the descriptor's file position is neither used nor moved.
class PosixFileHandle : public FileHandle {
 public:
  PosixFileHandle(int fd, bool writes) : fd_(fd), writes_(writes) {}
  ~PosixFileHandle() override {
    // An error from this close is lost; a caller who needs to know it calls Close first.
    if (fd_ >= 0) ::close(fd_);
  }

  // Fewer bytes than asked with error 0 means the end of the file: 64 bytes at offset 80 of a
  // 100-byte file give 20 from the first pread, 0 from the second, and the result {20, 0}.
  [[nodiscard]] FileIoResult ReadAt(void* buffer, size_t count, uint64_t offset) override {
    FileIoResult r;
    if (fd_ < 0) return {0, EBADF};
    auto* p = static_cast<char*>(buffer);
    while (r.bytes < count) {
      ssize_t n = ::pread(fd_, p + r.bytes, count - r.bytes, static_cast<off_t>(offset + r.bytes));
      if (n < 0) {
        if (errno == EINTR) continue;
        r.error = errno;
        break;
      }
      if (n == 0) break;  // end of file
      r.bytes += static_cast<size_t>(n);
    }
    return r;
  }

  // The byte count holds even when error is set: if the disk fills after 4096 of 8192 bytes, the
  // result is 4096 with ENOSPC.
  [[nodiscard]] FileIoResult WriteAt(const void* buffer, size_t count, uint64_t offset) override {
    FileIoResult r;
    if (fd_ < 0 || !writes_) return {0, EBADF};
    auto* p = static_cast<const char*>(buffer);
    while (r.bytes < count) {
      ssize_t n = ::pwrite(fd_, p + r.bytes, count - r.bytes, static_cast<off_t>(offset + r.bytes));
      if (n < 0) {
        if (errno == EINTR) continue;
        r.error = errno;
        break;
      }
      if (n == 0) {
        r.error = EIO;  // no progress and no reason: do not spin
        break;
      }
      r.bytes += static_cast<size_t>(n);
    }
    return r;
  }

  [[nodiscard]] FileIoResult WriteGatheredAt(const FileSlice* slices, size_t count, uint64_t offset) override {
    FileIoResult r;
    if (fd_ < 0 || !writes_) return {0, EBADF};
    std::vector<iovec> pieces;
    pieces.reserve(count);
    // The slices are copied because the loop below edits them after a short write. Empty ones are
    // left out: a call with nothing but empty pieces returns 0, which would be taken for a write
    // without progress.
    for (size_t i = 0; i < count; ++i)
      if (slices[i].size) pieces.push_back({const_cast<void*>(slices[i].data), slices[i].size});
    size_t first = 0;
    while (first < pieces.size()) {
      // The kernel refuses more than IOV_MAX pieces in one call; with a limit of 1024, 2500 pieces
      // need at least three calls.
      const int n = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
      ssize_t w = ::pwritev(fd_, pieces.data() + first, n, static_cast<off_t>(offset + r.bytes));
      if (w < 0) {
        if (errno == EINTR) continue;
        r.error = errno;
        break;
      }
      if (w == 0) {
        r.error = EIO;
        break;
      }
      r.bytes += static_cast<size_t>(w);
      // Steps over what went out; a piece written in part keeps its rest.
      size_t left = static_cast<size_t>(w);
      while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
      // With pieces of 10 and 20 bytes and 15 written, the first is stepped over, left is 5, and
      // the second goes on from its byte 5 with 15 bytes to go.
      if (left) {
        pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
        pieces[first].iov_len -= left;
      }
    }
    return r;
  }

  [[nodiscard]] int GetSize(uint64_t* size) override {
    if (fd_ < 0) return EBADF;
    struct stat st;
    if (fstat(fd_, &st) != 0) return errno;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
  }

  // Growing and shrinking take different ways, so the present size is read first. A closed handle
  // passes the first test and gets its EBADF from GetSize.
  [[nodiscard]] int SetSize(uint64_t size) override {
    if (fd_ >= 0 && !writes_) return EBADF;
    uint64_t current = 0;
    if (int e = GetSize(&current)) return e;
    if (size > current) {
      // Only the new range is reserved: growing from 4096 to 12288 asks for 8192 bytes at 4096.
      // Reserved blocks spare later writes there an ENOSPC, which the sparse growth by ftruncate
      // cannot promise. The call returns its error and does not set errno.
      int e = posix_fallocate(fd_, static_cast<off_t>(current), static_cast<off_t>(size - current));
      if (e == 0) return 0;
      if (e != EOPNOTSUPP && e != ENOSYS && e != EINVAL) return e;
    } else if (size == current) {
      return 0;
    }
    int r;
    do r = ftruncate(fd_, static_cast<off_t>(size));
    while (r == -1 && errno == EINTR);
    return r == 0 ? 0 : errno;
  }

  [[nodiscard]] int Sync() override {
    if (fd_ < 0) return EBADF;
    int r;
    // Counted before the loop, so a call repeated after EINTR still counts once.
    fileSyncs.fetch_add(1, std::memory_order_relaxed);
    // fdatasync also writes the metadata needed to read the data back, such as a new size, but may
    // leave out timestamps.
    do r = fdatasync(fd_);
    while (r == -1 && errno == EINTR);
    return r == 0 ? 0 : errno;
  }

  // The range reads as zeros afterwards and its blocks go back to the file system. Punching is
  // only allowed together with KEEP_SIZE, so the file size stays. ENOSYS becomes EOPNOTSUPP to
  // give callers one code for "cannot be done here".
  [[nodiscard]] int PunchHole(uint64_t offset, uint64_t length) override {
    if (fd_ < 0 || !writes_) return EBADF;
    int r;
    do r = fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length));
    while (r == -1 && errno == EINTR);
    if (r == 0) return 0;
    return errno == ENOSYS ? EOPNOTSUPP : errno;
  }

  // st_blocks counts units of 512 bytes whatever the block size of the file system. After
  // PunchHole or sparse growth the result can be well below GetSize.
  [[nodiscard]] int GetAllocatedSize(uint64_t* size) override {
    if (fd_ < 0) return EBADF;
    struct stat st;
    if (fstat(fd_, &st) != 0) return errno;
    *size = static_cast<uint64_t>(st.st_blocks) * 512;
    return 0;
  }

  [[nodiscard]] int Close() override {
    if (fd_ < 0) return EBADF;
    int fd = fd_;
    // Cleared before the close, so that the destructor does not close the number again when it may
    // already belong to another file.
    fd_ = -1;
    // Linux releases the descriptor even when close fails; never retry.
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
  // A created file's descriptor can write (to empty the file) even when the
  // open asked to read only; the handle refuses changes itself.
  bool writes_;
};

}  // namespace

// The two file-system types are decided first, whatever pathconf said. Otherwise the bit count
// includes the sign: 32 bits give 2^31 - 1 = 2147483647, and 64 or more, or no limit, give the
// largest int64. Fewer than 2 bits leave no room for a size and give 0.
uint64_t qrMaxFileSizeFor(int64_t fileSystemType, long fileSizeBits) {
  if (fileSystemType == kMsdosMagic) return 4294967294ull;
  if (fileSystemType == kIsoMagic) return 0;
  if (fileSizeBits < 0 || fileSizeBits >= 64) return static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (fileSizeBits < 2) return 0;
  return (uint64_t{1} << (fileSizeBits - 1)) - 1;
}

int PosixFileSystem::Open(const std::string& path, const FileOpenMode& mode, std::unique_ptr<FileHandle>* handle) {
  handle->reset();
  // Write-only opens still read: the share locks are read locks.  Creating
  // empties the file, which needs a descriptor that may write.
  const bool writes = mode.access != 0;
  int flags = O_CLOEXEC | (writes || mode.create ? O_RDWR : O_RDONLY);
  if (mode.create) flags |= O_CREAT;
  if (mode.create && mode.exclusive) flags |= O_EXCL;
  // With O_DSYNC each write returns only after its data has reached the disk, as if Sync followed
  // it.
  if (mode.writeThrough && writes) flags |= O_DSYNC;
  int fd;
  do fd = ::open(path.c_str(), flags, 0666);
  while (fd == -1 && errno == EINTR);
  if (fd == -1) return errno;
  // The handle owns fd from here on, so each early return closes it. The errno in a return
  // statement is read before that destructor runs.
  auto h = std::make_unique<PosixFileHandle>(fd, writes);
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  // Linux lets a directory be opened for reading, so a read-only open of one gets this far and
  // must be refused here.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (int e = TakeShareLocks(fd, mode)) return e;
  if (mode.create) {
    // Only now, with the file ours, may its old contents go.
    if (st.st_size != 0 && ftruncate(fd, 0) != 0) return errno;
    // A new name survives a crash only once its directory is synced. With unsyncedName set, that
    // is left to the caller.
    if (!mode.unsyncedName)
      if (int e = SyncDirectory(qrDirectoryOf(path))) return e;
  }
  *handle = std::move(h);
  return 0;
}

namespace {

// A descriptor closed when it goes out of scope unless released.
struct ScopedFd {
  int fd = -1;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// The components of a relative name, "." and empty ones dropped.
std::vector<std::string> ComponentsOf(const std::string& name) {
  std::vector<std::string> parts;
  // "a//./b/" gives "a" and "b". The loop also runs with at equal to the size, which yields one
  // empty part that is dropped. A ".." is kept for the caller to judge.
  for (size_t at = 0; at <= name.size();) {
    const size_t end = std::min(name.find('/', at), name.size());
    std::string part = name.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = end + 1;
  }
  return parts;
}

// O_NONBLOCK keeps the open of a pipe from waiting for a writer, and O_NOCTTY keeps a terminal
// from becoming the controlling one, so OpenInside can open first and look at the type afterwards.
constexpr int kInsideFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// openat2 confined to the directory with every link refused; ENOSYS where
// the kernel (or a sandbox) does not offer it.
int OpenBeneath(int dirFd, const std::string& name) {
  struct open_how how = {};
  how.flags = kInsideFlags | O_NOFOLLOW;
  // O_NOFOLLOW covers just the last component; the resolve flags refuse links in every component
  // and any way out of the directory.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how);
  while (fd == -1 && errno == EINTR);
  // A sandbox may answer EPERM for a call it does not know. Folding it into ENOSYS gives
  // OpenInside one sign to fall back on; if the EPERM was about the file itself, the second way
  // meets it again and reports it.
  if (fd == -1 && (errno == ENOSYS || errno == EPERM)) errno = ENOSYS;
  return static_cast<int>(fd);
}

// The same one component at a time: each directory opened with O_NOFOLLOW
// from the one before, the last component too.
int OpenByComponents(int dirFd, const std::vector<std::string>& parts) {
  ScopedFd current;
  int at = dirFd;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    int fd;
    // Directories on the way are opened with O_PATH, which needs no read permission on them; only
    // the last component is opened for reading.
    do
      fd = ::openat(at, parts[i].c_str(),
                    last ? kInsideFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd == -1 && errno == EINTR);
    if (fd == -1) {
      // O_PATH with O_NOFOLLOW opens a link itself, which O_DIRECTORY then
      // refuses as ENOTDIR: name it as the link it is.
      const int e = errno;
      struct stat st;
      if (e == ENOTDIR && ::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
      else
        errno = e;
      return -1;
    }
    ScopedFd next{fd};
    if (last) return next.Release();
    current.fd = next.Release();
    at = current.fd;
  }
  // Reached only with no components at all, which OpenInside has refused before.
  errno = EINVAL;
  return -1;
}

}  // namespace

// Success has two forms: a regular file gives a handle and sets *regular, while a directory, pipe
// or device returns 0 with no handle and *regular false. Callers must therefore test *regular, not
// just the result.
int PosixFileSystem::OpenInside(const std::string& directory, const std::string& name,
                                std::unique_ptr<FileHandle>* handle, bool* regular) {
  handle->reset();
  *regular = false;
  const std::vector<std::string> parts = ComponentsOf(name);
  // Any ".." is refused, even in "a/../b", which would stay inside: the way by components has no
  // check of its own for it.
  for (const std::string& part : parts)
    if (part == "..") return EXDEV;
  // The leading slash needs its own test because ComponentsOf drops empty parts, and "/etc" would
  // otherwise be looked up as "etc" inside the directory.
  if (parts.empty() || (!name.empty() && name[0] == '/')) return EINVAL;
  ScopedFd dir;
  do dir.fd = ::open(directory.empty() ? "." : directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  while (dir.fd == -1 && errno == EINTR);
  if (dir.fd == -1) return errno;
  // Rebuilt from the components so that both ways of opening see the same name: "a//./b/" becomes
  // "a/b".
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
  int fd = OpenBeneath(dir.fd, joined);
  if (fd == -1 && errno == ENOSYS) fd = OpenByComponents(dir.fd, parts);
  if (fd == -1) return errno;
  ScopedFd file{fd};
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return 0;
  // A regular file reads the same with or without O_NONBLOCK; drop it all
  // the same, so the handle behaves as every other.
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags != -1) (void)::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
  // Reads and denies nothing, so where OFD locks exist only an open that denies reads can turn it
  // away.
  FileOpenMode mode;
  mode.access = 0;
  mode.share = 3;
  if (int e = TakeShareLocks(file.fd, mode)) return e;
  *handle = std::make_unique<PosixFileHandle>(file.Release(), false);
  *regular = true;
  return 0;
}

// The lock belongs to the open directory and lasts as long as the handle. It never waits: a
// conflicting holder gives EBUSY. The directory is opened for reading since flock does not work on
// an O_PATH descriptor. On failure *handle is left as it was.
int PosixFileSystem::LockDirectory(const std::string& directory, bool shared, std::unique_ptr<FileHandle>* handle) {
  int fd;
  do fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd == -1 && errno == EINTR);
  if (fd == -1) return errno;
  int r;
  do r = flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
  while (r == -1 && errno == EINTR);
  if (r == -1) {
    const int e = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    return e;
  }
  *handle = std::make_unique<PosixFileHandle>(fd, false);
  return 0;
}

// The storage is given back when the descriptor closes, so nothing has to be removed later. No
// share locks are taken, as there is no name by which another open could reach the file.
int PosixFileSystem::OpenUnnamed(const std::string& directory, std::unique_ptr<FileHandle>* handle) {
  handle->reset();
  const std::string dir = directory.empty() ? std::string(".") : directory;
  int fd;
  do fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  while (fd == -1 && errno == EINTR);
  // EISDIR is the answer of a kernel that does not know O_TMPFILE: it sees a directory opened for
  // writing.
  if (fd == -1 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a unique name that is gone before anyone can
    // open it.
    static std::atomic<uint64_t> counter{0};
    // The process id and the counter keep names apart within and between running processes. A
    // leftover of the same name gives EEXIST and the next number is tried; after 100 such tries
    // EEXIST is returned.
    for (int attempt = 0; attempt < 100 && fd == -1; ++attempt) {
      const std::string path = dir + (dir.back() == '/' ? "" : "/") + "QuarlDB_TemporaryStorage_" +
                               std::to_string(::getpid()) + "_" + std::to_string(++counter) + ".tmp";
      do fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
      while (fd == -1 && errno == EINTR);
      if (fd == -1 && errno == EEXIST) continue;
      if (fd == -1) break;
      if (::unlink(path.c_str()) != 0) {
        const int e = errno;
        ::close(fd);
        return e;
      }
    }
  }
  if (fd == -1) return errno;
  *handle = std::make_unique<PosixFileHandle>(fd, true);
  return 0;
}

// Links are followed, so the answer describes their target. A missing path returns ENOENT with
// *status at its defaults.
int PosixFileSystem::Stat(const std::string& path, FileStatus* status) {
  *status = FileStatus();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  status->exists = true;
  status->isDirectory = S_ISDIR(st.st_mode);
  status->size = static_cast<uint64_t>(st.st_size);
  // No write bit for anybody makes a file read-only, for root too (whom
  // access() lets write anyway); a read-only mount answers EROFS there.
  status->writable = (st.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0;
  status->modifiedTime = static_cast<int64_t>(st.st_mtim.tv_sec);
  return 0;
}

int PosixFileSystem::GetFreeSpace(const std::string& path, uint64_t* bytes) {
  *bytes = 0;
  // f_bavail leaves out the blocks reserved for root, and it counts in units of f_frsize, not
  // f_bsize: 1000 units of 4096 bytes are 4096000 bytes free.
  struct statvfs sv;
  if (::statvfs(path.c_str(), &sv) != 0) return errno;
  *bytes = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
  return 0;
}

// An error can also come from the directory sync, when the name is already gone.
int PosixFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errno;
  return SyncDirectory(qrDirectoryOf(path));
}

// Without the directory sync a crash may bring the name back.
int PosixFileSystem::RemoveUnsynced(const std::string& path) { return ::unlink(path.c_str()) != 0 ? errno : 0; }

int PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    // EINVAL means the file system does not know RENAME_NOREPLACE. All other errors are final,
    // among them EEXIST for a name already taken.
    if (e != EINVAL && e != ENOSYS) return e;
    // The file system cannot refuse a replacement itself.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  }
  // The target's directory is synced first: were the loss of the old name durable before the new
  // name, a crash could leave the file under neither. Two spellings of one directory merely cost a
  // second sync.
  std::string toDir = qrDirectoryOf(to), fromDir = qrDirectoryOf(from);
  if (int e = SyncDirectory(toDir)) return e;
  if (fromDir != toDir) return SyncDirectory(fromDir);
  return 0;
}

// Unlike Rename, this drops an existing target, and in one step: whoever opens the name finds the
// old file or the new one. Only the names are synced here; the contents must have been synced
// before if they are to survive a crash.
int PosixFileSystem::Replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  std::string toDir = qrDirectoryOf(to), fromDir = qrDirectoryOf(from);
  if (int e = SyncDirectory(toDir)) return e;
  if (fromDir != toDir) return SyncDirectory(fromDir);
  return 0;
}

int PosixFileSystem::SyncDirectory(const std::string& directory) {
  int fd;
  do fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd == -1 && errno == EINTR);
  if (fd == -1) return errno;
  // Counted once the directory is open, so a failed open does not count.
  directorySyncs.fetch_add(1, std::memory_order_relaxed);
  int r;
  do r = fsync(fd);
  while (r == -1 && errno == EINTR);
  int e = r == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems cannot sync a directory; their entries are then as
  // durable as they get.
  return e == EINVAL ? 0 : e;
}

// Lists regular files only, without following links, sorted by bytes because readdir promises no
// order. After a read error the names found so far are still returned beside the code.
int PosixFileSystem::ListDirectory(const std::string& directory, std::vector<std::string>* names) {
  names->clear();
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return errno;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    bool regular = entry->d_type == DT_REG;
    // Some file systems do not fill in the type, so the entry itself must be asked.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names->emplace_back(entry->d_name);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the fstatat above may have set it.
    errno = 0;
  }
  int e = errno;
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return e;
}

// Only the last component is created, open to its owner alone; an existing name gives EEXIST. The
// parent directory is not synced.
int PosixFileSystem::MakeDirectory(const std::string& directory) {
  return ::mkdir(directory.c_str(), 0700) != 0 ? errno : 0;
}

// Succeeds only on an empty directory, and likewise does not sync the parent.
int PosixFileSystem::RemoveDirectory(const std::string& directory) {
  return ::rmdir(directory.c_str()) != 0 ? errno : 0;
}

// Reads entries the way ListDirectory does. A link to a directory is not listed, since its own
// type is a link.
int PosixFileSystem::ListSubdirectories(const std::string& directory, std::vector<std::string>* names) {
  names->clear();
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return errno;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      isDirectory = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDirectory && name != "." && name != "..") names->emplace_back(name);
    errno = 0;
  }
  int e = errno;
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return e;
}

// The path may name a file yet to be created, so its directory is asked when the path itself gives
// no answer. If that fails too the result is 0.
uint64_t PosixFileSystem::GetMaxFileSize(const std::string& path) {
  std::string target = path;
  struct statfs sf;
  if (::statfs(target.c_str(), &sf) != 0) {
    target = qrDirectoryOf(path);
    if (::statfs(target.c_str(), &sf) != 0) return 0;
  }
  // pathconf returns -1 for "no limit" as well as for an error, and only the latter sets errno.
  // Both end up as the largest int64.
  errno = 0;
  long bits = ::pathconf(target.c_str(), _PC_FILESIZEBITS);
  if (bits == -1 && errno != 0) bits = 64;
  return qrMaxFileSizeFor(static_cast<int64_t>(sf.f_type), bits);
}

// The two totals are read one after the other, so syncs running meanwhile may show in one and not
// in the other.
TqrSyncCounts qrSyncCounts() {
  TqrSyncCounts c;
  c.Files = fileSyncs.load(std::memory_order_relaxed);
  c.Directories = directorySyncs.load(std::memory_order_relaxed);
  return c;
}

}  // namespace qr
