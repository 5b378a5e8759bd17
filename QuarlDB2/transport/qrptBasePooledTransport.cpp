/*
 * Carries framed messages between client transports and a server over pooled connections, in
 * either mode. On the server a connection must connect or attach to a remote transport, which then
 * owns sessions made by logins; incoming frames go through ProcessFrame to a handler and, for
 * data, on to DispatchToCommandHandler with the request kept per thread for its reply. On the
 * client a connection is borrowed from the idle pool for one exchange and given back only if still
 * in step. Server-initiated messages travel the other way over callback connections. A watchdog
 * closes silent or abandoned transports, and closing runs in a fixed order.
 */
#include "transport/qrptBasePooledTransport.h"
#include "foundation/blowfish_rc4.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/thread_deadline.h"
#include "foundation/thread_priority.h"
#include "transport/qrllBaseCompressor.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

namespace qr {

namespace {

// Set by ~TqrPriorityScope and not cleared again, so once it is true it holds for the rest of the
// thread's life.
thread_local bool tMustEnd = false;

// The request a server thread is serving, for Reply.
struct CurrentRequest {
  TqrBaseConnection* Connection = nullptr;
  TqrFrameHeader Header;
  std::shared_ptr<TqrBaseRemoteSession> Session;
  // Starts out true for posts, so the paths that send a fallback answer treat them as needing
  // none.
  bool Answered = false;
};
// Points at a CurrentRequest on the stack of ProcessDataMessage, and is null while the thread
// serves nothing. It must be put back before that frame unwinds.
thread_local CurrentRequest* tRequest = nullptr;

// Values below 2 count as 1, which avoids a division by zero before there is traffic: 0 and 0 give
// "1.00", 3000 and 1000 give "3.00".
std::string RatioText(uint64_t uncompressed, uint64_t actual) {
  double u = uncompressed < 2 ? 1.0 : static_cast<double>(uncompressed);
  double a = actual < 2 ? 1.0 : static_cast<double>(actual);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", u / a);
  return buf;
}

}  // namespace

uint32_t qrRandomHandleSeed() {
  TqrCipherBlock b = TqrBlowFishRC4::MakeRandomBlock();
  return qrGetLE32(b.data());
}

bool qrThreadMustEnd() { return tMustEnd; }

// When the thread already has the wanted priority nothing is changed, and the destructor then
// leaves the thread alone too.
TqrPriorityScope::TqrPriorityScope(int32_t wanted) {
  old_ = qrGetCurrentThreadPriority();
  if (wanted == old_) return;
  qrSetCurrentThreadPriority(wanted);
  changed_ = true;
}

TqrPriorityScope::~TqrPriorityScope() {
  if (!changed_) return;
  qrSetCurrentThreadPriority(old_);
  // The priority is read back because setting it can fail. A thread stuck at another request's
  // priority would serve later requests with it, so it is marked to end.
  if (qrGetCurrentThreadPriority() != old_) tMustEnd = true;
}

// ---- connections ----

std::shared_ptr<TqrBaseRemoteTransport> TqrBaseServerConnection::GetRemoteTransport() const {
  std::lock_guard<std::mutex> l(lock_);
  return remote_;
}

// The two locks are taken one after the other, not nested. The raw pointer identifies the entry
// when the connection leaves; the weak one lets CloseRemoteTransport hold the connection alive
// while it disconnects it. Clearing lost_ lets a client that attaches again in time keep its
// transport and sessions.
void TqrBaseServerConnection::SetRemoteTransport(std::shared_ptr<TqrBaseRemoteTransport> rt) {
  {
    std::lock_guard<std::mutex> l(lock_);
    remote_ = rt;
  }
  std::lock_guard<std::mutex> l(rt->lock_);
  rt->connections_.emplace_back(this, weak_from_this());
  rt->lost_.store(false);
  rt->Touch(qrTickCount64());
}

void TqrBaseServerConnection::Close() {
  Disconnect();
  // Disconnect may be repeated, but only the first caller gets past this exchange, so the
  // connection leaves its transport once.
  if (detached_.exchange(true)) return;
  std::shared_ptr<TqrBaseRemoteTransport> rt;
  {
    std::lock_guard<std::mutex> l(lock_);
    // Moved out under the lock and used after it, so ConnectionLeft takes the transport's lock
    // without this one held.
    rt = std::move(remote_);
  }
  if (rt) transport_.ConnectionLeft(*this, rt);
}

uint8_t TqrBaseServerConnection::MessageVersion() const {
  std::shared_ptr<TqrBaseRemoteTransport> rt = GetRemoteTransport();
  // Before a connect or attach there is no client version to follow, so frames go out as version
  // 0, which carries no error text.
  return rt ? rt->ClientVersion : 0;
}

uint32_t TqrBaseServerConnection::FrameLimit(uint32_t maxFrameSize) const {
  std::shared_ptr<TqrBaseRemoteTransport> rt = GetRemoteTransport();
  // Until a login has succeeded on the transport, the smaller of the two limits bounds what a peer
  // can make the server buffer.
  return rt && rt->HasLoggedIn() ? maxFrameSize : std::min(maxFrameSize, qrPreLoginFrameLimit);
}

// Hands out a pooled connection for exclusive use. An empty pool is waited on in rounds of at
// least 10 ms, and null comes back only once the transport is closing.
std::shared_ptr<TqrBaseServerConnection> TqrBaseRemoteTransport::TakeCallbackConnection(uint32_t timeout) {
  std::unique_lock<std::mutex> l(lock_);
  for (;;) {
    if (closing_.load()) return nullptr;
    if (!pool_.empty()) {
      // The most recently returned connection goes out first. The caller must give it back or
      // close it.
      std::shared_ptr<TqrBaseServerConnection> c = std::move(pool_.back());
      pool_.pop_back();
      return c;
    }
    poolEvent_.wait_for(l, std::chrono::milliseconds(std::max<uint32_t>(timeout, 10)));
  }
}

// The closing flag is checked under the same lock that guards the pool. CloseRemoteTransport
// raises the flag before StopCallbackPool empties the pool, so a connection returned at that
// moment is either swapped out there or disconnected here.
void TqrBaseRemoteTransport::ReleaseCallbackConnection(std::shared_ptr<TqrBaseServerConnection> c) {
  {
    std::lock_guard<std::mutex> l(lock_);
    supportsCallbacks_.store(true);
    if (closing_.load()) {
      c->Disconnect();
      return;
    }
    pool_.push_back(std::move(c));
  }
  poolEvent_.notify_one();
}

void TqrBaseRemoteTransport::StopCallbackPool() {
  std::vector<std::shared_ptr<TqrBaseServerConnection>> pooled;
  {
    // Taking the lock after closing_ was raised also means a waiter has either seen the flag or is
    // already waiting when the notification below arrives. Disconnecting is left until the lock is
    // released.
    std::lock_guard<std::mutex> l(lock_);
    pooled.swap(pool_);
  }
  poolEvent_.notify_all();
  for (auto& c : pooled) c->Disconnect();
}

size_t TqrBaseRemoteTransport::ConnectionCount() const {
  std::lock_guard<std::mutex> l(lock_);
  return connections_.size();
}
size_t TqrBaseRemoteTransport::SessionCount() const {
  std::lock_guard<std::mutex> l(lock_);
  return sessions_.size();
}

// ---- transport ----

TqrBasePooledTransport::TqrBasePooledTransport(TComponent* owner) : TqrBaseTransport(owner) { Mode = qrtmListen; }
TqrBasePooledTransport::~TqrBasePooledTransport() = default;

std::shared_ptr<TqrBaseRemoteTransport> TqrBasePooledTransport::ValidateRemoteTransport(uint32_t handle) const {
  std::shared_ptr<TqrBaseRemoteTransport> rt = remotes_.Find(handle);
  // A closing transport is still in the table until its teardown ends, but from here on it looks
  // like an unknown handle, so no new work starts on it.
  if (rt && rt->IsClosing()) return nullptr;
  return rt;
}

// A session of a client transport is valid only with that transport; one the
// server opened on a client (over a callback connection) only with none.
std::shared_ptr<TqrBaseRemoteSession> TqrBasePooledTransport::ValidateRemoteSession(const TqrBaseRemoteTransport* rt,
                                                                                    uint32_t handle) const {
  std::shared_ptr<TqrBaseRemoteSession> s = sessions_.Find(handle);
  // Comparing raw pointers covers both cases: a null rt matches just the sessions whose Remote is
  // empty.
  if (!s || s->Remote.get() != rt || s->Closing.load()) return nullptr;
  return s;
}

// Also serves for replies without a body that report success, with error 0, as HandleAttach and
// HandleCallbackConnect do.
void TqrBasePooledTransport::ErrorReply(TqrBaseConnection& c, const TqrFrameHeader& h, uint8_t kind,
                                        int32_t error, uint32_t target, uint32_t session) {
  SendMessage(c, target, session, h.Priority, h.MessageId, kind, error, 0, nullptr, 0);
}

// Builds the header for the version the peer speaks, adds the thread's pending error text where it
// fits, and passes the frame to the connection. An oversized reply is replaced by an error; an
// oversized frame of another kind throws before anything is sent.
void TqrBasePooledTransport::SendMessage(TqrBaseConnection& connection, uint32_t target, uint32_t session,
                                         int8_t priority, uint32_t msgId, uint8_t kind, int32_t errorCode,
                                         uint8_t compressType, const void* data, uint32_t length) {
  RecordStats(1, 0, length, 0, 0, 0);
  if (GetMaxBytesPerSecond() > 0) ThrottleSend(length);
  TqrFrameHeader h;
  h.Target = target;
  h.Session = session;
  h.Version = connection.MessageVersion();
  h.Priority = priority;
  h.MessageId = msgId;
  h.Kind = kind;
  h.ErrorCode = static_cast<uint16_t>(errorCode);
  h.CompressType = compressType;
  std::string text;
  const std::string* textPtr = nullptr;
  if (errorCode != 0 && h.Version >= 1) {
    // The text is sent only if it was recorded for this very code; otherwise it belongs to some
    // earlier error. It is cleared once taken, so a later reply on this thread cannot carry it
    // again.
    auto [code, pending] = EqrBaseException::GetPendingError();
    if (code == errorCode && !pending.empty()) {
      text = std::move(pending);
      textPtr = &text;
      h.Flags = qrFrameFlagErrorText;
      EqrBaseException::SetPendingError(0, {});
    }
  }
  // Summed in 64 bits, since a length close to 4294967295 plus the header would wrap in 32 bits
  // and slip under the limit.
  uint64_t total = uint64_t{qrFrameHeaderSize} + length + (textPtr ? 4 + text.size() : 0);
  if (total > MaxFrameSize) {
    if (kind != qrfkReply) throw EqrBaseException(qrErrInvalidParameter, "The frame is larger than MaxFrameSize");
    // A reply the client could not take: say so instead of sending it.
    h.Flags = 0;
    h.ErrorCode = static_cast<uint16_t>(qrErrLostConnection);
    h.TotalSize = qrFrameHeaderSize;
    connection.Send(h, nullptr, nullptr, 0);
    return;
  }
  h.TotalSize = static_cast<uint32_t>(total);
  connection.Send(h, textPtr, data, length);
}

// Common entry for frames received by either side. It checks the state and version, strips an
// error text off the body, and then dispatches on the kind. The body belongs to the caller and is
// only borrowed for the call.
void TqrBasePooledTransport::ProcessFrame(TqrBaseConnection& connection, const TqrFrameHeader& header,
                                          const uint8_t* body, uint32_t length) {
  if (Mode == qrtmListen && !accepting_.load()) {
    ErrorReply(connection, header, qrfkErrorReply, qrErrLostConnection, header.Target, header.Session);
    return;
  }
  // Counted so that StopSessions can wait for running handlers. The guard below takes the count
  // back on each way out, exceptions included.
  inFlight_.fetch_add(1);
  struct Done {
    std::atomic<int32_t>& n;
    ~Done() { n.fetch_sub(1); }
  } done{inFlight_};
  // Versions 0 and 1 are understood; from 2 on the layout of the rest is unknown, so nothing
  // further is read.
  if (header.Version >= 2) {
    ErrorReply(connection, header, qrfkErrorReply, qrErrIncompatibleVersion, header.Target, header.Session);
    return;
  }
  if (header.Version != 0 && (header.Flags & qrFrameFlagErrorText) != 0) {
    std::string text;
    size_t used = 0;
    if (!qrParseErrorTextBlock(body, length, text, used)) {
      ErrorReply(connection, header, qrfkErrorReply, qrErrLostConnection, header.Target, header.Session);
      return;
    }
    // The handler sees this text as the thread's pending error. Moving body and length past the
    // block leaves just the payload: a 12-byte block in a 40-byte body leaves 28 bytes.
    EqrBaseException::SetPendingError(header.ErrorCode, text);
    body += used;
    length -= static_cast<uint32_t>(used);
  } else {
    // Pending errors are per thread, so without this a text left by an earlier frame could be
    // taken for this one's.
    EqrBaseException::SetPendingError(0, {});
  }
  if (header.CompressType != 0 && header.UncompressedSize != 0 && qrFindCompressor(header.CompressType) == nullptr) {
    EqrBaseException::SetPendingError(qrErrNotSupported,
                                      "Unknown CompressType \"" + std::to_string(header.CompressType) + "\"");
    ErrorReply(connection, header, qrfkErrorReply, qrErrNotSupported, header.Target, header.Session);
    return;
  }
  // Stripping the text can leave a pointer just past the data. Handlers get null for an empty body
  // instead.
  if (length == 0) body = nullptr;
  switch (header.Kind) {
    case qrfkRequest:
    case qrfkPost:
      ProcessDataMessage(connection, header, body, length);
      break;
    case qrfkLogin:
      HandleLogin(connection, header, body, length);
      break;
    case qrfkCloseSession:
      HandleCloseSession(connection, header);
      break;
    case qrfkHeartbeat:
      HandleHeartbeat(connection);
      break;
    case qrfkConnect:
    case qrfkAttach:
    case qrfkCallbackConnect:
      // These three kinds make sense only where the server accepted the connection; the cast below
      // relies on this check.
      if (!connection.IsServerSide()) {
        ErrorReply(connection, header, qrfkErrorReply, qrErrNotSupported, header.Target, header.Session);
      } else {
        auto& server = static_cast<TqrBaseServerConnection&>(connection);
        if (header.Kind == qrfkConnect)
          HandleConnect(server, header, body, length);
        else if (header.Kind == qrfkAttach)
          HandleAttach(server, header, body, length);
        else
          HandleCallbackConnect(server, header);
      }
      break;
    default:
      ErrorReply(connection, header, qrfkErrorReply, qrErrNotSupported, header.Target, header.Session);
  }
}

void TqrBasePooledTransport::HandleConnect(TqrBaseServerConnection& c, const TqrFrameHeader& h, const uint8_t* body,
                                           uint32_t len) {
  RecordStats(0, 0, 0, 1, len, len);
  // A connection belongs to one transport for life. A second connect is refused, and the reply
  // names the handle it already has.
  if (auto own = c.GetRemoteTransport()) {
    ErrorReply(c, h, qrfkConnectReply, qrErrInvalidHandle, own->Handle, h.Session);
    return;
  }
  auto rt = std::make_shared<TqrBaseRemoteTransport>();
  // The body is the heartbeat interval if it is exactly four bytes. Otherwise the interval is 0,
  // and the watchdog then closes the transport only after it is lost.
  rt->HeartbeatInterval = len == 4 ? qrGetLE32(body) : 0;
  rt->ClientVersion = h.Version;
  TqrCipherBlock random = TqrBlowFishRC4::MakeRandomBlock();
  // The client has to present this random number to attach further connections, so knowing a
  // handle alone is not enough.
  rt->Marker = qrGetLE32(random.data());
  // Adding to the table yields the handle that the client will send as Target from now on, so it
  // must be stored before the reply goes out.
  rt->Handle = remotes_.Add(rt);
  c.SetRemoteTransport(rt);
  uint8_t marker[4];
  qrPutLE32(marker, rt->Marker);
  SendMessage(c, rt->Handle, h.Session, h.Priority, h.MessageId, qrfkConnectReply, 0, 0, marker, 4);
}

// Joins another connection to an existing transport. A transport that is lost but not yet closed
// still validates, and this is how a client gets back to its sessions after its connections broke.
void TqrBasePooledTransport::HandleAttach(TqrBaseServerConnection& c, const TqrFrameHeader& h, const uint8_t* body,
                                          uint32_t len) {
  int32_t error = 0;
  std::shared_ptr<TqrBaseRemoteTransport> rt;
  if (c.GetRemoteTransport()) {
    error = qrErrInvalidHandle;
  } else {
    rt = ValidateRemoteTransport(h.Target);
    // Exactly the marker: a body of any other length is refused too.
    if (!rt || len != 4 || qrGetLE32(body) != rt->Marker) error = qrErrInvalidHandle;
  }
  if (error == 0) c.SetRemoteTransport(rt);
  ErrorReply(c, h, qrfkConnectReply, error, error == 0 ? rt->Handle : 0, h.Session);
}

// Checks the frame, reserves a place, asks the engine for a session and lists it under a new
// handle. The place is reserved first because AddSession runs without loginLock_, and parallel
// logins could otherwise pass the limit together.
void TqrBasePooledTransport::HandleLogin(TqrBaseConnection& c, const TqrFrameHeader& h, const uint8_t* body,
                                         uint32_t len) {
  std::shared_ptr<TqrBaseRemoteTransport> rt = ValidateRemoteTransport(h.Target);
  // A server takes logins for a client transport it knows; a client takes
  // the server's logins over a callback connection.
  bool modeOk = rt ? Mode == qrtmListen : Mode == qrtmSend && !c.IsServerSide();
  // Only a session on the connection's own client transport.
  if (rt && c.GetRemoteTransport() != rt) modeOk = false;
  // Login sends its block with message id 1, so a login with a different id or block size is
  // refused.
  if (!modeOk || len != qrLoginBlockSize || h.MessageId != 1) {
    ErrorReply(c, h, qrfkLoginReply, qrErrInvalidParameter, h.Target, h.Session);
    return;
  }
  TqrLoginData login;
  if (!qrReadLoginBlock(body, login)) {
    ErrorReply(c, h, qrfkLoginReply, qrErrUnknownUser, h.Target, h.Session);
    return;
  }
  if (rt) {
    if (int32_t full = ReserveLogin(*rt)) {
      ErrorReply(c, h, qrfkLoginReply, full, h.Target, h.Session);
      return;
    }
  }
  struct Reserved {
    TqrBasePooledTransport& t;
    TqrBaseRemoteTransport* rt;
    // Runs on success too, after the session is listed. For a moment the login is then counted
    // twice, which can only refuse a login, not let one too many in.
    ~Reserved() {
      if (rt) t.ReleaseLogin(*rt);
    }
  } reserved{*this, rt.get()};
  uint32_t sessionId = 0, serverVersion = 0;
  // The name, password and timeout come from the client's login block. A non-zero result goes back
  // as it is, and the guard frees the place.
  int32_t result = AddSession(login.UserName, login.Password, c.GetRemoteAddress(), login.Timeout,
                              login.ClientVersion, sessionId, serverVersion);
  if (result != 0) {
    ErrorReply(c, h, qrfkLoginReply, result, h.Target, h.Session);
    return;
  }
  auto s = std::make_shared<TqrBaseRemoteSession>();
  s->EngineSessionId = sessionId;
  s->Remote = rt;
  {
    // Listed before the place is given back, so a count never misses it.
    std::lock_guard<std::mutex> g(loginLock_);
    s->Handle = sessions_.Add(s);
    if (rt) {
      // Lock order is loginLock_ first, then the transport's lock_, as in ReserveLogin and
      // ReleaseLogin. Taking them the other way round could deadlock.
      std::lock_guard<std::mutex> l(rt->lock_);
      rt->sessions_.push_back(s->Handle);
    }
  }
  // From here on FrameLimit lets the transport's connections receive frames up to the full size.
  if (rt) rt->loggedIn_.store(true);
  // Eight bytes, little-endian: the session handle, then the server version. Login reads them back
  // in this order.
  uint8_t reply[8];
  qrPutLE32(reply, s->Handle);
  qrPutLE32(reply + 4, serverVersion);
  SendMessage(c, h.Target, s->Handle, h.Priority, h.MessageId, qrfkLoginReply, 0, 0, reply, 8);
}

// Returns 0 with a place held, or an error code with none. Sessions and logins under way count
// together: with a limit of 10, nine open sessions and one login in progress refuse the next
// login.
int32_t TqrBasePooledTransport::ReserveLogin(TqrBaseRemoteTransport& rt) {
  std::lock_guard<std::mutex> g(loginLock_);
  std::lock_guard<std::mutex> l(rt.lock_);
  const char* where = nullptr;
  uint32_t limit = 0;
  if (rt.sessions_.size() + rt.loginsInProgress_ >= MaxSessionsPerTransport) {
    where = "per connection";
    limit = MaxSessionsPerTransport;
  } else if (sessions_.Count() + loginsInProgress_ >= MaxSessions) {
    where = "on this server";
    limit = MaxSessions;
  }
  if (where != nullptr)
    return EqrBaseException::ReturnPendingError(
        qrErrTooManyClients,
        Format("%s (at most %d sessions %s)", {qrErrorCodeToMessage(qrErrTooManyClients), static_cast<int64_t>(limit), where}));
  // Both counts go up together and ReleaseLogin takes both down, so each successful reservation
  // needs exactly one release.
  ++rt.loginsInProgress_;
  ++loginsInProgress_;
  return 0;
}

void TqrBasePooledTransport::ReleaseLogin(TqrBaseRemoteTransport& rt) {
  std::lock_guard<std::mutex> g(loginLock_);
  std::lock_guard<std::mutex> l(rt.lock_);
  --rt.loginsInProgress_;
  --loginsInProgress_;
}

void TqrBasePooledTransport::CloseSession(const std::shared_ptr<TqrBaseRemoteSession>& s) {
  // Removing the handle decides who closes: of several callers only the one that took it out goes
  // on, so RemoveSession is called once.
  if (!sessions_.Remove(s->Handle)) return;  // closed already
  // Set before the callback is disconnected. Callback tests the flag under the session's lock, so
  // it either made its object early enough to be disconnected here or makes none.
  s->Closing.store(true);
  s->DisconnectCallback();
  if (s->Remote) {
    // The transport's list must not keep the handle, since ReserveLogin counts its entries against
    // the limit.
    std::lock_guard<std::mutex> l(s->Remote->lock_);
    auto& v = s->Remote->sessions_;
    v.erase(std::remove(v.begin(), v.end(), s->Handle), v.end());
  }
  try {
    (void)RemoveSession(s->EngineSessionId);
  } catch (...) {
    // The session is gone from the wire either way.
  }
}

// Tells the engine that the client is gone without closing the session. The callback is cut first,
// so new requests through it fail at once, and the exchange keeps SessionFailed to one call per
// session.
void TqrBasePooledTransport::FailSession(const std::shared_ptr<TqrBaseRemoteSession>& s) {
  s->DisconnectCallback();
  if (s->FailureReported.exchange(true)) return;
  try {
    SessionFailed(s->EngineSessionId);
  } catch (...) {
  }
}

void TqrBasePooledTransport::HandleCloseSession(TqrBaseConnection& c, const TqrFrameHeader& h) {
  std::shared_ptr<TqrBaseRemoteTransport> rt;
  // Only a client hearing from its server with Target qrAllHandles goes on with a null transport,
  // which then matches sessions the server opened here. No reply is sent in any case.
  if (Mode == qrtmListen || h.Target != qrAllHandles || c.IsServerSide()) {
    rt = ValidateRemoteTransport(h.Target);
    if (!rt) return;
  }
  if (auto s = ValidateRemoteSession(rt.get(), h.Session)) CloseSession(s);
}

void TqrBasePooledTransport::HandleHeartbeat(TqrBaseConnection& c) {
  auto rt = c.GetRemoteTransport();
  // With no interval agreed there is nothing to keep fresh. Data messages come through here as
  // well, so a busy client counts as alive between heartbeats.
  if (rt && rt->HeartbeatInterval != 0) rt->Touch(qrTickCount64());
}

// Turns a connection that already attached to the transport into one the server sends on. Order
// matters here: mark, announce, reply, pool.
void TqrBasePooledTransport::HandleCallbackConnect(TqrBaseServerConnection& c, const TqrFrameHeader& h) {
  std::shared_ptr<TqrBaseRemoteTransport> rt = ValidateRemoteTransport(h.Target);
  int32_t error = 0;
  if (!rt)
    error = qrErrInvalidHandle;
  else if (c.GetRemoteTransport() != rt)
    error = qrErrInvalidParameter;
  if (error != 0) {
    ErrorReply(c, h, qrfkCallbackConnectReply, error, h.Target, h.Session);
    return;
  }
  // Marked first, so that from now on ConnectionLeft no longer counts this connection as a sign
  // that the client is still there.
  c.BecomeCallback();
  // Announced before the reply: the client may log in and be asked
  // something the moment it reads it, and such a request must wait for the
  // connection to be pooled rather than be refused as lost.
  rt->AnnounceCallbacks();
  ErrorReply(c, h, qrfkCallbackConnectReply, 0, h.Target, 0);
  // Pooled only once its reply is out: a server thread that takes it at
  // once sends its frame behind that reply.
  rt->ReleaseCallbackConnection(c.shared_from_this());
}

// Finds the engine session that the frame speaks for and runs the handler with the request
// recorded for ReplyToRequest. By the time it returns, a request has been answered by the handler
// or by one of the fallbacks below.
void TqrBasePooledTransport::ProcessDataMessage(TqrBaseConnection& c, const TqrFrameHeader& h, const uint8_t* body,
                                                uint32_t len) {
  std::shared_ptr<TqrBaseRemoteTransport> rt;
  std::shared_ptr<TqrBaseRemoteSession> s;
  uint32_t engineSession = 0;
  bool valid = false;
  if (Mode == qrtmListen || c.IsServerSide()) {
    rt = ValidateRemoteTransport(h.Target);
    s = rt ? ValidateRemoteSession(rt.get(), h.Session) : nullptr;
    valid = s != nullptr;
  } else if (h.Target == qrAllHandles) {
    // A session the server opened on this client.
    s = ValidateRemoteSession(nullptr, h.Session);
    valid = s != nullptr;
  } else if (h.Target == 0) {
    // The server names one of this client's own sessions by its handle.
    engineSession = h.Session;
    valid = true;
  }
  if (!valid) {
    // A post with a bad handle is dropped silently, since its sender reads no reply; an answer
    // would be taken for the reply to a later frame.
    if (h.Kind == qrfkRequest) ErrorReply(c, h, qrfkReply, qrErrInvalidHandle, h.Target, h.Session);
    return;
  }
  if (s) engineSession = s->EngineSessionId;
  TqrDataMessage m;
  m.MessageId = h.MessageId;
  m.SessionHandle = engineSession;
  m.ErrorCode = h.ErrorCode;
  // Points into the receive buffer, so it holds only until the handler returns. A handler that
  // needs the data longer must copy it.
  m.Data = body;
  m.DataLength = static_cast<int32_t>(len);
  CurrentRequest request;
  request.Connection = &c;
  request.Header = h;
  request.Session = s;
  request.Answered = h.Kind != qrfkRequest;
  // A handler can come back here on the same thread, so the outer request is remembered and the
  // guard puts it back on every exit.
  CurrentRequest* saved = tRequest;
  tRequest = &request;
  struct Restore {
    CurrentRequest* saved;
    ~Restore() { tRequest = saved; }
  } restore{saved};
  RecordStats(0, 0, 0, 1, h.UncompressedSize, h.TotalSize);
  HandleHeartbeat(c);
  try {
    // Priority is not honoured for version 0 frames. The value 0 means the thread keeps the
    // priority it has.
    int32_t priority = h.Version != 0 ? ClampPriority(h.Priority) : 0;
    if (priority != 0) {
      TqrPriorityScope scope(priority);
      DispatchToCommandHandler(m);
    } else {
      DispatchToCommandHandler(m);
    }
  } catch (...) {
    // An exception thrown after the handler has replied is swallowed: the caller has its answer,
    // and a second frame would put the connection out of step.
    if (!request.Answered) {
      qrConvertException();
      ReplyToRequest(h.MessageId, qrErrUnexpected, nullptr, 0);
    }
  }
  // Neither the handler nor the catch above has replied, so the message is reported as unknown
  // rather than leaving the caller waiting.
  if (!request.Answered) ReplyToRequest(h.MessageId, qrErrUnknownMessage, nullptr, 0);
}

// Answers the request the current thread is serving; on a thread that serves none it does nothing.
// For a post the base class is told but no frame goes out.
void TqrBasePooledTransport::ReplyToRequest(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length) {
  if (tRequest == nullptr) return;
  TqrBaseTransport::ReplyToRequest(msgId, errorCode, data, length);
  CurrentRequest& r = *tRequest;
  if (r.Header.Kind == qrfkPost) return;
  // A request gets one reply. A second one would be read as the answer to whatever is sent next on
  // this connection.
  if (r.Answered) throw EqrBaseException(qrErrInvalidHandle);
  // Set before sending: if the send throws, ProcessDataMessage must not try a fallback reply on
  // the same connection.
  r.Answered = true;
  // Target, session and priority are copied from the request, and the reply uses the compression
  // type that the client used.
  SendMessage(*r.Connection, r.Header.Target, r.Header.Session, r.Header.Priority, msgId, qrfkReply, errorCode,
              r.Header.CompressType, data, length);
}

// Takes a connection off the transport's lists and decides whether the transport is now lost. A
// lost transport with sessions is kept for LostConnectionTimeout so the client can attach again.
void TqrBasePooledTransport::ConnectionLeft(TqrBaseServerConnection& connection,
                                            const std::shared_ptr<TqrBaseRemoteTransport>& rt) {
  bool none = true;
  std::shared_ptr<TqrBaseServerConnection> pooled;  // released after the lock
  {
    std::lock_guard<std::mutex> l(rt->lock_);
    auto& v = rt->connections_;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& e) { return e.first == &connection; }), v.end());
    auto& pool = rt->pool_;
    auto it = std::find_if(pool.begin(), pool.end(), [&](const auto& c) { return c.get() == &connection; });
    if (it != pool.end()) {
      pooled = std::move(*it);
      pool.erase(it);
    }
    // Callback connections alone do not keep a client transport from being
    // lost: the client sends nothing over them.
    // (A listed connection is alive: it leaves the list before it is freed.)
    for (auto& e : v)
      if (!e.first->IsCallback()) none = false;
  }
  if (!none || rt->IsClosing()) return;
  // Refreshed before lost_ is raised, so the waiting time starts now. In the other order the
  // watchdog could measure it from an old sign of life and close too soon.
  rt->Touch(qrTickCount64());
  rt->lost_.store(true);
  // Without sessions there is nothing for a returning client to resume, so the transport goes at
  // once.
  if (rt->SessionCount() == 0) CloseRemoteTransport(rt);
}

