#include "transport/remote/remote_bodies.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/reader_writer.h"
#include "transport/wire/body_codec.h"
#include <cstring>

namespace qr {
namespace {

class ReplyStream : public TqrCustomMemoryStream {
 public:
  explicit ReplyStream(const std::vector<uint8_t>& b) {
    SetPointer(const_cast<uint8_t*>(b.data()), static_cast<int64_t>(b.size()));
  }
  int32_t Write(const void*, int32_t) override { return 0; }
};

// Runs `read` over the reply; a reply that does not read, or has bytes left
// over, is a broken peer.
template <class F>
int32_t ReadReply(const std::vector<uint8_t>& reply, F read) {
  try {
    qrOwned<ReplyStream> s(create<ReplyStream>(reply));
    qrOwned<TqrReader> r(create<TqrReader>(s.get()));
    read(*r);
    return r->BytesLeft() == 0 ? 0 : qrErrLostConnection;
  } catch (...) {
    (void)qrConvertException();
    return qrErrLostConnection;
  }
}

}  // namespace

namespace {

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
  std::string v;
  int32_t r = ReadReply(reply, [&](TqrReader& rd) { v = rd.ReadString(); });
  if (r == 0) value = std::move(v);
  return r;
}

int32_t qrReadReplyStrings(const std::vector<uint8_t>& reply, std::vector<std::string>& list) {
  std::vector<std::string> v;
  int32_t r = ReadReply(reply, [&](TqrReader& rd) {
    rd.ReadListBegin();
    while (!rd.EndOfList()) v.push_back(rd.ReadString());
    rd.ReadListEnd();
  });
  if (r == 0) list = std::move(v);
  return r;
}

int32_t qrReadReplyPairs(const std::vector<uint8_t>& reply, std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::string>> v;
  int32_t r = ReadReply(reply, [&](TqrReader& rd) {
    rd.ReadListBegin();
    while (!rd.EndOfList()) {
      std::string n = rd.ReadString();
      v.emplace_back(std::move(n), rd.ReadString());
    }
    rd.ReadListEnd();
  });
  if (r == 0) pairs = std::move(v);
  return r;
}

int32_t qrReadReplyOpen(const std::vector<uint8_t>& reply, bool& own, int32_t& context, int32_t& database) {
  bool o = false;
  int32_t c = 0, d = 0;
  int32_t r = ReadReply(reply, [&](TqrReader& rd) {
    o = rd.ReadBoolean();
    if (o) c = rd.ReadInteger();
    d = rd.ReadInteger();
  });
  if (r == 0) {
    own = o;
    context = c;
    database = d;
  }
  return r;
}

int32_t qrReadReplyCursorOpen(const std::vector<uint8_t>& reply, uint32_t& handle, int32_t& index, size_t& used) {
  try {
    qrOwned<ReplyStream> s(create<ReplyStream>(reply));
    qrOwned<TqrReader> rd(create<TqrReader>(s.get()));
    const int32_t h = rd->ReadInteger();
    const int32_t i = rd->ReadInteger();
    const int64_t left = rd->BytesLeft();
    if (left < 0 || left > int64_t(reply.size())) return qrErrLostConnection;
    handle = static_cast<uint32_t>(h);
    index = i;
    used = reply.size() - size_t(left);
    return 0;
  } catch (...) {
    (void)qrConvertException();
    return qrErrLostConnection;
  }
}

}  // namespace qr
