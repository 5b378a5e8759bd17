// The TCP/IP transport on Linux: the listening half, and the client
// connection (blocking sockets, one per thread in use).
//
// One epoll instance serves every connection: sockets are registered
// EPOLLIN | EPOLLONESHOT and re-armed after each read pass, so one server
// thread at a time reads a connection; an eventfd wakes the threads to stop.
// An accepted socket's receives block for at most a short linger (its
// receive time-out), its sends never block.
// A listen thread per address accepts; a watchdog thread runs the pass that
// closes silent, lost or stalled clients.
//
// Sound limits on hostile input: a frame below 32 bytes or above the
// connection's limit closes the connection before anything is allocated;
// buffers grow with the bytes actually received; a header may arrive in
// pieces; at most MaxConnections connections (more are closed at accept) and
// MaxConnections + 2 server threads.
//
// A descriptor is closed only when the last user of its connection left, and
// epoll events name a connection by an id, never by the descriptor, so no
// thread ever reads a reused descriptor.
#pragma once

#include "transport/media/qrtwBroadcast.h"
#include "transport/qrptBasePooledTransport.h"
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qr {

// The result code of a socket call's errno: the codes callers compare
// (10048 address in use and its kin), other errors keep errno.
int32_t qrSocketErrorCode(int osError);
// Raises EqrBaseException with that code, the system's text and `what` in
// parentheses.
[[noreturn]] void qrRaiseSocketError(int osError, const std::string& what);

class TqrWinsockTransport : public TqrBasePooledTransport {
  QR_CLASS(TqrWinsockTransport, TqrBasePooledTransport)
 public:
  explicit TqrWinsockTransport(TComponent* owner = nullptr);
  ~TqrWinsockTransport() override;

  // Empty or "*": all addresses.  Entries are trimmed, empty ones skipped.
  std::vector<std::string> ListenAddresses;
  int32_t ListenThreadPriority = 0;
  int32_t BroadcastThreadPriority = 0;

  // The pooled block, then version 2: the two thread priorities (version 1
  // carried the port).
  void WriteSettings(TStream& stream) const override;
  void ReadSettings(TStream& stream) override;

  std::string GetTransportName() const override { return "Winsock TCP/IPv4"; }
  std::string GetConnectionsCaption() const override { return "Sockets"; }
  std::string GetLocalAddresses() const override;
  // Discovery: requests go to Port, answers come back on Port + 1.  With
  // RespondToBroadcasts a listening transport answers requests on its port.
  std::unique_ptr<IqrActiveBroadcast> CreateActiveBroadcast(IqrBroadcastReplyHandler& handler,
                                                            uint32_t interval) override;
  size_t ServerConnectionCount() const override;

  // The start (Start, or following the command handler): listening mode
  // binds and listens on every address, then accepts; a failure stops what
  // was started and raises the socket error.  Client mode: connects to
  // ServerName:Port (`qrErrCannotConnect` (11278) when that fails; an empty
  // ServerName is first looked for by discovery) and starts the heartbeat
  // and callback threads.
  void DoStart() override;
  // The stop: listening mode stops accepting, fails and closes every
  // session, closes every connection, then joins every thread.  Client
  // mode: ends the threads and connections and clears Failed.  Idempotent.
  void DoStop() override;

  // The addresses actually bound, "A:P" each (the port the kernel chose for
  // port 0).
  std::vector<std::string> BoundAddresses() const;
  size_t ServerThreadCount() const;

  class Connection;

 protected:
  std::unique_ptr<TqrBaseClientConnection> NewClientConnection() override;

 private:
  friend class Connection;
  void ListenLoop(int fd);
  void ServerLoop();
  void StartServerThread();
  void Accepted(int fd, const std::string& remote);
  void Rearm(Connection& c);
  void Forget(uint64_t id);
  // Frames stalled mid-way, connections that never attached, callback
  // connections whose client hung up.
  void CheckServerConnections(uint64_t now) override;

  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listenStop_{false};
  std::atomic<int32_t> liveThreads_{0};
  bool started_ = false;
  std::vector<int> listenFds_;
  std::vector<std::string> bound_;
  std::vector<std::thread> listenThreads_;
  std::unique_ptr<TqrWinsockServerBroadcastThread> answering_;

  mutable std::mutex threadsLock_;
  std::vector<std::thread> serverThreads_;
  std::vector<std::thread::id> finished_;
  std::atomic<int32_t> idle_{0};

  mutable std::mutex connectionsLock_;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;
  uint64_t nextId_ = 16;
};

}  // namespace qr
