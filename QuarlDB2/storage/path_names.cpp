/*
 * Joins, splits and normalises path names as plain strings; only the normal form depends on the
 * process, as a relative folder is resolved against the current directory.
 */
#include "storage/path_names.h"
#include <filesystem>

namespace qr {

std::string qrJoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string qrJoinFileExtension(const std::string& name, const std::string& extension) {
  return name + "." + extension;
}

std::string qrDirectoryOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names "a/b"
  // The search starts at the last character kept, so "a/b/" finds the slash at 1 and gives "a",
  // while "/a" finds it at 0 and gives "/".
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
