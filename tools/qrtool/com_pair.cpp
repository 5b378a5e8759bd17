/*
 * Joins a listening and a sending COM transport, so that a remote engine calls through the client
 * side into the server side, whose handler is given the real engine. Start builds and starts the
 * pair, and the destructor takes it down in reverse. A failed Start leaves what it built for the
 * destructor.
 */
#include "com_pair.h"
#include "foundation/qrllExceptions.h"

namespace qrtool {

ComContractPair::~ComContractPair() {
  // The client's sessions close over the transport before it stops.
  remote_.reset();
  // Either transport is still null if Start failed before making it.
  if (client_) client_->Stop();
  if (server_) server_->Stop();
  handler_.SetServerEngine(nullptr);
}

int32_t ComContractPair::Start(qr::TqrBaseServerEngine* engine, const std::string& clientName,
                               const std::string& serverName, std::string& why) {
  handler_.SetServerEngine(engine);
  try {
    if (clientName.empty()) {
      auto server = std::make_unique<qr::TqrCustomCOMTransport>();
      auto client = std::make_unique<qr::TqrCustomCOMTransport>();
      qr::TqrCustomCOMTransport* listening = server.get();
      client->ServerName = "Internal";
      // The lambda holds a plain pointer, so the server transport must outlive calls to it.
      client->OnAttachTo = [listening](qr::IqrTransport* local) {
        qr::IntfPtr<qr::IqrTransport> peer;
        listening->CreateTransportProxy(local, peer);
        return peer;
      };
      server_ = std::move(server);
      client_ = std::move(client);
    } else {
      server_ = std::make_unique<qr::TqrRegisteredCOMTransport>();
      client_ = std::make_unique<qr::TqrRegisteredCOMTransport>();
      server_->ServerName = serverName;
      client_->ServerName = clientName;
    }
    server_->Mode = qr::qrtmListen;
    server_->SetCommandHandler(&handler_);
    client_->Mode = qr::qrtmSend;
    server_->Start();
    client_->Start();
    remote_.reset(qr::create<qr::TqrRemoteServerEngine>());
    remote_->SetTransport(client_.get());
    remote_->SetActive(true);
    return 0;
  } catch (const qr::EqrBaseException& e) {
    why = e.GetErrorText();
    // 0 means success to the caller, so an error without a code is mapped to another value.
    return e.ErrorCode != 0 ? e.ErrorCode : qr::qrErrCannotConnect;
  }
}

}  // namespace qrtool
