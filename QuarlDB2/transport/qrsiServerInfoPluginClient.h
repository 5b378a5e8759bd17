// The client side of the server-information plug-in: every operation is one
// plug-in request (messages 416 to 425) through the session it is given.
//
// Invariants:
//   1. It works only while started, and it cannot be activated without a
//      session that offers IqrSessionRequests.
//   2. A failed request leaves the out value neutral (zero, the null GUID,
//      empty text) and the list empty.
//   3. A reply is never read past its length: a fixed-size reply of another
//      length fails the consistency check naming this module, and a
//      string list that does not fill its reply exactly answers
//      `qrErrLostConnection` (11276).
#pragma once

#include "contract/qrsiServerInfoPluginBase.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

class TqrRemoteServerInfoPlugin : public TqrBaseServerInfoPlugin {
  QR_CLASS(TqrRemoteServerInfoPlugin, TqrBaseServerInfoPlugin)
 public:
  explicit TqrRemoteServerInfoPlugin(TComponent* owner = nullptr);

  bool IsRequester() const override { return true; }

  [[nodiscard]] int32_t GetServerDateTime(TDateTime& value) override;
  [[nodiscard]] int32_t GetServerSystemTime(TqrSystemTime& value) override;
  [[nodiscard]] int32_t GetNewGUID(TqrGUID& value) override;
  [[nodiscard]] int32_t GetServerInstanceGUID(TqrGUID& value) override;
  [[nodiscard]] int32_t GetServerVersion(int32_t& value) override;
  [[nodiscard]] int32_t GetServerVersionText(std::string& value) override;
  // The list operations replace the list's contents.
  [[nodiscard]] int32_t GetComponentNames(std::vector<std::string>& list) override;
  // A name over 255 characters is cut to 255.
  [[nodiscard]] int32_t GetComponentStatisticsNames(std::string_view name, std::vector<std::string>& list) override;
  [[nodiscard]] int32_t GetComponentStatisticsValues(std::string_view name, std::vector<std::string>& list) override;
  [[nodiscard]] int32_t GetAllComponentInfo(std::vector<std::string>& list) override;

 private:
  // One request with a fixed-size reply of `size` bytes copied to `out`.
  int32_t FixedRequest(uint32_t msgId, void* out, uint32_t size);
  // One request answered by a string list.
  int32_t ListRequest(uint32_t msgId, const std::string* name, std::vector<std::string>& list);
};

// The 256 bytes of a short string: a length byte, then at most 255
// characters (a longer text is cut), the rest zero.
void qrPutShortString256(std::string_view text, uint8_t (&bytes)[256]);

// Registers (and removes) the server-information plug-in's transport classes
// as component classes: the client plug-in and the command handler's side.
void qrRegisterServerInfoPluginTransport();
void qrUnregisterServerInfoPluginTransport();

}  // namespace qr
