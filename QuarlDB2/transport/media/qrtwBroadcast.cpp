/*
 * Finds servers on the local network over UDP. A searching process runs one sender per local
 * address, which broadcasts a request to the discovery port, and one listener on the port above
 * it, which parses answers and passes them to a handler. A server runs a receive thread on the
 * discovery port that checks each datagram, limits requests per source and sends its prepared
 * answer to the port above. Both receivers share one poll loop and differ in how they handle a
 * datagram. Stop joins a thread before it closes that thread's socket.
 */
#include "transport/media/qrtwBroadcast.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/value_conversion.h"
#include "transport/media/qrtwWinsockTransport.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qr {

namespace {

// With the mask below, kLoopbackNet | ~kLoopbackMask is 0x7F000000 | 0x00FFFFFF = 0x7FFFFFFF,
// which is 127.255.255.255.
constexpr uint32_t kLoopbackNet = 0x7F000000u;  // 127.0.0.0/8, host order
constexpr uint32_t kLoopbackMask = 0xFF000000u;

bool IsLoopback(in_addr a) { return (ntohl(a.s_addr) & kLoopbackMask) == kLoopbackNet; }

std::string Dotted(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// The three addresses stay in network byte order, as the socket calls deliver and expect them.
struct InterfaceAddress {
  in_addr Address{};
  in_addr Mask{};
  in_addr Broadcast{};
  bool CanBroadcast = false;
  unsigned Index = 0;
};

std::vector<InterfaceAddress> InterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface with no address, so the pointer is tested before the family
    // is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
    InterfaceAddress a;
    a.Address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if (i->ifa_netmask != nullptr) a.Mask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr;
    if (IsLoopback(a.Address)) {
      // The loopback interface cannot broadcast, yet its whole /8 is local:
      // its broadcast address reaches every socket bound on this host.
      a.Broadcast.s_addr = htonl(kLoopbackNet | ~kLoopbackMask);
      a.Mask.s_addr = htonl(kLoopbackMask);
      a.CanBroadcast = true;
    } else if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr) {
      a.Broadcast = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr;
      a.CanBroadcast = true;
    }
    a.Index = ::if_nametoindex(i->ifa_name);
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

bool OnInterface(const InterfaceAddress& i, in_addr a) {
  return (a.s_addr & i.Mask.s_addr) == (i.Address.s_addr & i.Mask.s_addr);
}

// The steady clock keeps the rate limit's windows intact when the system time is changed.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A UDP socket bound to `address:port`, address re-use on (several
// discovery sockets of this host share a port), 64 KiB buffers.
int BoundUdpSocket(in_addr address, uint16_t port, bool broadcast) {
  const std::string what = Dotted(address) + ":" + std::to_string(port) + "/udp";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) qrRaiseSocketError(errno, what);
  // Failures of these four options are ignored. SO_REUSEADDR has to precede bind to have effect,
  // and IP_PKTINFO makes the kernel report the receiving interface, which SourcesFor needs to
  // choose an answer's source address.
  int on = 1, size = 65535;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (broadcast && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    qrRaiseSocketError(e, what);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    qrRaiseSocketError(e, what);
  }
  return fd;
}

// Keeps `fd` in `slot` and runs `loop` on `thread`; a thread that cannot
// start leaves no socket open.
template <class F>
void StartOnSocket(int& slot, int fd, std::thread& thread, F loop) {
  // The slot is filled before the thread starts, since the loop reads the descriptor from it at
  // once.
  slot = fd;
  try {
    thread = std::thread(loop);
  } catch (...) {
    ::close(fd);
    // Back to -1, so that a later Start tries again and Stop does not close the descriptor a
    // second time.
    slot = -1;
    throw;
  }
}

in_addr ParseListenAddress(const std::string& text) {
  in_addr a{};
  if (text == "*" || ::inet_pton(AF_INET, text.c_str(), &a) != 1) a.s_addr = htonl(INADDR_ANY);
  return a;
}

}  // namespace