// Runs once per transport. Sessions are failed first, then the connections are cut, then the
// sessions are removed, so the engine hears of the failure before its sessions are taken away.
void TqrBasePooledTransport::CloseRemoteTransport(const std::shared_ptr<TqrBaseRemoteTransport>& rt) {
  if (rt->closing_.exchange(true)) return;
  std::vector<uint32_t> handles;
  std::vector<std::shared_ptr<TqrBaseServerConnection>> connections;
  {
    // Lists are copied because the steps below take this lock again, in StopCallbackPool and
    // CloseSession, and the mutex is not recursive.
    std::lock_guard<std::mutex> l(rt->lock_);
    handles = rt->sessions_;
    for (auto& [raw, weak] : rt->connections_)
      if (auto c = weak.lock()) connections.push_back(std::move(c));
  }
  std::vector<std::shared_ptr<TqrBaseRemoteSession>> sessions;
  // Newest sessions first. Handles whose session closed in the meantime are no longer found and
  // drop out here.
  for (auto it = handles.rbegin(); it != handles.rend(); ++it)
    if (auto s = sessions_.Find(*it)) sessions.push_back(s);
  for (auto& s : sessions) FailSession(s);
  rt->StopCallbackPool();
  for (auto& c : connections) c->Disconnect();
  for (auto& s : sessions) CloseSession(s);
  // Last step; until now the transport was still in the table, but ValidateRemoteTransport refused
  // it because of closing_.
  remotes_.Remove(rt->Handle);
}

