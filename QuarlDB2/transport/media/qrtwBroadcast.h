// Server discovery over UDP on IPv4.
//
// A client sends the request datagram to the broadcast address of each local
// interface on Port (never to 255.255.255.255, which would leave through
// every interface) and listens on Port + 1; a server that answers
// broadcasts keeps one socket on 0.0.0.0:Port and answers each request twice
// to the requester's address on Port + 1, once pair per listen address that
// lies on the interface the request came in on, that address being the
// answer's source.
//
// Hostile input: datagrams longer than 420 bytes are dropped unread; a
// source gets answers to at most 4 requests a second, so the answering
// server cannot be used to reflect a flood at someone else.
#pragma once

#include "transport/media/qrllDiscovery.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qr {

inline constexpr char qrDiscoveryRequestText[] = "Quarl/qrWinsock/Client";
inline constexpr char qrDiscoveryAnswerPrefix[] = "Quarl/qrWinsock/Server:";
inline constexpr size_t qrMaxDiscoveryDatagram = 420;
inline constexpr uint32_t qrMaxAnsweredRequestsPerSecond = 4;

// One local IPv4 address to discover from, with its interface's broadcast
// address (127.255.255.255 for 127.0.0.0/8).
struct TqrLocalIPv4Address {
  in_addr Address{};
  in_addr Broadcast{};
};

// The up interfaces' IPv4 addresses that can broadcast; QR_LOCAL_ADDRESSES
// ("A[,B…]", dotted addresses) replaces the list: an entry on no interface
// (other than 127.0.0.0/8) or no address at all is left out.
std::vector<TqrLocalIPv4Address> qrLocalIPv4Addresses();

// The request: its text and a zero byte.
std::string qrDiscoveryRequest();
// The answer: prefix, name, zero, braced GUID, zero, version, zero.
std::string qrDiscoveryAnswer(const std::string& serverName, const TqrGuid& guid, int32_t version);
// The datagram's zero-terminated text is the request's, in any letter case.
bool qrIsDiscoveryRequest(const uint8_t* data, size_t length);
// An answer from `sender` (dotted), or nothing for another datagram or an
// empty name.  Never reads past `length`.
std::optional<TqrBroadcastReply> qrParseDiscoveryAnswer(const uint8_t* data, size_t length,
                                                        const std::string& sender);

// Counts a source's requests in one-second windows; remembers at most
// `capacity` sources (the oldest windows go first).
class TqrDiscoveryRateLimit {
 public:
  explicit TqrDiscoveryRateLimit(size_t capacity = 4096) : capacity_(capacity) {}
  // True when a request from `source` at `nowMs` may be answered.
  bool Admit(uint32_t source, uint64_t nowMs);

 private:
  struct Window {
    uint64_t Start = 0;
    uint32_t Count = 0;
  };
  size_t capacity_;
  std::map<uint32_t, Window> windows_;
};

// A UDP socket bound to one address and port and the thread that receives
// on it.  Start binds (a failure raises the socket error, nothing is left
// open); Stop ends the thread and closes the socket.
class TqrWinsockBaseBroadcastThread {
 public:
  TqrWinsockBaseBroadcastThread(std::string address, uint16_t port);
  virtual ~TqrWinsockBaseBroadcastThread();
  TqrWinsockBaseBroadcastThread(const TqrWinsockBaseBroadcastThread&) = delete;
  TqrWinsockBaseBroadcastThread& operator=(const TqrWinsockBaseBroadcastThread&) = delete;

  void Start();
  void Stop();
  uint16_t Port() const { return port_; }

 protected:
  struct Datagram {
    const uint8_t* Data = nullptr;
    size_t Length = 0;
    sockaddr_in From{};
    int InterfaceIndex = 0;  // where it came in (0: unknown)
  };
  // Called on the thread; an exception is dropped and the loop goes on.
  virtual void HandleDatagram(const Datagram& datagram) = 0;
  int Socket() const { return fd_; }

 private:
  void Loop();
  std::string address_;
  uint16_t port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers discovery requests for a listening transport.
class TqrWinsockServerBroadcastThread final : public TqrWinsockBaseBroadcastThread {
 public:
  // `listenAddresses`: dotted addresses or "*" (any source address).
  TqrWinsockServerBroadcastThread(uint16_t port, std::vector<std::string> listenAddresses, std::string answer);
  ~TqrWinsockServerBroadcastThread() override;

 protected:
  void HandleDatagram(const Datagram& datagram) override;

 private:
  // The listen addresses an answer to a request that came in on
  // `interfaceIndex` goes out from (nullopt in the list: "*").
  std::vector<std::optional<in_addr>> SourcesFor(int interfaceIndex);
  std::vector<std::string> listen_;
  std::string answer_;
  TqrDiscoveryRateLimit limit_;
};

// Receives answers on 0.0.0.0:Port + 1 for a running discovery.
class TqrWinsockBroadcastListenThread final : public TqrWinsockBaseBroadcastThread {
 public:
  TqrWinsockBroadcastListenThread(uint16_t port, IqrBroadcastReplyHandler& handler);
  ~TqrWinsockBroadcastListenThread() override;

 protected:
  void HandleDatagram(const Datagram& datagram) override;

 private:
  IqrBroadcastReplyHandler& handler_;
};

// Sends the request from one local address every Interval ms while not
// paused.
class TqrWinsockBroadcastSenderThread {
 public:
  TqrWinsockBroadcastSenderThread(const TqrLocalIPv4Address& local, uint16_t port, uint32_t interval);
  ~TqrWinsockBroadcastSenderThread();
  TqrWinsockBroadcastSenderThread(const TqrWinsockBroadcastSenderThread&) = delete;
  TqrWinsockBroadcastSenderThread& operator=(const TqrWinsockBroadcastSenderThread&) = delete;

  void Start();
  void Stop();
  void Pause();
  void Resume();

 private:
  void Loop();
  TqrLocalIPv4Address local_;
  uint16_t port_;
  uint32_t interval_;
  int fd_ = -1;
  std::mutex lock_;
  std::condition_variable wake_;
  int32_t pauses_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// One listen thread and one sender per local address.
class TqrWinsockActiveBroadcast final : public IqrActiveBroadcast {
 public:
  // Raises the socket error when the listen socket or a sender cannot be
  // bound; what was started is stopped first.
  TqrWinsockActiveBroadcast(uint16_t port, uint32_t interval, IqrBroadcastReplyHandler& handler);
  ~TqrWinsockActiveBroadcast() override;
  void Pause() override;
  void Resume() override;
  void Stop() override;

 private:
  std::mutex lock_;
  std::unique_ptr<TqrWinsockBroadcastListenThread> listen_;
  std::vector<std::unique_ptr<TqrWinsockBroadcastSenderThread>> senders_;
};

}  // namespace qr
