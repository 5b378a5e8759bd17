// The remote engine and session: logins, the request routine with its reply
// queue, and the session's own messages.
#include "transport/remote/qrreRemoteServerEngine.h"
#include "contract/object_call.h"
#include "contract/simple_lock.h"
#include "dictionary/table_names.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "transport/remote/remote_bodies.h"
#include "transport/wire/qrchMessageTable.h"
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qr {

// ---- engine -----------------------------------------------------------------------

void TqrRemoteServerEngine::GetServerGUID(TqrServerGUID& guid) {
  // The zeroed GUID is the answer when no transport is set, so a caller never reads leftover
  // bytes.
  guid = {};
  if (transport_ == nullptr) return;
  TqrGuid g = transport_->GetServerGUID();
  std::memcpy(guid.Bytes, g.data(), sizeof guid.Bytes);
}

void TqrRemoteServerEngine::SetTransport(TqrBaseTransport* transport) {
  // This test comes before CheckInactive, so setting the current transport again is accepted on a
  // running engine.
  if (transport == transport_) return;
  CheckInactive();
  transport_ = transport;
}

void TqrRemoteServerEngine::SetCacheAliases(bool value) {
  if (value == cacheAliases_) return;
  // Done on the way to off because a session's cached list is not refreshed while caching is off:
  // if it stayed marked valid, switching on again would serve it as current.
  if (!value) InvalidateAliasCaches();
  cacheAliases_ = value;
}

void TqrRemoteServerEngine::InvalidateAliasCaches() {
  // The cast relies on the engine's session list holding nothing but TqrRemoteSession objects,
  // which is what SessionOpenVersioned creates.
  Sessions().ForEach([](TqrAbstractSession* s) { static_cast<TqrRemoteSession*>(s)->InvalidateAliasCache(); });
}

void TqrRemoteServerEngine::DoActivate() {
  // Checked before the base activation runs. SessionOpenVersioned depends on this and uses
  // transport_ without a null test.
  if (transport_ == nullptr) throw EqrRemoteServerEngineException("Transport required");
  TqrBaseServerEngine::DoActivate();
}

// Builds a local session only after the server has accepted the login. Exceptions become result
// codes here, so a caller has to check the code and not expect a throw.
int32_t TqrRemoteServerEngine::SessionOpenVersioned(TqrAbstractSession*& session, std::string_view userName,
                                                    std::string_view password, std::string_view connectedFrom,
                                                    uint32_t timeout, int32_t clientVersion) {
  // Cleared first and assigned last, so every failing path, thrown or returned, leaves the caller
  // with null.
  session = nullptr;
  try {
    CheckStarted();
    uint32_t serverVersion = 0, handle = 0;
    CountRequest();
    int32_t r = transport_->Login(0, std::string(userName), std::string(password), timeout,
                                  static_cast<uint32_t>(clientVersion), serverVersion, handle);
    if (r != 0) return r;
    // The new session keeps the server's handle, which goes out with each later request, and the
    // client version that was sent with the login.
    auto* s = create<TqrRemoteSession>(this, handle, serverVersion, std::string(connectedFrom),
                                       std::string(password), std::string(userName), timeout, clientVersion);
    // The server shows who is connected; a refusal does not fail the login.
    (void)s->OptionSet("_CurrentClientInfo", TqrRemoteSession::ClientInfoText());
    session = s;
    return 0;
  } catch (...) {
    return ExceptionToResult(std::current_exception(), nullptr);
  }
}

// ---- session: request routine -------------------------------------------------------

namespace {

// Context passed through the transport's untyped cookie. The callback receives only the message,
// so the requester and session handle to stamp on the queue entry travel here.
struct QueueCookie {
  TqrDataMessageQueue* queue;
  void* requester;
  uint32_t session;
};

// Runs once for each reply the transport hands over. A compound answer therefore becomes several
// queue entries, all owned by the requester that sent the request.
void QueueReply(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length, void* cookie) {
  auto* c = static_cast<QueueCookie*>(cookie);
  c->queue->Push(c->requester, msgId, c->session, errorCode, data, length);
}

struct DirectCookie {
  uint32_t expected;
  // This value stands if the callback is never called, which makes "no reply" the same code here
  // as in Exchange.
  int32_t result = qrErrNotApplicable;
  std::vector<uint8_t>* reply;
};

void DirectReply(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length, void* cookie) {
  auto* c = static_cast<DirectCookie*>(cookie);
  // A reply with another id leaves the caller's buffer untouched. Each call overwrites the result,
  // so a direct exchange suits messages answered by a single reply.
  if (msgId != c->expected) {
    c->result = qrErrUnknownMessage;
    return;
  }
  c->result = errorCode;
  // The body is copied even when errorCode is not zero; callers decide by the code whether to read
  // it.
  if (c->reply) {
    const auto* p = static_cast<const uint8_t*>(data);
    c->reply->assign(p, p + length);
  }
}

// The session lock for one request: a second thread is refused at once.
class RequestLock {
 public:
  // Turns a refused lock into a code, because Exchange and PeekQueued report by return value. On
  // refusal guard_ stays empty, so the destructor releases nothing this thread did not acquire.
  explicit RequestLock(TqrSimpleLock* lock) {
    try {
      guard_.emplace(lock);
    } catch (...) {
      code_ = qrConvertException();
    }
  }
  int32_t Code() const { return code_; }

 private:
  std::optional<SessionLockGuard> guard_;
  int32_t code_ = 0;
};

}  // namespace

// The priority is copied from the engine at construction: changing RemoteThreadPriority later
// affects new sessions only, while SetPriority changes this one.
TqrRemoteSession::TqrRemoteSession(TqrRemoteServerEngine* engine, uint32_t remoteHandle, uint32_t serverVersion,
                                   std::string connectedFrom, std::string password, std::string userName,
                                   uint32_t timeout, int32_t clientVersion)
    : TqrAbstractSession(engine, timeout, std::move(userName), std::move(password), std::move(connectedFrom)),
      priority_(engine->RemoteThreadPriority),
      remoteHandle_(remoteHandle),
      serverVersion_(serverVersion),
      clientVersion_(clientVersion) {}

int32_t TqrRemoteSession::Request(void* requester, uint32_t msgId, const std::vector<uint8_t>& body,
                                  std::vector<uint8_t>* reply, uint32_t timeout) {
  return Exchange(requester, priority_, msgId, body.empty() ? nullptr : body.data(),
                  static_cast<uint32_t>(body.size()), reply, timeout);
}

// The one path for queued requests: drain the queue, send if nothing matched, then take the first
// new reply. The session lock is held throughout, so no other thread can pop or push between these
// steps.
int32_t TqrRemoteSession::Exchange(void* requester, int32_t priority, uint32_t msgId, const void* data,
                                   uint32_t length, std::vector<uint8_t>* reply, uint32_t timeout) {
  RequestLock lock(GetLock());
  if (lock.Code() != 0) return lock.Code();
  // Clearing comes after the lock test: a refused call leaves the caller's buffer as it was, while
  // any later failure leaves it empty or holding this reply's body.
  if (reply) reply->clear();
  // A reply delivered earlier as part of a compound one costs no round trip.
  while (auto m = queue_.Pop()) {
    // Both id and owner must match, since two cursors of one session can ask for the same message.
    // For example, with a bookmark reply queued for cursor A, the same request from cursor B
    // discards it and goes to the server.
    if (m->MessageId == msgId && m->Owner == requester) {
      if (reply) *reply = std::move(m->Data);
      return m->ErrorCode;
    }
  }
  TqrBaseTransport* t = RemoteEngine()->GetTransport();
  if (t == nullptr) return qrErrNotApplicable;
  // The cookie lives on this stack frame, and the queue is read as soon as Request returns, so the
  // transport has to deliver the replies before returning.
  QueueCookie cookie{&queue_, requester, remoteHandle_};
  RemoteEngine()->CountRequest();
  t->Request(0, remoteHandle_, priority, msgId, timeout, length == 0 ? nullptr : data, length, QueueReply, &cookie);
  // Takes only the first part. Further parts of a compound reply stay queued for the next call,
  // which either uses them or discards them.
  auto m = queue_.Pop();
  if (!m) return qrErrNotApplicable;
  // The owner needs no test here: the loop above emptied the queue, and QueueReply stamped the new
  // entries with this requester.
  if (m->MessageId != msgId) return qrErrUnknownMessage;
  if (reply) *reply = std::move(m->Data);
  return m->ErrorCode;
}

// Only the front entry is considered and nothing is discarded, unlike Exchange. False also covers
// a refused lock, so it does not prove that the queue is empty.
bool TqrRemoteSession::PeekQueued(void* requester, uint32_t msgId, int32_t& code, std::vector<uint8_t>& data) {
  RequestLock lock(GetLock());
  if (lock.Code() != 0) return false;
  const TqrQueuedMessage* m = queue_.Front();
  if (m == nullptr || m->MessageId != msgId || m->Owner != requester) return false;
  code = m->ErrorCode;
  // Copied, not moved, because the entry must remain intact for the Exchange that will consume it.
  data = m->Data;
  return true;
}

int32_t TqrRemoteSession::Request(void* requester, int32_t priority, uint32_t msgId, const void* data,
                                  uint32_t length, std::vector<uint8_t>& reply, uint32_t timeout) {
  return Exchange(requester, priority, msgId, data, length, &reply, timeout);
}

int32_t TqrRemoteSession::RequestToStream(void* requester, int32_t priority, uint32_t msgId, const void* data,
                                          uint32_t length, TStream& reply, uint8_t mode, uint32_t timeout) {
  // Emptied before the request is sent, so a failed exchange leaves an empty stream and not the
  // previous contents.
  if (mode == 1) {
    reply.SetPosition(0);
    reply.SetSize(0);
  }
  std::vector<uint8_t> body;
  const int32_t r = Exchange(requester, priority, msgId, data, length, &body, timeout);
  // A body that came with an error code is written too, and the code is still returned.
  if (!body.empty()) {
    // A stream write takes 32-bit counts; a reply body is bounded by the frame.
    if (reply.Write(body.data(), static_cast<int32_t>(body.size())) != static_cast<int32_t>(body.size()))
      return qrErrLostConnection;
  }
  if (mode == 1) reply.SetPosition(0);
  return r;
}

// Takes no session lock and reports nothing back: without a transport the message is dropped
// silently.
void TqrRemoteSession::Post(void*, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                            uint32_t timeout) {
  TqrBaseTransport* t = RemoteEngine()->GetTransport();
  if (t == nullptr) return;
  RemoteEngine()->CountRequest();
  t->Post(0, remoteHandle_, priority, msgId, length == 0 ? nullptr : data, length, timeout);
}

void TqrRemoteSession::Failed(bool withCleanup, bool wait) {
  TqrAbstractSession::Failed(withCleanup, wait);
  // Reporting is best effort: the connection may be what failed.
  try {
    (void)RequestDirect(withCleanup ? msg::SessionFailedPermanent : msg::SessionFailed, {}, nullptr, GetTimeout());
  } catch (...) {
    (void)qrConvertException();
  }
}

int32_t TqrRemoteSession::RequestDirect(uint32_t msgId, const std::vector<uint8_t>& body,
                                        std::vector<uint8_t>* reply, uint32_t timeout) {
  TqrBaseTransport* t = RemoteEngine()->GetTransport();
  if (t == nullptr) return qrErrNotApplicable;
  // Starts as "not applicable"; DirectReply replaces that with the server's code, or with "unknown
  // message" if the id differs.
  DirectCookie cookie{msgId, qrErrNotApplicable, reply};
  RemoteEngine()->CountRequest();
  t->Request(0, remoteHandle_, priority_, msgId, timeout, body.empty() ? nullptr : body.data(),
             static_cast<uint32_t>(body.size()), DirectReply, &cookie);
  return cookie.result;
}

void TqrRemoteSession::DoDestroy() {
  // The server session is closed after the base step, so anything that step still sends goes out
  // on an open handle.
  TqrAbstractSession::DoDestroy();
  if (TqrBaseTransport* t = RemoteEngine()->GetTransport()) {
    // An exception from the transport must not escape, or a broken connection would interrupt the
    // destruction of the session.
    try {
      t->CloseSession(0, remoteHandle_, GetTimeout());
    } catch (...) {
      (void)qrConvertException();
    }
  }
}

// Collects what it can and returns the text built so far when a step fails. The result has the
// form "/opt/app/tool;Size:52340;Date:...;Computer:...;User:...", and is empty if the program's
// path cannot be read.
std::string TqrRemoteSession::ClientInfoText() {
  std::string text;
  try {
    char path[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0) return text;
    // readlink writes no terminating zero, so the length must come from its return value.
    text.assign(path, static_cast<size_t>(n));
    struct stat st {};
    if (stat(text.c_str(), &st) != 0) return text;
    text += ";Size:" + std::to_string(static_cast<long long>(st.st_size));
    std::tm local{};
    time_t mtime = st.st_mtime;
    if (localtime_r(&mtime, &local) != nullptr) {
      char date[64];
      std::strftime(date, sizeof date, "%m/%d/%Y %H:%M:%S", &local);
      text += ";Date:" + std::string(date);
    }
    // The zeroed buffer and the length of one less than its size guarantee a terminator even if
    // the host name is cut.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) text += ";Computer:" + std::string(host).substr(0, 250);
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr)
      text += ";User:" + std::string(pw->pw_name).substr(0, 250);
  } catch (...) {
    (void)qrConvertException();
  }
  return text;
}

