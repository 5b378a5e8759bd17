#include "transport/remote/remote_bodies.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/reader_writer.h"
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

void TqrRemoteBody::Integer(int32_t v) {
  if (v >= -128 && v <= 127) {
    bytes.push_back(2);
    bytes.push_back(static_cast<uint8_t>(v));
  } else if (v >= -32768 && v <= 32767) {
    bytes.push_back(3);
    uint8_t b[2];
    qrPutLE16(b, static_cast<uint16_t>(v));
    bytes.insert(bytes.end(), b, b + 2);
  } else {
    bytes.push_back(4);
    uint8_t b[4];
    qrPutLE32(b, static_cast<uint32_t>(v));
    bytes.insert(bytes.end(), b, b + 4);
  }
}

void TqrRemoteBody::Int64(int64_t v) {
  bytes.push_back(19);
  uint8_t b[8];
  qrPutLE64(b, static_cast<uint64_t>(v));
  bytes.insert(bytes.end(), b, b + 8);
}

void TqrRemoteBody::Boolean(bool v) { bytes.push_back(v ? 9 : 8); }

void TqrRemoteBody::String(std::string_view s) {
  if (s.size() <= 255) {
    bytes.push_back(6);
    bytes.push_back(static_cast<uint8_t>(s.size()));
  } else {
    bytes.push_back(12);
    uint8_t b[4];
    qrPutLE32(b, static_cast<uint32_t>(s.size()));
    bytes.insert(bytes.end(), b, b + 4);
  }
  bytes.insert(bytes.end(), s.begin(), s.end());
}

void TqrRemoteBody::Raw(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  bytes.insert(bytes.end(), p, p + length);
}

void TqrPackedBody::U32(size_t at, uint32_t v) { qrPutLE32(bytes.data() + at, v); }

bool TqrPackedBody::SStr(size_t at, std::string_view s) {
  if (s.size() > 255) return false;
  bytes[at] = static_cast<uint8_t>(s.size());
  std::memcpy(bytes.data() + at + 1, s.data(), s.size());
  return true;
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
