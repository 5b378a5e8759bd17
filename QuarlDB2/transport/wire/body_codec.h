// The two halves every message body is written and read with.  A body
// struct lists its fields once, in one `Fields(body, io)` function that both
// halves walk: the writer appends each field, the reader takes each field
// from the body and answers false at the first one that is not there or
// does not read (then the body is malformed).
//
// Two kinds of field share a body: packed fields at fixed widths (little
// endian; a short string takes 256 bytes, its length byte first, zero
// filled) and filer values (a tag byte, then the value; the writer always
// picks the smallest tag the reader accepts, and a 64-bit Int64 keeps its
// 64-bit tag).  Byte blocks are views: a decoded body points into the bytes
// it was decoded from, an encoded one into the caller's data.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllWideString.h"
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qr {

class TqrReader;
class TqrCustomMemoryStream;

using TqrBodyBytes = std::span<const uint8_t>;

// Appends fields to `Bytes`.  Only a short string longer than 255 bytes
// cannot be written (false: it is never cut).
class TqrBodyWriter {
 public:
  static constexpr bool Reading = false;
  std::vector<uint8_t> Bytes;

  bool U8(const uint8_t& v);
  bool U16(const uint16_t& v);
  bool U32(const uint32_t& v);
  bool I32(const int32_t& v) { return U32(static_cast<uint32_t>(v)); }
  bool U64(const uint64_t& v);
  // A packed flag: `trueByte` or 0.
  bool Flag(const bool& v, uint8_t trueByte);
  bool SStr(const std::string& s);
  // Raw bytes without a tag or a length; also the body's tail.
  bool Raw(const TqrBodyBytes& b);
  // A block whose length the body gave before: it must be that long.
  bool Raw(const TqrBodyBytes& b, size_t n) { return b.size() == n && Raw(b); }
  bool Tail(const TqrBodyBytes& b) { return Raw(b); }

  bool Integer(const int32_t& v);
  // An object handle as an Integer (its bits as a signed value).
  bool IntHandle(const uint32_t& v) { return Integer(static_cast<int32_t>(v)); }
  bool Int64(const int64_t& v);
  bool Boolean(const bool& v);
  bool String(const std::string& s);
  bool WideString(const TqrWideString& s);
  bool ListBegin();
  bool ListEnd();
  // A list's items follow until its end mark; the writer writes the mark.
  bool AtListEnd() const { return false; }
  // A count of what follows (an Integer); `minBytes` is the reader's business.
  bool Count(const int32_t& n, int32_t) { return Integer(n); }
  // The writer writes what it is given; refusing a value is the reader's task.
  bool Check(bool) const { return true; }
};

// Takes fields from a body that is hostile input: nothing is read past its
// end, a count or length is checked against the bytes really left, and
// every failure is a false answer (no exception leaves it).
class TqrBodyReader {
 public:
  static constexpr bool Reading = true;
  TqrBodyReader(const uint8_t* data, size_t length);
  ~TqrBodyReader();
  TqrBodyReader(const TqrBodyReader&) = delete;
  TqrBodyReader& operator=(const TqrBodyReader&) = delete;

  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U32(uint32_t& v);
  bool I32(int32_t& v);
  bool U64(uint64_t& v);
  // Any byte but 0 is true.
  bool Flag(bool& v, uint8_t);
  bool SStr(std::string& s);
  // Exactly `n` raw bytes.
  bool Raw(TqrBodyBytes& b, size_t n);
  // All that is left.
  bool Tail(TqrBodyBytes& b);

  bool Integer(int32_t& v);
  bool IntHandle(uint32_t& v) {
    int32_t i = 0;
    if (!Integer(i)) return false;
    v = static_cast<uint32_t>(i);
    return true;
  }
  // The 64-bit tag or any Integer.
  bool Int64(int64_t& v);
  bool Boolean(bool& v);
  bool String(std::string& s);
  bool WideString(TqrWideString& s);
  bool ListBegin();
  bool ListEnd();
  // A count of values each at least `minBytes` long: never negative, and
  // they must fit in what is left.
  bool Count(int32_t& n, int32_t minBytes);
  bool Check(bool ok) const { return ok; }

  // The end mark of a list is next (false at the end of the body).
  bool AtListEnd();
  // What the next filer value is (false at the end of the body).
  bool NextIsInteger();
  bool NextIsString();
  size_t Left() const;

 private:
  TqrReader& Filer();
  template <class F>
  bool Guard(F&& f);

  const uint8_t* data_;
  size_t length_;
  size_t at_ = 0;  // packed position, until the filer takes over
  qrOwned<TqrCustomMemoryStream> stream_;
  qrOwned<TqrReader> filer_;
};

// A body struct declares its `Fields` and gets these two.
template <class Body>
[[nodiscard]] bool qrEncodeBody(const Body& body, std::vector<uint8_t>& out) {
  TqrBodyWriter w;
  if (!Body::Fields(body, w)) return false;
  out = std::move(w.Bytes);
  return true;
}

// `whole`: no byte may be left after the last field (a reply); a request
// may carry more than its fields.
template <class Body>
[[nodiscard]] bool qrDecodeBody(Body& body, const uint8_t* data, size_t length, bool whole = false) {
  TqrBodyReader r(data, length);
  Body read;
  if (!Body::Fields(read, r) || (whole && r.Left() != 0)) return false;
  body = std::move(read);
  return true;
}

// A body of an older generation read into the newer generation's struct:
// the older layout's `Fields` fills the members of the same names, the
// members it lacks keep their defaults.  The bytes read are the older
// layout's, so a message keeps its generation's wire format.
template <class Older, class Newer>
[[nodiscard]] bool qrDecodeBodyAs(Newer& body, const uint8_t* data, size_t length) {
  TqrBodyReader r(data, length);
  Newer read;
  if (!Older::Fields(read, r)) return false;
  body = std::move(read);
  return true;
}

#define QR_WIRE_BODY                                                                                       \
  [[nodiscard]] bool Encode(std::vector<uint8_t>& out) const { return qrEncodeBody(*this, out); }          \
  [[nodiscard]] bool Decode(const uint8_t* data, size_t length) { return qrDecodeBody(*this, data, length); } \
  [[nodiscard]] bool Decode(const std::vector<uint8_t>& b) { return Decode(b.data(), b.size()); }             \
  [[nodiscard]] bool DecodeWhole(const std::vector<uint8_t>& b) { return qrDecodeBody(*this, b.data(), b.size(), true); }

}  // namespace qr
