// What a client over the wire may reach of the server's files and memory.
// A served engine's folders are the ones its aliases name; a client that
// could open any path by name could read and write wherever the server
// process can.  So, restricted, a by-path open is taken only for a folder
// inside an alias's folder, with "." and ".." and symbolic links resolved
// before the comparison (a link inside the alias that points out of it
// leads out of it), and the aliases themselves are not the client's to
// change.  Refusals name no path of the server: a client must not learn
// which folders exist.
//
// Invariants:
//   - the folder handed on to the engine is the resolved one, so a link
//     swapped after the check is not followed again by name;
//   - relative paths and the engine's in-memory folders ("#...") are never
//     inside an alias's folder;
//   - the limits on what one session holds are checked before the engine
//     makes the object, so a refused open costs nothing.
#include "contract/cursor_contract.h"
#include "dictionary/table_names.h"
#include "foundation/class_info.h"
#include "foundation/format.h"
#include "foundation/qrllExceptions.h"
#include "transport/handler/qrchCommandCall.h"
#include "transport/wire/qrchMessageTable.h"
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qr {
using namespace command_handler;
namespace {

std::string TrimSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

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

// An alias's folder as the engine takes it: relative to the server's
// working folder when not absolute (the server's own settings name it).
std::string ResolvedAliasFolder(const std::string& aliasPath) {
  std::string path = TrimSpaces(aliasPath);
  if (path.empty() || path[0] == '#') return {};
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    path = std::string(cwd) + "/" + path;
  }
  return ResolvedFolder(path);
}

int32_t TooMany(size_t limit, const char* what) {
  return EqrBaseException::ReturnPendingError(
      qrErrTooManyClients,
      Format("%s (at most %d %s per session)", {qrErrorCodeToMessage(qrErrTooManyClients), int64_t(limit), what}));
}

}  // namespace

int32_t TqrServerCommandHandler::CheckPathOpen(Call& c, std::string_view aliasType, std::string& path) const {
  if (!pathsRestricted_ || !qrSameText(aliasType, "Path")) return 0;
  TqrAliasList aliases;
  const std::string wanted = ResolvedFolder(TrimSpaces(path));
  if (!wanted.empty() && c.Session->AliasGetList(aliases) == 0) {
    for (const TqrAliasDescriptor& a : aliases) {
      if (IsInside(wanted, ResolvedAliasFolder(a.Path))) {
        path = wanted;
        return 0;
      }
    }
  }
  // The code's own text alone: neither the path nor whether it exists.
  EqrBaseException::SetPendingError(0, {});
  return qrErrNoSuchDirectory;
}

int32_t TqrServerCommandHandler::CheckAliasChange(const Call& c, std::string_view alias,
                                                  std::string_view newAlias) const {
  if (!pathsRestricted_) return 0;
  // A bad name answers as the engine would, so a script reads the same
  // in-process and over the wire.
  if (int32_t r = qrValidateAliasName(alias, c.Id != msg::SessionAliasAdd)) return r;
  if (!newAlias.empty())
    if (int32_t r = qrValidateAliasName(newAlias, false)) return r;
  return EqrBaseException::ReturnPendingError(
      qrErrNotSupported, Format("%s (this server's aliases are set by its settings, not by its clients)",
                                {qrErrorCodeToMessage(qrErrNotSupported)}));
}

int32_t TqrServerCommandHandler::CheckDatabaseLimit(const Call& c) const {
  if (c.Session->Databases().Count() < limits_.Databases) return 0;
  return TooMany(limits_.Databases, "databases");
}

int32_t TqrServerCommandHandler::CheckCursorLimit(TqrAbstractDatabase& database) const {
  TqrAbstractSession* session = database.GetSession();
  size_t open = 0;
  if (session != nullptr)
    session->Databases().ForEach([&](TqrAbstractDatabase* d) { open += d->Cursors().Count(); });
  if (open < limits_.Cursors) return 0;
  return TooMany(limits_.Cursors, "cursors");
}

void TqrServerCommandHandler::HideServedPaths(Call& c) const {
  if (!foldersByAlias_ || c.Result == 0) return;
  auto [code, text] = EqrBaseException::GetPendingError();
  if (code != c.Result || text.empty() || text.find('/') == std::string::npos) return;
  TqrAbstractSession* session = c.Session;
  if (session == nullptr && TqrAbstractSession::SessionFromHandle(c.Msg.SessionHandle, session) != 0) return;
  TqrAliasList aliases;
  if (session->AliasGetList(aliases) != 0) return;
  std::string out = text;
  for (const TqrAliasDescriptor& a : aliases) {
    // Both spellings: as the alias gives it and as the engine resolved it.
    for (std::string folder : {TrimSpaces(a.Path), ResolvedAliasFolder(a.Path)}) {
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      if (folder.size() < 2) continue;
      for (size_t at = out.find(folder); at != std::string::npos; at = out.find(folder, at)) {
        const size_t end = at + folder.size();
        if (end < out.size() && out[end] != '/' && out[end] != '"' && out[end] != ')' && out[end] != ' ') {
          at = end;
          continue;
        }
        const bool slash = end < out.size() && out[end] == '/';
        const std::string name = a.Name + ":";
        out.replace(at, folder.size() + (slash ? 1 : 0), name);
        at += name.size();
      }
    }
  }
  if (out != text) EqrBaseException::SetPendingError(code, out);
}

}  // namespace qr
