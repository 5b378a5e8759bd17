#include "transport/media/qrtwWinsockTransport.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrsdConst.h"
#include "foundation/thread_deadline.h"
#include "foundation/thread_priority.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qr {

namespace {

constexpr uint64_t kWakeKey = 1;
// How long a server thread waits on a connection it just served before
// handing it back to the pool (ms): longer than a busy client's pause
// between two requests, short enough that an idle connection soon frees
// its thread.  It is the accepted socket's receive time-out.
constexpr int kLingerMs = 20;
// A server connection's read-ahead block: requests up to this size are
// taken in one receive.
constexpr size_t kReadAhead = 16384;

struct SocketCode {
  int Errno;
  int32_t Code;
};
constexpr SocketCode kSocketCodes[] = {
    {EADDRINUSE, 10048},  {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051}, {ECONNABORTED, 10053},
    {ECONNRESET, 10054},  {ENOBUFS, 10055},       {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061},
    {EHOSTUNREACH, 10065}, {EALREADY, 10037},
};

std::string AddressText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf) == nullptr) return {};
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// Keep-alive and the user time-out end a connection whose peer host went
// away, whether or not data is in flight; tests shorten them through
// QR_TCP_KEEPALIVE=IDLE,INTERVAL,COUNT (seconds) and QR_TCP_USER_TIMEOUT=MS.
struct SocketTimes {
  int Idle = 30, Interval = 5, Count = 3;
  unsigned UserTimeout = 45000;
};

const SocketTimes& Times() {
  static const SocketTimes times = [] {
    SocketTimes t;
    if (const char* k = std::getenv("QR_TCP_KEEPALIVE")) {
      int idle = 0, interval = 0, count = 0;
      if (std::sscanf(k, "%d,%d,%d", &idle, &interval, &count) == 3 && idle > 0 && interval > 0 && count > 0) {
        t.Idle = idle;
        t.Interval = interval;
        t.Count = count;
      }
    }
    if (const char* u = std::getenv("QR_TCP_USER_TIMEOUT")) {
      unsigned ms = 0;
      if (std::sscanf(u, "%u", &ms) == 1 && ms > 0) t.UserTimeout = ms;
    }
    return t;
  }();
  return times;
}

