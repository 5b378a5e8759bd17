// The reach check of served sessions (see served_reach.h).
#include "contract/served_reach.h"
#include "contract/server_contract.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace qr {
namespace {

// The absolute folder `path` names: component by component, an existing
// one replaced by its real path (links followed), a missing one and what
// follows it taken by name.  Empty for a relative or empty path.
std::string ResolvedFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') return {};
  std::string resolved = "/";
  bool exists = true;
  for (size_t at = 1; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      const size_t slash = resolved.rfind('/');
      resolved.erase(slash == 0 ? 1 : slash);
      continue;
    }
    std::string next = resolved + (resolved == "/" ? "" : "/") + part;
    struct stat st;
    if (exists && ::lstat(next.c_str(), &st) == 0) {
      char real[PATH_MAX];
      if (::realpath(next.c_str(), real) == nullptr) return {};
      next = real;
    } else {
      exists = false;
    }
    resolved = std::move(next);
  }
  return resolved;
}

bool IsInside(const std::string& folder, const std::string& root) {
  if (root.empty() || folder.empty()) return false;
  if (root == "/") return true;
  return folder.compare(0, root.size(), root) == 0 && (folder.size() == root.size() || folder[root.size()] == '/');
}

}  // namespace

std::string qrTrimmedPath(std::string_view path) {
  size_t b = 0, e = path.size();
  while (b < e && path[b] == ' ') ++b;
  while (e > b && path[e - 1] == ' ') --e;
  return std::string(path.substr(b, e - b));
}

std::string qrResolvedAliasFolder(const std::string& aliasPath) {
  std::string path = qrTrimmedPath(aliasPath);
  if (path.empty() || path[0] == '#') return {};
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    path = std::string(cwd) + "/" + path;
  }
  return ResolvedFolder(path);
}

int32_t qrCheckServedPath(TqrAbstractSession& session, std::string& path) {
  if (!session.GetPathsRestricted()) return 0;
  TqrAliasList aliases;
  const std::string wanted = ResolvedFolder(qrTrimmedPath(path));
  if (!wanted.empty() && session.AliasGetList(aliases) == 0) {
    for (const TqrAliasDescriptor& a : aliases) {
      if (IsInside(wanted, qrResolvedAliasFolder(a.Path))) {
        path = wanted;
        return 0;
      }
    }
  }
  // The code's own text alone: neither the path nor whether it exists.
  EqrBaseException::SetPendingError(0, {});
  return qrErrNoSuchDirectory;
}

}  // namespace qr
