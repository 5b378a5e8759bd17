// Finding servers: the answer one server gives to a discovery request, the
// handler that collects answers while a discovery runs, and the running
// discovery a transport starts for it.
//
// Concurrency: answers arrive on the transport's discovery threads while the
// caller waits, so a handler guards what it collects with its own lock.
#pragma once

#include "transport/qrllTransport.h"
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qr {

// One answering server.  ServerName is the announced name, "@" and the
// server's IPv4 address in dotted decimal.
struct TqrBroadcastReply {
  std::string ServerName;
  TqrGuid ServerGUID{};
  int32_t ServerVersion = 0;

  // From the datagram's texts: a version that is no number gives 0, an empty
  // or malformed GUID text the null GUID.
  static TqrBroadcastReply FromTexts(std::string serverName, std::string_view versionText,
                                     std::string_view guidText);
};

class IqrBroadcastReplyHandler {
 public:
  virtual ~IqrBroadcastReplyHandler() = default;
  virtual void HandleReply(const TqrBroadcastReply& reply) = 0;
};

// A running discovery.  A pause count above 0 holds the senders; Stop ends
// every thread of the discovery and is what freeing it does too.
class IqrActiveBroadcast {
 public:
  virtual ~IqrActiveBroadcast() = default;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void Stop() = 0;
};

// A discovery whose pass runs on a thread of its own every `interval` ms
// (at least 1), the first at once, until stopped; no pass starts while it
// is paused.  A pass that raises ends that pass only.
class TqrPeriodicBroadcast final : public IqrActiveBroadcast {
 public:
  TqrPeriodicBroadcast(uint32_t interval, std::function<void()> pass);
  ~TqrPeriodicBroadcast() override;
  void Pause() override;
  void Resume() override;
  void Stop() override;

 private:
  void Run();
  const uint32_t interval_;
  std::function<void()> pass_;
  std::mutex lock_;
  std::condition_variable wake_;
  int32_t pauses_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

class TqrNullActiveBroadcast final : public IqrActiveBroadcast {
 public:
  void Pause() override {}
  void Resume() override {}
  void Stop() override {}
};

// Keeps each answering server's name once, sorted.
class TqrGetServerNamesHandler final : public IqrBroadcastReplyHandler {
 public:
  void HandleReply(const TqrBroadcastReply& reply) override;
  void Clear();
  std::vector<std::string> Names() const;

 private:
  mutable std::mutex lock_;
  std::set<std::string> names_;
};

// Keeps whole answers (name, GUID, version), each distinct answer once,
// sorted by name, then GUID and version.
class TqrBroadcastReplyCollector final : public IqrBroadcastReplyHandler {
 public:
  void HandleReply(const TqrBroadcastReply& reply) override;
  std::vector<TqrBroadcastReply> Replies() const;

 private:
  mutable std::mutex lock_;
  std::vector<TqrBroadcastReply> replies_;
};

}  // namespace qr
