// Registration of the server engine's classes.
#include "server/register_server.h"
#include "foundation/component.h"
#include "mapping/mapper_services.h"
#include "server/maintenance/server_task.h"
#include "server/qrseRefIntEngine.h"
#include "server/server_engine.h"
#include "server/settings/qrsiServerInfoPluginServer.h"

namespace qr {

void qrRegisterServer() {
  TqrRegisterableComponent::RegisterComponentClass<TqrServerEngine>();
  TqrRegisterableComponent::RegisterComponentClass<TqrServerInfoPlugin>();
  qrRegisterRefIntEngines();
  // Maintenance tasks map records on their own threads (server_task.h).
  qrSetMapperCursorAccessMaker(&qrServerMapperCursorAccess);
}

void qrUnregisterServer() {
  qrSetMapperCursorAccessMaker(nullptr);
  qrUnregisterRefIntEngines();
  TqrRegisterableComponent::UnregisterComponentClass<TqrServerInfoPlugin>();
  TqrRegisterableComponent::UnregisterComponentClass<TqrServerEngine>();
}

}  // namespace qr
