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

// For file systems without links or special files (the simulation): the
// joined name, a directory being the only thing that is not regular.
int FileSystem::OpenInside(const std::string& directory, const std::string& name, std::unique_ptr<FileHandle>* handle,
                           bool* regular) {
  handle->reset();
  *regular = false;
  const std::string path = directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
  FileStatus st;
  if (int e = Stat(path, &st)) return e;
  if (st.isDirectory) return 0;
  FileOpenMode mode;
  mode.access = 0;
  mode.share = 3;
  if (int e = Open(path, mode, handle)) return e;
  *regular = true;
  return 0;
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
