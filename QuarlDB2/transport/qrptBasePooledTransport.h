// The pooled transport's server side: the server's image of each connected
// client transport (remote transport) and of each logged-in session (remote
// session), the wire handles that name them, the dispatcher of frame kinds,
// replies, the watchdog pass and the stop order.  The medium (TCP/IP here)
// supplies the connections and the threads that read them.
//
// Ownership: the transport's handle tables own the remote transports and
// sessions; a connection holds its remote transport, a session its remote
// transport; every user of a handle holds a counted reference taken under
// the table's read lock, so releasing one never frees what a thread uses.
// Lock order: a remote transport's lock, then nothing else of this file.
#pragma once

#include "transport/handle_table.h"
#include "transport/qrllSessionNotifications.h"
#include "transport/qrllTransport.h"
#include "transport/wire/frame.h"
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qr {

class TqrBasePooledTransport;
class TqrBaseRemoteTransport;

// One connection of a pooled transport, at either end.
class TqrBaseConnection {
 public:
  virtual ~TqrBaseConnection() = default;
  // One frame (header, optional error-text block, body) in one write.  A
  // server connection closes itself on failure; a client one raises.
  virtual void Send(const TqrFrameHeader& header, const std::string* errorText, const void* body,
                    uint32_t length) = 0;
  // Ends the connection (the peer sees it at once, a read blocked on it in
  // another thread returns); no-op when done already.
  virtual void Disconnect() = 0;
  virtual std::string GetRemoteAddress() const = 0;
  // The client transport a server connection serves; none on a client.
  virtual std::shared_ptr<TqrBaseRemoteTransport> GetRemoteTransport() const { return nullptr; }
  // The message version of the frames sent on this connection.
  virtual uint8_t MessageVersion() const = 0;
  virtual bool IsServerSide() const = 0;
};

// The server end of one connection.
class TqrBaseServerConnection : public TqrBaseConnection,
                                public std::enable_shared_from_this<TqrBaseServerConnection> {
 public:
  std::shared_ptr<TqrBaseRemoteTransport> GetRemoteTransport() const override;
  void SetRemoteTransport(std::shared_ptr<TqrBaseRemoteTransport> rt);
  uint8_t MessageVersion() const override;
  bool IsServerSide() const override { return true; }
  // Closes the connection and detaches it from its remote transport.
  void Close();
  bool IsCallback() const { return callback_.load(); }
  // Leaves the read pool: its frames are read by whoever waits for a reply.
  void BecomeCallback() { callback_.store(true); }
  // The frame size this connection accepts now.
  uint32_t FrameLimit(uint32_t maxFrameSize) const;
  // Reads one whole frame with blocking waits (a callback connection's
  // reply); false when the connection broke or the size is outside 32 ..
  // `limit` (then it is closed).
  virtual bool ReadFrame(TqrFrameHeader& header, std::vector<uint8_t>& body, uint32_t limit) = 0;
  // False once the connection was closed or disconnected.
  virtual bool IsOpen() const = 0;

 protected:
  explicit TqrBaseServerConnection(TqrBasePooledTransport& transport) : transport_(transport) {}
  TqrBasePooledTransport& transport_;
  std::atomic<bool> detached_{false};

 private:
  mutable std::mutex lock_;
  std::shared_ptr<TqrBaseRemoteTransport> remote_;
  std::atomic<bool> callback_{false};
};

// The client end of one connection.  Used by one thread at a time; it lives
// in the transport's idle stack between uses.
class TqrBaseClientConnection : public TqrBaseConnection {
 public:
  uint8_t MessageVersion() const override { return 1; }
  bool IsServerSide() const override { return false; }
  // Reads one whole frame.  `deadline` (a qrTickCount64 value, 0 for none)
  // bounds the wait.  Raises for a broken connection, a time-out, or a
  // total size outside 32 .. `limit`; the body buffer grows only with the
  // bytes received.
  virtual void ReadFrame(TqrFrameHeader& header, std::vector<uint8_t>& body, uint32_t limit, uint64_t deadline) = 0;
  // The transport start this connection belongs to: one from before a
  // stop never goes back to the idle stack.
  uint64_t Generation = 0;
  // The transport that lists the connection (so a stop can disconnect it);
  // the deleter below takes it off that list before it is destroyed.
  TqrBasePooledTransport* Owner = nullptr;
};

struct TqrClientConnectionDeleter {
  void operator()(TqrBaseClientConnection* c) const;
};
using TqrClientConnectionPtr = std::unique_ptr<TqrBaseClientConnection, TqrClientConnectionDeleter>;

class TqrBaseRemoteSession;

// The server's image of one connected client transport.
class TqrBaseRemoteTransport {
 public:
  uint32_t Handle = 0;
  uint32_t Marker = 0;
  uint64_t HeartbeatInterval = 0;
  uint8_t ClientVersion = 0;

  uint64_t LastSeen() const { return lastSeen_.load(); }
  void Touch(uint64_t now) { lastSeen_.store(now); }
  bool IsLost() const { return lost_.load(); }
  bool IsClosing() const { return closing_.load(); }
  bool HasLoggedIn() const { return loggedIn_.load(); }
  bool SupportsCallbacks() const { return supportsCallbacks_.load(); }
  // A callback connection is being set up: requests wait for it from now on.
  void AnnounceCallbacks() { supportsCallbacks_.store(true); }
  size_t ConnectionCount() const;
  size_t SessionCount() const;

  // The callback pool: connections the client offered for server-initiated
  // messages.  Take waits (in slices of `timeout` ms, without an overall
  // limit) while the pool is empty; null once the transport closes.
  std::shared_ptr<TqrBaseServerConnection> TakeCallbackConnection(uint32_t timeout);
  void ReleaseCallbackConnection(std::shared_ptr<TqrBaseServerConnection> c);

 private:
  friend class TqrBasePooledTransport;
  friend class TqrBaseServerConnection;
  // Wakes the threads waiting for a callback connection and disconnects
  // every pooled one (the transport is closing).
  void StopCallbackPool();
  mutable std::mutex lock_;
  std::condition_variable poolEvent_;
  std::vector<std::shared_ptr<TqrBaseServerConnection>> pool_;
  std::atomic<bool> supportsCallbacks_{false};
  std::vector<std::pair<TqrBaseServerConnection*, std::weak_ptr<TqrBaseServerConnection>>> connections_;
  std::vector<uint32_t> sessions_;  // remote-session handles, oldest first
  size_t loginsInProgress_ = 0;      // counted against MaxSessionsPerTransport
  std::atomic<uint64_t> lastSeen_{0};
  std::atomic<bool> lost_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> loggedIn_{false};
};

class TqrRemoteSessionCallback;

// The image of one logged-in session: on a server, a client's session; on a
// client, a session the server opened over a callback connection (then
// without remote transport).
class TqrBaseRemoteSession {
 public:
  uint32_t Handle = 0;
  uint32_t EngineSessionId = 0;
  std::shared_ptr<TqrBaseRemoteTransport> Remote;
  std::atomic<bool> FailureReported{false};
  std::atomic<bool> Closing{false};
  // Made on the first GetSessionCallback (not once failed or closing).
  std::shared_ptr<TqrRemoteSessionCallback> Callback(TqrBasePooledTransport& transport);
  // Disconnects the callback object, when there is one.
  void DisconnectCallback();

 private:
  std::mutex lock_;
  std::shared_ptr<TqrRemoteSessionCallback> callback_;
};

// A server's connections copied out of their map under its lock, so that
// they can be checked or closed without it.
template <class Map>
std::vector<typename Map::mapped_type> qrConnectionsOf(std::mutex& lock, const Map& connections) {
  std::vector<typename Map::mapped_type> all;
  std::lock_guard<std::mutex> l(lock);
  all.reserve(connections.size());
  for (const auto& [id, c] : connections) all.push_back(c);
  return all;
}

class TqrBasePooledTransport : public TqrBaseTransport {
  QR_CLASS(TqrBasePooledTransport, TqrBaseTransport)
 public:
  explicit TqrBasePooledTransport(TComponent* owner = nullptr);
  ~TqrBasePooledTransport() override;

  uint16_t Port = 16000;
  uint8_t CompressType = 0;
  uint32_t CompressLimit = 512;
  int32_t ServerThreadPriority = 0;
  uint8_t ConcurrentIOCPThreads = 0;  // no effect on this system
  int32_t HeartbeatThreadPriority = 15;
  uint32_t HeartbeatInterval = 10 * 1000;
  uint32_t WatchdogInterval = 10 * 1000;
  uint32_t LostConnectionTimeout = 10 * 1000;
  int32_t CallbackThreadPriority = 0;
  uint8_t CallbackThreadCount = 0;
  uint32_t MaxConnections = 1024;
  uint32_t MaxFrameSize = qrDefaultMaxFrameSize;
  // Server: sessions one client transport may hold, and all clients
  // together; a login beyond either answers `qrErrTooManyClients` (9486)
  // before the engine is asked, and the connection stays usable.
  uint32_t MaxSessionsPerTransport = 256;
  uint32_t MaxSessions = 4096;

  // Checks and dispatches one received frame; `body` holds the bytes after
  // the header (length = total size - 32).  Runs on a server thread for a
  // server connection, on a callback thread for a client one.
  void ProcessFrame(TqrBaseConnection& connection, const TqrFrameHeader& header, const uint8_t* body,
                    uint32_t length);
  // Writes one frame on a connection, counting it.
  void SendMessage(TqrBaseConnection& connection, uint32_t target, uint32_t session, int8_t priority,
                   uint32_t msgId, uint8_t kind, int32_t errorCode, uint8_t compressType, const void* data,
                   uint32_t length);
  void ReplyToRequest(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length) override;
  std::shared_ptr<IqrSessionCallback> GetSessionCallback() override;

  // ---- sessions and messages, both modes ----
  // A client (`remoteTransport` 0) logs in on its server; a server logs in
  // on the client of `remoteTransport` over a callback connection.
  [[nodiscard]] int32_t Login(uint32_t remoteTransport, const std::string& userName, const std::string& password,
                              uint32_t timeout, uint32_t clientVersion, uint32_t& serverVersion,
                              uint32_t& sessionHandle) override;
  // The reply or the failure reaches `callback` once, before this returns
  // (a server given an unknown session id or transport calls nothing).
  // A client passes `remoteTransport` 0.  A server passes a client's
  // remote-transport handle and a session handle that client issued, or 0
  // and an engine session id.
  void Request(uint32_t remoteTransport, uint32_t sessionHandle, int32_t priority, uint32_t msgId, uint32_t timeout,
               const void* data, uint32_t length, TqrReplyCallback callback, void* cookie) override;
  void Post(uint32_t remoteTransport, uint32_t sessionHandle, int32_t priority, uint32_t msgId, const void* data,
            uint32_t length, uint32_t timeout) override;
  // Server: posts to every logged-in session, ignoring failures.
  void PostToAllSessions(uint32_t msgId, int32_t priority, const void* data, uint32_t length, uint32_t timeout);
  // Tells the other end the session is over; never fails.
  void CloseSession(uint32_t remoteTransport, uint32_t sessionHandle, uint32_t timeout) override;
  // Client: one heartbeat frame (nothing in listening mode).
  void SendHeartbeat();

  // Client: a connect or an attach was refused, or no connection could be
  // made; every operation fails at once until the transport is restarted.
  bool IsFailed() const { return failed_.load(); }
  bool IsConnected() const;
  size_t GetConnectionCount() const;
  // Client: the handle the server gave this transport (0 before a connect).
  uint32_t RemoteTransportHandle() const { return remoteHandle_.load(); }
  // Client: connections made so far that are still open.
  size_t ClientConnectionCount() const;

  // One watchdog pass at tick `now`.
  void CheckConnections(uint64_t now);
  // A connection left its remote transport (closed or destroyed).
  void ConnectionLeft(TqrBaseServerConnection& connection, const std::shared_ptr<TqrBaseRemoteTransport>& rt);

  bool IsAccepting() const { return accepting_.load(); }
  size_t RemoteTransportCount() const { return remotes_.Count(); }
  size_t RemoteSessionCount() const { return sessions_.Count(); }
  virtual size_t ServerConnectionCount() const = 0;
  virtual std::string GetLocalAddresses() const { return {}; }
  virtual std::string GetConnectionsCaption() const { return "Connections"; }

  // "NAME: VALUE" pairs in the fixed order, "Uptime" (days.hh:mm:ss since
  // the start, empty before one) first.
  std::vector<std::pair<std::string, std::string>> Statistics() const;

  // Streamed settings: the base block, then version 2 of this one.
  void WriteSettings(TStream& stream) const override;
  void ReadSettings(TStream& stream) override;

  // Tests reach the tables to issue chosen ids.
  TqrHandleTable<TqrBaseRemoteTransport>& RemoteTransportTable() { return remotes_; }

 protected:
  // Closes every remote transport (their sessions fail first) and waits
  // for the frames in progress (at most 5 s).
  void StopSessions();
  void CloseRemoteTransport(const std::shared_ptr<TqrBaseRemoteTransport>& rt);
  // The client half of a start: connects (so a server that cannot be
  // reached fails the start with `qrErrCannotConnect` (11278)), starts the
  // callback threads and the heartbeat thread.  Raises EqrBaseException
  // with the code.
  void StartClient();
  // Ends the client threads and every client connection; forgets the
  // handle and clears Failed.
  void StopClient();
  // A new connection to ServerName:Port (connected, not yet attached).
  virtual std::unique_ptr<TqrBaseClientConnection> NewClientConnection() = 0;
  // The server's watchdog thread: every WatchdogInterval ms (never when it
  // is 0) CheckConnections, then the medium's own pass, until stopped; more
  // than ten passes that raise end it.
  void StartWatchdog();
  void StopWatchdog();
  // The medium's part of a watchdog pass at tick `now`: its own connections.
  virtual void CheckServerConnections(uint64_t now) = 0;
  std::atomic<bool> accepting_{false};
  std::atomic<int32_t> inFlight_{0};
  // The tick of the last start (server: with its watchdog; client: its
  // connect), 0 before one: the "Uptime" statistic.
  std::atomic<uint64_t> startTick_{0};

 private:
  friend struct TqrClientConnectionDeleter;
  friend class TqrRemoteSessionCallback;
  void ErrorReply(TqrBaseConnection& c, const TqrFrameHeader& h, uint8_t kind, int32_t error, uint32_t target,
                  uint32_t session);
  void ProcessDataMessage(TqrBaseConnection& c, const TqrFrameHeader& h, const uint8_t* body, uint32_t len);
  void HandleConnect(TqrBaseServerConnection& c, const TqrFrameHeader& h, const uint8_t* body, uint32_t len);
  void HandleAttach(TqrBaseServerConnection& c, const TqrFrameHeader& h, const uint8_t* body, uint32_t len);
  void HandleLogin(TqrBaseConnection& c, const TqrFrameHeader& h, const uint8_t* body, uint32_t len);
  void HandleCloseSession(TqrBaseConnection& c, const TqrFrameHeader& h);
  void HandleHeartbeat(TqrBaseConnection& c);
  void HandleCallbackConnect(TqrBaseServerConnection& c, const TqrFrameHeader& h);
  std::shared_ptr<TqrBaseRemoteTransport> ValidateRemoteTransport(uint32_t handle) const;
  std::shared_ptr<TqrBaseRemoteSession> ValidateRemoteSession(const TqrBaseRemoteTransport* rt,
                                                              uint32_t handle) const;
  void CloseSession(const std::shared_ptr<TqrBaseRemoteSession>& s);
  // A place for one more session of `rt` (0), or the refusal's code with
  // its pending text; a place taken is given back by ReleaseLogin once the
  // login was listed or failed.
  int32_t ReserveLogin(TqrBaseRemoteTransport& rt);
  void ReleaseLogin(TqrBaseRemoteTransport& rt);
  void FailSession(const std::shared_ptr<TqrBaseRemoteSession>& s);

  // ---- client side ----
  TqrClientConnectionPtr AcquireClientConnection();
  void ReleaseToPool(TqrClientConnectionPtr c);
  void Unregister(TqrBaseClientConnection* c);
  void ClientRequest(uint32_t sessionHandle, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                     TqrReplyCallback callback, void* cookie);
  // Reads the reply of a request just sent and delivers it; raises when the
  // connection broke or the frame is malformed (the caller frees it then).
  void ReadReplyTo(TqrBaseClientConnection& c, TqrReplyCallback callback, void* cookie);
  void HeartbeatLoop();
  void CallbackLoop(TqrBaseClientConnection* c);
  // ---- server-initiated messages ----
  void ServerRequest(const std::shared_ptr<TqrBaseRemoteTransport>& rt, uint32_t target, uint32_t session,
                     int32_t priority, uint32_t msgId, uint32_t timeout, const void* data, uint32_t length,
                     TqrReplyCallback callback, void* cookie, bool post);
  // The remote transport and the target/session fields that reach a client
  // session: by its handle (target 0xFFFFFFFF) or by engine session id
  // (target 0, the remote-session handle).  Null when neither names one.
  std::shared_ptr<TqrBaseRemoteTransport> Address(uint32_t remoteTransport, uint32_t sessionHandle,
                                                  uint32_t& target, uint32_t& session) const;

  TqrHandleTable<TqrBaseRemoteTransport> remotes_;
  TqrHandleTable<TqrBaseRemoteSession> sessions_;
  // Taken before a remote transport's lock, to count logins in progress.
  std::mutex loginLock_;
  size_t loginsInProgress_ = 0;
  std::mutex watchdogLock_;
  void WatchdogLoop();
  std::thread watchdog_;
  std::mutex watchdogMutex_;
  std::condition_variable watchdogWake_;
  bool watchdogStop_ = false;

  // Client state.  The connect lock serialises the first connect; the list
  // lock guards the open connections (so a stop can disconnect them).
  std::atomic<bool> failed_{false};
  std::atomic<uint32_t> remoteHandle_{0};
  std::atomic<uint32_t> marker_{0};
  std::atomic<uint64_t> generation_{1};
  std::mutex connectLock_;
  mutable std::mutex clientLock_;
  std::vector<TqrBaseClientConnection*> clientConnections_;
  std::vector<TqrClientConnectionPtr> idle_;
  std::thread heartbeat_;
  std::mutex heartbeatMutex_;
  std::condition_variable heartbeatWake_;
  bool heartbeatStop_ = false;
  struct CallbackThread {
    std::thread Thread;
    TqrClientConnectionPtr Connection;
  };
  std::mutex callbackLock_;
  std::vector<std::unique_ptr<CallbackThread>> callbackThreads_;
  std::atomic<bool> clientStopping_{false};
};

// The server's way back to one client session: requests and posts over the
// client's callback connections, objects published for the session's life,
// and the session's notifications.  Its handles are checked on every use, so
// it refuses everything once the session or its client is gone.
class TqrRemoteSessionCallback : public IqrInternalSessionCallback,
                                 public IqrSessionRequests,
                                 public IqrNamedSessionObjects {
 public:
  TqrRemoteSessionCallback(TqrBasePooledTransport& transport, uint32_t remoteTransport, uint32_t remoteSession);
  ~TqrRemoteSessionCallback() override;
  void Request(int32_t priority, uint32_t msgId, uint32_t timeout, const void* data, uint32_t length,
               TqrReplyCallback callback, void* cookie) override;
  void Post(int32_t priority, uint32_t msgId, uint32_t timeout, const void* data, uint32_t length) override;
  void Disconnect() override;
  // `qrErrNotApplicable` (10756) when no reply came,
  // `qrErrLostConnection` (11276) once the session is gone.
  int32_t Request(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                  std::vector<uint8_t>& reply, uint32_t timeout) override;
  int32_t RequestToStream(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                          TStream& reply, uint8_t mode, uint32_t timeout) override;
  void Post(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
            uint32_t timeout) override;
  void Publish(const std::string& name, std::shared_ptr<void> object, std::shared_ptr<void>& existing) override;
  std::shared_ptr<void> Withdraw(const std::string& name) override;
  std::shared_ptr<void> Lookup(const std::string& name) override;
  TqrSessionNotifications& Notifications();

 private:
  bool Handles(uint32_t& remoteTransport, uint32_t& remoteSession);
  TqrBasePooledTransport& transport_;
  std::mutex lock_;
  uint32_t remoteTransport_;
  uint32_t remoteSession_;
  std::vector<std::pair<std::string, std::shared_ptr<void>>> published_;  // sorted by name
  std::unique_ptr<TqrSessionNotifications> notifications_;
};

// The request priority a thread may take: what the thread can give back
// afterwards.  Lowering the nice value needs privileges, so a thread that
// cannot restore its old priority ends after the request.
class TqrPriorityScope {
 public:
  explicit TqrPriorityScope(int32_t wanted);
  ~TqrPriorityScope();
  TqrPriorityScope(const TqrPriorityScope&) = delete;
  TqrPriorityScope& operator=(const TqrPriorityScope&) = delete;

 private:
  int32_t old_ = 0;
  bool changed_ = false;
};
// True once a request left the calling thread at a priority it could not
// restore; the server thread ends after that request.
bool qrThreadMustEnd();

}  // namespace qr
