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

#include "transport/frame.h"
#include "transport/handle_table.h"
#include "transport/qrllTransport.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qr {

class TqrBasePooledTransport;
class TqrBaseRemoteTransport;

// The server end of one connection.
class TqrBaseServerConnection : public std::enable_shared_from_this<TqrBaseServerConnection> {
 public:
  virtual ~TqrBaseServerConnection() = default;
  // One frame (header, optional error-text block, body) in one write; a
  // failure closes the connection.
  virtual void Send(const TqrFrameHeader& header, const std::string* errorText, const void* body,
                    uint32_t length) = 0;
  // Ends the connection (the peer sees it at once); no-op when done already.
  virtual void Disconnect() = 0;
  virtual std::string GetRemoteAddress() const = 0;

  std::shared_ptr<TqrBaseRemoteTransport> GetRemoteTransport() const;
  void SetRemoteTransport(std::shared_ptr<TqrBaseRemoteTransport> rt);
  // Closes the connection and detaches it from its remote transport.
  void Close();
  bool IsCallback() const { return callback_.load(); }
  void BecomeCallback() { callback_.store(true); }
  // The frame size this connection accepts now.
  uint32_t FrameLimit(uint32_t maxFrameSize) const;

 protected:
  explicit TqrBaseServerConnection(TqrBasePooledTransport& transport) : transport_(transport) {}
  TqrBasePooledTransport& transport_;
  std::atomic<bool> detached_{false};

 private:
  mutable std::mutex lock_;
  std::shared_ptr<TqrBaseRemoteTransport> remote_;
  std::atomic<bool> callback_{false};
};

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
  size_t ConnectionCount() const;
  size_t SessionCount() const;

 private:
  friend class TqrBasePooledTransport;
  friend class TqrBaseServerConnection;
  mutable std::mutex lock_;
  std::vector<std::pair<TqrBaseServerConnection*, std::weak_ptr<TqrBaseServerConnection>>> connections_;
  std::vector<uint32_t> sessions_;  // remote-session handles, oldest first
  std::atomic<uint64_t> lastSeen_{0};
  std::atomic<bool> lost_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> loggedIn_{false};
};

// The server's image of one logged-in session.
class TqrBaseRemoteSession {
 public:
  uint32_t Handle = 0;
  uint32_t EngineSessionId = 0;
  std::shared_ptr<TqrBaseRemoteTransport> Remote;
  std::atomic<bool> FailureReported{false};
};

class TqrBasePooledTransport : public TqrBaseTransport {
 public:
  TqrBasePooledTransport();
  ~TqrBasePooledTransport() override;

  uint16_t Port = 16000;
  uint8_t CompressType = 0;
  uint32_t CompressLimit = 512;
  int32_t ServerThreadPriority = 0;
  uint8_t ConcurrentIOCPThreads = 0;  // no effect on this system
  uint32_t HeartbeatInterval = 10 * 1000;
  uint32_t WatchdogInterval = 10 * 1000;
  uint32_t LostConnectionTimeout = 10 * 1000;
  uint32_t MaxConnections = 1024;
  uint32_t MaxFrameSize = qrDefaultMaxFrameSize;

  // Checks and dispatches one received frame; `body` holds the bytes after
  // the header (length = total size - 32).
  void ProcessFrame(TqrBaseServerConnection& connection, const TqrFrameHeader& header, const uint8_t* body,
                    uint32_t length);
  // Writes one frame on a connection, counting it.
  void SendMessage(TqrBaseServerConnection& connection, uint32_t target, uint32_t session, int8_t priority,
                   uint32_t msgId, uint8_t kind, int32_t errorCode, uint8_t compressType, const void* data,
                   uint32_t length);
  void ReplyToRequest(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length) override;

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

  // "NAME: VALUE" pairs in the fixed order.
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
  std::atomic<bool> accepting_{false};
  std::atomic<int32_t> inFlight_{0};

 private:
  void ErrorReply(TqrBaseServerConnection& c, const TqrFrameHeader& h, uint8_t kind, int32_t error,
                  uint32_t target, uint32_t session);
  void ProcessDataMessage(TqrBaseServerConnection& c, const TqrFrameHeader& h, const uint8_t* body, uint32_t len);
  void HandleConnect(TqrBaseServerConnection& c, const TqrFrameHeader& h, const uint8_t* body, uint32_t len);
  void HandleAttach(TqrBaseServerConnection& c, const TqrFrameHeader& h, const uint8_t* body, uint32_t len);
  void HandleLogin(TqrBaseServerConnection& c, const TqrFrameHeader& h, const uint8_t* body, uint32_t len);
  void HandleCloseSession(TqrBaseServerConnection& c, const TqrFrameHeader& h);
  void HandleHeartbeat(TqrBaseServerConnection& c);
  void HandleCallbackConnect(TqrBaseServerConnection& c, const TqrFrameHeader& h);
  std::shared_ptr<TqrBaseRemoteTransport> ValidateRemoteTransport(uint32_t handle) const;
  std::shared_ptr<TqrBaseRemoteSession> ValidateRemoteSession(const TqrBaseRemoteTransport* rt,
                                                              uint32_t handle) const;
  void CloseSession(const std::shared_ptr<TqrBaseRemoteSession>& s);
  void FailSession(const std::shared_ptr<TqrBaseRemoteSession>& s);

  TqrHandleTable<TqrBaseRemoteTransport> remotes_;
  TqrHandleTable<TqrBaseRemoteSession> sessions_;
  std::mutex watchdogLock_;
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