void SetTransportSocketOptions(int fd) {
  const SocketTimes& t = Times();
  int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &t.Idle, sizeof t.Idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &t.Interval, sizeof t.Interval);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &t.Count, sizeof t.Count);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &t.UserTimeout, sizeof t.UserTimeout);
  linger lg{1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // The send and receive buffers are left to the kernel's tuning: fixed at
  // 64 KB, a reply of a 64 KB batch did not fit, and each one waited for the
  // reader to empty the buffer and reopen the window, a wake-up per piece.
  // Without it a frame behind an unacknowledged one waits for the peer's
  // delayed acknowledgement.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Sends the pieces in one gathered write, going on after a partial one.
// `wait` (ms, -1 none) bounds each wait for room on a non-blocking socket;
// answers 0 or the errno.
int SendAll(int fd, iovec* iov, int n, int wait, int flags) {
  int first = 0;
  while (first < n) {
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = static_cast<size_t>(n - first);
    ssize_t sent = ::sendmsg(fd, &m, MSG_NOSIGNAL | flags);
    if (sent < 0) {
      int e = errno;
      if (e == EINTR) continue;
      pollfd p{fd, POLLOUT, 0};
      if ((e == EAGAIN || e == EWOULDBLOCK) && ::poll(&p, 1, wait) > 0) continue;
      return e == EAGAIN || e == EWOULDBLOCK ? ETIMEDOUT : e;
    }
    size_t left = static_cast<size_t>(sent);
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < n) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return 0;
}

// The header, the error-text block and the body as gather pieces.
struct FramePieces {
  uint8_t Head[qrFrameHeaderSize];
  uint8_t TextLength[4];
  iovec Iov[4];
  int Count = 0;
  FramePieces(const TqrFrameHeader& header, const std::string* errorText, const void* body, uint32_t length) {
    header.Encode(Head);
    Iov[Count++] = {Head, sizeof Head};
    if (errorText != nullptr) {
      qrPutLE32(TextLength, static_cast<uint32_t>(errorText->size()));
      Iov[Count++] = {TextLength, 4};
      if (!errorText->empty()) Iov[Count++] = {const_cast<char*>(errorText->data()), errorText->size()};
    }
    if (length > 0) Iov[Count++] = {const_cast<void*>(body), length};
  }
};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

int32_t qrSocketErrorCode(int osError) {
  for (const SocketCode& c : kSocketCodes)
    if (c.Errno == osError) return c.Code;
  return osError;
}

void qrRaiseSocketError(int osError, const std::string& what) {
  std::string text = std::strerror(osError);
  if (!what.empty()) text += " (" + what + ")";
  throw EqrBaseException(qrSocketErrorCode(osError), text);
}

// ---- the server connection ----

class TqrWinsockTransport::Connection : public TqrBaseServerConnection {
 public:
  Connection(TqrWinsockTransport& t, int fd, uint64_t id, std::string remote)
      : TqrBaseServerConnection(t), owner_(t), fd_(fd), id_(id), remote_(std::move(remote)),
        accepted_(qrTickCount64()) {}
  ~Connection() override {
    Close();
    ::close(fd_);
  }

  void Send(const TqrFrameHeader& header, const std::string* errorText, const void* body,
            uint32_t length) override {
    if (shut_.load()) return;
    FramePieces f(header, errorText, body, length);
    // The socket blocks on receives only: a send that finds no room waits
    // in SendAll's poll, bounded by the lost-connection time.
    std::lock_guard<std::mutex> l(sendLock_);
    int wait = static_cast<int>(std::min<uint32_t>(owner_.LostConnectionTimeout, 0x7FFFFFFF));
    if (SendAll(fd_, f.Iov, f.Count, wait, MSG_DONTWAIT) != 0) Close();
  }

  bool IsOpen() const override { return !shut_.load(); }

  // A callback connection's reply: a receive waits at most the socket's
  // receive time-out, then each further wait is a poll (a disconnect ends
  // either).
  bool ReadFrame(TqrFrameHeader& header, std::vector<uint8_t>& body, uint32_t limit) override {
    std::lock_guard<std::mutex> reading(readLock_);
    uint8_t head[qrFrameHeaderSize];
    if (!ReceiveExactly(head, sizeof head)) return Fail();
    header = TqrFrameHeader::Decode(head);
    if (header.TotalSize < qrFrameHeaderSize || header.TotalSize > limit) return Fail();
    size_t need = header.TotalSize - qrFrameHeaderSize;
    body.clear();
    while (body.size() < need) {
      size_t old = body.size(), chunk = std::min<size_t>(need - old, 65536);
      body.resize(old + chunk);
      if (!ReceiveExactly(body.data() + old, chunk)) return Fail();
    }
    return true;
  }

  void Disconnect() override {
    if (shut_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    owner_.Forget(id_);
  }

  std::string GetRemoteAddress() const override { return remote_; }

  // Reads what the socket holds; answers true when the socket is to be
  // re-armed for more.  Bytes are taken in read-ahead blocks: a request
  // (header and body) comes in one receive and is served from the block.
  // A frame larger than the block has its body received into a buffer of
  // its own.
  //
  // The socket blocks on receives for at most kLingerMs (its receive
  // time-out), so after a reply the thread's next receive is itself the
  // wait for the client's next request: one system call where a wait and
  // then a receive took two.  A client sending request after request is
  // thus served by one thread without going back to the pool: handing the
  // socket back re-arms it on the epoll instance every server thread
  // shares, and that instance's lock, taken by every re-arm and every
  // wake-up, capped the server at a few busy threads.  The thread is not
  // counted idle meanwhile, so another one takes the other connections; a
  // close from another thread shuts the socket down, which ends the wait
  // at once.  A receive that timed out hands the socket back.
  bool ReadPass() {
    // One thread at a time reads a connection (EPOLLONESHOT hands it on);
    // the uncontended lock makes that hand-over visible to race checkers,
    // which do not see the order the kernel gives.
    std::lock_guard<std::mutex> reading(readLock_);
    for (;;) {
      if (shut_.load()) return false;
      const uint8_t* body = nullptr;
      uint32_t length = 0;
      if (large_) {
        size_t need = head_.TotalSize - qrFrameHeaderSize - body_.size();
        if (need > 0) {
          size_t chunk = std::min<size_t>(need, 65536);
          size_t old = body_.size();
          body_.resize(old + chunk);
          ssize_t n = ::recv(fd_, body_.data() + old, chunk, 0);
          body_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
          if (n <= 0) return Fail();
          continue;
        }
        body = body_.empty() ? nullptr : body_.data();
        length = static_cast<uint32_t>(body_.size());
      } else {
        const size_t have = end_;
        if (have >= qrFrameHeaderSize) {
          head_ = TqrFrameHeader::Decode(ahead_.get());
          if (head_.TotalSize < qrFrameHeaderSize || head_.TotalSize > FrameLimit(owner_.MaxFrameSize))
            return Fail();
          if (head_.TotalSize > kReadAhead) {
            // Too large for the block: what came of the body moves to a
            // buffer of its own, the block is empty again.
            body_.assign(ahead_.get() + qrFrameHeaderSize, ahead_.get() + have);
            end_ = 0;
            large_ = true;
            continue;
          }
        }
        if (have < qrFrameHeaderSize || have < head_.TotalSize) {
          if (!ahead_) ahead_ = std::make_unique<uint8_t[]>(kReadAhead);
          ssize_t n = ::recv(fd_, ahead_.get() + end_, kReadAhead - end_, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
          if (n <= 0) return Fail();
          if (end_ == 0) frameStart_.store(qrTickCount64());
          end_ += static_cast<size_t>(n);
          continue;
        }
        length = head_.TotalSize - qrFrameHeaderSize;
        body = length == 0 ? nullptr : ahead_.get() + qrFrameHeaderSize;
      }
      frameStart_.store(0);
      try {
        owner_.ProcessFrame(*this, head_, body, length);
      } catch (...) {
        // A fault while one frame is processed closes that connection only.
        return Fail();
      }
      if (large_) {
        large_ = false;
        if (body_.capacity() > 65536) std::vector<uint8_t>().swap(body_);
        body_.clear();
      } else {
        // A frame sent behind this one moves to the block's start, so each
        // body starts at the same place (the block's alignment).
        const size_t used = head_.TotalSize;
        end_ -= used;
        if (end_ > 0) {
          std::memmove(ahead_.get(), ahead_.get() + used, end_);
          frameStart_.store(qrTickCount64());
        }
      }
      // A callback connection is read by whoever waits for its replies.
      if (IsCallback()) return false;
      // A thread left at a request's priority serves nothing more: the
      // socket goes back to the pool for another thread.
      if (qrThreadMustEnd()) return true;
    }
  }

  // True when a whole frame was read ahead, which the socket will not
  // announce again: the socket is re-armed to wake a thread at once.
  bool HasFrameAhead() const {
    return !large_ && end_ >= qrFrameHeaderSize && end_ >= TqrFrameHeader::Decode(ahead_.get()).TotalSize;
  }

  bool Fail() {
    Close();
    return false;
  }

  bool ReceiveExactly(uint8_t* p, size_t n) {
    while (n > 0) {
      if (shut_.load()) return false;
      if (end_ > 0) {
        // What the pool's thread read ahead comes first.
        const size_t k = std::min(n, end_);
        std::memcpy(p, ahead_.get(), k);
        end_ -= k;
        std::memmove(ahead_.get(), ahead_.get() + k, end_);
        p += k;
        n -= k;
        continue;
      }
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got > 0) {
        p += got;
        n -= static_cast<size_t>(got);
        continue;
      }
      if (got == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd q{fd_, POLLIN, 0};
      if (::poll(&q, 1, -1) < 0 && errno != EINTR) return false;
    }
    return true;
  }

  int Fd() const { return fd_; }
  uint64_t Id() const { return id_; }
  uint64_t Accepted() const { return accepted_; }
  uint64_t FrameStart() const { return frameStart_.load(); }

 private:
  TqrWinsockTransport& owner_;
  const int fd_;
  const uint64_t id_;
  const std::string remote_;
  const uint64_t accepted_;
  std::atomic<bool> shut_{false};
  std::atomic<uint64_t> frameStart_{0};
  std::mutex sendLock_;
  std::mutex readLock_;
  // The read-ahead block (made at the first read) and how much it holds,
  // always from its start; `large_` while a frame too large for it is
  // received into `body_`.
  std::unique_ptr<uint8_t[]> ahead_;
  size_t end_ = 0;
  bool large_ = false;
  TqrFrameHeader head_;
  std::vector<uint8_t> body_;
};

// ---- the client connection ----

// A blocking socket to the server: connected without blocking for at most
// the transport's Timeout, then read with exact blocking receives.
// Disconnect shuts the socket down, so a read blocked in another thread
// returns; the descriptor is closed only when the connection is freed.
class TqrWinsockClientConnection : public TqrBaseClientConnection {
 public:
  TqrWinsockClientConnection(const std::string& serverName, uint16_t port, uint32_t timeout) {
    // "name@address" (a discovery answer) connects to the address.
    std::string host = serverName.substr(serverName.find('@') == std::string::npos ? 0 : serverName.find('@') + 1);
    std::string what = host + ":" + std::to_string(port);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      // An unknown name fails here: taking 0.0.0.0 for it would reach this
      // very host.
      if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
        throw EqrBaseException(qrErrCannotConnect, "Unknown server name (" + what + ")");
      sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
      ::freeaddrinfo(res);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) qrRaiseSocketError(errno, what);
    SetTransportSocketOptions(fd_);
    remote_ = AddressText(sa);
    int timeoutMs = static_cast<int>(std::min<uint32_t>(std::max<uint32_t>(timeout, 1), 0x7FFFFFFF));
    for (int already = 0;;) {
      int e = 0;
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) e = errno;
      if (e == EINPROGRESS || e == EINTR) {
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, timeoutMs);
        socklen_t len = sizeof e;
        if (r == 0)
          e = ETIMEDOUT;
        else if (r < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &e, &len) != 0)
          e = errno;
      }
      if (e == 0) break;
      if (e == EALREADY && ++already <= 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      ::close(fd_);
      fd_ = -1;
      qrRaiseSocketError(e, what);
    }
    int flags = ::fcntl(fd_, F_GETFL);
    (void)::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  }
  ~TqrWinsockClientConnection() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void Send(const TqrFrameHeader& header, const std::string* errorText, const void* body,
            uint32_t length) override {
    if (shut_.load()) throw EqrBaseException(qrErrLostConnection);
    FramePieces f(header, errorText, body, length);
    int e = SendAll(fd_, f.Iov, f.Count, -1, 0);
    if (e != 0) qrRaiseSocketError(e, remote_);
  }

  void ReadFrame(TqrFrameHeader& header, std::vector<uint8_t>& body, uint32_t limit, uint64_t deadline) override {
    uint8_t head[qrFrameHeaderSize];
    ReceiveExactly(head, sizeof head, deadline);
    header = TqrFrameHeader::Decode(head);
    // A size outside the bounds is a peer out of step: nothing is allocated
    // for it.
    if (header.TotalSize < qrFrameHeaderSize || header.TotalSize > limit)
      throw EqrBaseException(qrErrLostConnection);
    size_t need = header.TotalSize - qrFrameHeaderSize;
    body.clear();
    while (body.size() < need) {
      size_t old = body.size(), chunk = std::min<size_t>(need - old, 65536);
      body.resize(old + chunk);
      ReceiveExactly(body.data() + old, chunk, deadline);
    }
  }

  void Disconnect() override {
    if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  std::string GetRemoteAddress() const override { return remote_; }

 private:
  // Bytes come through a read-ahead block, so that a reply's header and
  // body come in one receive; a large body is received in place.
  void ReceiveExactly(uint8_t* p, size_t n, uint64_t deadline) {
    while (n > 0) {
      if (start_ < end_) {
        const size_t k = std::min(n, end_ - start_);
        std::memcpy(p, ahead_.get() + start_, k);
        start_ += k;
        p += k;
        n -= k;
        continue;
      }
      start_ = end_ = 0;
      if (deadline != 0) {
        uint64_t now = qrTickCount64();
        pollfd q{fd_, POLLIN, 0};
        int r = now >= deadline ? 0 : ::poll(&q, 1, static_cast<int>(std::min<uint64_t>(deadline - now, 0x7FFFFFFF)));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) qrRaiseSocketError(ETIMEDOUT, remote_);
      }
      const bool direct = n >= kReadAhead;
      if (!direct && !ahead_) ahead_ = std::make_unique<uint8_t[]>(kReadAhead);
      ssize_t got = direct ? ::recv(fd_, p, n, 0) : ::recv(fd_, ahead_.get(), kReadAhead, 0);
      if (got > 0) {
        if (direct) {
          p += got;
          n -= static_cast<size_t>(got);
        } else {
          end_ = static_cast<size_t>(got);
        }
        continue;
      }
      // An orderly close by the peer is a broken connection as well.
      if (got == 0) qrRaiseSocketError(ECONNRESET, remote_);
      if (errno == EINTR) continue;
      qrRaiseSocketError(errno, remote_);
    }
  }

  int fd_ = -1;
  std::string remote_;
  std::atomic<bool> shut_{false};
  // The read-ahead block (made at the first read) and its unread part.
  std::unique_ptr<uint8_t[]> ahead_;
  size_t start_ = 0, end_ = 0;
};

