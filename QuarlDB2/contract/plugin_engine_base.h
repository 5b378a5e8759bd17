// The plug-in bases: a plug-in is a state component, and a plug-in engine
// answers or sends plug-in requests.  They sit beside the engine contract so
// that the server's plug-ins and the transports' requesting plug-ins share
// one base; how a requester's session reaches its server is the session's
// business (IqrSessionRequests).
//
// Invariants of a requesting plug-in engine:
//   1. It is never active without a session that offers IqrSessionRequests
//      (activation fails with "No Session assigend" or "The Session must
//      support IqrSessionRequests").
//   2. It is notify-linked to its session and depends on it: the session's
//      stop stops it, and the session's destruction deactivates it and makes
//      it forget the session.
//   3. Only a requester may have a session or send requests (consistency
//      check naming qrllPluginBase).
#pragma once

#include "foundation/qrllExceptions.h"
#include "foundation/state_component.h"
#include <cstdint>
#include <vector>

namespace qr {

class TStream;

// Plug-in requests: `requester` is the plug-in engine that sends them.
class IqrSessionRequests {
 public:
  virtual ~IqrSessionRequests() = default;
  // The reply body into `reply`; the result is the reply's code.
  virtual int32_t Request(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                          std::vector<uint8_t>& reply, uint32_t timeout) = 0;
  // The reply body into a stream (mode 1: replaces, rewound; 2: appended).
  virtual int32_t RequestToStream(void* requester, int32_t priority, uint32_t msgId, const void* data,
                                  uint32_t length, TStream& reply, uint8_t mode, uint32_t timeout) = 0;
  virtual void Post(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                    uint32_t timeout) = 0;
};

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

  // The session component the requests go through (not owned).
  TqrComponent* GetSession() const { return session_; }
  // Needs a requester, and an inactive engine when the value changes.
  virtual void SetSession(TqrComponent* session);
  // One request through the session with this engine's Timeout;
  // `qrErrCannotConnect` (11278) when there is no session or it offers no
  // IqrSessionRequests.
  [[nodiscard]] int32_t SendRequest(uint32_t msgId, const void* data, uint32_t length, std::vector<uint8_t>& reply,
                                    int32_t priority = 0);
  [[nodiscard]] int32_t SendRequest(uint32_t msgId, const void* data, uint32_t length, TStream& reply, uint8_t mode,
                                    int32_t priority = 0);

  bool DependsOn(TqrComponent* component) const override {
    return IsRequester() && component != nullptr && component == session_;
  }
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;

 protected:
  void DoActivate() override;

 private:
  IqrSessionRequests* Requests() const;
  TqrComponent* session_ = nullptr;
};

}  // namespace qr
