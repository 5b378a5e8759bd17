/*
 * Lets a client reach a server over TCP/IP or shared memory through one set of calls, and runs and
 * lists shared-memory servers. A VIA text is parsed into a name or host and a port, and a host
 * that the system cannot resolve may be looked up by broadcast. When a connection fails, the error
 * is turned into one line that gives the cause.
 */
#include "shm_via.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/value_conversion.h"
#include "qrtool.h"
#include "transport/media/qrllDiscovery.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qrtool {

bool ParseShmVia(const std::string& via, std::string& name, uint16_t& port) {
  const std::string scheme = "shm://";
  if (via.compare(0, scheme.size(), scheme) != 0) return false;
  const std::string rest = via.substr(scheme.size());
  const size_t at = rest.rfind('@');
  // At most five digits may follow the '@', so the port sum below stays within 99999 and cannot
  // overflow.
  if (at == std::string::npos || at == 0 || at + 1 >= rest.size() || rest.size() - at - 1 > 5) return false;
  uint32_t p = 0;
  for (size_t i = at + 1; i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    p = p * 10 + static_cast<uint32_t>(rest[i] - '0');
  }
  if (p == 0 || p > 65535) return false;
  name = rest.substr(0, at);
  port = static_cast<uint16_t>(p);
  return true;
}

bool ParseTcpVia(const std::string& via, std::string& host, uint16_t& port) {
  const std::string scheme = "tcp://";
  const size_t colon = via.rfind(':');
  long long p = 0;
  if (via.compare(0, scheme.size(), scheme) != 0 || colon <= scheme.size() ||
      !ParseIntIn(via.substr(colon + 1), 1, 65535, p))
    return false;
  host = via.substr(scheme.size(), colon - scheme.size());
  port = static_cast<uint16_t>(p);
  return true;
}

// Exactly one of the two pointers is set, for the life of the object; Get, Start and Stop choose
// by testing shm_.
ViaTransport::ViaTransport(bool shm) {
  if (shm)
    shm_ = std::make_unique<qr::TqrSharedMemoryTransport>();
  else
    tcp_ = std::make_unique<qr::TqrWinsockTransport>();
}

qr::TqrBasePooledTransport& ViaTransport::Get() {
  if (shm_) return *shm_;
  return *tcp_;
}

namespace {

// Why a TCP connection to host:port fails, asked of the system directly:
// the transport's start reports only that it failed.  Empty when the
// connection succeeds (the server then refused the handshake).
std::string TcpCause(const std::string& host, uint16_t port, uint32_t timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int g = host.empty() ? EAI_NONAME : ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (g != 0 || res == nullptr) return "unknown host (" + std::string(::gai_strerror(g)) + ")";
  sockaddr_in sa = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  ::freeaddrinfo(res);
  sa.sin_port = htons(port);
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::strerror(errno);
  int e = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
  if (e == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // The wait is held to 1..10000 ms: 0 becomes 1 and 60000 becomes 10000. This also keeps the
    // cast from going negative, which poll would take as no time limit.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(std::max<uint32_t>(timeoutMs, 1), 10000)));
    socklen_t len = sizeof e;
    if (r == 0) e = ETIMEDOUT;
    else if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
  }
  ::close(fd);
  return e == 0 ? std::string() : std::strerror(e);
}

}  // namespace

