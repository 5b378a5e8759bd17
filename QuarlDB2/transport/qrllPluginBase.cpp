#include "transport/qrllPluginBase.h"

namespace qr {

void TqrBasePluginCommandHandler::SessionAdded(TqrBaseTransport&, const std::string&, uint32_t) {}
void TqrBasePluginCommandHandler::SessionRemoved(TqrBaseTransport&, uint32_t) {}
void TqrBasePluginCommandHandler::SessionLost(TqrBaseTransport&, uint32_t) {}
void TqrBasePluginCommandHandler::LogEvent(const std::string&) {}

}  // namespace qr
