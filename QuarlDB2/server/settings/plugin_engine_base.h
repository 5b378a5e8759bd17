// The plug-in bases as far as the server side needs them: a plug-in is a
// state component, and a plug-in engine answers or sends plug-in requests.
// The transports' own plug-in layer (sessions, requests, command handlers)
// takes these over; until then a plug-in engine here never sends requests.
#pragma once

#include "foundation/qrllExceptions.h"
#include "foundation/state_component.h"
#include <cstdint>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrPluginException, EqrStateComponentException);
QR_DECLARE_ENGINE_EXCEPTION(EqrPluginEngineException, EqrPluginException);

class TqrBasePlugin : public TqrStateComponent {
  QR_CLASS(TqrBasePlugin, TqrStateComponent)
  QR_COMPONENT_EXCEPTION(EqrPluginException)
 public:
  using TqrStateComponent::TqrStateComponent;
};

class TqrBasePluginEngine : public TqrBasePlugin {
  QR_CLASS(TqrBasePluginEngine, TqrBasePlugin)
  QR_COMPONENT_EXCEPTION(EqrPluginEngineException)
 public:
  // Display category "Plugins".
  explicit TqrBasePluginEngine(TComponent* owner) : TqrBasePlugin(owner) { SetDisplayCategory("Plugins"); }

  // Whether this class sends its requests to a server; false here.
  virtual bool IsRequester() const { return false; }
  // Milliseconds a request may take (0 at creation).
  uint32_t Timeout = 0;
};

}  // namespace qr
