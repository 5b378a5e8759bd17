/*
 * Moves tagged values between memory and a byte stream: a tag byte says what follows, then come a
 * length where one is needed and the raw bytes. TqrWriter picks the smallest tag that fits a
 * value, and TqrReader takes the width from that tag, so both must agree on every form. Neither
 * buffers, so the stream position stands right after the last value handled. A short transfer,
 * which the stream reports as a smaller count, becomes an exception here.
 */
#include "dictionary/provisional_filer.h"

#include <cstring>

#include "foundation/platform_exceptions.h"

namespace qr {

// Copies what is left when fewer than count bytes remain: with 10 bytes and position 8, a request
// for 4 copies 2 and answers 2.
int32_t TqrMemoryStream::Read(void* buffer, int32_t count) {
  if (position_ < 0 || count <= 0 || position_ >= GetSize()) return 0;
  int64_t n = std::min<int64_t>(count, GetSize() - position_);
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return static_cast<int32_t>(n);
}

int32_t TqrMemoryStream::Write(const void* buffer, int32_t count) {
  if (position_ < 0 || count <= 0) return 0;
  // Grows only for the part past the end, so a write inside the data overwrites in place. If the
  // position was set beyond the end, resize fills the gap with zeros.
  if (position_ + count > GetSize()) data_.resize(static_cast<size_t>(position_ + count));
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  return count;
}

void TqrWriter::Write(const void* buffer, int32_t count) {
  if (count > 0 && stream_.Write(buffer, count) != count) throw EWriteError("Stream write error");
}

void TqrWriter::WriteValue(TqrValueType t) {
  uint8_t b = static_cast<uint8_t>(t);
  Write(&b, 1);
}

// The value decides the width: 127 takes 2 bytes with its tag, 200 takes 3 and 40000 takes 5. The
// number's bytes go out in the machine's own order.
void TqrWriter::WriteInteger(int32_t v) {
  if (v >= -128 && v <= 127) {
    WriteValue(TqrValueType::vaInt8);
    int8_t x = static_cast<int8_t>(v);
    Write(&x, 1);
  } else if (v >= -32768 && v <= 32767) {
    WriteValue(TqrValueType::vaInt16);
    int16_t x = static_cast<int16_t>(v);
    Write(&x, 2);
  } else {
    WriteValue(TqrValueType::vaInt32);
    Write(&v, 4);
  }
}

void TqrWriter::WriteBoolean(bool v) { WriteValue(v ? TqrValueType::vaTrue : TqrValueType::vaFalse); }

void TqrWriter::WriteString(std::string_view s) {
  if (s.size() <= 255) {
    WriteValue(TqrValueType::vaString);
    uint8_t n = static_cast<uint8_t>(s.size());
    Write(&n, 1);
  } else {
    WriteValue(TqrValueType::vaLString);
    int32_t n = static_cast<int32_t>(s.size());
    Write(&n, 4);
  }
  Write(s.data(), static_cast<int32_t>(s.size()));
}

// These four words become a lone tag byte, whatever their case, so "TRUE" is read back by
// ReadIdent as "True".
void TqrWriter::WriteIdent(std::string_view s) {
  if (qrSameText(s, "False")) return WriteValue(TqrValueType::vaFalse);
  if (qrSameText(s, "True")) return WriteValue(TqrValueType::vaTrue);
  if (qrSameText(s, "Null")) return WriteValue(TqrValueType::vaNull);
  if (qrSameText(s, "nil")) return WriteValue(TqrValueType::vaNil);
  WriteValue(TqrValueType::vaIdent);
  uint8_t n = static_cast<uint8_t>(s.size());
  Write(&n, 1);
  Write(s.data(), n);
}

void TqrWriter::WriteListBegin() { WriteValue(TqrValueType::vaList); }
void TqrWriter::WriteListEnd() { WriteValue(TqrValueType::vaNull); }

void TqrReader::Read(void* buffer, int32_t count) {
  if (count <= 0) return;
  if (stream_.Read(buffer, count) != count) throw EReadError("Stream read error");
}

uint8_t TqrReader::ReadByte() {
  uint8_t b;
  Read(&b, 1);
  return b;
}

TqrValueType TqrReader::ReadValue() { return static_cast<TqrValueType>(ReadByte()); }

// Peeks by reading the tag and stepping back one byte, so the stream must allow its position to be
// set. At the end of the stream it raises EReadError.
TqrValueType TqrReader::NextValue() {
  TqrValueType t = ReadValue();
  stream_.SetPosition(stream_.GetPosition() - 1);
  return t;
}

bool TqrReader::EndOfList() { return NextValue() == TqrValueType::vaNull; }

int32_t TqrReader::ReadInteger() {
  switch (ReadValue()) {
    case TqrValueType::vaInt8: { int8_t x; Read(&x, 1); return x; }
    case TqrValueType::vaInt16: { int16_t x; Read(&x, 2); return x; }
    case TqrValueType::vaInt32: { int32_t x; Read(&x, 4); return x; }
    default: throw EReadError("Invalid property value");
  }
}

bool TqrReader::ReadBoolean() { return ReadValue() == TqrValueType::vaTrue; }

std::string TqrReader::ReadString() {
  int64_t n;
  switch (ReadValue()) {
    case TqrValueType::vaString: n = ReadByte(); break;
    case TqrValueType::vaLString: { int32_t x; Read(&x, 4); n = x; break; }
    default: throw EReadError("Invalid property value");
  }
  // The length is checked against the bytes left before the string is allocated, so a damaged
  // length raises instead of reserving up to 2 GB.
  if (n < 0 || n > BytesLeft()) throw EReadError("Stream read error");
  std::string s(static_cast<size_t>(n), '\0');
  Read(s.data(), static_cast<int32_t>(n));
  return s;
}

std::string TqrReader::ReadIdent() {
  switch (ReadValue()) {
    case TqrValueType::vaIdent: {
      uint8_t n = ReadByte();
      std::string s(n, '\0');
      Read(s.data(), n);
      return s;
    }
    case TqrValueType::vaNull: return "Null";
    case TqrValueType::vaFalse: return "False";
    case TqrValueType::vaTrue: return "True";
    case TqrValueType::vaNil: return "nil";
    default: throw EReadError("Invalid property value");
  }
}

void TqrReader::ReadListBegin() {
  if (ReadValue() != TqrValueType::vaList) throw EReadError("Invalid property value");
}

void TqrReader::ReadListEnd() {
  if (ReadValue() != TqrValueType::vaNull) throw EReadError("Invalid property value");
}

}  // namespace qr
