/*
 * Turns server-information requests into calls on the linked plug-in engine and packs what comes
 * back into a reply. Process claims a message by its number, then either packs a fixed-size value
 * inside the switch or leaves the switch for the list requests, which share one list and one reply
 * helper. No state is kept between messages, so the engine link is the only thing that has to be
 * set up beforehand.
 */
#include "transport/qrsiServerInfoPluginCommandHandler.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "transport/qrllTransport.h"
#include "transport/qrsiServerInfoPluginClient.h"
#include "transport/wire/bodies.h"
#include <bit>

namespace qr {

namespace {

constexpr uint32_t kFirstInfoMessage = 416, kLastInfoMessage = 425;

// The component name of a 422 or 423 body; false when the body is shorter
// than 256 bytes or than its length byte claims.
bool ReadNameBody(const TqrDataMessage& message, std::string& name) {
  if (message.Data == nullptr || message.DataLength < 256) return false;
  const uint8_t length = message.Data[0];
  // The largest length byte, 255, needs 1 + 255 = 256 bytes, which the check above already grants;
  // this line keeps the bound should that minimum ever be lowered.
  if (1 + static_cast<int32_t>(length) > message.DataLength) return false;
  // The copy goes by the length byte, so the zero padding after the name is left out.
  name.assign(reinterpret_cast<const char*>(message.Data + 1), length);
  return true;
}

// The list when the result is 0, else no body.
void ReplyList(uint32_t msgId, int32_t result, const std::vector<std::string>& list) {
  std::vector<uint8_t> body;
  if (result == 0) {
    wire::StringListReply reply;
    reply.Items = list;
    // A list that cannot be encoded turns a successful result into an error, and the clear keeps
    // half-written bytes out of that error's reply.
    if (!reply.Encode(body)) {
      body.clear();
      result = qrErrInvalidParameter;
    }
  }
  TqrBaseTransport::Reply(msgId, result, body.empty() ? nullptr : body.data(), static_cast<uint32_t>(body.size()));
}

}  // namespace

TqrServerInfoPluginCommandHandler::TqrServerInfoPluginCommandHandler(TComponent* owner)
    : TqrBasePluginCommandHandler(owner) {}

void TqrServerInfoPluginCommandHandler::SetPluginEngine(TqrBasePluginEngine* engine) {
  // GetPluginEngine casts without a check of its own, so a wrong engine has to be refused here,
  // before the base class stores it.
  if (engine != nullptr && !engine->Is<TqrBaseServerInfoPlugin>()) RaiseError(qrErrInvalidParameter);
  TqrBasePluginCommandHandler::SetPluginEngine(engine);
}

void TqrServerInfoPluginCommandHandler::Process(TqrDataMessage& message, bool& handled) {
  const uint32_t id = message.MessageId;
  // The message is claimed before the engine is looked up, so a missing engine is answered here
  // and not passed on to another plug-in.
  handled = id >= kFirstInfoMessage && id <= kLastInfoMessage;
  if (!handled) return;
  TqrBaseServerInfoPlugin* engine = GetPluginEngine();
  if (engine == nullptr) {
    TqrBaseTransport::Reply(id, qrErrNotSupported);
    return;
  }
  int32_t r = 0;
  switch (id) {
    case 416: {
      TDateTime value = 0;
      r = engine->GetServerDateTime(value);
      uint8_t bytes[8];
      // The date travels as the bits of a double, low byte first: 1.0 is sent as 00 00 00 00 00 00
      // F0 3F.
      qrPutLE64(bytes, std::bit_cast<uint64_t>(static_cast<double>(value)));
      TqrBaseTransport::Reply(id, r, bytes, 8);
      return;
    }
    case 417: {
      TqrSystemTime value;
      r = engine->GetServerSystemTime(value);
      uint8_t bytes[16];
      value.ToBytes(bytes);
      TqrBaseTransport::Reply(id, r, bytes, 16);
      return;
    }
    case 418:
    case 419: {
      TqrGUID value;
      r = id == 418 ? engine->GetNewGUID(value) : engine->GetServerInstanceGUID(value);
      uint8_t bytes[16];
      value.ToBytes(bytes);
      TqrBaseTransport::Reply(id, r, bytes, 16);
      return;
    }
    case 420: {
      int32_t value = 0;
      r = engine->GetServerVersion(value);
      uint8_t bytes[4];
      qrPutLE32(bytes, static_cast<uint32_t>(value));
      TqrBaseTransport::Reply(id, r, bytes, 4);
      return;
    }
    case 425: {
      std::string value;
      r = engine->GetServerVersionText(value);
      uint8_t bytes[256];
      qrPutShortString256(value, bytes);
      TqrBaseTransport::Reply(id, r, bytes, 256);
      return;
    }
    // Messages 421 to 424 have no case above and go on to the list part.
    default: break;
  }
  std::vector<std::string> list;
  std::string name;
  if (id == 422 || id == 423) {
    if (!ReadNameBody(message, name)) {
      TqrBaseTransport::Reply(id, qrErrInvalidParameter);
      return;
    }
    r = id == 422 ? engine->GetComponentStatisticsNames(name, list) : engine->GetComponentStatisticsValues(name, list);
  } else {
    // With 422 and 423 taken above, the number left beside 421 is 424.
    r = id == 421 ? engine->GetComponentNames(list) : engine->GetAllComponentInfo(list);
  }
  ReplyList(id, r, list);
}

}  // namespace qr