bool ResolveDiscoveredName(std::string& host, uint16_t port, uint32_t timeoutMs) {
  // A host with an '@' already has the "NAME@ADDRESS" form and is not looked up again.
  if (host.empty() || host.find('@') != std::string::npos) return false;
  in_addr numeric{};
  if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
    ::freeaddrinfo(res);
    return false;
  }
  qr::TqrWinsockTransport t;
  t.Mode = qr::qrtmSend;
  t.Port = port;
  qr::TqrBroadcastReplyCollector replies;
  // Only the part before the '@' of an answer is compared, since the address follows it.
  auto same = [&](const std::string& answered) {
    const std::string name = answered.substr(0, answered.find('@'));
    return name.size() == host.size() &&
           std::equal(name.begin(), name.end(), host.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  try {
    auto broadcast = t.CreateActiveBroadcast(replies, std::max<uint32_t>(timeoutMs / 4, 50));
    // Ends at the first answer by that name, or after the whole time.
    for (uint32_t waited = 0; waited < timeoutMs; waited += 50) {
      for (const qr::TqrBroadcastReply& r : replies.Replies())
        if (same(r.ServerName) && r.ServerName.find('@') != std::string::npos) {
          broadcast->Stop();
          host = r.ServerName;
          return true;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    broadcast->Stop();
  } catch (const qr::EqrBaseException&) {
  }
  // A broadcast that raises ends here as well, so the caller sees the same result as when nobody
  // answers.
  return false;
}

std::string ConnectFailureText(const std::string& host, uint16_t port, const qr::EqrBaseException& e,
                               bool tcp, uint32_t timeoutMs) {
  // "name@address" (a discovered server) connects to the address.
  const std::string where = host + (tcp ? ":" : "@") + std::to_string(port);
  std::string cause = e.GetErrorText();
  if (tcp && e.ErrorCode == qr::qrErrCannotConnect) {
    const std::string found = TcpCause(host.substr(host.find('@') + 1), port, timeoutMs);
    if (!found.empty()) cause = found;
  }
  // The address is cut from the end of the cause because the line already gives it: for box:80,
  // "refused (box:80)" becomes "refused". The second form covers a discovered name, where the
  // cause may show only the part after the '@'. One ending at most is removed, and never the whole
  // cause.
  for (const std::string& repeated : {" (" + where + ")", " (" + host.substr(host.find('@') + 1) + ":" + std::to_string(port) + ")"}) {
    if (cause.size() > repeated.size() && cause.compare(cause.size() - repeated.size(), repeated.size(), repeated) == 0) {
      cause.erase(cause.size() - repeated.size());
      break;
    }
  }
  if (cause.empty()) cause = qr::qrErrorCodeToMessage(e.ErrorCode);
  return "cannot connect to " + where + ": " + cause + " (" + std::to_string(e.ErrorCode) + ")";
}

void ViaTransport::Start() {
  if (shm_)
    shm_->Start();
  else
    tcp_->Start();
}

void ViaTransport::Stop() {
  if (shm_)
    shm_->Stop();
  else
    tcp_->Stop();
}

std::unique_ptr<qr::TqrSharedMemoryTransport> StartShmServer(const qr::TqrWinsockTransport& like, uint16_t port) {
  auto shm = std::make_unique<qr::TqrSharedMemoryTransport>();
  shm->SetName("SharedMemoryTransport");
  shm->Mode = qr::qrtmListen;
  // Both servers pass their commands to the same handler. It and the settings below are put in
  // place before Start, and only the port comes from the caller rather than from the TCP/IP
  // server.
  shm->SetCommandHandler(like.GetCommandHandler());
  shm->ServerName = like.ServerName;
  shm->RespondToBroadcasts = like.RespondToBroadcasts;
  shm->Port = port;
  shm->WatchdogInterval = like.WatchdogInterval;
  shm->LostConnectionTimeout = like.LostConnectionTimeout;
  shm->MaxConnections = like.MaxConnections;
  shm->MaxFrameSize = like.MaxFrameSize;
  shm->MaxSessionsPerTransport = like.MaxSessionsPerTransport;
  shm->MaxSessions = like.MaxSessions;
  shm->Start();
  return shm;
}

// With no server registered it prints nothing and still returns 0; 1 means that the directory
// could not be read.
int ListShmServers(const char* command, uint16_t port) {
  qr::TqrBroadcastReplyCollector replies;
  try {
    qr::TqrSharedMemoryDictionary directory(port);
    directory.AnswerBroadcast(replies);
  } catch (const qr::EqrBaseException& e) {
    std::fprintf(stderr, "qrtool: %s: %d %s\n", command, e.ErrorCode, e.GetErrorText().c_str());
    return 1;
  }
  for (const qr::TqrBroadcastReply& r : replies.Replies())
    std::printf("%s %s %d\n", r.ServerName.c_str(), qr::qrGuidToText(r.ServerGUID.data()).c_str(), r.ServerVersion);
  return 0;
}

}  // namespace qrtool
