/*
 * Ties a requesting plug-in engine to one session and sends its requests through it. SetSession
 * stores and links the session, DoActivate refuses to start without a usable one, SendRequest
 * looks up the request interface again on each call, and HandleNotification forgets the session
 * when it is destroyed.
 */
#include "contract/plugin_engine_base.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllErrors.h"

namespace qr {

namespace {
constexpr const char* kModule = "qrllPluginBase";
}  // namespace

// A cast of null gives null, so a missing session and one without the interface look the same
// here; DoActivate tests session_ first to tell them apart.
IqrSessionRequests* TqrBasePluginEngine::Requests() const { return dynamic_cast<IqrSessionRequests*>(session_); }

void TqrBasePluginEngine::SetSession(TqrComponent* session) {
  QR_CHECK(IsRequester(), kModule);
  // Setting the same session again returns before the inactive check, so it is allowed while
  // active.
  if (session == session_) return;
  CheckInactive();
  if (session_ != nullptr) UnlinkFrom(session_);
  session_ = session;
  if (session_ != nullptr) LinkTo(session_);
}

int32_t TqrBasePluginEngine::SendRequest(uint32_t msgId, const void* data, uint32_t length,
                                         std::vector<uint8_t>& reply, int32_t priority) {
  QR_CHECK(IsRequester(), kModule);
  IqrSessionRequests* requests = Requests();
  if (requests == nullptr) return qrErrCannotConnect;
  return requests->Request(this, priority, msgId, data, length, reply, Timeout);
}

int32_t TqrBasePluginEngine::SendRequest(uint32_t msgId, const void* data, uint32_t length, TStream& reply,
                                         uint8_t mode, int32_t priority) {
  QR_CHECK(IsRequester(), kModule);
  IqrSessionRequests* requests = Requests();
  if (requests == nullptr) return qrErrCannotConnect;
  return requests->RequestToStream(this, priority, msgId, data, length, reply, mode, Timeout);
}

void TqrBasePluginEngine::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  if (action == qrnaDestroying && sender != nullptr && sender == session_) {
    // The session is going: stop depending on it before it is gone.
    Deactivate();
    // Cleared after Deactivate, so the stop still finds its session set.
    session_ = nullptr;
  }
  TqrBasePlugin::HandleNotification(sender, action, data);
}

void TqrBasePluginEngine::DoActivate() {
  TqrBasePlugin::DoActivate();
  if (!IsRequester()) return;
  if (session_ == nullptr) RaiseErrorRes("No Session assigend");
  if (Requests() == nullptr) RaiseErrorRes("The Session must support IqrSessionRequests");
}

}  // namespace qr
