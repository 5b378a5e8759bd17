/*
 * Turns message fields into bytes and back. The writer appends to one growing byte vector. The
 * reader starts with a plain offset into the caller's buffer and hands its position to a TqrReader
 * at the first tagged value, after which packed and tagged reads both move that reader. Fields
 * carry no names, so both sides must go through them in the same order. A failed step answers
 * false, and callers are expected to stop there.
 */
#include "transport/wire/body_codec.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllExceptions.h"
#include "foundation/reader_writer.h"
#include <cstring>

namespace qr {
namespace {

// A read-only stream over a body, so filer values are read in place.
class BodyStream : public TqrCustomMemoryStream {
 public:
  // The const_cast only satisfies SetPointer; Write below copies nothing and reports 0 bytes, so
  // the body is not changed through it.
  BodyStream(const uint8_t* data, int64_t length) { SetPointer(const_cast<uint8_t*>(data), length); }
  int32_t Write(const void*, int32_t) override { return 0; }
};

void Append(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

}  // namespace

// ---- writer ---------------------------------------------------------------------

bool TqrBodyWriter::U8(const uint8_t& v) {
  Bytes.push_back(v);
  return true;
}

bool TqrBodyWriter::U16(const uint16_t& v) {
  uint8_t b[2];
  qrPutLE16(b, v);
  Append(Bytes, b, 2);
  return true;
}

bool TqrBodyWriter::U32(const uint32_t& v) {
  uint8_t b[4];
  qrPutLE32(b, v);
  Append(Bytes, b, 4);
  return true;
}

bool TqrBodyWriter::U64(const uint64_t& v) {
  uint8_t b[8];
  qrPutLE64(b, v);
  Append(Bytes, b, 8);
  return true;
}

bool TqrBodyWriter::Flag(const bool& v, uint8_t trueByte) { return U8(v ? trueByte : uint8_t{0}); }

// Takes 256 bytes whatever the text length: "abc" becomes 3, the three letters and 252 zeros. The
// length check comes first, so a refused string leaves Bytes as it was.
bool TqrBodyWriter::SStr(const std::string& s) {
  if (s.size() > 255) return false;
  const size_t at = Bytes.size();
  Bytes.resize(at + 256, 0);
  Bytes[at] = static_cast<uint8_t>(s.size());
  std::memcpy(Bytes.data() + at + 1, s.data(), s.size());
  return true;
}

bool TqrBodyWriter::Raw(const TqrBodyBytes& b) {
  Append(Bytes, b.data(), b.size());
  return true;
}

// Picks the tag by range: -1 goes out as vaInt8 and FF, while 200 is above 127 and so needs
// vaInt16 and C8 00. The casts keep the two's complement bits.
bool TqrBodyWriter::Integer(const int32_t& v) {
  if (v >= -128 && v <= 127) {
    Bytes.push_back(vaInt8);
    Bytes.push_back(static_cast<uint8_t>(v));
  } else if (v >= -32768 && v <= 32767) {
    Bytes.push_back(vaInt16);
    (void)U16(static_cast<uint16_t>(v));
  } else {
    Bytes.push_back(vaInt32);
    (void)U32(static_cast<uint32_t>(v));
  }
  return true;
}

bool TqrBodyWriter::Int64(const int64_t& v) {
  Bytes.push_back(vaInt64);
  return U64(static_cast<uint64_t>(v));
}

bool TqrBodyWriter::Boolean(const bool& v) { return U8(v ? vaTrue : vaFalse); }

bool TqrBodyWriter::String(const std::string& s) {
  // The tag decides the width of the length: 255 bytes still fit the one-byte form, 256 takes
  // vaLString with the length as 00 01 00 00.
  if (s.size() <= 255) {
    Bytes.push_back(vaString);
    Bytes.push_back(static_cast<uint8_t>(s.size()));
  } else {
    if (s.size() > size_t(INT32_MAX)) return false;
    Bytes.push_back(vaLString);
    (void)U32(static_cast<uint32_t>(s.size()));
  }
  Append(Bytes, s.data(), s.size());
  return true;
}

bool TqrBodyWriter::WideString(const TqrWideString& s) {
  // The length written is in 16-bit units, not bytes; halving the limit keeps the byte count
  // within a signed 32-bit value too.
  if (s.size() > size_t(INT32_MAX / 2)) return false;
  Bytes.push_back(vaWString);
  (void)U32(static_cast<uint32_t>(s.size()));
  for (char16_t c : s) (void)U16(static_cast<uint16_t>(c));
  return true;
}

bool TqrBodyWriter::ListBegin() { return U8(vaList); }
// The end mark is a bare vaNull tag, which AtListEnd on the reading side peeks for.
bool TqrBodyWriter::ListEnd() { return U8(vaNull); }

// ---- reader ---------------------------------------------------------------------

TqrBodyReader::TqrBodyReader(const uint8_t* data, size_t length)
    : data_(length == 0 ? nullptr : data), length_(data == nullptr ? 0 : length) {}

// Defaulted here because the header only forward declares TqrReader. Members go in reverse order
// of declaration, so filer_ is destroyed before the stream it reads.
TqrBodyReader::~TqrBodyReader() = default;

// Packed fields are read in place until the first filer value; from then on
// the filer holds the position.
TqrReader& TqrBodyReader::Filer() {
  if (!filer_) {
    // The stream covers only the unread rest, so at_ stops moving from here on. With 4 packed
    // bytes taken from a 20-byte body, it spans the last 16.
    stream_.reset(create<BodyStream>(data_ == nullptr ? nullptr : data_ + at_, static_cast<int64_t>(length_ - at_)));
    filer_.reset(create<TqrReader>(stream_.get()));
  }
  return *filer_;
}

size_t TqrBodyReader::Left() const { return filer_ ? size_t(filer_->BytesLeft()) : length_ - at_; }

// Runs a filer step and turns any exception into false, so a false answer may come from the step
// itself or from a failed read. Creating the filer belongs inside the guarded step as well.
template <class F>
bool TqrBodyReader::Guard(F&& f) {
  try {
    return f();
  } catch (...) {
    (void)qrConvertException();
    return false;
  }
}

bool TqrBodyReader::Raw(TqrBodyBytes& b, size_t n) {
  if (n > Left()) return false;
  // Counting back from the end gives the offset in both modes: a 20-byte body with 16 left is at
  // 4, whether at_ or the filer holds the position.
  const size_t at = length_ - Left();
  // The bytes are viewed straight from data_, so the filer must be moved past them or its next
  // value would start inside this block.
  if (filer_ && !Guard([&] {
        filer_->SkipBytes(static_cast<int64_t>(n));
        return true;
      }))
    return false;
  if (!filer_) at_ += n;
  b = TqrBodyBytes(data_ == nullptr ? nullptr : data_ + at, n);
  return true;
}

bool TqrBodyReader::Tail(TqrBodyBytes& b) { return Raw(b, Left()); }

bool TqrBodyReader::U8(uint8_t& v) {
  TqrBodyBytes b;
  if (!Raw(b, 1)) return false;
  v = b[0];
  return true;
}

bool TqrBodyReader::U16(uint16_t& v) {
  TqrBodyBytes b;
  if (!Raw(b, 2)) return false;
  v = qrGetLE16(b.data());
  return true;
}

bool TqrBodyReader::U32(uint32_t& v) {
  TqrBodyBytes b;
  if (!Raw(b, 4)) return false;
  v = qrGetLE32(b.data());
  return true;
}

bool TqrBodyReader::I32(int32_t& v) {
  uint32_t u = 0;
  if (!U32(u)) return false;
  v = static_cast<int32_t>(u);
  return true;
}

bool TqrBodyReader::U64(uint64_t& v) {
  TqrBodyBytes b;
  if (!Raw(b, 8)) return false;
  v = qrGetLE64(b.data());
  return true;
}

// The unnamed parameter is the writer's true byte; it is accepted only so that one Fields function
// can call either half.
bool TqrBodyReader::Flag(bool& v, uint8_t) {
  uint8_t b = 0;
  if (!U8(b)) return false;
  v = b != 0;
  return true;
}

bool TqrBodyReader::SStr(std::string& s) {
  TqrBodyBytes b;
  if (!Raw(b, 256)) return false;
  // The length byte is at most 255 and the block is 256 bytes, so the text cannot run past the
  // block.
  s.assign(reinterpret_cast<const char*>(b.data() + 1), b[0]);
  return true;
}

// The value is assigned only once the read has returned, so v keeps its old content when the read
// throws.
bool TqrBodyReader::Integer(int32_t& v) {
  return Guard([&] {
    v = Filer().ReadInteger();
    return true;
  });
}

bool TqrBodyReader::Int64(int64_t& v) {
  return Guard([&] {
    v = Filer().ReadInt64();
    return true;
  });
}

bool TqrBodyReader::Boolean(bool& v) {
  return Guard([&] {
    v = Filer().ReadBoolean();
    return true;
  });
}

bool TqrBodyReader::String(std::string& s) {
  return Guard([&] {
    s = Filer().ReadString();
    return true;
  });
}

bool TqrBodyReader::WideString(TqrWideString& s) {
  return Guard([&] {
    s = Filer().ReadWideString();
    return true;
  });
}

bool TqrBodyReader::ListBegin() {
  return Guard([&] {
    Filer().ReadListBegin();
    return true;
  });
}

bool TqrBodyReader::ListEnd() {
  return Guard([&] {
    Filer().ReadListEnd();
    return true;
  });
}

bool TqrBodyReader::Count(int32_t& n, int32_t minBytes) {
  if (!Integer(n)) return false;
  // The product is taken in 64 bits so that a large count cannot wrap. A count of 10 with minBytes
  // 4 needs 40 bytes left; 39 are refused. On refusal n still holds the count read.
  return n >= 0 && int64_t(n) * minBytes <= int64_t(Left());
}

bool TqrBodyReader::AtListEnd() {
  if (Left() == 0) return false;
  return Guard([&] { return Filer().NextValue() == vaNull; });
}

bool TqrBodyReader::NextIsInteger() {
  // Answering before the filer is touched makes the end of the body a plain false instead of an
  // exception.
  if (Left() == 0) return false;
  return Guard([&] {
    const TValueType t = Filer().NextValue();
    return t == vaInt8 || t == vaInt16 || t == vaInt32 || t == vaInt64;
  });
}

bool TqrBodyReader::NextIsString() {
  if (Left() == 0) return false;
  return Guard([&] {
    const TValueType t = Filer().NextValue();
    // Lists more tags than the writer's String produces, since vaWString and vaUTF8String count as
    // strings here too.
    return t == vaString || t == vaLString || t == vaWString || t == vaUTF8String;
  });
}

}  // namespace qr