// ---- session: operations -------------------------------------------------------------

int32_t TqrRemoteSession::OptionClear(std::string_view name) {
  return Send(msg::SessionOptionClear, wire::SessionOptionNameBody{.Name = std::string(name)});
}
int32_t TqrRemoteSession::OptionSet(std::string_view name, std::string_view value) {
  return Send(msg::SessionOptionSet, wire::SessionOptionSetBody{.Name = std::string(name), .Value = std::string(value)});
}
int32_t TqrRemoteSession::OptionGet(std::string_view name, std::string& value) {
  // Cleared before the request, so an error never leaves an old value that looks like the answer.
  // The other getters and lists do the same.
  value.clear();
  std::vector<uint8_t> reply;
  int32_t r = Send(msg::SessionOptionGet, wire::SessionOptionNameBody{.Name = std::string(name)}, &reply);
  return r == 0 ? qrReadReplyString(reply, value) : r;
}
int32_t TqrRemoteSession::OptionGetEffective(std::string_view name, std::string& value) {
  value.clear();
  std::vector<uint8_t> reply;
  int32_t r = Send(msg::SessionOptionGetEffective, wire::SessionOptionNameBody{.Name = std::string(name)}, &reply);
  return r == 0 ? qrReadReplyString(reply, value) : r;
}
int32_t TqrRemoteSession::OptionList(TqrStrings& list) {
  list.clear();
  std::vector<uint8_t> reply;
  // The empty braces select the vector overload of Send, since a template cannot deduce a body
  // type from them. The request goes out with no body.
  int32_t r = Send(msg::SessionOptionList, {}, &reply);
  return r == 0 ? qrReadReplyStrings(reply, list) : r;
}
int32_t TqrRemoteSession::OptionListEffective(TqrStrings& list) {
  list.clear();
  std::vector<uint8_t> reply;
  int32_t r = Send(msg::SessionOptionListEffective, {}, &reply);
  return r == 0 ? qrReadReplyStrings(reply, list) : r;
}

