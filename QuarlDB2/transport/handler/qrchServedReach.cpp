// What a client over the wire may reach of the server's files and memory.
// A served engine's folders are the ones its aliases name; a client that
// could open any path by name could read and write wherever the server
// process can.  So, restricted, a by-path open is taken only for a folder
// inside an alias's folder, with "." and ".." and symbolic links resolved
// before the comparison (a link inside the alias that points out of it
// leads out of it), and the aliases themselves are not the client's to
// change.  The check itself is the sessions' (contract/served_reach.h), so
// a folder named in SQL text passes the same one.
//
// Invariants:
//   - the limits on what one session holds are checked before the engine
//     makes the object, so a refused open costs nothing.
#include "contract/cursor_contract.h"
#include "contract/served_reach.h"
#include "dictionary/table_names.h"
#include "foundation/class_info.h"
#include "foundation/format.h"
#include "foundation/qrllExceptions.h"
#include "transport/handler/qrchCommandCall.h"
#include "transport/wire/qrchMessageTable.h"
#include <string>
#include <vector>

namespace qr {
using namespace command_handler;
namespace {

int32_t TooMany(size_t limit, const char* what) {
  return EqrBaseException::ReturnPendingError(
      qrErrTooManyClients,
      Format("%s (at most %d %s per session)", {qrErrorCodeToMessage(qrErrTooManyClients), int64_t(limit), what}));
}

}  // namespace

int32_t TqrServerCommandHandler::CheckPathOpen(Call& c, std::string_view aliasType, std::string& path) const {
  if (!pathsRestricted_ || !qrSameText(aliasType, "Path")) return 0;
  // Marked when it was opened; a session opened before the server was
  // restricted takes the restriction now.
  c.Session->SetPathsRestricted(true);
  return qrCheckServedPath(*c.Session, path);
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
    for (std::string folder : {qrTrimmedPath(a.Path), qrResolvedAliasFolder(a.Path)}) {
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
