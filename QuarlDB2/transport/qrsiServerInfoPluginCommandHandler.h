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
#include "foundation/component.h"
#include "transport/qrllPluginBase.h"
#include <atomic>

namespace qr {

class TqrServerInfoPluginCommandHandler : public TqrRegisterableComponent, public TqrBasePluginCommandHandler {
  QR_CLASS(TqrServerInfoPluginCommandHandler, TqrRegisterableComponent)
 public:
  explicit TqrServerInfoPluginCommandHandler(TComponent* owner = nullptr);

  // The plug-in engine answering the requests (not owned; null: none).
  TqrBaseServerInfoPlugin* GetPluginEngine() const { return engine_.load(); }
  // Linked to it so that the server's component walk finds this handler;
  // the engine being destroyed unlinks it.
  void SetPluginEngine(TqrBaseServerInfoPlugin* engine);

  void Process(TqrDataMessage& message, bool& handled) override;

 protected:
  // The plug-in engine being destroyed is forgotten.
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;

 private:
  std::atomic<TqrBaseServerInfoPlugin*> engine_{nullptr};
};

}  // namespace qr