void TqrRemoteSession::SetTimeout(uint32_t ms) {
  if (ms == GetTimeout()) return;
  // The local value changes first, so the message that tells the server already runs under the new
  // time-out. With 3000000000, above 2147483647, nothing is sent and the server keeps the last
  // value it was told.
  TqrAbstractSession::SetTimeout(ms);
  if (ms > INT32_MAX) return;  // the wire field is signed: kept local
  (void)Send(msg::SessionSetTimeout, wire::TimeoutBody{static_cast<int32_t>(ms)});
}

int32_t TqrRemoteSession::AliasAdd(std::string_view alias, std::string_view path) {
  if (int32_t r = qrValidateAliasName(alias, false)) return r;
  int32_t r = Send(msg::SessionAliasAdd, wire::AliasAddBody{std::string(alias), std::string(path)});
  // Done whatever the result, because an error code such as a lost connection does not prove that
  // the server left its list unchanged. With caching on, the engine's other sessions hold copies
  // of their own, so theirs are invalidated too.
  RemoteEngine()->GetCacheAliases() ? RemoteEngine()->InvalidateAliasCaches() : InvalidateAliasCache();
  return r;
}

int32_t TqrRemoteSession::AliasDelete(std::string_view alias) {
  if (int32_t r = qrValidateAliasName(alias, true)) return r;
  int32_t r = Send(msg::SessionAliasDelete, wire::AliasBody{std::string(alias)});
  RemoteEngine()->GetCacheAliases() ? RemoteEngine()->InvalidateAliasCaches() : InvalidateAliasCache();
  return r;
}