// ---- the transport ----

TqrWinsockTransport::TqrWinsockTransport(TComponent* owner) : TqrBasePooledTransport(owner) {}

TqrWinsockTransport::~TqrWinsockTransport() {
  StopBeforeDestruction();
  DoStop();
}

size_t TqrWinsockTransport::ServerConnectionCount() const {
  std::lock_guard<std::mutex> l(connectionsLock_);
  return connections_.size();
}

size_t TqrWinsockTransport::ServerThreadCount() const {
  std::lock_guard<std::mutex> l(threadsLock_);
  return static_cast<size_t>(liveThreads_.load());
}

std::vector<std::string> TqrWinsockTransport::BoundAddresses() const { return bound_; }

std::string TqrWinsockTransport::GetLocalAddresses() const {
  std::string out;
  for (const std::string& a : bound_) {
    if (!out.empty()) out += ", ";
    out += a.substr(0, a.rfind(':'));
  }
  return out;
}

void TqrWinsockTransport::WriteSettings(TStream& stream) const {
  TqrBasePooledTransport::WriteSettings(stream);
  int32_t words[3] = {2, ListenThreadPriority, BroadcastThreadPriority};
  stream.WriteBuffer(words, sizeof words);
}

void TqrWinsockTransport::ReadSettings(TStream& stream) {
  TqrBasePooledTransport::ReadSettings(stream);
  int32_t version = 0;
  stream.ReadBuffer(&version, 4);
  if (version == 1) {
    int32_t port = 0;
    stream.ReadBuffer(&port, 4);
    Port = static_cast<uint16_t>(port);
    return;
  }
  if (version != 2) throw EqrBaseException(qrErrStreamVersion);
  int32_t priorities[2] = {};
  stream.ReadBuffer(priorities, sizeof priorities);
  ListenThreadPriority = priorities[0];
  BroadcastThreadPriority = priorities[1];
}

