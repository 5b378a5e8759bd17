// The checked readers of the replies the remote objects get.  A reply is a rogue server's input: each reader answers
// `qrErrLostConnection` (11276) for a body that does not read as expected,
// never an over-read or a half-filled result.
#pragma once

#include "foundation/qrllErrors.h"
#include "transport/wire/bodies.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qr {

// Filer values written into a byte vector one by one, in the encoding of
// wire/body_codec.h (the request bodies themselves are wire/bodies.h's).
struct TqrRemoteBody {
  std::vector<uint8_t> bytes;
  void Integer(int32_t v);
  void Boolean(bool v);
  // Always the 64-bit tag.
  void Int64(int64_t v);
  void String(std::string_view s);
  void ListBegin();
  void ListEnd();
  // Raw bytes without a tag.
  void Raw(const void* data, size_t length);
};

// A reply decoded whole into the message's reply struct; one that does not
// decode, or leaves bytes over, is a broken peer.
template <class Reply>
[[nodiscard]] int32_t qrReadReply(const std::vector<uint8_t>& reply, Reply& out) {
  return out.DecodeWhole(reply) ? 0 : qrErrLostConnection;
}

[[nodiscard]] int32_t qrReadReplyString(const std::vector<uint8_t>& reply, std::string& value);
[[nodiscard]] int32_t qrReadReplyStrings(const std::vector<uint8_t>& reply, std::vector<std::string>& list);
// A list of name, value pairs.
[[nodiscard]] int32_t qrReadReplyPairs(const std::vector<uint8_t>& reply,
                                       std::vector<std::pair<std::string, std::string>>& pairs);
// The database-open reply: own-context flag, [context handle], database handle.
[[nodiscard]] int32_t qrReadReplyOpen(const std::vector<uint8_t>& reply, bool& own, int32_t& context,
                                      int32_t& database);

// The head of a cursor-open reply: cursor handle and index id; `used` is
// where the dictionary that follows them begins.
[[nodiscard]] int32_t qrReadReplyCursorOpen(const std::vector<uint8_t>& reply, uint32_t& handle, int32_t& index,
                                            size_t& used);

}  // namespace qr
