#include "transport/qrptBasePooledTransport.h"
#include "foundation/blowfish_rc4.h"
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

thread_local bool tMustEnd = false;

// The request a server thread is serving, for Reply.
struct CurrentRequest {
  TqrBaseServerConnection* Connection = nullptr;
  TqrFrameHeader Header;
  bool Answered = false;
};
thread_local CurrentRequest* tRequest = nullptr;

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

TqrPriorityScope::TqrPriorityScope(int32_t wanted) {
  old_ = qrGetCurrentThreadPriority();
  if (wanted == old_) return;
  qrSetCurrentThreadPriority(wanted);
  changed_ = true;
}

TqrPriorityScope::~TqrPriorityScope() {
  if (!changed_) return;
  qrSetCurrentThreadPriority(old_);
  if (qrGetCurrentThreadPriority() != old_) tMustEnd = true;
}

// ---- connections ----

std::shared_ptr<TqrBaseRemoteTransport> TqrBaseServerConnection::GetRemoteTransport() const {
  std::lock_guard<std::mutex> l(lock_);
  return remote_;
}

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
  if (detached_.exchange(true)) return;
  std::shared_ptr<TqrBaseRemoteTransport> rt;
  {
    std::lock_guard<std::mutex> l(lock_);
    rt = std::move(remote_);
  }
  if (rt) transport_.ConnectionLeft(*this, rt);
}

