// The process's set of failed folders.
#include "storage/failed_folders.h"
#include "storage/file_system.h"
#include "storage/path_names.h"
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace qr {

namespace {

struct Failure {
  // Weak, so an entry does not keep a replaced file system alive; once that one is gone its
  // entries expire.
  std::weak_ptr<FileSystem> fs;
  std::string message;
};

std::mutex gLock;
// By folder path; a folder of a file system that is gone no longer counts.
std::multimap<std::string, Failure> gFailed;
// Mirrors gFailed.size() and is stored under gLock, so the check for no failures needs no lock.
std::atomic<size_t> gCount{0};

// The entry of folder on the current file system (expired ones are dropped).
std::multimap<std::string, Failure>::iterator Find(const std::string& key, const std::shared_ptr<FileSystem>& fs) {
  // Callers hold gLock. One path may have several entries, one per file system, hence the walk
  // over the range. Erasing leaves `to` valid, because a multimap erase invalidates only the
  // erased element.
  auto [from, to] = gFailed.equal_range(key);
  for (auto it = from; it != to;) {
    std::shared_ptr<FileSystem> owner = it->second.fs.lock();
    if (!owner) {
      it = gFailed.erase(it);
      gCount.store(gFailed.size());
      continue;
    }
    if (owner == fs) return it;
    ++it;
  }
  // Answers the map's end, not the range's, since callers compare with gFailed.end().
  return gFailed.end();
}

}  // namespace

void qrFailFolder(const std::string& folder, const std::string& message) {
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  const std::string key = qrNormalFolder(folder);
  std::lock_guard<std::mutex> g(gLock);
  if (Find(key, fs) != gFailed.end()) return;  // the first failure's text stays
  gFailed.emplace(key, Failure{fs, message});
  gCount.store(gFailed.size());
}

std::optional<std::string> qrFolderFailure(const std::string& folder) {
  // A zero count answers before the path is normalised or the lock taken.
  if (gCount.load() == 0) return std::nullopt;
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  const std::string key = qrNormalFolder(folder);
  std::lock_guard<std::mutex> g(gLock);
  auto it = Find(key, fs);
  if (it == gFailed.end()) return std::nullopt;
  // The text is copied while gLock is held, as another thread may replace or erase it afterwards.
  return it->second.message;
}

void qrReplaceFolderFailure(const std::string& folder, const std::string& message) {
  if (gCount.load() == 0) return;
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  const std::string key = qrNormalFolder(folder);
  std::lock_guard<std::mutex> g(gLock);
  auto it = Find(key, fs);
  // Only the text changes, so gCount stays as it is.
  if (it != gFailed.end()) it->second.message = message;
}

bool qrAnyFolderFailed() { return gCount.load(std::memory_order_acquire) != 0; }

void qrClearFailedFolder(const std::string& folder) {
  if (gCount.load() == 0) return;
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  const std::string key = qrNormalFolder(folder);
  std::lock_guard<std::mutex> g(gLock);
  auto it = Find(key, fs);
  if (it != gFailed.end()) gFailed.erase(it);
  // Counts the erase above; Find has already stored the count for expired entries it dropped.
  gCount.store(gFailed.size());
}

}  // namespace qr
