/*
 * Asks a server for its clock, GUIDs, version and component statistics, one request message per
 * call. Answers of a known size go through FixedRequest and string lists through ListRequest; both
 * check that the plug-in is started before sending and hand back a non-zero result code unchanged.
 * Outputs are cleared before the request, so a failed call leaves zero or empty values, not old
 * ones. The last two functions register and unregister the client class together with its command
 * handler.
 */
#include "transport/qrsiServerInfoPluginClient.h"
#include "contract/server_contract.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "transport/qrllTransport.h"
#include "transport/qrsiServerInfoPluginCommandHandler.h"
#include "transport/wire/bodies.h"
#include <algorithm>
#include <bit>
#include <cstring>

namespace qr {

namespace {

constexpr const char* kModule = "qrsiServerInfoPluginClient";

}  // namespace

// Length byte first, then the text, then zeros: "abc" gives 3, the three letters and 252 zeros.
// The zero fill matters because callers send all 256 bytes, whatever the text's length.
void qrPutShortString256(std::string_view text, uint8_t (&bytes)[256]) {
  std::memset(bytes, 0, sizeof bytes);
  const size_t n = std::min<size_t>(text.size(), 255);
  bytes[0] = static_cast<uint8_t>(n);
  std::memcpy(bytes + 1, text.data(), n);
}

TqrRemoteServerInfoPlugin::TqrRemoteServerInfoPlugin(TComponent* owner) : TqrBaseServerInfoPlugin(owner) {}

// On a non-zero code `out` is not written, so callers decode their buffer only after a 0.
int32_t TqrRemoteServerInfoPlugin::FixedRequest(uint32_t msgId, void* out, uint32_t size) {
  CheckStarted();
  std::vector<uint8_t> reply;
  const int32_t r = SendRequest(msgId, nullptr, 0, reply);
  if (r != 0) return r;
  // Must stay ahead of the copy, which reads `size` bytes from the reply.
  QR_CHECK(reply.size() == size, kModule);
  std::memcpy(out, reply.data(), size);
  return 0;
}

// A null `name` sends no body, while an empty one still sends 256 zero bytes.
int32_t TqrRemoteServerInfoPlugin::ListRequest(uint32_t msgId, const std::string* name,
                                              std::vector<std::string>& list) {
  list.clear();
  CheckStarted();
  uint8_t body[256];
  if (name != nullptr) qrPutShortString256(*name, body);
  std::vector<uint8_t> reply;
  int32_t r = SendRequest(msgId, name != nullptr ? body : nullptr, name != nullptr ? 256 : 0, reply);
  if (r != 0) return r;
  wire::StringListReply items;
  if (!items.DecodeWhole(reply)) return qrErrLostConnection;
  // Assigned only once the whole reply has decoded, so a malformed one leaves the list empty.
  list = std::move(items.Items);
  return 0;
}

int32_t TqrRemoteServerInfoPlugin::GetServerDateTime(TDateTime& value) {
  value = 0;
  uint8_t bytes[8];
  const int32_t r = FixedRequest(416, bytes, 8);
  if (r == 0) value = std::bit_cast<double>(qrGetLE64(bytes));
  return r;
}

int32_t TqrRemoteServerInfoPlugin::GetServerSystemTime(TqrSystemTime& value) {
  value = TqrSystemTime{};
  uint8_t bytes[16];
  const int32_t r = FixedRequest(417, bytes, 16);
  if (r != 0) return r;
  // Wire order, with DayOfWeek ahead of Day; field i sits at byte 2 * i, so Milliseconds is read
  // from 14.
  uint16_t* fields[8] = {&value.Year, &value.Month, &value.DayOfWeek, &value.Day,
                         &value.Hour, &value.Minute, &value.Second, &value.Milliseconds};
  for (int i = 0; i < 8; ++i) *fields[i] = qrGetLE16(bytes + 2 * i);
  return 0;
}

int32_t TqrRemoteServerInfoPlugin::GetNewGUID(TqrGUID& value) {
  value = TqrGUID{};
  uint8_t bytes[16];
  const int32_t r = FixedRequest(418, bytes, 16);
  if (r == 0) value = TqrGUID::FromBytes(bytes);
  return r;
}

int32_t TqrRemoteServerInfoPlugin::GetServerInstanceGUID(TqrGUID& value) {
  value = TqrGUID{};
  uint8_t bytes[16];
  const int32_t r = FixedRequest(419, bytes, 16);
  if (r == 0) value = TqrGUID::FromBytes(bytes);
  return r;
}

int32_t TqrRemoteServerInfoPlugin::GetServerVersion(int32_t& value) {
  value = 0;
  uint8_t bytes[4];
  const int32_t r = FixedRequest(420, bytes, 4);
  if (r == 0) value = static_cast<int32_t>(qrGetLE32(bytes));
  return r;
}

int32_t TqrRemoteServerInfoPlugin::GetServerVersionText(std::string& value) {
  value.clear();
  uint8_t bytes[256];
  const int32_t r = FixedRequest(425, bytes, 256);
  // The length byte is at most 255, so the text ends within the 256 bytes.
  if (r == 0) value.assign(reinterpret_cast<const char*>(bytes + 1), bytes[0]);
  return r;
}

int32_t TqrRemoteServerInfoPlugin::GetComponentNames(std::vector<std::string>& list) {
  return ListRequest(421, nullptr, list);
}

int32_t TqrRemoteServerInfoPlugin::GetComponentStatisticsNames(std::string_view name, std::vector<std::string>& list) {
  // The copy keeps the name valid if it views an element of `list`, which ListRequest clears
  // first.
  const std::string text(name);
  return ListRequest(422, &text, list);
}

int32_t TqrRemoteServerInfoPlugin::GetComponentStatisticsValues(std::string_view name, std::vector<std::string>& list) {
  const std::string text(name);
  return ListRequest(423, &text, list);
}

int32_t TqrRemoteServerInfoPlugin::GetAllComponentInfo(std::vector<std::string>& list) {
  return ListRequest(424, nullptr, list);
}

void qrRegisterServerInfoPluginTransport() {
  TqrRegisterableComponent::RegisterComponentClass<TqrServerInfoPluginCommandHandler>();
  TqrRegisterableComponent::RegisterComponentClass<TqrRemoteServerInfoPlugin>();
}

// Reverse order of registration.
void qrUnregisterServerInfoPluginTransport() {
  TqrRegisterableComponent::UnregisterComponentClass<TqrRemoteServerInfoPlugin>();
  TqrRegisterableComponent::UnregisterComponentClass<TqrServerInfoPluginCommandHandler>();
}

}  // namespace qr
