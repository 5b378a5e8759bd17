// The plug-in bases: a plug-in is a state component, and a plug-in engine
// answers or sends plug-in requests.  They sit beside the engine contract so
// that the server's plug-ins and the transports' requesting plug-ins share
// one base; how a requester reaches its server is the transport's business.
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