uint32_t TqrBaseServerConnection::FrameLimit(uint32_t maxFrameSize) const {
  std::shared_ptr<TqrBaseRemoteTransport> rt = GetRemoteTransport();
  return rt && rt->HasLoggedIn() ? maxFrameSize : std::min(maxFrameSize, qrPreLoginFrameLimit);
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

TqrBasePooledTransport::TqrBasePooledTransport() { Mode = qrtmListen; }
TqrBasePooledTransport::~TqrBasePooledTransport() = default;

std::shared_ptr<TqrBaseRemoteTransport> TqrBasePooledTransport::ValidateRemoteTransport(uint32_t handle) const {
  std::shared_ptr<TqrBaseRemoteTransport> rt = remotes_.Find(handle);
  if (rt && rt->IsClosing()) return nullptr;
  return rt;
}

std::shared_ptr<TqrBaseRemoteSession> TqrBasePooledTransport::ValidateRemoteSession(const TqrBaseRemoteTransport* rt,
                                                                                    uint32_t handle) const {
  std::shared_ptr<TqrBaseRemoteSession> s = sessions_.Find(handle);
  if (!s || s->Remote.get() != rt || rt == nullptr) return nullptr;
  return s;
}

void TqrBasePooledTransport::ErrorReply(TqrBaseServerConnection& c, const TqrFrameHeader& h, uint8_t kind,
                                        int32_t error, uint32_t target, uint32_t session) {
  SendMessage(c, target, session, h.Priority, h.MessageId, kind, error, 0, nullptr, 0);
}

void TqrBasePooledTransport::SendMessage(TqrBaseServerConnection& connection, uint32_t target, uint32_t session,
                                         int8_t priority, uint32_t msgId, uint8_t kind, int32_t errorCode,
                                         uint8_t compressType, const void* data, uint32_t length) {
  RecordStats(1, 0, length, 0, 0, 0);
  if (GetMaxBytesPerSecond() > 0) ThrottleSend(length);
  std::shared_ptr<TqrBaseRemoteTransport> rt = connection.GetRemoteTransport();
  TqrFrameHeader h;
  h.Target = target;
  h.Session = session;
  h.Version = rt ? rt->ClientVersion : 0;
  h.Priority = priority;
  h.MessageId = msgId;
  h.Kind = kind;
  h.ErrorCode = static_cast<uint16_t>(errorCode);
  h.CompressType = compressType;
  std::string text;
  const std::string* textPtr = nullptr;
  if (errorCode != 0 && h.Version >= 1) {
    auto [code, pending] = EqrBaseException::GetPendingError();
    if (code == errorCode && !pending.empty()) {
      text = std::move(pending);
      textPtr = &text;
      h.Flags = qrFrameFlagErrorText;
      EqrBaseException::SetPendingError(0, {});
    }
  }
  uint64_t total = uint64_t{qrFrameHeaderSize} + length + (textPtr ? 4 + text.size() : 0);
  if (total > MaxFrameSize) {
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

void TqrBasePooledTransport::ProcessFrame(TqrBaseServerConnection& connection, const TqrFrameHeader& header,
                                          const uint8_t* body, uint32_t length) {
  if (!accepting_.load()) {
    ErrorReply(connection, header, qrfkErrorReply, qrErrLostConnection, header.Target, header.Session);
    return;
  }
  inFlight_.fetch_add(1);
  struct Done {
    std::atomic<int32_t>& n;
    ~Done() { n.fetch_sub(1); }
  } done{inFlight_};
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
    EqrBaseException::SetPendingError(header.ErrorCode, text);
    body += used;
    length -= static_cast<uint32_t>(used);
  } else {
    EqrBaseException::SetPendingError(0, {});
  }
  if (header.CompressType != 0 && header.UncompressedSize != 0 && qrFindCompressor(header.CompressType) == nullptr) {
    EqrBaseException::SetPendingError(qrErrNotSupported,
                                      "Unknown CompressType \"" + std::to_string(header.CompressType) + "\"");
    ErrorReply(connection, header, qrfkErrorReply, qrErrNotSupported, header.Target, header.Session);
    return;
  }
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
      HandleConnect(connection, header, body, length);
      break;
    case qrfkAttach:
      HandleAttach(connection, header, body, length);
      break;
    case qrfkCallbackConnect:
      HandleCallbackConnect(connection, header);
      break;
    default:
      ErrorReply(connection, header, qrfkErrorReply, qrErrNotSupported, header.Target, header.Session);
  }
}

void TqrBasePooledTransport::HandleConnect(TqrBaseServerConnection& c, const TqrFrameHeader& h, const uint8_t* body,
                                           uint32_t len) {
  RecordStats(0, 0, 0, 1, len, len);
  if (auto own = c.GetRemoteTransport()) {
    ErrorReply(c, h, qrfkConnectReply, qrErrInvalidHandle, own->Handle, h.Session);
    return;
  }
  auto rt = std::make_shared<TqrBaseRemoteTransport>();
  rt->HeartbeatInterval = len == 4 ? qrGetLE32(body) : 0;
  rt->ClientVersion = h.Version;
  TqrCipherBlock random = TqrBlowFishRC4::MakeRandomBlock();
  rt->Marker = qrGetLE32(random.data());
  rt->Handle = remotes_.Add(rt);
  c.SetRemoteTransport(rt);
  uint8_t marker[4];
  qrPutLE32(marker, rt->Marker);
  SendMessage(c, rt->Handle, h.Session, h.Priority, h.MessageId, qrfkConnectReply, 0, 0, marker, 4);
}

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

void TqrBasePooledTransport::HandleLogin(TqrBaseServerConnection& c, const TqrFrameHeader& h, const uint8_t* body,
                                         uint32_t len) {
  std::shared_ptr<TqrBaseRemoteTransport> rt = ValidateRemoteTransport(h.Target);
  bool modeOk = rt ? Mode == qrtmListen : Mode == qrtmSend;
  // Only a session on the connection's own client transport.
  if (rt && c.GetRemoteTransport() != rt) modeOk = false;
  if (!modeOk || len != qrLoginBlockSize || h.MessageId != 1) {
    ErrorReply(c, h, qrfkLoginReply, qrErrInvalidParameter, h.Target, h.Session);
    return;
  }
  TqrLoginData login;
  if (!qrReadLoginBlock(body, login)) {
    ErrorReply(c, h, qrfkLoginReply, qrErrUnknownUser, h.Target, h.Session);
    return;
  }
  uint32_t sessionId = 0, serverVersion = 0;
  int32_t result = AddSession(login.UserName, login.Password, c.GetRemoteAddress(), login.Timeout,
                              login.ClientVersion, sessionId, serverVersion);
  if (result != 0) {
    ErrorReply(c, h, qrfkLoginReply, result, h.Target, h.Session);
    return;
  }
  auto s = std::make_shared<TqrBaseRemoteSession>();
  s->EngineSessionId = sessionId;
  s->Remote = rt;
  s->Handle = sessions_.Add(s);
  {
    std::lock_guard<std::mutex> l(rt->lock_);
    rt->sessions_.push_back(s->Handle);
  }
  rt->loggedIn_.store(true);
  uint8_t reply[8];
  qrPutLE32(reply, s->Handle);
  qrPutLE32(reply + 4, serverVersion);
  SendMessage(c, h.Target, s->Handle, h.Priority, h.MessageId, qrfkLoginReply, 0, 0, reply, 8);
}

void TqrBasePooledTransport::CloseSession(const std::shared_ptr<TqrBaseRemoteSession>& s) {
  if (!sessions_.Remove(s->Handle)) return;  // closed already
  if (s->Remote) {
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

void TqrBasePooledTransport::FailSession(const std::shared_ptr<TqrBaseRemoteSession>& s) {
  if (s->FailureReported.exchange(true)) return;
  try {
    SessionFailed(s->EngineSessionId);
  } catch (...) {
  }
}

void TqrBasePooledTransport::HandleCloseSession(TqrBaseServerConnection& c, const TqrFrameHeader& h) {
  (void)c;
  std::shared_ptr<TqrBaseRemoteTransport> rt = ValidateRemoteTransport(h.Target);
  if (!rt) return;
  if (auto s = ValidateRemoteSession(rt.get(), h.Session)) CloseSession(s);
}

void TqrBasePooledTransport::HandleHeartbeat(TqrBaseServerConnection& c) {
  auto rt = c.GetRemoteTransport();
  if (rt && rt->HeartbeatInterval != 0) rt->Touch(qrTickCount64());
}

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
  c.BecomeCallback();
  ErrorReply(c, h, qrfkCallbackConnectReply, 0, h.Target, 0);
}

void TqrBasePooledTransport::ProcessDataMessage(TqrBaseServerConnection& c, const TqrFrameHeader& h,
                                                const uint8_t* body, uint32_t len) {
  std::shared_ptr<TqrBaseRemoteTransport> rt = ValidateRemoteTransport(h.Target);
  std::shared_ptr<TqrBaseRemoteSession> s = rt ? ValidateRemoteSession(rt.get(), h.Session) : nullptr;
  if (!s) {
    if (h.Kind == qrfkRequest) ErrorReply(c, h, qrfkReply, qrErrInvalidHandle, h.Target, h.Session);
    return;
  }
  TqrDataMessage m;
  m.MessageId = h.MessageId;
  m.SessionHandle = s->EngineSessionId;
  m.ErrorCode = h.ErrorCode;
  m.Data = body;
  m.DataLength = static_cast<int32_t>(len);
  CurrentRequest request;
  request.Connection = &c;
  request.Header = h;
  request.Answered = h.Kind != qrfkRequest;
  CurrentRequest* saved = tRequest;
  tRequest = &request;
  RecordStats(0, 0, 0, 1, h.UncompressedSize, h.TotalSize);
  HandleHeartbeat(c);
  try {
    int32_t priority = h.Version != 0 ? ClampPriority(h.Priority) : 0;
    if (priority != 0) {
      TqrPriorityScope scope(priority);
      DispatchToCommandHandler(m);
    } else {
      DispatchToCommandHandler(m);
    }
  } catch (...) {
    if (!request.Answered) {
      qrConvertException();
      ReplyToRequest(h.MessageId, qrErrUnexpected, nullptr, 0);
    }
  }
  if (!request.Answered) ReplyToRequest(h.MessageId, qrErrUnknownMessage, nullptr, 0);
  tRequest = saved;
}

void TqrBasePooledTransport::ReplyToRequest(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length) {
  if (tRequest == nullptr) return;
  TqrBaseTransport::ReplyToRequest(msgId, errorCode, data, length);
  CurrentRequest& r = *tRequest;
  if (r.Header.Kind == qrfkPost) return;
  if (r.Answered) throw EqrBaseException(qrErrInvalidHandle);
  r.Answered = true;
  SendMessage(*r.Connection, r.Header.Target, r.Header.Session, r.Header.Priority, msgId, qrfkReply, errorCode,
              r.Header.CompressType, data, length);
}

void TqrBasePooledTransport::ConnectionLeft(TqrBaseServerConnection& connection,
                                            const std::shared_ptr<TqrBaseRemoteTransport>& rt) {
  bool none;
  {
    std::lock_guard<std::mutex> l(rt->lock_);
    auto& v = rt->connections_;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& e) { return e.first == &connection; }), v.end());
    none = v.empty();
  }
  if (!none || rt->IsClosing()) return;
  rt->Touch(qrTickCount64());
  rt->lost_.store(true);
  if (rt->SessionCount() == 0) CloseRemoteTransport(rt);
}