// When QR_LOCAL_ADDRESSES is set, it alone decides: entries that do not parse or match no
// interface able to broadcast are dropped, and if none remain the result is empty, without falling
// back to the interface list.
std::vector<TqrLocalIPv4Address> qrLocalIPv4Addresses() {
  const std::vector<InterfaceAddress> interfaces = InterfaceAddresses();
  std::vector<TqrLocalIPv4Address> out;
  // The first entry for an address wins, so one address never gets two senders.
  auto add = [&out](in_addr address, in_addr broadcast) {
    for (const TqrLocalIPv4Address& o : out)
      if (o.Address.s_addr == address.s_addr) return;
    out.push_back({address, broadcast});
  };
  if (const char* env = std::getenv("QR_LOCAL_ADDRESSES"); env != nullptr) {
    std::string list = env;
    size_t start = 0;
    // The <= lets a list ending in a comma yield one last empty entry, which is skipped below.
    // After the final entry, start is size + 1 and the loop ends.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      std::string entry = list.substr(start, comma - start);
      entry.erase(0, entry.find_first_not_of(' '));
      entry.erase(entry.find_last_not_of(' ') + 1);
      start = comma + 1;
      in_addr a{};
      if (entry.empty() || ::inet_pton(AF_INET, entry.c_str(), &a) != 1) continue;
      if (IsLoopback(a)) {
        in_addr b;
        b.s_addr = htonl(kLoopbackNet | ~kLoopbackMask);
        add(a, b);
        continue;
      }
      for (const InterfaceAddress& i : interfaces)
        if (i.CanBroadcast && i.Address.s_addr == a.s_addr) add(a, i.Broadcast);
    }
    return out;
  }
  for (const InterfaceAddress& i : interfaces)
    if (i.CanBroadcast) add(i.Address, i.Broadcast);
  return out;
}

// sizeof counts the closing zero of the text, so the datagram carries it too.
std::string qrDiscoveryRequest() { return std::string(qrDiscoveryRequestText, sizeof qrDiscoveryRequestText); }

// Lays out three zero-terminated texts: prefix with name, GUID, version. qrParseDiscoveryAnswer
// walks them in this order, so a change here needs the same change there.
std::string qrDiscoveryAnswer(const std::string& serverName, const TqrGuid& guid, int32_t version) {
  std::string a = qrDiscoveryAnswerPrefix;
  a += serverName;
  a.push_back('\0');
  a += qrGuidToText(guid.data());
  a.push_back('\0');
  a += std::to_string(version);
  a.push_back('\0');
  return a;
}

namespace {
// The zero-terminated text at `from`, cut at `length`.
std::string_view TextAt(const uint8_t* data, size_t length, size_t from) {
  // A start beyond the data gives an empty text, so an answer cut short yields empty fields and no
  // read past the buffer.
  if (from >= length) return {};
  const char* p = reinterpret_cast<const char*>(data) + from;
  const void* zero = std::memchr(p, 0, length - from);
  return {p, zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - p) : length - from};
}

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds just A to Z, independent of the locale.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}
}  // namespace

// Bytes after the first zero are ignored, and a request without a closing zero is accepted as
// well.
bool qrIsDiscoveryRequest(const uint8_t* data, size_t length) {
  return SameTextIgnoringCase(TextAt(data, length, 0), qrDiscoveryRequestText);
}

std::optional<TqrBroadcastReply> qrParseDiscoveryAnswer(const uint8_t* data, size_t length,
                                                        const std::string& sender) {
  const std::string_view text = TextAt(data, length, 0);
  constexpr size_t prefix = sizeof qrDiscoveryAnswerPrefix - 1;
  if (text.size() < prefix || !SameTextIgnoringCase(text.substr(0, prefix), qrDiscoveryAnswerPrefix)) return {};
  const std::string_view name = text.substr(prefix);
  if (name.empty()) return {};
  // Each field starts one byte past the zero of the field before: a first text of 20 bytes puts
  // the GUID at 21, and a GUID of 36 bytes puts the version at 21 + 36 + 1 = 58.
  const size_t guidAt = text.size() + 1;
  const std::string_view guid = TextAt(data, length, guidAt);
  const std::string_view version = TextAt(data, length, guidAt + guid.size() + 1);
  return TqrBroadcastReply::FromTexts(std::string(name) + "@" + sender, version, guid);
}

// Counts requests per source in windows of one second that start with a request, not on the full
// second. A window begun at 5000 still counts at 5999 and is replaced at 6000.
bool TqrDiscoveryRateLimit::Admit(uint32_t source, uint64_t nowMs) {
  auto at = windows_.find(source);
  if (at == windows_.end()) {
    if (windows_.size() >= capacity_) {
      // A full table drops the window that began first, which bounds memory however many sources
      // appear. A dropped source starts again from zero.
      auto oldest = std::min_element(windows_.begin(), windows_.end(),
                                     [](const auto& a, const auto& b) { return a.second.Start < b.second.Start; });
      windows_.erase(oldest);
    }
    at = windows_.emplace(source, Window{nowMs, 0}).first;
  }
  Window& w = at->second;
  if (nowMs - w.Start >= 1000) w = Window{nowMs, 0};
  if (w.Count >= qrMaxAnsweredRequestsPerSecond) return false;
  ++w.Count;
  return true;
}

