// Machine facts for the server engine.
#include "server/server_platform.h"
#include "storage/file_system.h"
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <uuid/uuid.h>

namespace qr {
namespace {

// The cgroup v2 path of this process ("0::/path"), empty when there is none.
std::string OwnCgroupPath() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  // Lines of cgroup v1 hierarchies have other prefixes and are passed over; "0::/a/b" yields
  // "/a/b".
  while (std::getline(in, line))
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return {};
}

// A numeric memory.max of the group or one of its parents ("max" is no limit).
bool CgroupMemoryLimit(uint64_t& limit) {
  std::string group = OwnCgroupPath();
  if (group.empty()) return false;
  bool found = false;
  for (;;) {
    // The root group is already "/", so it gets no second slash before the file name.
    std::ifstream in("/sys/fs/cgroup" + group + (group == "/" ? "" : "/") + "memory.max");
    std::string text;
    if (in && (in >> text) && !text.empty() && text != "max") {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
      // Text with anything after the digits is ignored. The smallest limit on the way up wins,
      // since a parent's limit also binds its children.
      if (end && *end == 0 && (!found || v < limit)) {
        limit = v;
        found = true;
      }
    }
    if (group == "/" || group.empty()) break;
    const size_t slash = group.find_last_of('/');
    // "/a/b" goes to "/a", then to "/", which is still read before the loop ends.
    group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
  }
  return found;
}

}  // namespace

bool qrGetPhysicalMemory(uint64_t& bytes) {
  bytes = 0;
  struct sysinfo si;
  if (::sysinfo(&si) != 0) return false;
  // totalram counts units of mem_unit bytes; widening it first keeps the product in 64 bits.
  bytes = static_cast<uint64_t>(si.totalram) * si.mem_unit;
  uint64_t limit = 0;
  if (CgroupMemoryLimit(limit) && limit < bytes) bytes = limit;
  return bytes != 0;
}

bool qrGetFreeDiskSpace(const std::string& path, uint64_t& bytes) {
  return qrGetFileSystem()->GetFreeSpace(path, &bytes) == 0;
}

std::string qrSystemTempFolder() {
  const char* t = std::getenv("TMPDIR");
  std::string s = t && *t ? t : "/tmp";
  if (s.size() > 260) s.resize(260);
  return s;
}

bool qrProcessMayBeAlive(int64_t pid) {
  // kill() takes 0 and negative numbers as process groups, and a larger number would change in the
  // cast to pid_t, so these count as alive without asking.
  if (pid <= 0 || pid > INT_MAX) return true;
  // Signal 0 delivers nothing and only checks; EPERM means the process exists but belongs to
  // another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void qrNewGuid(uint8_t (&bytes)[16]) {
  uuid_t u;
  uuid_generate_random(u);
  std::memcpy(bytes, u, 16);
}

std::string qrCanonicalFolder(const std::string& path) {
  char resolved[PATH_MAX];
  struct stat st;
  std::string s;
  // realpath also resolves plain files, hence the directory check.
  if (::realpath(path.c_str(), resolved) && ::stat(resolved, &st) == 0 && S_ISDIR(st.st_mode)) {
    s = resolved;
  } else {
    // A folder only the file-system interface knows (the simulation).
    FileStatus fs;
    if (qrGetFileSystem()->Stat(qrNormalFolder(path), &fs) != 0 || !fs.isDirectory) return {};
    s = qrNormalFolder(path);
  }
  // The root folder already ends in "/" and stays as it is.
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

}  // namespace qr
