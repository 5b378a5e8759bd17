// The server side of the server-information plug-in over the wire: linked
// to a command handler, it takes messages 416 to 425 and answers each from
// the plug-in engine it is given.
//
// Invariants:
//   1. Any other message is left for the next plug-in (handled stays false).
//   2. A name body (422, 423) is read only within the body: one shorter than
//      256 bytes, or than its length byte claims, is answered with
//      `qrErrInvalidParameter` (9986) and no body.
//   3. While no plug-in engine is linked every message of the range is
//      answered with `qrErrNotSupported` (12289) and no body.
#pragma once

#include "contract/qrsiServerInfoPluginBase.h"
#include "transport/qrllPluginBase.h"

namespace qr {

class TqrServerInfoPluginCommandHandler : public TqrBasePluginCommandHandler {
  QR_CLASS(TqrServerInfoPluginCommandHandler, TqrBasePluginCommandHandler)
 public:
  explicit TqrServerInfoPluginCommandHandler(TComponent* owner = nullptr);

  // The plug-in engine answering the requests (not owned; null: none).
  TqrBaseServerInfoPlugin* GetPluginEngine() const {
    return static_cast<TqrBaseServerInfoPlugin*>(GetBasePluginEngine());
  }
  // Only a server-information plug-in engine (or none) is accepted.
  void SetPluginEngine(TqrBasePluginEngine* engine) override;

  void Process(TqrDataMessage& message, bool& handled) override;
};

}  // namespace qr