int32_t TqrRemoteSession::AliasModify(std::string_view alias, std::string_view newAlias, std::string_view newPath) {
  if (int32_t r = qrValidateAliasName(alias, true)) return r;
  int32_t r = Send(msg::SessionAliasModify,
                   wire::AliasModifyBody{std::string(alias), std::string(newAlias), std::string(newPath)});
  RemoteEngine()->GetCacheAliases() ? RemoteEngine()->InvalidateAliasCaches() : InvalidateAliasCache();
  return r;
}

// Fills the cache that AliasGetPath reads. The valid flag is set only after the whole reply has
// been decoded, so a failure midway leaves the cache unused.
int32_t TqrRemoteSession::AliasGetList(TqrAliasList& list) {
  list.clear();
  const bool caching = RemoteEngine()->GetCacheAliases();
  if (caching && aliasCacheValid_) {
    for (auto& [n, p] : aliasCache_) list.push_back({n, p});
    return 0;
  }
  if (caching) aliasCache_.clear();
  std::vector<uint8_t> reply;
  int32_t r = Send(msg::SessionAliasGetList, {}, &reply);
  if (r != 0) return r;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (int32_t bad = qrReadReplyPairs(reply, pairs)) return bad;
  for (auto& [n, p] : pairs) {
    // Names that fail the identifier check are left out of both the result and the cache, without
    // an error.
    if (qrCheckIdentifier(n, qrErrInvalidAliasName, false, false) != 0) continue;
    list.push_back({n, p});
    if (caching) aliasCache_.emplace_back(n, p);
  }
  if (caching) aliasCacheValid_ = true;
  return 0;
}

