// The concrete server component a program places beside its engine: the
// base server with its two component references published.
#pragma once

#include "server/qrBaseServerComp.h"

namespace qr {

class TqrServerManager : public TqrBaseServer {
  QR_CLASS(TqrServerManager, TqrBaseServer)
 public:
  using TqrBaseServer::TqrBaseServer;

  // The published references (set through SetServerEngine / SetSqlEngine).
  TqrBaseServerEngine* ServerEngine() const { return GetServerEngine(); }
  TqrComponent* SQLEngine() const { return GetSqlEngine(); }
};

}  // namespace qr
