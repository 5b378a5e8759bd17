// The session messages of the command handler: aliases, database opens,
// the registered engines, passwords, transaction contexts and the failure
// notices, each served on the calling session itself.
//
// Invariants: a by-path open and an alias change pass the served reach's
// checks before the session is asked; a database open past the session's
// limit answers `qrErrTooManyClients` (9486) and opens nothing.
#include "contract/cursor_contract.h"
#include "contract/mapper_streams.h"
#include "contract/server_contract.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdFilterDescriptorBase.h"
#include "dictionary/table_descriptors.h"
#include "foundation/component.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrsdConst.h"
#include "foundation/reader_writer.h"
#include "foundation/variant.h"
#include "foundation/vector_stream.h"
#include "transport/handler/qrchCommandCall.h"
#include "transport/qrllDataMessageQueue.h"
#include "transport/wire/frame.h"
#include "transport/wire/qrchMessageTable.h"
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qr {
using namespace command_handler;

namespace {

// Indexed by the kind byte of the engines request, the same byte that is cast to TqrClassListType
// for the session call. The order here therefore has to follow that enum, or the log names another
// list than the one fetched: kind 2 logs as setIndicesEngines. The names cover kinds 0 to 7 and
// serve the log alone.
constexpr std::string_view kKindListNames[] = {"setAutoIncEngines",        "setBlobEngines",
                                               "setIndicesEngines",        "setEncryptionEngines",
                                               "setDefaultDescriptors",    "setValidationDescriptors",
                                               "setRecordDescriptors",     "setRIActionDescriptors"};

}  // namespace

// Every step after the first runs only while c.Result is 0, so the first failure becomes the
// answer and the later steps are skipped. The other handlers here chain their steps the same way.
void TqrServerCommandHandler::SessionAliasAdd(Call& c) {
  const auto req = c.Read<wire::AliasAddBody>();
  const auto& alias = req.Alias;
  const auto& path = req.Path;
  LogHeader(c, true, {{"Alias", alias}, {"Path", path}});
  c.Result = CallingSession(c);
  // With paths restricted this check refuses every change: a malformed alias gets its name error,
  // a well-formed one qrErrNotSupported. AliasAdd is thus reached only on an unrestricted server.
  if (c.Result == 0) c.Result = CheckAliasChange(c, alias);
  if (c.Result == 0) c.Result = c.Session->AliasAdd(alias, path);
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionAliasDelete(Call& c) {
  const std::string alias = c.Read<wire::AliasBody>().Alias;
  LogHeader(c, true, {{"Alias", alias}});
  c.Result = CallingSession(c);
  // The check looks at c.Id as well: the flag it hands to qrValidateAliasName is false for the add
  // message and true for delete and modify.
  if (c.Result == 0) c.Result = CheckAliasChange(c, alias);
  if (c.Result == 0) c.Result = c.Session->AliasDelete(alias);
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionAliasModify(Call& c) {
  const auto req = c.Read<wire::AliasModifyBody>();
  const auto& alias = req.Alias;
  const auto& name = req.NewName;
  const auto& path = req.NewPath;
  LogHeader(c, true, {{"Alias", alias}, {"NewName", name}, {"NewPath", path}});
  c.Result = CallingSession(c);
  // Both names go to the check, which skips an empty new name instead of validating it;
  // AliasModify still receives it as sent.
  if (c.Result == 0) c.Result = CheckAliasChange(c, alias, name);
  if (c.Result == 0) c.Result = c.Session->AliasModify(alias, name, path);
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionAliasGetList(Call& c) {
  LogHeader(c, true, {});
  c.Result = CallingSession(c);
  TqrAliasList list;
  if (c.Result == 0) c.Result = c.Session->AliasGetList(list);
  if (c.Result == 0) {
    wire::AliasListReply reply;
    for (const TqrAliasDescriptor& a : list) reply.Aliases.emplace_back(a.Name, a.Path);
    c.Put(reply);
  }
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionAliasGetPath(Call& c) {
  const std::string alias = c.Read<wire::AliasBody>().Alias;
  LogHeader(c, true, {{"Alias", alias}});
  // An empty path is put before anything can fail, so the early failures and the over-long path
  // below leave this body as the reply. A path of 255 characters is still sent, one of 256 is not.
  c.Put(wire::AliasBody{});
  std::string path;
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = c.Session->AliasGetPath(alias, path);
  // A short string holds 255 characters: a longer path would reach the
  // client as another folder.
  if (c.Result == 0 && path.size() > 255) c.Result = qrErrInvalidParameter;
  if (c.Result == 0) c.Put(wire::AliasBody{path});
  LogFieldsAfterOk(c, {{"Path", path}});
}

// One handler serves two messages, and the id picks the call: the folders id closes inactive
// folders, any other id closes inactive tables.
void TqrServerCommandHandler::SessionCloseInactive(Call& c) {
  LogHeader(c, true, {});
  c.Result = CallingSession(c);
  if (c.Result == 0)
    c.Result =
        c.Id == msg::SessionCloseInactiveFolders ? c.Session->CloseInactiveFolders() : c.Session->CloseInactiveTables();
  LogResult(c.Result);
}

// Both generations: the first names no transaction context and answers the
// database's handle alone.
void TqrServerCommandHandler::SessionDatabaseOpen(Call& c) {
  const bool first = c.Id == msg::SessionDatabaseOpen;
  auto req = c.ReadGeneration<wire::DatabaseOpen2Body, wire::DatabaseOpenBody>(first);
  // These are references into req, which is not const because CheckPathOpen takes the alias as a
  // mutable string. DatabaseOpen gets the text as the check left it, while the header logged below
  // shows it as the client sent it.
  auto& type = req.AliasType;
  auto& alias = req.Alias;
  auto& ctxHandle = req.Context;
  auto& om = req.OpenMode;
  auto& sm = req.ShareMode;
  auto& timeout = req.Timeout;
  LogHeader(c, true,
            {{"AliasType", type}, {"Alias", alias}, {"OpenMode", std::string(kOpenModeNames[om])},
             {"ShareMode", std::string(kShareModeNames[sm])}, {"Timeout", std::to_string(timeout)}});
  // Only the first generation gets a zero handle up front, which stands as its reply if a later
  // step fails.
  if (first) c.Put(wire::Value32Reply{});
  TqrAbstractTransContext* ctx = nullptr;
  c.Result = CallingSession(c);
  // A context handle of 0 means the client named none, and ctx stays null. Any other handle must
  // resolve first, so a bad one is answered before the limit and path checks run.
  if (c.Result == 0 && ctxHandle != 0) c.Result = ObjectOfSession(c, static_cast<uint32_t>(ctxHandle), ctx);
  // Runs after CallingSession because it counts the databases of c.Session. The count must be
  // below the limit: with a limit of 2, a session holding two databases is refused and
  // DatabaseOpen is not called.
  if (c.Result == 0) c.Result = CheckDatabaseLimit(c);
  if (c.Result == 0) c.Result = CheckPathOpen(c, type, alias);
  TqrAbstractDatabase* db = nullptr;
  if (c.Result == 0)
    c.Result = c.Session->DatabaseOpen(db, type, alias, ctx, TqrOpenMode(om), TqrShareMode(sm),
                                       static_cast<uint32_t>(timeout));
  if (first) {
    if (c.Result == 0) c.Put(wire::Value32Reply{db->GetHandle()});
    // The field list is built even when the open failed, hence the null test on db.
    return LogFieldsAfterOk(c, {{"DBaseID", Hex(db ? db->GetHandle() : 0)}});
  }
  // Stays 0 when the client named its own context, when the new database has none, or when the
  // open failed. The reply's first field tells the client whether the handle after it is meant:
  // true if no context was named.
  uint32_t ownCtx = 0;
  if (c.Result == 0) {
    if (ctx == nullptr) ownCtx = db->GetTransContext() ? db->GetTransContext()->GetHandle() : 0;
    c.Put(wire::DatabaseOpen2Reply{ctx == nullptr, ownCtx, db->GetHandle()});
  }
  // The context line is logged only when the client named none, matching the flag in the reply. db
  // is dereferenced only under a zero result.
  if (c.Logging) {
    LogResult(c.Result);
    if (c.Result == 0) {
      if (ctx == nullptr) LogLine(FieldLine("TransCtx", Hex(ownCtx)));
      LogLine(FieldLine("DBaseID", Hex(db->GetHandle())));
    }
  }
}

void TqrServerCommandHandler::SessionGetRegisteredEngines(Call& c) {
  const uint8_t kind = c.Read<wire::RegisteredEnginesBody>().Kind;
  LogHeader(c, true, {{"SubEngine", std::string(kKindListNames[kind])}});
  TqrStrings list;
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = c.Session->GetRegisteredEngines(TqrClassListType(kind), list);
  // The list is sent only on success; a failure puts no body here.
  if (c.Result == 0) c.Put(wire::StringListReply{list});
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionPassword(Call& c) {
  std::string password;
  // The remove-all message is not read for a body, and password stays empty and unused for it.
  if (c.Id != msg::SessionPasswordRemoveAll) password = c.Read<wire::PasswordBody>().Value;
  // The header is logged with no fields, so the password does not appear in it.
  LogHeader(c, true, {});
  c.Result = CallingSession(c);
  if (c.Result == 0) {
    if (c.Id == msg::SessionPasswordAdd)
      c.Result = c.Session->PasswordAdd(password);
    else if (c.Id == msg::SessionPasswordRemove)
      c.Result = c.Session->PasswordRemove(password);
    else c.Result = c.Session->PasswordRemoveAll();
  }
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionTransContextCreate(Call& c) {
  const int32_t timeout = c.Read<wire::TimeoutBody>().Value;
  LogHeader(c, false, {{"Timeout", std::to_string(timeout)}});
  // A zero handle is the reply until the context exists; the real handle is put only after
  // TransContextCreate succeeds.
  c.Put(wire::Value32Reply{});
  TqrAbstractTransContext* ctx = nullptr;
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = c.Session->TransContextCreate(ctx, static_cast<uint32_t>(timeout));
  if (c.Result == 0) c.Put(wire::Value32Reply{ctx->GetHandle()});
  LogFieldsAfterOk(c, {{"TransCtx", Hex(ctx ? ctx->GetHandle() : 0)}});
}

void TqrServerCommandHandler::SessionFailedMessage(Call& c) {
  LogHeader(c, true, {});
  c.Result = CallingSession(c);
  // Two messages share this handler, and the flag is true only for the permanent one. Marking
  // yields no result of its own, so the answer is that of finding the session.
  if (c.Result == 0) qrMarkSessionFailed(c.Session, c.Id == msg::SessionFailedPermanent);
  LogResult(c.Result);
}

}  // namespace qr
