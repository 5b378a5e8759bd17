// The remote database and transaction context: names are checked before a
// request is sent, replies are checked before use.
#include "contract/cursor_contract.h"
#include "contract/mapper_streams.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/table_descriptors.h"
#include "dictionary/table_names.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllUtils.h"
#include "foundation/reader_writer.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include "transport/remote/remote_bodies.h"
#include "transport/remote/remote_options.h"
#include "transport/wire/qrchMessageTable.h"
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace qr {

// ---- transaction context --------------------------------------------------------------

TqrRemoteTransContext::TqrRemoteTransContext(TqrRemoteSession* session, uint32_t handle, bool closesOnServer,
                                             uint32_t timeout)
    : TqrAbstractTransContext(session, timeout), remote_(session), handle_(handle), closesOnServer_(closesOnServer) {}

// Each use builds a fresh RemoteOptions, so the handle and the timeout are read at the moment of
// the call. A timeout changed between two calls therefore takes effect on the next one. The macro
// needs remote_, handle_ and GetTimeout() in scope, so it works only inside this class's methods.
#define QR_CTX_OPTIONS \
  RemoteOptions { remote_, this, handle_, GetTimeout(), msg::KindTransContext }
QR_REMOTE_OPTION_CALLS(TqrRemoteTransContext, QR_CTX_OPTIONS)
QR_REMOTE_TIMEOUT(TqrRemoteTransContext, TqrAbstractTransContext, QR_CTX_OPTIONS)

int32_t TqrRemoteTransContext::TransactionStart(bool failSafe, bool snapshot) {
  // No reply buffer is passed, so the result code of the request is the whole answer.
  return remote_->RequestBody(this, msg::TransContextTransactionStart,
                              wire::TransactionStartBody{handle_, failSafe, snapshot}, nullptr, GetTimeout());
}

// Starts a transaction restricted to the given cursors by sending their server handles. The list
// is gathered completely before the request is built, so one unsuitable cursor means nothing is
// sent and no transaction starts.
int32_t TqrRemoteTransContext::TransactionStartWith(bool failSafe, bool snapshot,
                                                    std::span<TqrAbstractCursor* const> cursors) {
  std::vector<uint32_t> handles;
  for (TqrAbstractCursor* c : cursors) {
    // The server knows cursors only by handle, and only a TqrRemoteCursor has one. A null entry
    // also fails the cast, so it gives the same qrErrInvalidHandle as a cursor of another kind.
    auto* rc = dynamic_cast<TqrRemoteCursor*>(c);
    if (rc == nullptr) return qrErrInvalidHandle;
    handles.push_back(rc->GetRemoteHandle());
  }
  if (handles.size() > INT32_MAX) return qrErrInvalidParameter;
  return remote_->RequestBody(this, msg::TransContextTransactionStartWith,
                              wire::TransactionStartWithBody{handle_, failSafe, snapshot, std::move(handles)}, nullptr,
                              GetTimeout());
}

int32_t TqrRemoteTransContext::TransactionCommit() { return QR_CTX_OPTIONS.ByHandle(msg::TransContextTransactionCommit); }
int32_t TqrRemoteTransContext::TransactionRollback() {
  return QR_CTX_OPTIONS.ByHandle(msg::TransContextTransactionRollback);
}
int32_t TqrRemoteTransContext::TransactionCorrupted() {
  return QR_CTX_OPTIONS.ByHandle(msg::TransContextTransactionCorrupted);
}

// Level is zeroed first, so a caller who ignores an error reads 0 and not a stale value.
int32_t TqrRemoteTransContext::TransactionGetLevel(int32_t& level) {
  level = 0;
  std::vector<uint8_t> reply;
  int32_t r = QR_CTX_OPTIONS.ByHandle(msg::TransContextTransactionGetLevel, &reply);
  if (r != 0) return r;
  wire::Value32Reply v;
  if (int32_t bad = qrReadReply(reply, v)) return bad;
  // The 32 bits of the reply are taken as signed: all bits set comes out as -1.
  level = static_cast<int32_t>(v.Value);
  return 0;
}

// The base teardown runs first, and Close() still reads remote_, handle_ and the timeout
// afterwards, so that teardown must leave them usable. A context built with closesOnServer_ false
// sends no close from here; its server handle is then left for others to release.
void TqrRemoteTransContext::DoDestroy() {
  TqrAbstractTransContext::DoDestroy();
  if (closesOnServer_) QR_CTX_OPTIONS.Close();
}
#undef QR_CTX_OPTIONS

// ---- database ---------------------------------------------------------------------

TqrRemoteDatabase::TqrRemoteDatabase(TqrRemoteSession* session, uint32_t handle, TqrRemoteTransContext* context,
                                     TqrRemoteTransContext* ownContext, uint32_t timeout)
    : TqrAbstractDatabase(session, context, timeout), remote_(session), handle_(handle), ownContext_(ownContext) {}

// The same pattern as for the transaction context, with the database's handle and kind. It is
// expanded at each call and so picks up the current timeout; DoDestroy() is the last user before
// the #undef.
#define QR_DB \
  RemoteOptions { remote_, this, handle_, GetTimeout(), msg::KindDatabase }
QR_REMOTE_OPTION_CALLS(TqrRemoteDatabase, QR_DB)
QR_REMOTE_TIMEOUT(TqrRemoteDatabase, TqrAbstractDatabase, QR_DB)

namespace {

// Copies the views into strings owned by the body, so the request does not depend on the caller's
// buffers. Used by the calls that need just a table and its password.
wire::TableBody TableBody(uint32_t handle, std::string_view table, std::string_view password) {
  return {handle, std::string(table), std::string(password)};
}

// Carries both the index name and the index number unchanged; no choice between the two is made on
// this side.
wire::TableIndex2Body TableIndexBody(uint32_t handle, std::string_view table, std::string_view password,
                                     std::string_view index, int32_t indexId) {
  return {handle, std::string(table), std::string(password), std::string(index), indexId};
}

}  // namespace

// Creates a table from a dictionary. The dictionary is checked and serialized here, then sent as
// one block of bytes with the name, password and scope. The unnamed last argument has no effect on
// the request.
int32_t TqrRemoteDatabase::TableBuild(bool overwrite, std::string_view tableName, std::string_view password,
                                      TqrDataDictionary* dictionary, TqrTableScope tableScope, bool) {
  if (dictionary == nullptr) return qrErrInvalidParameter;
  if (int32_t r = qrValidateTableName(tableName, false, false)) return r;
  try {
    // Checked before anything is serialized: an exception from here is turned into the return code
    // by the catch below, and the server sees no request.
    dictionary->CheckValid(true);
    qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
    {
      // The inner scope ends the writer's life before the stream is read. FlushBuffer() must come
      // before Memory() and GetSize() are used, or bytes still held in the writer would be absent
      // from the request.
      qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
      dictionary->WriteToWriter(*w, qrServerEngineVersion);
      w->FlushBuffer();
    }
    // The bytes are taken from the memory of s, which stays in scope until RequestBody has
    // returned; keep it that way if this is rearranged.
    const wire::TableBuildBody b{.Handle = handle_,
                                 .Overwrite = overwrite,
                                 .Scope = static_cast<int32_t>(tableScope),
                                 .Password = std::string(password),
                                 .Table = std::string(tableName),
                                 .Dictionary = TqrBodyBytes(static_cast<const uint8_t*>(s->Memory()),
                                                            static_cast<size_t>(s->GetSize()))};
    return remote_->RequestBody(this, msg::DatabaseTableBuild, b, nullptr, GetTimeout());
  } catch (...) {
    return HandleCurrentException();
  }
}

// Common path of the long-running table operations: sends the request, reads the server's task
// handle from the reply and wraps it in a TqrRemoteTaskInfo. The task argument is written only on
// success, so callers set it to null beforehand and a failure leaves it null.
template <class Body>
int32_t TqrRemoteDatabase::TaskRequest(uint32_t msgId, const Body& body, TqrAbstractTaskInfo*& task) {
  std::vector<uint8_t> reply;
  int32_t r = remote_->RequestBody(this, msgId, body, &reply, GetTimeout());
  if (r != 0) return r;
  wire::Value32Reply made;
  if (int32_t bad = qrReadReply(reply, made)) return bad;
  try {
    auto* t = create<TqrRemoteTaskInfo>(remote_, made.Value);
    // The constructor starts the task with the session's priority; this applies the database's
    // own. It happens before task is assigned, so an exception here hands the caller no
    // half-prepared object.
    t->SetPriority(GetPriority());
    task = t;
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

// Returns a task to follow, not a finished pack. Setting task to null before the name check means
// each error return leaves it null.
int32_t TqrRemoteDatabase::TablePack(std::string_view tableName, std::string_view password,
                                     TqrAbstractTaskInfo*& task) {
  task = nullptr;
  if (int32_t r = qrValidateTableName(tableName, true, false)) return r;
  return TaskRequest(msg::DatabaseTablePack2, TableBody(handle_, tableName, password), task);
}

int32_t TqrRemoteDatabase::TableBackup(std::string_view tableName, std::string_view password,
                                       TqrAbstractDatabase* target, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  // A null target and a database that is not remote both fail this cast and are refused the same
  // way.
  auto* remoteTarget = dynamic_cast<TqrRemoteDatabase*>(target);
  if (remoteTarget == nullptr) return qrErrInvalidParameter;
  // The request names the target by its bare handle, with nothing to say which session it came
  // from. Handles of two sessions could not be told apart, so both databases must share the same
  // session object.
  if (remoteTarget->remote_ != remote_) return qrErrDifferentSessions;
  if (int32_t r = qrValidateTableName(tableName, true, false)) return r;
  return TaskRequest(msg::DatabaseTableBackup,
                     wire::TableBackupBody{handle_, std::string(tableName), std::string(password), remoteTarget->handle_},
                     task);
}

// Accepts a qualified table name, unlike pack and recover, and checks the index name too, with its
// own error code. Both checks come before the request, so a bad name costs no round trip.
int32_t TqrRemoteDatabase::TableRebuildIndex(std::string_view tableName, std::string_view password,
                                             std::string_view indexName, int32_t indexNumber,
                                             TqrAbstractTaskInfo*& task) {
  task = nullptr;
  if (int32_t r = qrValidateQualifiedTableName(tableName, true, false)) return r;
  if (int32_t r = qrCheckIdentifier(indexName, qrErrInvalidIndexName, true, false)) return r;
  return TaskRequest(msg::DatabaseTableRebuildIndex2,
                     TableIndexBody(handle_, tableName, password, indexName, indexNumber), task);
}

namespace {

// Filer values and descriptor streams of a request, in the order given.
template <class Fill>
std::vector<uint8_t> FilerBytes(Fill&& fill) {
  // Whatever fill writes lands back to back through one writer; no lengths or separators are added
  // here. The writer is flushed and destroyed before the bytes are copied out, and the returned
  // vector no longer depends on the stream. Exceptions pass through, so callers wrap this in a try
  // block.
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  {
    qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
    fill(*w);
    w->FlushBuffer();
  }
  const auto* p = static_cast<const uint8_t*>(s->Memory());
  return std::vector<uint8_t>(p, p + s->GetSize());
}

}  // namespace

// The mapping is written by the mapping library's registered functions; a
// process without them cannot say what it wants copied, so nothing is sent.
// No mapping at all is sent as nothing after the dictionary: the server
// then maps fields by name, as it does in-process.
int32_t TqrRemoteDatabase::TableRestructure(std::string_view tableName, std::string_view password,
                                            TqrDataDictionary* newDictionary, TqrBaseTableMapperDescriptor* mapper,
                                            TqrAbstractTaskInfo*& task) {
  task = nullptr;
  if (newDictionary == nullptr) return qrErrInvalidParameter;
  if (int32_t r = qrValidateTableName(tableName, true, false)) return r;
  const TqrMapperStreams* streams = qrMapperStreams();
  // Only a given mapper needs the registered functions. Without one, a null streams pointer is
  // harmless, because the lambda below uses it only when mapper is set.
  if (mapper != nullptr && streams == nullptr) return qrErrNotSupported;
  try {
    // The dictionary must go first, since the mapping follows it directly and is found only by
    // reading past the dictionary. Both are written for the same engine version.
    const std::vector<uint8_t> tail = FilerBytes([&](TqrWriter& w) {
      newDictionary->WriteToWriter(w, qrServerEngineVersion);
      if (mapper != nullptr) streams->Write(*mapper, w, qrServerEngineVersion);
    });
    wire::TableRestructure2Body b;
    b.Handle = handle_;
    b.Table = std::string(tableName);
    b.Password = std::string(password);
    b.Streams = TqrBodyBytes(tail.data(), tail.size());
    return TaskRequest(msg::DatabaseTableRestructure2, b, task);
  } catch (...) {
    return HandleCurrentException();
  }
}

// Serializes the index descriptor alone, not a whole dictionary, and sends it with the table name.
// The result code is the answer; no task is created.
int32_t TqrRemoteDatabase::TableAddIndex(std::string_view tableName, std::string_view password,
                                         TqrIndexDescriptor* index, bool makeDefault) {
  if (index == nullptr) return qrErrInvalidParameter;
  if (int32_t r = qrValidateQualifiedTableName(tableName, true, false)) return r;
  try {
    const std::vector<uint8_t> stream = FilerBytes([&](TqrWriter& w) { index->WriteToWriter(w); });
    wire::TableAddIndexBody b;
    b.Password = std::string(password);
    b.MakeDefault = makeDefault;
    b.Handle = handle_;
    b.Table = std::string(tableName);
    b.Index = TqrBodyBytes(stream.data(), stream.size());
    return remote_->RequestBody(this, msg::DatabaseTableAddIndex, b, nullptr, GetTimeout());
  } catch (...) {
    return HandleCurrentException();
  }
}
// Builds the same body as TableRebuildIndex, but the drop is answered by a plain result code and
// gives the caller no task to follow.
int32_t TqrRemoteDatabase::TableDropIndex(std::string_view tableName, std::string_view password,
                                          std::string_view indexName, int32_t indexNumber) {
  if (int32_t r = qrValidateQualifiedTableName(tableName, true, false)) return r;
  if (int32_t r = qrCheckIdentifier(indexName, qrErrInvalidIndexName, true, false)) return r;
  return remote_->RequestBody(this, msg::DatabaseTableDropIndex2,
                              TableIndexBody(handle_, tableName, password, indexName, indexNumber), nullptr,
                              GetTimeout());
}

// The two names are checked differently: the old one like any existing table, the new one with the
// same flags TableBuild uses for a table about to be created.
int32_t TqrRemoteDatabase::TableRename(std::string_view tableName, std::string_view newName,
                                       std::string_view password) {
  if (int32_t r = qrValidateTableName(tableName, true, false)) return r;
  // An empty new name is refused here with a fixed error code, before the general name check gets
  // to see it.
  if (newName.empty()) return qrErrInvalidTableName;
  if (int32_t r = qrValidateTableName(newName, false, false)) return r;
  return remote_->RequestBody(
      this, msg::DatabaseTableRename2,
      wire::TableRename2Body{handle_, std::string(tableName), std::string(newName), std::string(password)}, nullptr,
      GetTimeout());
}

int32_t TqrRemoteDatabase::TableRecover(std::string_view tableName, std::string_view password,
                                        TqrAbstractTaskInfo*& task) {
  task = nullptr;
  if (int32_t r = qrValidateTableName(tableName, true, false)) return r;
  return TaskRequest(msg::DatabaseTableRecover2, TableBody(handle_, tableName, password), task);
}

// Unlike pack or recover, this yields no task: the result code of the request is the outcome.
// TableEmpty and TableChangePassword work the same way.
int32_t TqrRemoteDatabase::TableDelete(std::string_view tableName, std::string_view password) {
  if (int32_t r = qrValidateTableName(tableName, true, false)) return r;
  return remote_->RequestBody(this, msg::DatabaseTableDelete2, TableBody(handle_, tableName, password), nullptr,
                              GetTimeout());
}

int32_t TqrRemoteDatabase::TableEmpty(std::string_view tableName, std::string_view password) {
  if (int32_t r = qrValidateTableName(tableName, true, false)) return r;
  return remote_->RequestBody(this, msg::DatabaseTableEmpty2, TableBody(handle_, tableName, password), nullptr,
                              GetTimeout());
}

int32_t TqrRemoteDatabase::TableChangePassword(std::string_view tableName, std::string_view oldPassword,
                                               std::string_view newPassword) {
  if (int32_t r = qrValidateTableName(tableName, true, false)) return r;
  return remote_->RequestBody(
      this, msg::DatabaseTableChangePassword,
      wire::TableChangePasswordBody{handle_, std::string(tableName), std::string(oldPassword), std::string(newPassword)},
      nullptr, GetTimeout());
}

int32_t TqrRemoteDatabase::TableExists(std::string_view tableName, std::string_view password, bool& exists, bool) {
  exists = false;
  // An empty name is answered as "does not exist" with success, without asking the server. A
  // malformed name, by contrast, is an error.
  if (tableName.empty()) return 0;
  if (int32_t r = qrValidateQualifiedTableName(tableName, true, false)) return r;
  std::vector<uint8_t> reply;
  int32_t r = remote_->RequestBody(this, msg::DatabaseTableExists2, TableBody(handle_, tableName, password), &reply,
                                   GetTimeout());
  if (r != 0) return r;
  wire::ByteReply e;
  if (int32_t bad = qrReadReply(reply, e)) return bad;
  // Any nonzero byte counts as true. An error on the way leaves exists false, so callers must look
  // at the return code to tell "absent" from "unknown".
  exists = e.Value != 0;
  return 0;
}

// Fills the caller's dictionary from the reply, which is the dictionary stream and nothing else. A
// short write, a nonzero load result and an exception all come back as qrErrLostConnection, so a
// reply that cannot be decoded looks the same to the caller whatever went wrong in it.
int32_t TqrRemoteDatabase::TableGetDictionary(std::string_view tableName, std::string_view password,
                                              TqrDataDictionary* dictionary) {
  if (dictionary == nullptr) return qrErrInvalidParameter;
  std::vector<uint8_t> reply;
  int32_t r = remote_->RequestBody(this, msg::DatabaseTableGetDictionary2, TableBody(handle_, tableName, password),
                                   &reply, GetTimeout());
  if (r != 0) return r;
  try {
    qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
    if (!reply.empty() && s->Write(reply.data(), static_cast<int32_t>(reply.size())) != int32_t(reply.size()))
      return qrErrLostConnection;
    // Writing left the position at the end of the data; without this rewind the load would find
    // nothing to read.
    s->SetPosition(0);
    return dictionary->LoadFromStream(*s, std::string(tableName)) == 0 ? 0 : qrErrLostConnection;
  } catch (...) {
    (void)qrConvertException();
    return qrErrLostConnection;
  }
}

// The reply is decoded into a local list first, so after any error the caller's list is empty and
// never partly filled.
int32_t TqrRemoteDatabase::TableGetList(TqrStrings& list) {
  list.clear();
  std::vector<uint8_t> reply;
  int32_t r = QR_DB.ByHandle(msg::DatabaseTableGetList, &reply);
  if (r != 0) return r;
  TqrStrings names;
  if (int32_t bad = qrReadReplyStrings(reply, names)) return bad;
  // Names from the server that fail the check for a new table name are dropped silently. If three
  // names arrive and one is malformed, the caller gets two and a success code.
  for (std::string& n : names)
    if (qrValidateTableName(n, false, false) == 0) list.push_back(std::move(n));
  return 0;
}

int32_t TqrRemoteDatabase::TableAutoIncGet(std::string_view tableName, std::string_view password, int64_t& value) {
  value = 0;
  std::vector<uint8_t> reply;
  int32_t r = remote_->RequestBody(this, msg::nmDatabaseTableAutoIncGet,
                                   wire::TableAutoIncGetBody{std::string(password), handle_, std::string(tableName)},
                                   &reply, GetTimeout());
  if (r != 0) return r;
  wire::Value32Reply v;
  if (int32_t bad = qrReadReply(reply, v)) return bad;
  value = static_cast<int32_t>(v.Value);
  return 0;
}

// The list is touched only once the whole reply has been decoded, so a failed call leaves it as it
// was. New names go after those already in it.
int32_t TqrRemoteDatabase::GetChangedTables(TqrStrings& list) {
  std::vector<uint8_t> reply;
  int32_t r = QR_DB.ByHandle(msg::DatabaseGetChangedTables, &reply);
  if (r != 0) return r;
  TqrStrings names;
  if (int32_t bad = qrReadReplyStrings(reply, names)) return bad;
  for (std::string& n : names) list.push_back(std::move(n));
  return 0;
}

// Opens a cursor on the server and builds its local counterpart. The reply holds a cursor handle,
// an index number and then the table's dictionary as a stream. Once the handle has been read, the
// server holds an open cursor, so later failures must run through the closing request at the end
// and must not return directly.
int32_t TqrRemoteDatabase::CursorOpen(TqrAbstractCursor*& cursor, std::string_view tableName,
                                      std::string_view password, TqrOpenMode openMode, TqrShareMode shareMode,
                                      uint32_t timeout, bool allowReservedName) {
  cursor = nullptr;
  if (int32_t r = qrValidateQualifiedTableName(tableName, true, allowReservedName)) return r;
  // The timeout travels as a signed 32-bit value; 0x80000000 would turn negative in the cast
  // below, so it is refused.
  if (timeout > INT32_MAX) return qrErrInvalidParameter;
  std::vector<uint8_t> reply;
  int32_t r = remote_->RequestBody(this, msg::DatabaseCursorOpen2,
                                   wire::CursorOpen2Body{handle_, std::string(tableName), std::string(password), openMode,
                                                         shareMode, static_cast<int32_t>(timeout)},
                                   &reply, GetTimeout());
  if (r != 0) return r;
  uint32_t cursorHandle = 0;
  int32_t index = 0;
  size_t used = 0;
  // On return, used is the number of bytes taken by the handle and index; the rest is the
  // dictionary. With a reply of 120 bytes and used at 8, 112 bytes go into the stream.
  if (int32_t bad = qrReadReplyCursorOpen(reply, cursorHandle, index, used)) return bad;
  TqrDataDictionary* dictionary = nullptr;
  try {
    dictionary = qrNewDataDictionary();
    qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
    const int32_t length = static_cast<int32_t>(reply.size() - used);
    // Throws instead of returning, so that a short write reaches the same cleanup as a failed
    // load.
    if (length > 0 && s->Write(reply.data() + used, length) != length) throw EqrBaseException(qrErrLostConnection);
    s->SetPosition(0);
    // The dictionary belongs to the table before the colon: "orders:lines" gives "orders". Without
    // a colon, find() returns npos and substr() keeps the whole name.
    const std::string_view base = tableName.substr(0, tableName.find(':'));
    (void)dictionary->LoadFromStream(*s, std::string(base));
    r = 0;
  } catch (...) {
    (void)qrConvertException();
    r = qrErrLostConnection;
  }
  if (r == 0) {
    try {
      // From here the cursor works with this dictionary, so the success path returns before the
      // code that frees it. If creation throws, cursor is still null and the dictionary is freed
      // below.
      cursor = create<TqrRemoteCursor>(this, std::string(tableName), dictionary, index, cursorHandle, timeout);
      return 0;
    } catch (...) {
      r = qrConvertException();
    }
  }
  // Reached only on failure. The dictionary is null if its own creation threw.
  if (dictionary) qrFreeAndNil(dictionary);
  // The server's cursor would otherwise live until the session ends.
  (void)remote_->RequestBody(this, msg::CursorClose, wire::HandleBody{cursorHandle}, nullptr, GetTimeout());
  // The result of the close request is ignored, so the caller learns the first error and not one
  // from the cleanup.
  return r;
}

// Allocates a statement on the server and wraps its handle. The timeout must fit the signed field
// of the request, as in CursorOpen.
int32_t TqrRemoteDatabase::StatementAlloc(TqrAbstractStatement*& statement, uint32_t timeout) {
  statement = nullptr;
  if (timeout > INT32_MAX) return qrErrInvalidParameter;
  std::vector<uint8_t> reply;
  int32_t r = remote_->RequestBody(this, msg::DatabaseStatementAlloc,
                                   wire::HandleTimeoutBody{handle_, static_cast<int32_t>(timeout)}, &reply, GetTimeout());
  if (r != 0) return r;
  wire::Value32Reply made;
  if (int32_t bad = qrReadReply(reply, made)) return bad;
  const uint32_t handle = made.Value;
  try {
    statement = create<TqrRemoteStatement>(this, handle, timeout);
    return 0;
  } catch (...) {
    // The server already holds the statement, but no local object exists to close it later. The
    // error is kept in r while the handle is given back below.
    r = HandleCurrentException();
  }
  (void)remote_->RequestBody(this, msg::StatementClose, wire::HandleBody{handle}, nullptr, GetTimeout());
  return r;
}

namespace {

// Replaces a stream's contents with a section of the reply and rewinds it.
bool PutSection(TStream* target, const uint8_t* data, uint32_t length) {
  // A null target means the caller did not ask for this section, which counts as success.
  if (target == nullptr) return true;
  target->SetPosition(0);
  // Old contents are cut off first, so a section shorter than the previous contents leaves no tail
  // behind, and a section of length 0 leaves the stream empty.
  target->SetSize(0);
  if (length > 0 && target->Write(data, static_cast<int32_t>(length)) != static_cast<int32_t>(length)) return false;
  target->SetPosition(0);
  return true;
}

}  // namespace

// One request runs allocation, prepare, parameters, execution and the
// read-back; the stage byte says how far the server got, and one section
// per stage reached fills the caller's streams.
int32_t TqrRemoteDatabase::StatementExecDirect(uint32_t timeout, uint8_t statementKind, const TqrWideString& sql,
                                               TStream* prepareReply, TqrSqlParamList& params, TStream* paramReply,
                                               TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* execReply,
                                               TStream* paramReturn, uint8_t& stage) {
  // The cursor pointer is optional; the outputs are reset before the argument checks so that early
  // errors leave them defined.
  if (cursor) *cursor = nullptr;
  stage = 0;
  if (timeout > INT32_MAX || params.size() > size_t(INT32_MAX)) return qrErrInvalidParameter;
  for (const TqrSqlParamDesc& p : params)
    if (p.ParamType > 4 || p.Value.size() > size_t(INT32_MAX / 2)) return qrErrInvalidParameter;
  // With no parameters there is nothing to hand back.
  if (params.empty()) paramReturn = nullptr;
  // Must come after paramReturn has been cleared for an empty parameter list, since the first
  // value of Params depends on whether values are wanted back.
  const wire::StatementExecDirectBody b{.Handle = handle_,
                                        .Timeout = static_cast<int32_t>(timeout),
                                        .Kind = statementKind,
                                        .Text = sql,
                                        .Params = {paramReturn ? 3 : 2, params},
                                        .OpenMode = openMode};
  std::vector<uint8_t> reply;
  // Waits for the statement's own timeout, not the database's. The result code is held back and
  // not returned at once, because a failed statement can still carry a stage byte and sections.
  const int32_t r = remote_->RequestBody(this, msg::DatabaseStatementExecDirect, b, &reply, timeout);
  // Without a stage byte there is nothing to decode: a failure passes on its own code, while a
  // success with an empty reply is itself an error.
  if (reply.empty()) return r == 0 ? qrErrNoErrorCode : r;
  const uint8_t reached = reply[0];
  if (reached > 5) return qrErrLostConnection;
  TStream* targets[] = {prepareReply, paramReply, execReply, paramReturn};
  // Sections are collected here before any caller stream is touched, so a malformed reply leaves
  // those streams unchanged and stage at 0.
  std::vector<uint8_t> sections[4];
  size_t at = 1;
  for (int i = 0; i < 4 && i < reached; ++i) {
    // The fourth section is expected only if parameter values were asked for. Otherwise the reply
    // has to end after the third, even when the server got further.
    if (i == 3 && paramReturn == nullptr) break;
    // The offset never exceeds the reply size, so the subtraction cannot wrap. Comparing the
    // length with the remaining bytes, and not adding it to the offset, keeps a huge length from
    // overflowing.
    if (reply.size() - at < 4) return qrErrLostConnection;
    const uint32_t length = qrGetLE32(reply.data() + at);
    at += 4;
    if (length > reply.size() - at) return qrErrLostConnection;
    sections[i].assign(reply.begin() + ptrdiff_t(at), reply.begin() + ptrdiff_t(at + length));
    at += length;
  }
  // The sections must use up the reply exactly. For stage 2 with sections of 10 and 0 bytes, the
  // offset runs 1, 5, 15, 19, so only a reply of 19 bytes passes.
  if (at != reply.size()) return qrErrLostConnection;
  stage = reached;
  // A stage that was reached replaces its stream even when the section is empty; streams of later
  // stages keep their contents.
  for (int i = 0; i < 4; ++i)
    if (!sections[i].empty() || i < reached)
      if (!PutSection(targets[i], sections[i].data(), uint32_t(sections[i].size()))) return qrErrInvalidParameter;
  // Returned only now, so that on failure the caller already has the stage and the sections to
  // find out what went wrong.
  if (r != 0) return r;
  if (reached >= 3) {
    // The cursor is built from a private copy: execReply may be null, and if given it stays
    // rewound for the caller.
    qrOwned<TqrMemoryStream> exec(create<TqrMemoryStream>());
    if (!PutSection(exec.get(), sections[2].data(), uint32_t(sections[2].size()))) return qrErrInvalidParameter;
    TqrAbstractCursor* made = nullptr;
    if (int32_t bad = qrMakeResultCursor(this, *exec, GetTimeout(), GetPriority(), made)) return bad;
    if (cursor) *cursor = made;
    else if (made) SafeFree(made);
  }
  if (reached >= 4 && paramReturn != nullptr) {
    if (int32_t bad = qrReadRemoteParams(sections[3], params)) {
      (void)PutSection(paramReturn, nullptr, 0);
      return bad;
    }
  }
  return 0;
}

int32_t TqrRemoteDatabase::GetFreeSpace(int64_t& kilobytes) {
  kilobytes = 0;
  std::vector<uint8_t> reply;
  int32_t r = QR_DB.ByHandle(msg::DatabaseGetFreeSpace, &reply);
  if (r != 0) return r;
  wire::Value64Reply space;
  if (int32_t bad = qrReadReply(reply, space)) return bad;
  kilobytes = static_cast<int64_t>(space.Value);
  return 0;
}

// The reply is the path itself, without header or terminator, so its size is the path's length. On
// an error the path stays empty.
int32_t TqrRemoteDatabase::GetPath(std::string& path) {
  path.clear();
  std::vector<uint8_t> reply;
  int32_t r = QR_DB.ByHandle(msg::DatabaseGetPath, &reply);
  if (r == 0) path.assign(reply.begin(), reply.end());
  return r;
}

// Closes the database on the server first and only then frees the transaction context, which thus
// outlives the database that uses it. Only a context held in ownContext_ is freed; one supplied
// from outside stays with its owner.
void TqrRemoteDatabase::DoDestroy() {
  TqrAbstractDatabase::DoDestroy();
  QR_DB.Close();
  TqrRemoteTransContext* own = ownContext_;
  // Cleared before the free, so code reached during it finds no pointer to a dying object.
  ownContext_ = nullptr;
  SafeFree(own);
}
#undef QR_DB

// ---- task ------------------------------------------------------------------------

TqrRemoteTaskInfo::TqrRemoteTaskInfo(TqrRemoteSession* session, uint32_t handle)
    : TqrAbstractTaskInfo(session), remote_(session), handle_(handle), priority_(int8_t(session->GetPriority())) {}

// Uses the session's timeout, unlike the two macros above, which ask their own object.
#define QR_TASK \
  RemoteOptions { remote_, this, handle_, remote_->GetTimeout(), msg::KindTask }
QR_REMOTE_OPTION_CALLS(TqrRemoteTaskInfo, QR_TASK)

int32_t TqrRemoteTaskInfo::GetStatus(bool& completed, TqrTaskStatus& status) {
  completed = false;
  status = TqrTaskStatus{};
  std::vector<uint8_t> reply;
  int32_t r = QR_TASK.ByHandle(msg::TaskGetStatus, &reply);
  if (r != 0) return r;
  // The copy below has a fixed size, so a shorter reply would be read past its end. A longer one
  // is refused too, since the layout would not match.
  if (reply.size() != sizeof status.Bytes) return qrErrLostConnection;
  std::memcpy(status.Bytes, reply.data(), sizeof status.Bytes);
  // Completion is taken from byte 25 of the status block, where any nonzero value counts as done;
  // the block itself is handed over unchanged.
  completed = status.Bytes[25] != 0;
  return 0;
}

int32_t TqrRemoteTaskInfo::Cancel() { return QR_TASK.ByHandle(msg::TaskCancel); }

// Closes the task's handle on the server after the base teardown, which must leave remote_ and
// handle_ usable.
void TqrRemoteTaskInfo::DoDestroy() {
  TqrAbstractTaskInfo::DoDestroy();
  QR_TASK.Close();
}
#undef QR_TASK

}  // namespace qr