std::unique_ptr<IqrActiveBroadcast> TqrWinsockTransport::CreateActiveBroadcast(IqrBroadcastReplyHandler& handler,
                                                                              uint32_t interval) {
  return std::make_unique<TqrWinsockActiveBroadcast>(Port, interval, handler);
}

std::unique_ptr<TqrBaseClientConnection> TqrWinsockTransport::NewClientConnection() {
  return std::make_unique<TqrWinsockClientConnection>(ServerName, Port, Timeout);
}

void TqrWinsockTransport::DoStart() {
  if (started_) return;
  if (Mode == qrtmSend) {
    if (Trim(ServerName).empty()) {
      ServerName = ChooseServer();
      if (ServerName.empty()) throw EqrBaseException(qrErrCannotConnect, "No server answered the discovery");
    }
    StartClient();
    started_ = true;
    return;
  }
  std::vector<std::string> addresses;
  for (const std::string& raw : ListenAddresses) {
    std::string a = Trim(raw);
    if (a.empty()) continue;
    if (a == "*") {
      addresses = {"*"};
      break;
    }
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
  }
  if (addresses.empty()) addresses = {"*"};
  if (Port == 0 && addresses.size() > 1)
    throw EqrBaseException(qrErrInvalidParameter, "Port 0 needs exactly one listen address");

  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) {
    int e = errno;
    DoStop();
    qrRaiseSocketError(e, "epoll");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  started_ = true;
  stopping_.store(false);
  TqrBaseTransport::started_.store(true);
  try {
    for (const std::string& a : addresses) {
      std::string host = a == "*" ? "0.0.0.0" : a.substr(0, a.find(':'));
      std::string what = host + ":" + std::to_string(Port);
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(host.c_str(), std::to_string(Port).c_str(), &hints, &res);
      if (rc != 0 || res == nullptr)
        throw EqrBaseException(qrErrInvalidParameter, "Invalid listen address (" + host + ")");
      sockaddr_in sa{};
      std::memcpy(&sa, res->ai_addr, sizeof sa);
      ::freeaddrinfo(res);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) qrRaiseSocketError(errno, what);
      int on = 1;
      (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
        int e = errno;
        ::close(fd);
        qrRaiseSocketError(e, what);
      }
      (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      sockaddr_in bound{};
      socklen_t len = sizeof bound;
      (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      listenFds_.push_back(fd);
      bound_.push_back(AddressText(bound));
    }
    if (RespondToBroadcasts) {
      // Port 0 lets the kernel choose: discovery answers on the port chosen.
      const std::string& first = bound_.front();
      const auto port = static_cast<uint16_t>(std::stoul(first.substr(first.rfind(':') + 1)));
      std::vector<std::string> hosts;
      for (const std::string& a : addresses) hosts.push_back(a == "*" ? a : a.substr(0, a.find(':')));
      answering_ = std::make_unique<TqrWinsockServerBroadcastThread>(
          port, std::move(hosts), qrDiscoveryAnswer(ServerName, GetServerGUID(), qrEngineVersion));
      answering_->Start();
    }
  } catch (...) {
    DoStop();
    throw;
  }
  accepting_.store(true);
  StartServerThread();
  for (int fd : listenFds_) listenThreads_.emplace_back([this, fd] { ListenLoop(fd); });
  StartWatchdog();
}

void TqrWinsockTransport::DoStop() {
  if (!started_) return;
  if (Mode == qrtmSend) {
    StopClient();
    started_ = false;
    TqrBaseTransport::started_.store(false);
    return;
  }
  answering_.reset();
  accepting_.store(false);
  listenStop_.store(true);
  for (std::thread& t : listenThreads_)
    if (t.joinable()) t.join();
  listenThreads_.clear();
  for (int fd : listenFds_) ::close(fd);
  listenFds_.clear();
  StopWatchdog();
  // Sessions fail first, so that engine calls in progress end at their next
  // deadline check; only then are the threads they run on joined.
  StopSessions();
  for (auto& c : qrConnectionsOf(connectionsLock_, connections_)) c->Close();
  stopping_.store(true);
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(threadsLock_);
    threads.swap(serverThreads_);
    finished_.clear();
  }
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
  std::map<uint64_t, std::shared_ptr<Connection>> rest;
  {
    std::lock_guard<std::mutex> l(connectionsLock_);
    rest.swap(connections_);
  }
  rest.clear();
  StopSessions();
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
  epoll_ = wake_ = -1;
  bound_.clear();
  started_ = false;
  listenStop_.store(false);
  TqrBaseTransport::started_.store(false);
}

