// The process's file system.
#include "storage/file_system.h"
#include "storage/posix_file_system.h"
#include <mutex>

namespace qr {

namespace {

std::mutex gFileSystemLock;

// Built on the first call, so the default is there even for a caller running during static
// initialisation. The reference is to shared state: use it only under gFileSystemLock.
std::shared_ptr<FileSystem>& CurrentFileSystem() {
  static std::shared_ptr<FileSystem> fs = std::make_shared<PosixFileSystem>();
  return fs;
}

}  // namespace

// Writes one slice at a time: slices of 4096 and 100 bytes at offset 8192 go to 8192 and 12288.
// The first failed or short slice ends the loop, with its partial bytes counted.
FileIoResult FileHandle::WriteGatheredAt(const FileSlice* slices, size_t count, uint64_t offset) {
  FileIoResult total;
  for (size_t i = 0; i < count; ++i) {
    FileIoResult r = WriteAt(slices[i].data, slices[i].size, offset + total.bytes);
    total.bytes += r.bytes;
    if (r.error || r.bytes != slices[i].size) {
      total.error = r.error ? r.error : EIO;
      break;
    }
  }
  return total;
}

std::shared_ptr<FileSystem> qrGetFileSystem() {
  std::lock_guard<std::mutex> g(gFileSystemLock);
  return CurrentFileSystem();
}

std::shared_ptr<FileSystem> qrSetFileSystem(std::shared_ptr<FileSystem> fileSystem) {
  if (!fileSystem) fileSystem = std::make_shared<PosixFileSystem>();
  std::lock_guard<std::mutex> g(gFileSystemLock);
  // The move leaves the current pointer null until the next line; the lock keeps others from
  // seeing that.
  std::shared_ptr<FileSystem> previous = std::move(CurrentFileSystem());
  CurrentFileSystem() = std::move(fileSystem);
  return previous;
}

// For file systems without links or special files (the simulation): the
// joined name, a directory being the only thing that is not regular.
int FileSystem::OpenInside(const std::string& directory, const std::string& name, std::unique_ptr<FileHandle>* handle,
                           bool* regular) {
  handle->reset();
  *regular = false;
  const std::string path = directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
  FileStatus st;
  if (int e = Stat(path, &st)) return e;
  // A directory is no error: the answer is 0 with *regular false and *handle empty.
  if (st.isDirectory) return 0;
  FileOpenMode mode;
  mode.access = 0;
  mode.share = 3;
  if (int e = Open(path, mode, handle)) return e;
  *regular = true;
  return 0;
}

}  // namespace qr