int32_t TqrRemoteSession::AliasGetPath(std::string_view alias, std::string& path) {
  path.clear();
  if (int32_t r = qrValidateAliasName(alias, true)) return r;
  // This method reads the cache but never fills it: until AliasGetList has run, each lookup is a
  // request.
  if (RemoteEngine()->GetCacheAliases() && aliasCacheValid_) {
    for (auto& [n, p] : aliasCache_)
      if (qrSameText(n, alias)) path = p;
    // In the cache an alias with an empty path cannot be told from a missing one; both give
    // qrErrUnknownDatabase.
    return path.empty() ? qrErrUnknownDatabase : 0;
  }
  std::vector<uint8_t> reply;
  int32_t r = Send(msg::SessionAliasGetPath, wire::AliasBody{std::string(alias)}, &reply);
  if (r != 0) return r;
  // The path is a short string: one length byte, then that many characters. With a first byte of 5
  // the reply needs at least 6 bytes; fewer is treated as a damaged reply.
  if (reply.empty() || reply.size() < 1u + reply[0]) return qrErrLostConnection;
  path.assign(reinterpret_cast<const char*>(reply.data() + 1), reply[0]);
  return 0;
}

int32_t TqrRemoteSession::PasswordAdd(std::string_view password) {
  return Send(msg::SessionPasswordAdd, wire::PasswordBody{std::string(password)});
}
int32_t TqrRemoteSession::PasswordRemove(std::string_view password) {
  return Send(msg::SessionPasswordRemove, wire::PasswordBody{std::string(password)});
}
int32_t TqrRemoteSession::PasswordRemoveAll() { return Send(msg::SessionPasswordRemoveAll, {}); }
int32_t TqrRemoteSession::CloseInactiveFolders() { return Send(msg::SessionCloseInactiveFolders, {}); }
int32_t TqrRemoteSession::CloseInactiveTables() { return Send(msg::SessionCloseInactiveTables, {}); }

