// A command handler that answers from the request alone, so transports can be
// tried end to end without an engine.  Test support only: the engine never
// links it.
//
// Logins: the user "refuse" gets 10036 (no text); others get session ids 1,
// 2, ... and the server version 20705.  Requests by message id:
//   0xE001  replies the error code in body bytes 0-1, the rest as error text
//   0xE002  never replies
//   0xE003  raises
//   0xE004  replies "1", then tries to reply "2"
//   0xE005  waits the body's u32 milliseconds (at most 60000) in 10 ms slices,
//           checking the thread's deadline and its session, then echoes
//   0xE006  requests message 0x1234 with its own body from the calling
//           client (through the session callback, 5000 ms) and replies with
//           that reply's code and body
//   other   echo the body
#pragma once

#include "transport/qrllTransport.h"
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace qr::test {

constexpr uint32_t qrEchoServerVersion = 20705;

class TqrEchoCommandHandler : public TqrBaseCommandHandler {
 public:
  TqrEchoCommandHandler();
  int32_t AddSession(TqrBaseTransport& transport, const std::string& userName, const std::string& password,
                     const std::string& address, uint32_t timeout, uint32_t clientVersion, uint32_t& sessionId,
                     uint32_t& serverVersion) override;
  int32_t RemoveSession(TqrBaseTransport& transport, uint32_t sessionId) override;
  void SessionFailed(TqrBaseTransport& transport, uint32_t sessionId) override;
  void Process(TqrDataMessage& message) override;
  TqrGuid GetServerGUID() override { return guid_; }
  size_t OpenSessions() const;

 private:
  bool Failed(uint32_t sessionId) const;
  TqrGuid guid_;
  std::atomic<uint32_t> nextSession_{1};
  mutable std::mutex lock_;
  std::set<uint32_t> open_;
  std::set<uint32_t> failed_;
};

}  // namespace qr::test