void TqrWinsockTransport::ListenLoop(int fd) {
  while (!listenStop_.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Blocking, with the linger as its receive time-out (ReadPass); sends
    // never block (Connection::Send).
    int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
      // A full descriptor table must not spin the loop.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    SetTransportSocketOptions(c);
    const timeval linger{0, kLingerMs * 1000};
    if (!accepting_.load() || ServerConnectionCount() >= MaxConnections ||
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger) != 0) {
      ::close(c);  // linger {1, 0}: the peer sees a reset at once
      continue;
    }
    Accepted(c, AddressText(peer));
  }
}

void TqrWinsockTransport::Accepted(int fd, const std::string& remote) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> l(connectionsLock_);
    uint64_t id = nextId_++;
    conn = std::make_shared<Connection>(*this, fd, id, remote);
    connections_.emplace(id, conn);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT | EPOLLRDHUP;
  ev.data.u64 = conn->Id();
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    conn->Close();
    return;
  }
  if (idle_.load() < 1) StartServerThread();
}

void TqrWinsockTransport::Rearm(Connection& c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT | EPOLLRDHUP;
  // A frame already read ahead: writable is at once true, so a thread
  // comes for it without waiting for more bytes.
  if (c.HasFrameAhead()) ev.events |= EPOLLOUT;
  ev.data.u64 = c.Id();
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.Fd(), &ev) != 0) c.Close();
}

