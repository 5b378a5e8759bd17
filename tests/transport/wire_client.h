// A socket-level client for the transport tests: writes raw frames to a
// server on 127.0.0.1 and reads its answers, every wait bounded.
#pragma once

#include "foundation/little_endian.h"
#include "transport/wire/frame.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qr::test {

struct WireFrame {
  TqrFrameHeader Header;
  std::vector<uint8_t> Body;  // everything after the header
  std::string Text() const { return std::string(Body.begin(), Body.end()); }
};

class WireClient {
 public:
  explicit WireClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!connected_) connectError_ = errno;
    int on = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~WireClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool Connected() const { return connected_; }

  bool SendRaw(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
      ssize_t n = ::send(fd_, p, length, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(TqrFrameHeader h, const std::vector<uint8_t>& body = {}) {
    h.TotalSize = qrFrameHeaderSize + static_cast<uint32_t>(body.size());
    uint8_t head[qrFrameHeaderSize];
    h.Encode(head);
    std::vector<uint8_t> all(head, head + qrFrameHeaderSize);
    all.insert(all.end(), body.begin(), body.end());
    return SendRaw(all.data(), all.size());
  }

  // Exactly `length` bytes within `ms`; false on a timeout or a close.
  bool ReadExactly(uint8_t* out, size_t length, int ms) {
    while (length > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      ssize_t n = ::recv(fd_, out, length, 0);
      if (n <= 0) return false;
      out += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Read(WireFrame& f, int ms = 3000) {
    uint8_t head[qrFrameHeaderSize];
    if (!ReadExactly(head, sizeof head, ms)) return false;
    f.Header = TqrFrameHeader::Decode(head);
    f.Body.assign(f.Header.TotalSize - qrFrameHeaderSize, 0);
    return f.Body.empty() || ReadExactly(f.Body.data(), f.Body.size(), ms);
  }
  // True when the server closed the connection within `ms` (any bytes
  // before the close are skipped).
  bool ClosedByPeer(int ms) {
    // On loopback a server that resets at once can do so before connect()
    // has returned to its caller: the connect itself then reports the reset.
    if (!connected_) return connectError_ == ECONNRESET;
    uint8_t buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }

  // Connect frame, then login; true when both succeeded.
  bool Open(uint32_t heartbeat = 0, const std::string& user = "alice") {
    TqrFrameHeader h;
    h.Version = 1;
    h.Kind = qrfkConnect;
    std::vector<uint8_t> b(4);
    qrPutLE32(b.data(), heartbeat);
    WireFrame r;
    if (!Send(h, b) || !Read(r) || r.Header.Kind != qrfkConnectReply || r.Header.ErrorCode != 0) return false;
    Remote = r.Header.Target;
    Marker = qrGetLE32(r.Body.data());
    return Login(user) == 0;
  }
  int32_t Login(const std::string& user) {
    TqrFrameHeader h;
    h.Version = 1;
    h.Kind = qrfkLogin;
    h.Target = Remote;
    h.MessageId = 1;
    TqrLoginBlock block = qrMakeLoginBlock({user, "pw", 5000, 20705});
    WireFrame r;
    if (!Send(h, std::vector<uint8_t>(block.begin(), block.end())) || !Read(r)) return -1;
    if (r.Header.ErrorCode == 0) Session = r.Header.Session;
    return r.Header.ErrorCode;
  }
  TqrFrameHeader Request(uint32_t msgId, uint8_t kind = qrfkRequest) const {
    TqrFrameHeader h;
    h.Version = 1;
    h.Kind = kind;
    h.Target = Remote;
    h.Session = Session;
    h.MessageId = msgId;
    return h;
  }

  uint32_t Remote = 0;
  uint32_t Marker = 0;
  uint32_t Session = 0;

 private:
  int fd_ = -1;
  int connectError_ = 0;
  bool connected_ = false;
};

}  // namespace qr::test