// One pass of the watchdog over a snapshot of the transports; the lock keeps two passes from
// overlapping.
void TqrBasePooledTransport::CheckConnections(uint64_t now) {
  std::lock_guard<std::mutex> l(watchdogLock_);
  auto all = remotes_.Snapshot();
  for (auto& rt : all) {
    if (rt->IsClosing()) continue;
    // Without heartbeats, silence means nothing, so such a transport is left open while it still
    // has a normal connection.
    if (rt->HeartbeatInterval == 0 && !rt->IsLost()) continue;
    uint64_t seen = rt->LastSeen();
    // The transport may have been touched after now was read.
    if (seen >= now) continue;
    // A client may miss nearly two intervals: with 10000 ms and a last sign at tick 1000 it is
    // kept at 21000 and closed in the first pass after that. A lost transport is measured against
    // LostConnectionTimeout instead.
    if (rt->IsLost() ? seen + LostConnectionTimeout < now : seen + 2 * rt->HeartbeatInterval < now)
      CloseRemoteTransport(rt);
  }
}

void TqrBasePooledTransport::StartWatchdog() {
  // Recorded even when the watchdog is switched off by an interval of 0, because Statistics
  // derives the uptime from it.
  startTick_.store(qrTickCount64());
  if (WatchdogInterval == 0) return;
  std::lock_guard<std::mutex> l(watchdogMutex_);
  watchdogStop_ = false;
  watchdog_ = std::thread([this] { WatchdogLoop(); });
}

