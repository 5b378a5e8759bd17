// The shared-memory side of the network commands: `shm://NAME@PORT` as a
// VIA, a client transport of either medium behind one set of calls, the
// shared-memory server beside the TCP/IP one of `serve --shm`, and the
// listing of `net-discover --via shm`.
#pragma once

#include "foundation/qrllExceptions.h"
#include "transport/media/qrtmSharedMemoryTransport.h"
#include "transport/media/qrtwWinsockTransport.h"
#include "transport/qrptBasePooledTransport.h"
#include <cstdint>
#include <memory>
#include <string>

namespace qrtool {

// "shm://NAME@PORT" into the server's name and port; false for another form.
bool ParseShmVia(const std::string& via, std::string& name, uint16_t& port);
// "tcp://HOST:PORT" into the host and port; false for another form.
bool ParseTcpVia(const std::string& via, std::string& host, uint16_t& port);

// The line a client prints when it cannot reach its server: "cannot connect
// to HOST:PORT: CAUSE (CODE)", CAUSE being what the transport found (the
// system's reason, without the address it repeats; over TCP/IP a failed
// start is asked again of the system for its reason, within timeoutMs).
std::string ConnectFailureText(const std::string& host, uint16_t port, const qr::EqrBaseException& e, bool tcp,
                               uint32_t timeoutMs);

// A server named by the NAME it answers discovery with (net-discover) instead
// of a host: when `host` is no address and no known host name, the servers
// answering discovery on `port` within timeoutMs are asked, and `host`
// becomes "NAME@ADDRESS" of the one whose name is NAME (letter case
// ignored), which the TCP/IP transport connects to.  False, with `host`
// left alone, when none answers by that name.
bool ResolveDiscoveredName(std::string& host, uint16_t port, uint32_t timeoutMs);

// A client transport over TCP/IP or shared memory; the calls forward to the
// pooled transport.
class ViaTransport {
 public:
  explicit ViaTransport(bool shm);
  qr::TqrBasePooledTransport& Get();
  void Start();
  void Stop();
  int32_t Login(uint32_t remote, const std::string& user, const std::string& password, uint32_t timeout,
                uint32_t clientVersion, uint32_t& serverVersion, uint32_t& session) {
    return Get().Login(remote, user, password, timeout, clientVersion, serverVersion, session);
  }
  void Request(uint32_t remote, uint32_t session, int32_t priority, uint32_t msgId, uint32_t timeout,
               const void* data, uint32_t length, qr::TqrReplyCallback callback, void* cookie) {
    Get().Request(remote, session, priority, msgId, timeout, data, length, callback, cookie);
  }
  void Post(uint32_t remote, uint32_t session, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
            uint32_t timeout) {
    Get().Post(remote, session, priority, msgId, data, length, timeout);
  }
  void CloseSession(uint32_t remote, uint32_t session, uint32_t timeout) { Get().CloseSession(remote, session, timeout); }

 private:
  std::unique_ptr<qr::TqrWinsockTransport> tcp_;
  std::unique_ptr<qr::TqrSharedMemoryTransport> shm_;
};

// serve --shm: a shared-memory server with the TCP/IP server's settings and
// command handler, on `port`.  Raises what its start raises.
std::unique_ptr<qr::TqrSharedMemoryTransport> StartShmServer(const qr::TqrWinsockTransport& like, uint16_t port);

// net-discover --via shm: one line per registered server of the port,
// "NAME {GUID} VERSION", sorted, each once.  Exit status.
int ListShmServers(const char* command, uint16_t port);

}  // namespace qrtool
