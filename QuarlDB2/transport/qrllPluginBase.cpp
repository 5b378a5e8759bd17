/*
 * Ties a plugin to a command handler and an engine, each held in an atomic pointer. A setter
 * unlinks the old component, stores the new pointer, then links to it; when either component
 * announces its destruction, HandleNotification clears the matching pointer. The session events do
 * nothing here, while LogEvent forwards to LogText.
 */
#include "transport/qrllPluginBase.h"

namespace qr {

TqrBasePluginCommandHandler::TqrBasePluginCommandHandler(TComponent* owner) : TqrBasePlugin(owner) {
  SetDisplayCategory("Plugins");
}

TqrBasePluginCommandHandler::~TqrBasePluginCommandHandler() {
  if (TqrBaseCommandHandler* h = handler_.exchange(nullptr)) {
    // An exception leaving a destructor would end the process, so it is swallowed.
    try {
      UnlinkFrom(h);
    } catch (...) {
    }
  }
}

void TqrBasePluginCommandHandler::SetCommandHandler(TqrBaseCommandHandler* handler) {
  TqrBaseCommandHandler* old = handler_.load();
  if (old == handler) return;
  // Comes before any change, so an exception here leaves the old link intact.
  CheckInactive();
  if (old != nullptr) UnlinkFrom(old);
  handler_.store(handler);
  if (handler != nullptr) LinkTo(handler);
}

void TqrBasePluginCommandHandler::SetPluginEngine(TqrBasePluginEngine* engine) {
  TqrBasePluginEngine* old = engine_.load();
  if (old == engine) return;
  CheckInactive();
  if (old != nullptr) UnlinkFrom(old);
  engine_.store(engine);
  if (engine != nullptr) LinkTo(engine);
}

void TqrBasePluginCommandHandler::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  if (action == qrnaDestroying && sender != nullptr && sender == engine_.load()) {
    // Runs while engine_ is still set, so code reached from here can still load it.
    Deactivate();
    engine_.store(nullptr);
  }
  if (action == qrnaDestroying && sender != nullptr && sender == handler_.load()) handler_.store(nullptr);
  TqrBasePlugin::HandleNotification(sender, action, data);
}

void TqrBasePluginCommandHandler::SessionAdded(TqrBaseTransport&, const std::string&, uint32_t) {}
void TqrBasePluginCommandHandler::SessionRemoved(TqrBaseTransport&, uint32_t) {}
void TqrBasePluginCommandHandler::SessionLost(TqrBaseTransport&, uint32_t) {}
void TqrBasePluginCommandHandler::LogEvent(const std::string& text) { LogText(text); }

}  // namespace qr