// The flag is set under the mutex so the loop cannot miss it between its test and its wait. The
// join comes after the unlock, as the loop needs the mutex to finish.
void TqrBasePooledTransport::StopWatchdog() {
  {
    std::lock_guard<std::mutex> l(watchdogMutex_);
    watchdogStop_ = true;
  }
  watchdogWake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

void TqrBasePooledTransport::WatchdogLoop() {
  int faults = 0;
  std::unique_lock<std::mutex> l(watchdogMutex_);
  while (!watchdogStop_) {
    // A spurious wake-up does no harm; it only brings the next check forward.
    watchdogWake_.wait_for(l, std::chrono::milliseconds(WatchdogInterval));
    if (watchdogStop_) break;
    // Not held during the checks, which can take long while closing transports; StopWatchdog can
    // set its flag meanwhile.
    l.unlock();
    try {
      uint64_t now = qrTickCount64();
      CheckConnections(now);
      CheckServerConnections(now);
    } catch (...) {
      ++faults;
    }
    l.lock();
    // Faults add up over the thread's life, not in a row: the eleventh ends the watchdog.
    if (faults > 10) break;
  }
}

// Closes the client transports and then gives running handlers up to five seconds, 50 rounds of
// 100 ms, to finish. It returns after that even if some are still at work.
void TqrBasePooledTransport::StopSessions() {
  for (auto& rt : remotes_.Snapshot()) CloseRemoteTransport(rt);
  for (int i = 0; i < 50 && inFlight_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::vector<std::pair<std::string, std::string>> TqrBasePooledTransport::Statistics() const {
  TqrTrafficCounters t = Counters();
  std::vector<std::pair<std::string, std::string>> out;
  const uint64_t start = startTick_.load();
  std::string uptime;
  if (start != 0) {
    // Ticks are milliseconds. A total of 93784 seconds comes out as "1.02:03:04": one day, two
    // hours, three minutes, four seconds. Before a start the text stays empty.
    const auto total = static_cast<int64_t>((qrTickCount64() - start) / 1000);
    uptime = Format("%d.%.2d:%.2d:%.2d", {total / 86400, (total / 3600) % 24, (total / 60) % 60, total % 60});
  }
  out.emplace_back("Uptime", uptime);
  out.emplace_back("Local Address", GetLocalAddresses());
  out.emplace_back("Total " + GetConnectionsCaption(), std::to_string(ServerConnectionCount()));
  out.emplace_back("Connected Transports", std::to_string(RemoteTransportCount()));
  out.emplace_back("Open Sessions", std::to_string(RemoteSessionCount()));
  qrAppendTrafficLines(out, t, RatioText);
  return out;
}

// Each value goes through a local of fixed width, so the layout does not depend on the field
// types: version, then 8 bytes for the limit, then three times 4. ReadSettings must read in the
// same order, and a change to the layout needs a new version number.
void TqrBasePooledTransport::WriteSettings(TStream& stream) const {
  TqrBaseTransport::WriteSettings(stream);
  int32_t version = 2;
  stream.WriteBuffer(&version, 4);
  int64_t limit = CompressLimit;
  stream.WriteBuffer(&limit, 8);
  int32_t port = Port;
  stream.WriteBuffer(&port, 4);
  int32_t concurrent = ConcurrentIOCPThreads;
  stream.WriteBuffer(&concurrent, 4);
  int32_t priority = ServerThreadPriority;
  stream.WriteBuffer(&priority, 4);
}

void TqrBasePooledTransport::ReadSettings(TStream& stream) {
  TqrBaseTransport::ReadSettings(stream);
  int32_t version = 0;
  stream.ReadBuffer(&version, 4);
  if (version != 1 && version != 2) throw EqrBaseException(qrErrStreamVersion);
  int64_t limit = 0;
  stream.ReadBuffer(&limit, 8);
  CompressLimit = static_cast<uint32_t>(limit);
  // Version 1 ends after the limit; port, thread count and priority keep the values they had.
  if (version == 1) return;
  int32_t port = 0, concurrent = 0, priority = 0;
  stream.ReadBuffer(&port, 4);
  stream.ReadBuffer(&concurrent, 4);
  stream.ReadBuffer(&priority, 4);
  // Assigned only after the three values have been read, so a read that throws leaves these fields
  // as they were.
  Port = static_cast<uint16_t>(port);
  ConcurrentIOCPThreads = static_cast<uint8_t>(concurrent);
  ServerThreadPriority = priority;
}


// ---- the server's way back to a client session ----

std::shared_ptr<TqrRemoteSessionCallback> TqrBaseRemoteSession::Callback(TqrBasePooledTransport& transport) {
  // One object per session, made on first use. A failed or closing session gets no new one, but an
  // existing one is still returned; it has been disconnected and answers requests with an error.
  std::lock_guard<std::mutex> l(lock_);
  if (!callback_ && Remote && !FailureReported.load() && !Closing.load())
    callback_ = std::make_shared<TqrRemoteSessionCallback>(transport, Remote->Handle, Handle);
  return callback_;
}

void TqrBaseRemoteSession::DisconnectCallback() {
  std::shared_ptr<TqrRemoteSessionCallback> c;
  {
    std::lock_guard<std::mutex> l(lock_);
    // Copied under the lock and used outside it, because Disconnect takes the callback's own lock
    // and clears the notifications.
    c = callback_;
  }
  if (c) c->Disconnect();
}

// Works only on a thread that is serving a session's request in listen mode; elsewhere there is no
// current session to take the callback from.
std::shared_ptr<IqrSessionCallback> TqrBasePooledTransport::GetSessionCallback() {
  if (Mode != qrtmListen || tRequest == nullptr || !tRequest->Session) return nullptr;
  return tRequest->Session->Callback(*this);
}

TqrRemoteSessionCallback::TqrRemoteSessionCallback(TqrBasePooledTransport& transport, uint32_t remoteTransport,
                                                   uint32_t remoteSession)
    : transport_(transport), remoteTransport_(remoteTransport), remoteSession_(remoteSession) {}

TqrRemoteSessionCallback::~TqrRemoteSessionCallback() = default;

// Both handles are read under one lock, so a concurrent Disconnect is seen entirely or not at all.
// False means disconnected.
bool TqrRemoteSessionCallback::Handles(uint32_t& remoteTransport, uint32_t& remoteSession) {
  std::lock_guard<std::mutex> l(lock_);
  remoteTransport = remoteTransport_;
  remoteSession = remoteSession_;
  return remoteTransport != 0 && remoteSession != 0;
}

// Handles are looked up anew on every call, as this object may outlive its session. If either is
// gone, the caller still gets an answer through DeliverReply.
void TqrRemoteSessionCallback::Request(int32_t priority, uint32_t msgId, uint32_t timeout, const void* data,
                                       uint32_t length, TqrReplyCallback callback, void* cookie) {
  uint32_t rtHandle = 0, session = 0;
  std::shared_ptr<TqrBaseRemoteTransport> rt;
  if (Handles(rtHandle, session)) rt = transport_.ValidateRemoteTransport(rtHandle);
  if (!rt || !transport_.ValidateRemoteSession(rt.get(), session)) {
    transport_.DeliverReply(callback, msgId, qrErrLostConnection, nullptr, 0, cookie);
    return;
  }
  // Target 0 tells the client that the session is one of its own, opened by its login, which
  // ProcessDataMessage there accepts without a lookup.
  transport_.ServerRequest(rt, 0, session, priority, msgId, timeout, data, length, callback, cookie, false);
}

void TqrRemoteSessionCallback::Post(int32_t priority, uint32_t msgId, uint32_t timeout, const void* data,
                                    uint32_t length) {
  uint32_t rtHandle = 0, session = 0;
  std::shared_ptr<TqrBaseRemoteTransport> rt;
  if (Handles(rtHandle, session)) rt = transport_.ValidateRemoteTransport(rtHandle);
  // A post to a session that is gone is dropped, since there is nobody to tell.
  if (!rt || !transport_.ValidateRemoteSession(rt.get(), session)) return;
  transport_.ServerRequest(rt, 0, session, priority, msgId, timeout, data, length, nullptr, nullptr, true);
}

void TqrRemoteSessionCallback::Disconnect() {
  {
    std::lock_guard<std::mutex> l(lock_);
    remoteTransport_ = 0;
    remoteSession_ = 0;
  }
  // Notifications takes lock_ itself, so the block above must have ended by now.
  Notifications().Clear();
}

int32_t TqrRemoteSessionCallback::Request(void*, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                                          std::vector<uint8_t>& reply, uint32_t timeout) {
  TqrStreamReplyCookie cookie;
  cookie.ExpectedId = msgId;
  // Stands as the result unless qrStoreReply puts another in. The cookie can live on this stack
  // because ServerRequest waits for the answer before it returns.
  cookie.Result = qrErrNotApplicable;
  cookie.Block = &reply;
  Request(priority, msgId, timeout, data, length, qrStoreReply, &cookie);
  return cookie.Result;
}

int32_t TqrRemoteSessionCallback::RequestToStream(void*, int32_t priority, uint32_t msgId, const void* data,
                                                  uint32_t length, TStream& reply, uint8_t mode, uint32_t timeout) {
  TqrStreamReplyCookie cookie;
  cookie.ExpectedId = msgId;
  cookie.Result = qrErrNotApplicable;
  cookie.Stream = &reply;
  cookie.Mode = mode;
  Request(priority, msgId, timeout, data, length, qrStoreReply, &cookie);
  return cookie.Result;
}

void TqrRemoteSessionCallback::Post(void*, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                                    uint32_t timeout) {
  Post(priority, msgId, timeout, data, length);
}

// The first publisher of a name wins: a later one gets the earlier object in existing, and its own
// is not stored. Without a clash existing is left untouched, so callers should pass it in empty.
void TqrRemoteSessionCallback::Publish(const std::string& name, std::shared_ptr<void> object,
                                       std::shared_ptr<void>& existing) {
  std::lock_guard<std::mutex> l(lock_);
  auto it = std::lower_bound(published_.begin(), published_.end(), name,
                             [](const auto& e, const std::string& n) { return e.first < n; });
  if (it != published_.end() && it->first == name) {
    existing = it->second;
    return;
  }
  // Inserted where lower_bound pointed, which keeps the list sorted by name; the search above
  // depends on that.
  published_.insert(it, {name, std::move(object)});
}

std::shared_ptr<void> TqrRemoteSessionCallback::Withdraw(const std::string& name) {
  std::shared_ptr<void> out;
  std::lock_guard<std::mutex> l(lock_);
  auto it = std::find_if(published_.begin(), published_.end(), [&](const auto& e) { return e.first == name; });
  if (it == published_.end()) return nullptr;
  // Moved out to the caller, so dropping the last reference does not happen under the lock.
  out = std::move(it->second);
  published_.erase(it);
  return out;
}

std::shared_ptr<void> TqrRemoteSessionCallback::Lookup(const std::string& name) {
  std::lock_guard<std::mutex> l(lock_);
  for (const auto& e : published_)
    if (e.first == name) return e.second;
  return nullptr;
}

// Made on first use and not replaced afterwards, so the reference lasts as long as this callback
// object.
TqrSessionNotifications& TqrRemoteSessionCallback::Notifications() {
  std::lock_guard<std::mutex> l(lock_);
  if (!notifications_) notifications_ = std::make_unique<TqrSessionNotifications>();
  return *notifications_;
}

// ---- server-initiated messages ----

namespace {

// The error-text block of a received frame, taken off the front of its body
// into the thread's pending error; false for a malformed block.
bool TakeErrorText(const TqrFrameHeader& h, const uint8_t*& body, size_t& length) {
  if (h.Version == 0 || (h.Flags & qrFrameFlagErrorText) == 0) {
    // Drops what an earlier reply left pending on this thread, which would otherwise seem to
    // belong to this one.
    EqrBaseException::SetPendingError(0, {});
    return true;
  }
  std::string text;
  size_t used = 0;
  if (!qrParseErrorTextBlock(body, length, text, used)) return false;
  EqrBaseException::SetPendingError(h.ErrorCode, text);
  body += used;
  length -= used;
  return true;
}

}  // namespace

// Turns the caller's pair of handles into what goes on the wire. With a transport given, the
// session is one this server opened on the client. With 0, sessionHandle is an engine session id,
// and the client's own wire handle for it is searched for. Null means no such session or
// transport.
std::shared_ptr<TqrBaseRemoteTransport> TqrBasePooledTransport::Address(uint32_t remoteTransport,
                                                                        uint32_t sessionHandle, uint32_t& target,
                                                                        uint32_t& session) const {
  if (remoteTransport != 0) {
    target = qrAllHandles;
    session = sessionHandle;
    return ValidateRemoteTransport(remoteTransport);
  }
  for (auto& s : sessions_.Snapshot()) {
    if (s->EngineSessionId != sessionHandle || !s->Remote || s->Closing.load()) continue;
    target = 0;
    session = s->Handle;
    return ValidateRemoteTransport(s->Remote->Handle);
  }
  return nullptr;
}

// Sends one frame to a client over a callback connection and, unless it is a post, waits for the
// reply. The connection is held exclusively meanwhile, so the next frame read must be the answer.
// For a request every outcome ends in one DeliverReply.
void TqrBasePooledTransport::ServerRequest(const std::shared_ptr<TqrBaseRemoteTransport>& rt, uint32_t target,
                                           uint32_t session, int32_t priority, uint32_t msgId, uint32_t timeout,
                                           const void* data, uint32_t length, TqrReplyCallback callback,
                                           void* cookie, bool post) {
  auto fail = [&] {
    if (!post) DeliverReply(callback, msgId, qrErrLostConnection, nullptr, 0, cookie);
  };
  if (!rt->SupportsCallbacks()) return fail();
  std::shared_ptr<TqrBaseServerConnection> c = rt->TakeCallbackConnection(timeout);
  if (!c) return fail();
  try {
    SendMessage(*c, target, session, static_cast<int8_t>(ClampPriority(priority)), msgId,
                post ? qrfkPost : qrfkRequest, 0, 0, data, length);
  } catch (...) {
    rt->ReleaseCallbackConnection(std::move(c));  // nothing was sent
    return fail();
  }
  // A broken connection need not show as an exception from the send, so its state is checked
  // before waiting for a reply.
  if (!c->IsOpen()) {
    c->Close();
    return fail();
  }
  // Nothing comes back for a post, so the connection can serve the next sender at once.
  if (post) {
    rt->ReleaseCallbackConnection(std::move(c));
    return;
  }
  TqrFrameHeader h;
  std::vector<uint8_t> body;
  if (!c->ReadFrame(h, body, MaxFrameSize)) {
    c->Close();
    return fail();
  }
  const uint8_t* p = body.data();
  size_t n = body.size();
  if (h.Kind != qrfkReply || !TakeErrorText(h, p, n)) {
    // A client that answers out of step cannot keep the connection.
    c->Close();
    // For a frame of the wrong kind the id it carried is passed on; for a malformed error text,
    // the id that was asked with.
    return DeliverReply(callback, h.Kind != qrfkReply ? h.MessageId : msgId, qrErrLostConnection, nullptr, 0,
                        cookie);
  }
  // Given back before the callback runs, so that a callback that sends to the same client does not
  // wait for the very connection this call holds.
  rt->ReleaseCallbackConnection(std::move(c));
  DeliverReply(callback, h.MessageId, h.ErrorCode, p, static_cast<uint32_t>(n), cookie);
}

void TqrBasePooledTransport::PostToAllSessions(uint32_t msgId, int32_t priority, const void* data, uint32_t length,
                                               uint32_t timeout) {
  if (failed_.load() || Mode != qrtmListen) return;
  // Ids are collected first and resolved again by Post, so a session closed in between is skipped.
  // A failure for one session does not keep the others from their message.
  std::vector<uint32_t> ids;
  for (auto& s : sessions_.Snapshot()) ids.push_back(s->EngineSessionId);
  for (uint32_t id : ids) {
    try {
      Post(0, id, priority, msgId, data, length, timeout);
    } catch (...) {
    }
  }
}

// ---- both modes: login, request, post, close ----

namespace {
// Counted in bytes: a string of 300 is cut to its first 255, one of 255 passes unchanged.
std::string Cut255(const std::string& s) { return s.size() > 255 ? s.substr(0, 255) : s; }
}  // namespace

// Opens a session on the other side and returns an error code instead of throwing. A server logs
// in on the client over a callback connection, a client over its pool. The session handle stays 0
// unless the login succeeds.
int32_t TqrBasePooledTransport::Login(uint32_t remoteTransport, const std::string& userName,
                                      const std::string& password, uint32_t timeout, uint32_t clientVersion,
                                      uint32_t& serverVersion, uint32_t& sessionHandle) {
  sessionHandle = 0;
  try {
    CheckStarted();
    TqrLoginBlock block = qrMakeLoginBlock({Cut255(userName), Cut255(password), timeout, clientVersion});
    TqrFrameHeader h;
    std::vector<uint8_t> body;
    if (Mode == qrtmListen) {
      std::shared_ptr<TqrBaseRemoteTransport> rt = ValidateRemoteTransport(remoteTransport);
      if (!rt) return qrErrInvalidHandle;
      if (!rt->SupportsCallbacks()) return qrErrNotSupported;
      std::shared_ptr<TqrBaseServerConnection> c = rt->TakeCallbackConnection(Timeout);
      if (!c) return qrErrLostConnection;
      // Addressed to qrAllHandles, which is no client transport of the receiver; the session it
      // makes there has an empty Remote.
      SendMessage(*c, qrAllHandles, 0, 0, 1, qrfkLogin, 0, 0, block.data(), qrLoginBlockSize);
      if (!c->IsOpen() || !c->ReadFrame(h, body, MaxFrameSize)) {
        c->Close();
        return qrErrLostConnection;
      }
      rt->ReleaseCallbackConnection(std::move(c));
    } else {
      if (failed_.load()) return qrErrLostConnection;
      TqrClientConnectionPtr c = AcquireClientConnection();
      try {
        SendMessage(*c, remoteHandle_.load(), 0, 0, 1, qrfkLogin, 0, CompressType, block.data(), qrLoginBlockSize);
        c->ReadFrame(h, body, MaxFrameSize, 0);
      } catch (...) {
        // Returning here frees the connection instead of pooling it: a late reply on it would be
        // taken for the answer to the next request.
        return qrErrLostConnection;
      }
      ReleaseToPool(std::move(c));
    }
    const uint8_t* p = body.data();
    size_t n = body.size();
    // Kind and message id must both fit the login sent above; anything else is treated as a lost
    // connection.
    if (h.Kind != qrfkLoginReply || h.MessageId != 1 || !TakeErrorText(h, p, n)) return qrErrLostConnection;
    if (h.ErrorCode != 0) return h.ErrorCode;
    if (n < 8) return qrErrLostConnection;
    sessionHandle = qrGetLE32(p);
    serverVersion = qrGetLE32(p + 4);
    return 0;
  } catch (...) {
    return qrConvertException();
  }
}

void TqrBasePooledTransport::Request(uint32_t remoteTransport, uint32_t sessionHandle, int32_t priority,
                                     uint32_t msgId, uint32_t timeout, const void* data, uint32_t length,
                                     TqrReplyCallback callback, void* cookie) {
  if (Mode == qrtmListen) {
    uint32_t target = 0, session = 0;
    std::shared_ptr<TqrBaseRemoteTransport> rt = Address(remoteTransport, sessionHandle, target, session);
    if (rt) ServerRequest(rt, target, session, priority, msgId, timeout, data, length, callback, cookie, false);
    return;
  }
  // A stopped transport makes no connection (it would connect anew).
  if (failed_.load() || !IsStarted()) return DeliverReply(callback, msgId, qrErrLostConnection, nullptr, 0, cookie);
  // A client has just the one server, so naming a remote transport is an error here.
  if (remoteTransport != 0) return DeliverReply(callback, msgId, qrErrInvalidHandle, nullptr, 0, cookie);
  ClientRequest(sessionHandle, ClampPriority(priority), msgId, data, length, callback, cookie);
}

namespace {

// Each client thread keeps its receive buffer between requests: a reply of
// a batch is tens of kilobytes, and a buffer made and freed per request had
// the heap grow and shrink each time (page faults, and a TLB flush on every
// CPU for each shrink).  Buffers above the bound are not kept.
thread_local std::vector<uint8_t> tReceiveBuffer;
// One mebibyte, 1048576 bytes, compared with the capacity rather than the size, as the capacity is
// the memory that would stay occupied.
constexpr size_t kKeptReceiveBuffer = size_t{1} << 20;

// Takes the thread's buffer for one request and gives it back after; a
// request made from inside a reply callback finds none and makes its own.
class ReceiveBuffer {
 public:
  ReceiveBuffer() { bytes.swap(tReceiveBuffer); }
  ~ReceiveBuffer() {
    if (bytes.capacity() > kKeptReceiveBuffer) return;
    // Empties the vector but keeps its memory, which is the point of handing it back.
    bytes.clear();
    tReceiveBuffer.swap(bytes);
  }
  std::vector<uint8_t> bytes;
};

}  // namespace

// One exchange on a connection held by this thread: send, read one frame, deliver. The buffer
// outlives DeliverReply, so the callback may read the reply in place but must copy what it keeps.
void TqrBasePooledTransport::ClientRequest(uint32_t sessionHandle, int32_t priority, uint32_t msgId,
                                           const void* data, uint32_t length, TqrReplyCallback callback,
                                           void* cookie) {
  TqrClientConnectionPtr c;
  TqrFrameHeader h;
  ReceiveBuffer received;
  std::vector<uint8_t>& body = received.bytes;
  try {
    c = AcquireClientConnection();
    SendMessage(*c, remoteHandle_.load(), sessionHandle, static_cast<int8_t>(priority), msgId, qrfkRequest, 0,
                CompressType, data, length);
    c->ReadFrame(h, body, MaxFrameSize, 0);
  } catch (...) {
    // It may have been left in the middle of a frame, so it is freed rather than pooled, and
    // before the callback runs.
    c.reset();
    return DeliverReply(callback, msgId, qrErrLostConnection, nullptr, 0, cookie);
  }
  const uint8_t* p = body.data();
  size_t n = body.size();
  if (h.Kind != qrfkReply) {
    // A whole frame of another kind (a kind-255 refusal): the connection is
    // still in step.
    ReleaseToPool(std::move(c));
    return DeliverReply(callback, h.MessageId, qrErrLostConnection, nullptr, 0, cookie);
  }
  // A reply still marked as compressed cannot be handed on as plain data, and a malformed text
  // leaves the body's start unknown. Both cost the connection.
  if (!TakeErrorText(h, p, n) || (h.CompressType != 0 && h.UncompressedSize != 0)) {
    c.reset();
    return DeliverReply(callback, msgId, qrErrLostConnection, nullptr, 0, cookie);
  }
  // Pooled before the callback, so a request made from inside it can use this connection again.
  ReleaseToPool(std::move(c));
  DeliverReply(callback, h.MessageId, h.ErrorCode, p, static_cast<uint32_t>(n), cookie);
}

// Sends without waiting for an answer. A client that is not started, or a remote transport named
// in client mode, throws; a failed send does not.
void TqrBasePooledTransport::Post(uint32_t remoteTransport, uint32_t sessionHandle, int32_t priority, uint32_t msgId,
                                  const void* data, uint32_t length, uint32_t timeout) {
  if (Mode == qrtmListen) {
    uint32_t target = 0, session = 0;
    std::shared_ptr<TqrBaseRemoteTransport> rt = Address(remoteTransport, sessionHandle, target, session);
    if (rt) ServerRequest(rt, target, session, priority, msgId, timeout, data, length, nullptr, nullptr, true);
    return;
  }
  CheckStarted();
  if (failed_.load()) return;
  if (remoteTransport != 0) throw EqrBaseException(qrErrInvalidHandle);
  TqrClientConnectionPtr c = AcquireClientConnection();
  try {
    SendMessage(*c, remoteHandle_.load(), sessionHandle, static_cast<int8_t>(ClampPriority(priority)), msgId,
                qrfkPost, 0, CompressType, data, length);
  } catch (...) {
    return;  // the connection is freed; a post reports nothing
  }
  ReleaseToPool(std::move(c));
}

void TqrBasePooledTransport::CloseSession(uint32_t remoteTransport, uint32_t sessionHandle, uint32_t timeout) {
  try {
    if (Mode == qrtmListen) {
      std::shared_ptr<TqrBaseRemoteTransport> rt = ValidateRemoteTransport(remoteTransport);
      if (!rt || !rt->SupportsCallbacks()) return;
      std::shared_ptr<TqrBaseServerConnection> c = rt->TakeCallbackConnection(timeout);
      if (!c) return;
      SendMessage(*c, qrAllHandles, sessionHandle, 0, 0, qrfkCloseSession, 0, 0, nullptr, 0);
      // No answer is awaited, so a connection that is still open goes straight back.
      if (c->IsOpen())
        rt->ReleaseCallbackConnection(std::move(c));
      else
        c->Close();
      return;
    }
    // Making a connection only to close a session would be pointless, as a server that lost its
    // client drops the sessions itself.
    if (failed_.load() || !IsConnected()) return;
    TqrClientConnectionPtr c = AcquireClientConnection();
    SendMessage(*c, remoteHandle_.load(), sessionHandle, 0, 0, qrfkCloseSession, 0, CompressType, nullptr, 0);
    ReleaseToPool(std::move(c));
  } catch (...) {
    // Closing never fails: the other end forgets the session either way.
  }
}

// ---- client connections ----

void TqrClientConnectionDeleter::operator()(TqrBaseClientConnection* c) const {
  // Taken off the owner's list before it is deleted, so StopClient, which walks that list, does
  // not reach a freed connection.
  if (c->Owner != nullptr) c->Owner->Unregister(c);
  delete c;
}

// Takes clientLock_, so a TqrClientConnectionPtr must not be destroyed while that lock is held:
// the mutex is not recursive.
void TqrBasePooledTransport::Unregister(TqrBaseClientConnection* c) {
  std::lock_guard<std::mutex> l(clientLock_);
  clientConnections_.erase(std::remove(clientConnections_.begin(), clientConnections_.end(), c),
                           clientConnections_.end());
}

size_t TqrBasePooledTransport::ClientConnectionCount() const {
  std::lock_guard<std::mutex> l(clientLock_);
  return clientConnections_.size();
}

bool TqrBasePooledTransport::IsConnected() const {
  if (failed_.load()) return false;
  return Mode == qrtmListen ? remotes_.Count() > 0 : ClientConnectionCount() > 0;
}

size_t TqrBasePooledTransport::GetConnectionCount() const {
  if (Mode == qrtmListen) return remotes_.Count();
  // A client's pool counts as one connection however many are open, as they share one remote
  // transport; a server counts its client transports.
  return ClientConnectionCount() > 0 ? 1 : 0;
}

// Gives out an idle connection, or makes one and performs the connect or attach handshake on it.
// The caller owns it and either passes it to ReleaseToPool or lets it be freed. Failing to make
// one sets failed_, and further attempts are then refused.
TqrClientConnectionPtr TqrBasePooledTransport::AcquireClientConnection() {
  {
    std::lock_guard<std::mutex> l(clientLock_);
    if (!idle_.empty()) {
      TqrClientConnectionPtr c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  if (failed_.load()) throw EqrBaseException(qrErrLostConnection);
  uint64_t deadline = qrTickCount64() + Timeout;
  TqrClientConnectionPtr c;
  for (int attempt = 0; !c; ++attempt) {
    try {
      std::unique_ptr<TqrBaseClientConnection> made = NewClientConnection();
      // StopClient raises the generation, so a connection still in use across a stop is not pooled
      // by a later start.
      made->Generation = generation_.load();
      made->Owner = this;
      std::lock_guard<std::mutex> l(clientLock_);
      // Listed before the handshake, so that StopClient can disconnect it even while it waits for
      // the answer.
      clientConnections_.push_back(made.get());
      c.reset(made.release());
    } catch (...) {
      // One more try, and only if the first failed within Timeout; the second failure is final.
      if (attempt == 0 && qrTickCount64() < deadline) continue;
      failed_.store(true);
      throw EqrBaseException(remoteHandle_.load() == 0 ? qrErrCannotConnect : qrErrLostConnection);
    }
  }
  // The handshake's answer is awaited at most Timeout: a peer that accepts
  // and never answers cannot hang a start.
  auto handshake = [&](uint8_t kind, uint32_t target, uint32_t word, int32_t failure) {
    uint8_t b[4];
    qrPutLE32(b, word);
    TqrFrameHeader h;
    std::vector<uint8_t> body;
    try {
      SendMessage(*c, target, 0, 0, 0, kind, 0, CompressType, b, 4);
      // With a Timeout of 0 the deadline still lies one millisecond ahead.
      c->ReadFrame(h, body, qrPreLoginFrameLimit, qrTickCount64() + std::max<uint32_t>(Timeout, 1));
    } catch (...) {
      failed_.store(true);
      throw EqrBaseException(failure);
    }
    // A connect must bring the four marker bytes, and an attach must confirm the handle asked for.
    // Handles 0 and qrAllHandles are refused because they have meanings of their own: not
    // connected, and no particular transport.
    if (h.Kind != qrfkConnectReply || h.ErrorCode != 0 || (kind == qrfkConnect && body.size() < 4) ||
        (kind == qrfkAttach && h.Target != target) || h.Target == 0 || h.Target == qrAllHandles) {
      failed_.store(true);
      throw EqrBaseException(failure);
    }
    if (kind == qrfkConnect) {
      // The marker is stored before the handle. Other threads take a non-zero handle as the sign
      // that both are there and attach with them.
      marker_.store(qrGetLE32(body.data()));
      remoteHandle_.store(h.Target);
    }
  };
  if (remoteHandle_.load() == 0) {
    // Held through the handshake, so of several threads starting at once just one connects; the
    // others wait and then attach to its transport rather than create their own.
    std::lock_guard<std::mutex> l(connectLock_);
    // Another thread may have connected meanwhile: then this one attaches.
    if (remoteHandle_.load() == 0) {
      handshake(qrfkConnect, 0, HeartbeatInterval, qrErrCannotConnect);
      return c;
    }
  }
  handshake(qrfkAttach, remoteHandle_.load(), marker_.load(), qrErrLostConnection);
  return c;
}

void TqrBasePooledTransport::ReleaseToPool(TqrClientConnectionPtr c) {
  // A connection from before a stop, or one returned during it, is freed when this parameter goes
  // out of scope. That happens without clientLock_ held, as the deleter requires.
  if (!c || clientStopping_.load() || c->Generation != generation_.load()) return;  // freed
  std::lock_guard<std::mutex> l(clientLock_);
  idle_.push_back(std::move(c));
}

void TqrBasePooledTransport::SendHeartbeat() {
  if (Mode == qrtmListen) return;
  // A connection the server dropped fails the send and is freed; the next
  // try takes another or makes one (whose failures set Failed).
  for (int tries = 0; tries < 16 && !failed_.load() && !clientStopping_.load(); ++tries) {
    TqrClientConnectionPtr c = AcquireClientConnection();
    try {
      SendMessage(*c, remoteHandle_.load(), 0, 0, 0, qrfkHeartbeat, 0, CompressType, nullptr, 0);
    } catch (...) {
      // Leaves the scope of c and so frees it. Up to 16 tries get past several idle connections
      // that the server has dropped.
      continue;
    }
    ReleaseToPool(std::move(c));
    return;
  }
}

void TqrBasePooledTransport::HeartbeatLoop() {
  if (HeartbeatThreadPriority != 0) qrSetCurrentThreadPriority(HeartbeatThreadPriority);
  int faults = 0;
  std::unique_lock<std::mutex> l(heartbeatMutex_);
  // The first heartbeat goes out at once, the following ones after a full interval. The wait ends
  // early when StopClient sets the flag.
  for (bool first = true; !heartbeatStop_; first = false) {
    if (!first && heartbeatWake_.wait_for(l, std::chrono::milliseconds(HeartbeatInterval),
                                          [&] { return heartbeatStop_; }))
      break;
    // Sending may take a while, and StopClient needs this mutex to set its flag.
    l.unlock();
    try {
      SendHeartbeat();
    } catch (...) {
      ++faults;
    }
    l.lock();
    if (faults > 10) break;
  }
}

// Reads the server's frames on one callback connection and serves them in order, one at a time.
// The pointer stays valid because StopClient joins this thread before it frees the connection.
void TqrBasePooledTransport::CallbackLoop(TqrBaseClientConnection* c) {
  if (CallbackThreadPriority != 0) qrSetCurrentThreadPriority(CallbackThreadPriority);
  TqrFrameHeader h;
  std::vector<uint8_t> body;
  try {
    while (!clientStopping_.load()) {
      c->ReadFrame(h, body, MaxFrameSize, 0);
      ProcessFrame(*c, h, body.empty() ? nullptr : body.data(), static_cast<uint32_t>(body.size()));
      // Swapping with an empty vector gives the memory back, which clear would not, so one large
      // message does not occupy it as long as the thread lives.
      if (body.capacity() > 65536) std::vector<uint8_t>().swap(body);
    }
  } catch (...) {
    // The connection broke (or the transport stops): this thread is done.
  }
}

// Connects, sets up the callback threads and then the heartbeat. If one step fails, what was
// already started is stopped again and the error is thrown.
void TqrBasePooledTransport::StartClient() {
  // Must come first: AcquireClientConnection refuses while failed_ is set, and ReleaseToPool frees
  // connections while clientStopping_ is.
  failed_.store(false);
  clientStopping_.store(false);
  {
    std::lock_guard<std::mutex> l(heartbeatMutex_);
    heartbeatStop_ = false;
  }
  started_.store(true);
  startTick_.store(qrTickCount64());
  TqrClientConnectionPtr c;
  try {
    // Kept out of the pool until the end, so the callback connections below are made new instead
    // of taking this one over.
    c = AcquireClientConnection();
    for (int i = 0; i < CallbackThreadCount; ++i) {
      TqrClientConnectionPtr cb = AcquireClientConnection();
      TqrFrameHeader h;
      std::vector<uint8_t> body;
      try {
        SendMessage(*cb, remoteHandle_.load(), 0, 0, 0, qrfkCallbackConnect, 0, CompressType, nullptr, 0);
        cb->ReadFrame(h, body, qrPreLoginFrameLimit, qrTickCount64() + std::max<uint32_t>(Timeout, 1));
      } catch (...) {
        throw EqrBaseException(qrErrLostConnection);
      }
      if (h.Kind != qrfkCallbackConnectReply) throw EqrBaseException(qrErrLostConnection);
      if (h.ErrorCode != 0) throw EqrBaseException(h.ErrorCode);
      auto t = std::make_unique<CallbackThread>();
      // Moving the owning pointer does not move the connection, so this address is still right in
      // the thread.
      TqrBaseClientConnection* raw = cb.get();
      t->Connection = std::move(cb);
      t->Thread = std::thread([this, raw] { CallbackLoop(raw); });
      std::lock_guard<std::mutex> l(callbackLock_);
      callbackThreads_.push_back(std::move(t));
    }
    if (HeartbeatInterval != 0) heartbeat_ = std::thread([this] { HeartbeatLoop(); });
    ReleaseToPool(std::move(c));
  } catch (...) {
    c.reset();
    int32_t code = qrConvertException();
    StopClient();
    started_.store(false);
    // Low-level and unexpected failures are reported to the caller as a start that could not
    // connect; more specific codes pass unchanged.
    if (code == qrErrOsError || code == qrErrUnexpected) code = qrErrCannotConnect;
    throw EqrBaseException(code);
  }
}

// The flags go up first so that nothing new is pooled, then the heartbeat ends, then the callback
// threads, then the remaining connections. The handle is cleared last, and the next start makes a
// fresh connect.
void TqrBasePooledTransport::StopClient() {
  clientStopping_.store(true);
  generation_.fetch_add(1);
  {
    std::lock_guard<std::mutex> l(heartbeatMutex_);
    heartbeatStop_ = true;
  }
  heartbeatWake_.notify_all();
  if (heartbeat_.joinable()) heartbeat_.join();
  std::vector<std::unique_ptr<CallbackThread>> callbacks;
  {
    std::lock_guard<std::mutex> l(callbackLock_);
    callbacks.swap(callbackThreads_);
  }
  // All are disconnected before the first join, which breaks the reads the threads wait in;
  // without it a join could wait for the server's next frame.
  for (auto& t : callbacks) t->Connection->Disconnect();
  for (auto& t : callbacks)
    if (t->Thread.joinable()) t->Thread.join();
  callbacks.clear();
  std::vector<TqrClientConnectionPtr> idle;
  {
    // Connections in use by other threads are disconnected here and freed
    // by their users.
    std::lock_guard<std::mutex> l(clientLock_);
    for (TqrBaseClientConnection* c : clientConnections_) c->Disconnect();
    // Swapped out here and freed after the lock is released, because the deleter takes clientLock_
    // through Unregister.
    idle.swap(idle_);
  }
  idle.clear();
  remoteHandle_.store(0);
  marker_.store(0);
  failed_.store(false);
}

}  // namespace qr
