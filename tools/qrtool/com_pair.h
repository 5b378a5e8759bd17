// `contract-run --via com:`: the remote engine over the object-interface
// transport to a command handler around an engine of this same process.
// "com:" joins a custom pair in code; "com:NAME" registers the server under
// the --com-server name and lets the client look NAME up.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "transport/handler/qrchCommandHandler.h"
#include "transport/media/qrtcCOMTransport.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include <memory>
#include <string>

namespace qr {
class TqrBaseServerEngine;
}  // namespace qr

namespace qrtool {

class ComContractPair {
 public:
  ComContractPair() = default;
  ComContractPair(const ComContractPair&) = delete;
  ComContractPair& operator=(const ComContractPair&) = delete;
  ~ComContractPair();

  // `clientName` empty: the custom pair; otherwise the registered one, the
  // server registered as `serverName`.  0, or the start's code with its
  // text in `why`.
  int32_t Start(qr::TqrBaseServerEngine* engine, const std::string& clientName, const std::string& serverName,
                std::string& why);
  qr::TqrRemoteServerEngine* Engine() const { return remote_.get(); }
  // The server side's command handler, to link plug-ins to before Start.
  qr::TqrServerCommandHandler& Handler() { return handler_; }

 private:
  qr::TqrServerCommandHandler handler_;
  std::unique_ptr<qr::TqrBaseCOMTransport> server_, client_;
  qr::qrOwned<qr::TqrRemoteServerEngine> remote_;
};

}  // namespace qrtool
