// The process's file system and path helpers shared by both implementations.
#include "storage/file_system.h"
#include "storage/posix_file_system.h"
#include <filesystem>
#include <mutex>

namespace qr {

namespace {

std::mutex gFileSystemLock;

std::shared_ptr<FileSystem>& CurrentFileSystem() {
  static std::shared_ptr<FileSystem> fs = std::make_shared<PosixFileSystem>();
  return fs;
}

}  // namespace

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
  std::shared_ptr<FileSystem> previous = std::move(CurrentFileSystem());
  CurrentFileSystem() = std::move(fileSystem);
  return previous;
}

std::string qrDirectoryOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names "a/b"
  size_t slash = path.rfind('/', end - 1);
  if (end == 0 || slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string qrNormalFolder(const std::string& folder) {
  std::string f = std::filesystem::absolute(folder).lexically_normal().string();
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f;
}

}  // namespace qr
