/*
 * Builds request bodies field by field and takes typed values out of server replies. Each append
 * on TqrRemoteBody lends the bytes gathered so far to a TqrBodyWriter and takes them back, so
 * fields lie in the order of the calls. The reading functions decode into a wire struct first and
 * assign their outputs only once that succeeds, so a failed read leaves the caller's variables
 * unchanged.
 */
#include "transport/remote/remote_bodies.h"
#include "foundation/qrllErrors.h"
#include "transport/wire/bodies.h"
#include "transport/wire/body_codec.h"

namespace qr {
namespace {

// Swapping hands the buffer over without copying it, and the writer appends to what is there. The
// second swap is essential: without it bytes would be left empty.
template <class Put>
void WriteInto(std::vector<uint8_t>& bytes, Put put) {
  TqrBodyWriter w;
  w.Bytes.swap(bytes);
  (void)put(w);
  bytes.swap(w.Bytes);
}

}  // namespace

void TqrRemoteBody::Integer(int32_t v) {
  WriteInto(bytes, [&](TqrBodyWriter& w) { return w.Integer(v); });
}
void TqrRemoteBody::Int64(int64_t v) {
  WriteInto(bytes, [&](TqrBodyWriter& w) { return w.Int64(v); });
}
void TqrRemoteBody::Boolean(bool v) {
  WriteInto(bytes, [&](TqrBodyWriter& w) { return w.Boolean(v); });
}
void TqrRemoteBody::String(std::string_view s) {
  WriteInto(bytes, [&](TqrBodyWriter& w) { return w.String(std::string(s)); });
}
void TqrRemoteBody::ListBegin() {
  WriteInto(bytes, [](TqrBodyWriter& w) { return w.ListBegin(); });
}
void TqrRemoteBody::ListEnd() {
  WriteInto(bytes, [](TqrBodyWriter& w) { return w.ListEnd(); });
}
void TqrRemoteBody::Raw(const void* data, size_t length) {
  WriteInto(bytes, [&](TqrBodyWriter& w) { return w.Raw(TqrBodyBytes(static_cast<const uint8_t*>(data), length)); });
}

int32_t qrReadReplyString(const std::vector<uint8_t>& reply, std::string& value) {
  wire::StringReply r;
  if (int32_t bad = qrReadReply(reply, r)) return bad;
  value = std::move(r.Value);
  return 0;
}

int32_t qrReadReplyStrings(const std::vector<uint8_t>& reply, std::vector<std::string>& list) {
  wire::StringListReply r;
  if (int32_t bad = qrReadReply(reply, r)) return bad;
  list = std::move(r.Items);
  return 0;
}

int32_t qrReadReplyPairs(const std::vector<uint8_t>& reply, std::vector<std::pair<std::string, std::string>>& pairs) {
  wire::AliasListReply r;
  if (int32_t bad = qrReadReply(reply, r)) return bad;
  pairs = std::move(r.Aliases);
  return 0;
}

int32_t qrReadReplyOpen(const std::vector<uint8_t>& reply, bool& own, int32_t& context, int32_t& database) {
  wire::DatabaseOpen2Reply r;
  if (int32_t bad = qrReadReply(reply, r)) return bad;
  own = r.OwnContext;
  context = static_cast<int32_t>(r.Context);
  database = static_cast<int32_t>(r.Database);
  return 0;
}

int32_t qrReadReplyCursorOpen(const std::vector<uint8_t>& reply, uint32_t& handle, int32_t& index, size_t& used) {
  wire::CursorOpenReply r;
  if (!r.Decode(reply)) return qrErrLostConnection;
  handle = r.Handle;
  index = r.IndexId;
  // Counts the reply bytes outside the dictionary: a 100-byte reply with a 60-byte dictionary
  // gives 40.
  used = reply.size() - r.Dictionary.size();
  return 0;
}

}  // namespace qr