// ---- receiving threads ----

TqrWinsockBaseBroadcastThread::TqrWinsockBaseBroadcastThread(std::string address, uint16_t port)
    : address_(std::move(address)), port_(port) {}

TqrWinsockBaseBroadcastThread::~TqrWinsockBaseBroadcastThread() { Stop(); }

// A socket error is raised to the caller here, before a thread exists. Calling Start while running
// does nothing, and after Stop it may be called again.
void TqrWinsockBaseBroadcastThread::Start() {
  if (fd_ >= 0) return;
  stop_.store(false);
  StartOnSocket(fd_, BoundUdpSocket(ParseListenAddress(address_), port_, false), thread_, [this] { Loop(); });
}

// The join comes before the close, so Loop never polls a closed descriptor or one reused
// elsewhere. Repeated calls are harmless, which the destructors rely on.
void TqrWinsockBaseBroadcastThread::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TqrWinsockBaseBroadcastThread::Loop() {
  // Two bytes over the limit: a longer datagram shows as longer than 420
  // (or truncated) and is dropped.
  uint8_t buffer[qrMaxDiscoveryDatagram + 2];
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms limit bounds how long Stop waits for an idle loop to notice stop_.
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    iovec iov{buffer, sizeof buffer};
    // Rebuilt for each datagram, because recvmsg overwrites the name and control lengths with what
    // it received.
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // poll can report a datagram that the kernel then discards, for instance for a bad checksum.
    // Without MSG_DONTWAIT the call could then block and hold up Stop.
    ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT);
    if (n <= 0 || (m.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > qrMaxDiscoveryDatagram) continue;
    Datagram d;
    // Points into the loop's own buffer, so it is valid just until HandleDatagram returns.
    d.Data = buffer;
    d.Length = static_cast<size_t>(n);
    d.From = from;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.InterfaceIndex = info.ipi_ifindex;
      }
    try {
      HandleDatagram(d);
    } catch (...) {
      // One bad datagram or failed send must not end discovery.
    }
  }
}

TqrWinsockServerBroadcastThread::TqrWinsockServerBroadcastThread(uint16_t port,
                                                                 std::vector<std::string> listenAddresses,
                                                                 std::string answer)
    : TqrWinsockBaseBroadcastThread("*", port), listen_(std::move(listenAddresses)), answer_(std::move(answer)) {}

// Stops here and not just in the base destructor: the loop calls HandleDatagram, which uses
// members that are gone by the time the base destructor runs.
TqrWinsockServerBroadcastThread::~TqrWinsockServerBroadcastThread() { Stop(); }

std::vector<std::optional<in_addr>> TqrWinsockServerBroadcastThread::SourcesFor(int interfaceIndex) {
  std::vector<std::optional<in_addr>> out;
  std::vector<InterfaceAddress> interfaces;
  bool haveInterfaces = false;
  for (const std::string& l : listen_) {
    if (l == "*") {
      out.emplace_back(std::nullopt);
      continue;
    }
    in_addr a{};
    if (::inet_pton(AF_INET, l.c_str(), &a) != 1) continue;
    if (!haveInterfaces) {
      interfaces = InterfaceAddresses();
      haveInterfaces = true;
    }
    for (const InterfaceAddress& i : interfaces)
      if (static_cast<int>(i.Index) == interfaceIndex && OnInterface(i, a)) {
        out.emplace_back(a);
        // One match is enough; an interface with several addresses in the subnet would otherwise
        // cause repeated answers.
        break;
      }
  }
  return out;
}

void TqrWinsockServerBroadcastThread::HandleDatagram(const Datagram& d) {
  if (!qrIsDiscoveryRequest(d.Data, d.Length)) return;
  // Checked after the text, so unrelated datagrams do not use up a source's allowance.
  if (!limit_.Admit(d.From.sin_addr.s_addr, NowMs())) return;
  sockaddr_in to = d.From;
  // The answer goes to the port above, not to the port the request came from: with discovery on
  // 5000, the searcher's listener is bound to 5001, and its senders do not read their sockets.
  to.sin_port = htons(static_cast<uint16_t>(Port() + 1));
  for (const std::optional<in_addr>& source : SourcesFor(d.InterfaceIndex)) {
    iovec iov{const_cast<char*>(answer_.data()), answer_.size()};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (source) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      // CMSG_FIRSTHDR looks at msg_control and msg_controllen, so both must be set before.
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = *source;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    // UDP may lose a datagram, so each answer goes out twice and a handler must expect duplicates.
    // A failed send raises, and the receive loop catches it.
    for (int twice = 0; twice < 2; ++twice)
      if (::sendmsg(Socket(), &m, 0) < 0) qrRaiseSocketError(errno, "discovery answer");
  }
}