void TqrBasePooledTransport::CloseRemoteTransport(const std::shared_ptr<TqrBaseRemoteTransport>& rt) {
  if (rt->closing_.exchange(true)) return;
  std::vector<uint32_t> handles;
  std::vector<std::shared_ptr<TqrBaseServerConnection>> connections;
  {
    std::lock_guard<std::mutex> l(rt->lock_);
    handles = rt->sessions_;
    for (auto& [raw, weak] : rt->connections_)
      if (auto c = weak.lock()) connections.push_back(std::move(c));
  }
  std::vector<std::shared_ptr<TqrBaseRemoteSession>> sessions;
  for (auto it = handles.rbegin(); it != handles.rend(); ++it)
    if (auto s = sessions_.Find(*it)) sessions.push_back(s);
  for (auto& s : sessions) FailSession(s);
  for (auto& c : connections) c->Disconnect();
  for (auto& s : sessions) CloseSession(s);
  remotes_.Remove(rt->Handle);
}

void TqrBasePooledTransport::CheckConnections(uint64_t now) {
  std::lock_guard<std::mutex> l(watchdogLock_);
  auto all = remotes_.Snapshot();
  for (auto& rt : all) {
    if (rt->IsClosing()) continue;
    if (rt->HeartbeatInterval == 0 && !rt->IsLost()) continue;
    uint64_t seen = rt->LastSeen();
    if (seen >= now) continue;
    if (rt->IsLost() ? seen + LostConnectionTimeout < now : seen + 2 * rt->HeartbeatInterval < now)
      CloseRemoteTransport(rt);
  }
}

