// Registration of the server engine's classes.
#include "server/register_server.h"
#include "foundation/component.h"
#include "server/server_engine.h"

namespace qr {

void qrRegisterServer() { TqrRegisterableComponent::RegisterComponentClass<TqrServerEngine>(); }

void qrUnregisterServer() { TqrRegisterableComponent::UnregisterComponentClass<TqrServerEngine>(); }

}  // namespace qr
