// Registration of the server engine's classes.
#include "server/register_server.h"
#include "foundation/component.h"
#include "server/qrseRefIntEngine.h"
#include "server/server_engine.h"
#include "server/settings/qrsiServerInfoPluginServer.h"

namespace qr {

void qrRegisterServer() {
  TqrRegisterableComponent::RegisterComponentClass<TqrServerEngine>();
  TqrRegisterableComponent::RegisterComponentClass<TqrServerInfoPlugin>();
  qrRegisterRefIntEngines();
}

void qrUnregisterServer() {
  qrUnregisterRefIntEngines();
  TqrRegisterableComponent::UnregisterComponentClass<TqrServerInfoPlugin>();
  TqrRegisterableComponent::UnregisterComponentClass<TqrServerEngine>();
}

}  // namespace qr