TqrWinsockBroadcastListenThread::TqrWinsockBroadcastListenThread(uint16_t port, IqrBroadcastReplyHandler& handler)
    : TqrWinsockBaseBroadcastThread("*", static_cast<uint16_t>(port + 1)), handler_(handler) {}

// Ends the thread while handler_ can still be used by HandleDatagram.
TqrWinsockBroadcastListenThread::~TqrWinsockBroadcastListenThread() { Stop(); }

// Runs on the receive thread, and so does the handler it calls. The address in the reply is the
// datagram's sender, not something the answer claims.
void TqrWinsockBroadcastListenThread::HandleDatagram(const Datagram& d) {
  std::optional<TqrBroadcastReply> reply = qrParseDiscoveryAnswer(d.Data, d.Length, Dotted(d.From.sin_addr));
  if (reply) handler_.HandleReply(*reply);
}

// ---- the sender ----

TqrWinsockBroadcastSenderThread::TqrWinsockBroadcastSenderThread(const TqrLocalIPv4Address& local, uint16_t port,
                                                                 uint32_t interval)
    : local_(local), port_(port), interval_(std::max<uint32_t>(interval, 10)) {}

TqrWinsockBroadcastSenderThread::~TqrWinsockBroadcastSenderThread() { Stop(); }

void TqrWinsockBroadcastSenderThread::Start() {
  if (fd_ >= 0) return;
  stop_ = false;
  StartOnSocket(fd_, BoundUdpSocket(local_.Address, port_, true), thread_, [this] { Loop(); });
}

void TqrWinsockBroadcastSenderThread::Stop() {
  {
    // Set under the lock, so the change cannot fall between the loop's test of stop_ and its
    // sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> l(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Pauses are counted: after two calls, sending goes on only once Resume has been called twice.
void TqrWinsockBroadcastSenderThread::Pause() {
  std::lock_guard<std::mutex> l(lock_);
  ++pauses_;
}

void TqrWinsockBroadcastSenderThread::Resume() {
  {
    std::lock_guard<std::mutex> l(lock_);
    --pauses_;
  }
  wake_.notify_all();
}

void TqrWinsockBroadcastSenderThread::Loop() {
  const std::string request = qrDiscoveryRequest();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = local_.Broadcast;
  to.sin_port = htons(port_);
  std::unique_lock<std::mutex> l(lock_);
  while (!stop_) {
    // The lock is released for the send, so Pause, Resume and Stop do not wait on the network
    // call.
    l.unlock();
    // A failed send is not the caller's failure: the next one may pass.
    (void)::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    l.lock();
    // Sleeps without a time limit while paused. After Resume a full interval still passes before
    // the next request.
    wake_.wait(l, [this] { return stop_ || pauses_ <= 0; });
    if (stop_) break;
    wake_.wait_for(l, std::chrono::milliseconds(interval_), [this] { return stop_; });
  }
}

// ---- a running discovery ----

TqrWinsockActiveBroadcast::TqrWinsockActiveBroadcast(uint16_t port, uint32_t interval,
                                                     IqrBroadcastReplyHandler& handler) {
  try {
    listen_ = std::make_unique<TqrWinsockBroadcastListenThread>(port, handler);
    // The listener is bound before the first request leaves, so early answers are not lost.
    listen_->Start();
    for (const TqrLocalIPv4Address& local : qrLocalIPv4Addresses()) {
      senders_.push_back(std::make_unique<TqrWinsockBroadcastSenderThread>(local, port, interval));
      senders_.back()->Start();
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the threads already
    // started are ended here.
    Stop();
    throw;
  }
}

TqrWinsockActiveBroadcast::~TqrWinsockActiveBroadcast() { Stop(); }

void TqrWinsockActiveBroadcast::Pause() {
  std::lock_guard<std::mutex> l(lock_);
  for (auto& s : senders_) s->Pause();
}

void TqrWinsockActiveBroadcast::Resume() {
  std::lock_guard<std::mutex> l(lock_);
  for (auto& s : senders_) s->Resume();
}

// Destroying the senders and then the listener joins their threads, so the handler gets no call
// after this returns. The lock keeps Pause and Resume from touching senders while they are
// destroyed.
void TqrWinsockActiveBroadcast::Stop() {
  std::lock_guard<std::mutex> l(lock_);
  senders_.clear();
  listen_.reset();
}

}  // namespace qr