int32_t TqrRemoteSession::DatabaseOpen(TqrAbstractDatabase*& database, std::string_view aliasType,
                                       std::string_view aliasOrPath, TqrAbstractTransContext* transContext,
                                       TqrOpenMode openMode, TqrShareMode shareMode, uint32_t timeout) {
  database = nullptr;
  // Only the "Name" type is checked as an alias; for other types the text goes to the server as
  // given.
  if (qrSameText(aliasType, "Name"))
    if (int32_t r = qrValidateAliasName(aliasOrPath, true)) return r;
  TqrRemoteTransContext* given = nullptr;
  if (transContext != nullptr) {
    // The request carries just the context's handle, which was issued within one session, so a
    // context of another session is refused before its number can be sent.
    if (transContext->GetSession() != this) return qrErrDifferentSessions;
    given = dynamic_cast<TqrRemoteTransContext*>(transContext);
    if (given == nullptr) return qrErrInvalidHandle;
  }
  if (timeout > INT32_MAX) return qrErrInvalidParameter;
  const wire::DatabaseOpen2Body b{.AliasType = std::string(aliasType),
                                  .Alias = std::string(aliasOrPath),
                                  .Context = given ? static_cast<int32_t>(given->GetRemoteHandle()) : 0,
                                  .OpenMode = openMode,
                                  .ShareMode = shareMode,
                                  .Timeout = static_cast<int32_t>(timeout)};
  std::vector<uint8_t> reply;
  int32_t r = Send(msg::SessionDatabaseOpen2, b, &reply);
  if (r != 0) return r;
  bool own = false;
  int32_t ctxHandle = 0, dbHandle = 0;
  // The server reports whether it made a context for this database. A reply that claims so
  // although the caller supplied one contradicts the request and is rejected before any object is
  // created.
  if (qrReadReplyOpen(reply, own, ctxHandle, dbHandle) != 0 || (own && given != nullptr)) return qrErrLostConnection;
  try {
    TqrRemoteTransContext* ownContext = nullptr;
    if (own) ownContext = create<TqrRemoteTransContext>(this, static_cast<uint32_t>(ctxHandle), false, timeout);
    // The third argument is the context in use, the fourth the one to free with the database. A
    // supplied context gives (given, null), a server-made one gives the same pointer twice, and
    // neither gives two nulls.
    database = create<TqrRemoteDatabase>(this, static_cast<uint32_t>(dbHandle), own ? ownContext : given, ownContext,
                                         timeout);
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

int32_t TqrRemoteSession::TransContextCreate(TqrAbstractTransContext*& transContext, uint32_t timeout) {
  transContext = nullptr;
  // The wire field is signed 32-bit, so a larger value would turn negative in the cast below.
  if (timeout > INT32_MAX) return qrErrInvalidParameter;
  std::vector<uint8_t> reply;
  int32_t r = Send(msg::SessionTransContextCreate, wire::TimeoutBody{static_cast<int32_t>(timeout)}, &reply);
  if (r != 0) return r;
  wire::Value32Reply made;
  if (int32_t bad = qrReadReply(reply, made)) return bad;
  try {
    // Passes true for closesOnServer, where DatabaseOpen passes false: this context belongs to no
    // database whose closing would end it.
    transContext = create<TqrRemoteTransContext>(this, made.Value, true, timeout);
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

int32_t TqrRemoteSession::GetRegisteredEngines(TqrClassListType kind, TqrStrings& list) {
  list.clear();
  std::vector<uint8_t> reply;
  int32_t r = Send(msg::SessionGetRegisteredEngines, wire::RegisteredEnginesBody{static_cast<uint8_t>(kind)}, &reply);
  return r == 0 ? qrReadReplyStrings(reply, list) : r;
}

}  // namespace qr
