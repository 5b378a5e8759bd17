// Plug-in command handlers: extensions linked to a command handler that see
// its session events and may take messages before it does.
//
// A plug-in command handler is a state component that depends on the plug-in
// engine it answers from: activating it activates the engine first, the
// engine's stop stops it, and the engine's destruction deactivates it and
// makes it forget the engine.  Only a started handler is offered messages.
// It is notify-linked to its command handler (and then in that handler's
// plug-in list); the command handler's destruction only makes it forget the
// handler.
#pragma once

#include "contract/plugin_engine_base.h"
#include "transport/qrllTransport.h"
#include <atomic>
#include <cstdint>
#include <string>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrPluginCommandHandlerException, EqrPluginException);

class TqrBasePluginCommandHandler : public TqrBasePlugin {
  QR_CLASS(TqrBasePluginCommandHandler, TqrBasePlugin)
  QR_COMPONENT_EXCEPTION(EqrPluginCommandHandlerException)
 public:
  explicit TqrBasePluginCommandHandler(TComponent* owner = nullptr);
  // Leaves its command handler's plug-in list also when freed without
  // BeforeDestruction.
  ~TqrBasePluginCommandHandler() override;

  // The command handler it is a plug-in of (not owned); changed only while
  // inactive, and notify-linked.
  TqrBaseCommandHandler* GetCommandHandler() const { return handler_.load(); }
  virtual void SetCommandHandler(TqrBaseCommandHandler* handler);

  // The plug-in engine it depends on (not owned); changed only while
  // inactive, and notify-linked.
  TqrBasePluginEngine* GetBasePluginEngine() const { return engine_.load(); }
  virtual void SetPluginEngine(TqrBasePluginEngine* engine);

  virtual void SessionAdded(TqrBaseTransport& transport, const std::string& userName, uint32_t sessionId);
  virtual void SessionRemoved(TqrBaseTransport& transport, uint32_t sessionId);
  virtual void SessionLost(TqrBaseTransport& transport, uint32_t sessionId);
  // Sets handled when the message was the plug-in's own.
  virtual void Process(TqrDataMessage& message, bool& handled) = 0;
  // Where a notification's failure is written: the event log.
  virtual void LogEvent(const std::string& text);

  bool DependsOn(TqrComponent* component) const override {
    return component != nullptr && component == engine_.load();
  }
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;

 private:
  std::atomic<TqrBasePluginEngine*> engine_{nullptr};
  std::atomic<TqrBaseCommandHandler*> handler_{nullptr};
};

}  // namespace qr