void TqrBasePooledTransport::StopSessions() {
  for (auto& rt : remotes_.Snapshot()) CloseRemoteTransport(rt);
  for (int i = 0; i < 50 && inFlight_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::vector<std::pair<std::string, std::string>> TqrBasePooledTransport::Statistics() const {
  TqrTrafficCounters t = Counters();
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("Local Address", GetLocalAddresses());
  out.emplace_back("Total " + GetConnectionsCaption(), std::to_string(ServerConnectionCount()));
  out.emplace_back("Connected Transports", std::to_string(RemoteTransportCount()));
  out.emplace_back("Open Sessions", std::to_string(RemoteSessionCount()));
  out.emplace_back("Messages sent", std::to_string(t.MessagesSent));
  out.emplace_back("Actual bytes sent", std::to_string(t.BytesSent));
  out.emplace_back("Uncompressed bytes sent", std::to_string(t.UncompressedSent));
  out.emplace_back("Ratio sent", RatioText(t.UncompressedSent, t.BytesSent));
  out.emplace_back("Messages received", std::to_string(t.MessagesReceived));
  out.emplace_back("Actual bytes received", std::to_string(t.BytesReceived));
  out.emplace_back("Uncompressed bytes received", std::to_string(t.UncompressedReceived));
  out.emplace_back("Ratio received", RatioText(t.UncompressedReceived, t.BytesReceived));
  return out;
}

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
  if (version == 1) return;
  int32_t port = 0, concurrent = 0, priority = 0;
  stream.ReadBuffer(&port, 4);
  stream.ReadBuffer(&concurrent, 4);
  stream.ReadBuffer(&priority, 4);
  Port = static_cast<uint16_t>(port);
  ConcurrentIOCPThreads = static_cast<uint8_t>(concurrent);
  ServerThreadPriority = priority;
}

}  // namespace qr
