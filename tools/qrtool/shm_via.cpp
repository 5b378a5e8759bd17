#include "shm_via.h"
#include "foundation/qrllExceptions.h"
#include "foundation/value_conversion.h"
#include "transport/media/qrllDiscovery.h"
#include <cstdio>

namespace qrtool {

bool ParseShmVia(const std::string& via, std::string& name, uint16_t& port) {
  const std::string scheme = "shm://";
  if (via.compare(0, scheme.size(), scheme) != 0) return false;
  const std::string rest = via.substr(scheme.size());
  const size_t at = rest.rfind('@');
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
  shm->Mode = qr::qrtmListen;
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
