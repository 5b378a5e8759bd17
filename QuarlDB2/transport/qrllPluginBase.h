// Plug-in command handlers: extensions linked to a command handler that see
// its session events and may take messages before it does.
#pragma once

#include "transport/qrllTransport.h"
#include <cstdint>
#include <string>

namespace qr {

class TqrBasePluginCommandHandler {
 public:
  virtual ~TqrBasePluginCommandHandler() = default;
  // Only started plug-ins are visited.
  bool Started = true;
  virtual void SessionAdded(TqrBaseTransport& transport, const std::string& userName, uint32_t sessionId);
  virtual void SessionRemoved(TqrBaseTransport& transport, uint32_t sessionId);
  virtual void SessionLost(TqrBaseTransport& transport, uint32_t sessionId);
  // Sets handled when the message was the plug-in's own.
  virtual void Process(TqrDataMessage& message, bool& handled) = 0;
  // Where a notification's failure is written.
  virtual void LogEvent(const std::string& text);
};

}  // namespace qr