void TqrWinsockTransport::Forget(uint64_t id) {
  std::shared_ptr<Connection> gone;
  std::lock_guard<std::mutex> l(connectionsLock_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  gone = std::move(it->second);
  connections_.erase(it);
  // `gone` is released after the lock (declared before it).
}

void TqrWinsockTransport::StartServerThread() {
  std::lock_guard<std::mutex> l(threadsLock_);
  if (stopping_.load() || liveThreads_.load() >= static_cast<int32_t>(MaxConnections) + 2) return;
  // Threads that ended early are joined here, so they never pile up.
  for (auto id = finished_.begin(); id != finished_.end();) {
    auto t = std::find_if(serverThreads_.begin(), serverThreads_.end(),
                          [&](const std::thread& x) { return x.get_id() == *id; });
    if (*id == std::this_thread::get_id() || t == serverThreads_.end()) {
      ++id;
      continue;
    }
    t->join();
    serverThreads_.erase(t);
    id = finished_.erase(id);
  }
  idle_.fetch_add(1);
  liveThreads_.fetch_add(1);
  serverThreads_.emplace_back([this] { ServerLoop(); });
}

void TqrWinsockTransport::ServerLoop() {
  if (ServerThreadPriority != 0) qrSetCurrentThreadPriority(ServerThreadPriority);
  for (;;) {
    epoll_event ev{};
    int n = ::epoll_wait(epoll_, &ev, 1, -1);
    idle_.fetch_sub(1);
    if (stopping_.load()) break;
    // epoll_event is packed: its key is copied out, since binding a
    // reference (map::find's argument) to the misaligned field is undefined.
    const uint64_t key = ev.data.u64;
    if (n <= 0 || key == kWakeKey) {
      idle_.fetch_add(1);
      continue;
    }
    if (idle_.load() == 0 && accepting_.load()) StartServerThread();
    std::shared_ptr<Connection> c;
    {
      std::lock_guard<std::mutex> l(connectionsLock_);
      auto it = connections_.find(key);
      if (it != connections_.end()) c = it->second;
    }
    if (c && c->ReadPass()) Rearm(*c);
    c.reset();
    if (qrThreadMustEnd()) {
      // This thread's priority could not be given back: another serves on,
      // and a later start joins this one.  It is listed as finished only
      // after starting its successor: a start that joins it holds the
      // threads lock, which it must not need any more by then.
      liveThreads_.fetch_sub(1);
      StartServerThread();
      {
        std::lock_guard<std::mutex> l(threadsLock_);
        finished_.push_back(std::this_thread::get_id());
      }
      return;
    }
    idle_.fetch_add(1);
  }
  liveThreads_.fetch_sub(1);
}

void TqrWinsockTransport::CheckServerConnections(uint64_t now) {
  for (auto& c : qrConnectionsOf(connectionsLock_, connections_)) {
    uint64_t start = c->FrameStart();
    bool stalled = start != 0 && start + LostConnectionTimeout < now;
    bool anonymous = !c->GetRemoteTransport() && !c->IsCallback() && c->Accepted() + LostConnectionTimeout < now;
    // A callback connection is out of the read pool, so a client that died
    // after making one would otherwise keep it, its remote transport and its
    // sessions for good.
    bool hungUp = false;
    if (c->IsCallback()) {
      pollfd p{c->Fd(), POLLRDHUP, 0};
      hungUp = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    if (stalled || anonymous || hungUp) c->Close();
  }
}

}  // namespace qr
