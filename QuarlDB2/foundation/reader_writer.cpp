/*
 * Encodes and decodes tagged values over a stream, each side through its own buffer. On the
 * reading side every typed method ends up in ReadByte, Read or SkipBytes, which draw on the buffer
 * and refill it from the stream; methods that accept several tags peek with NextValue and pass the
 * untouched tag on. On the writing side everything goes through Write, and bytes reach the stream
 * when the buffer fills, on a flush, or directly for large blocks. While either object holds
 * buffered bytes, the stream's own position differs from the logical one, so flush before using
 * the stream directly. qrDescribeNextValue sits on top of the reader and turns one entry into
 * text.
 */
#include "foundation/reader_writer.h"
#include "foundation/extended.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/platform_exceptions.h"
#include <cstring>
#include <limits>

namespace qr {

void qrRaiseInvalidPropertyValue() { throw EReadError("Invalid property value"); }
void qrRaiseStreamReadError() { throw EReadError("Stream read error"); }

// --- TqrReader ------------------------------------------------------------------

TqrReader::TqrReader(TStream* stream) : stream_(stream) {}

void TqrReader::BeforeDestruction() { FlushBuffer(); }

int64_t TqrReader::Position() const { return stream_->GetPosition() - (bufEnd_ - bufPos_); }

// The target is absolute, so the buffer is simply dropped, with no need to step the stream back
// first.
void TqrReader::SetPosition(int64_t pos) {
  bufPos_ = bufEnd_ = 0;
  stream_->SetPosition(pos);
}

void TqrReader::FlushBuffer() {
  if (bufEnd_ > bufPos_) stream_->Seek(-static_cast<int64_t>(bufEnd_ - bufPos_), soCurrent);
  bufPos_ = bufEnd_ = 0;
}

int64_t TqrReader::BytesLeft() const {
  int64_t inStream = stream_->GetSize() - stream_->GetPosition();
  // A stream positioned beyond its end counts as having nothing left, not a negative amount.
  if (inStream < 0) inStream = 0;
  return inStream + (bufEnd_ - bufPos_);
}

// Call it only with an empty buffer, because it overwrites from the start. A short read is fine;
// only a read of nothing counts as the end.
void TqrReader::Fill() {
  bufPos_ = 0;
  bufEnd_ = stream_->Read(buffer_, kBufferSize);
  if (bufEnd_ <= 0) {
    // Leaves the buffer empty but consistent before raising, so Position and FlushBuffer still
    // work afterwards.
    bufEnd_ = 0;
    qrRaiseStreamReadError();
  }
}

uint8_t TqrReader::ReadByte() {
  if (bufPos_ == bufEnd_) Fill();
  return buffer_[bufPos_++];
}

void TqrReader::Read(void* buffer, int64_t count) {
  if (count <= 0) return;
  // Checking the whole count first means a request that is too long fails before any byte is
  // consumed or copied.
  if (count > BytesLeft()) qrRaiseStreamReadError();
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // Buffered bytes come first in stream order, so the direct path waits until they are used up.
    // With 10 bytes buffered and 5000 wanted, 10 are copied and the other 4990 are read straight
    // into the caller's memory.
    if (bufPos_ == bufEnd_) {
      // Large reads bypass the buffer.
      if (count >= kBufferSize) {
        int32_t chunk = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
        stream_->ReadBuffer(out, chunk);
        out += chunk;
        count -= chunk;
        continue;
      }
      Fill();
    }
    int32_t n = bufEnd_ - bufPos_;
    if (n > count) n = static_cast<int32_t>(count);
    std::memcpy(out, buffer_ + bufPos_, static_cast<size_t>(n));
    bufPos_ += n;
    out += n;
    count -= n;
  }
}

void TqrReader::SkipBytes(int64_t count) {
  if (count <= 0) return;
  if (count > BytesLeft()) qrRaiseStreamReadError();
  int64_t inBuffer = bufEnd_ - bufPos_;
  if (count <= inBuffer) {
    bufPos_ += static_cast<int32_t>(count);
    return;
  }
  // The stream already stands behind the buffered bytes, so only the excess is sought: with 100
  // buffered, skipping 300 moves the stream by 200.
  count -= inBuffer;
  bufPos_ = bufEnd_ = 0;
  stream_->Seek(count, soCurrent);
}

TValueType TqrReader::ReadValue() { return static_cast<TValueType>(ReadByte()); }

TValueType TqrReader::NextValue() {
  TValueType v = ReadValue();
  // Stepping back is possible because ReadByte refills before it takes a byte, so the tag just
  // read is still in the buffer and bufPos_ is at least 1.
  --bufPos_;
  return v;
}

bool TqrReader::EndOfList() { return NextValue() == vaNull; }

void TqrReader::CheckValue(TValueType expected) {
  if (ReadValue() != expected) qrRaiseInvalidPropertyValue();
}

// Refuses only negative lengths; comparing the length with the bytes left is up to the caller, who
// knows the size of a unit.
int32_t TqrReader::ReadLength() {
  uint8_t b[4];
  Read(b, 4);
  int32_t n = qrLoadLE<int32_t>(b);
  if (n < 0) qrRaiseInvalidPropertyValue();
  return n;
}

int32_t TqrReader::ReadInteger() {
  uint8_t b[4];
  switch (ReadValue()) {
    // The signed casts extend the sign: payload byte FF under vaInt8 gives -1.
    case vaInt8: Read(b, 1); return static_cast<int8_t>(b[0]);
    case vaInt16: Read(b, 2); return qrLoadLE<int16_t>(b);
    case vaInt32: Read(b, 4); return qrLoadLE<int32_t>(b);
    default: qrRaiseInvalidPropertyValue();
  }
}

int64_t TqrReader::ReadInt64() {
  // Only peeks, because ReadInteger has to see the tag itself when it is not vaInt64.
  if (NextValue() == vaInt64) {
    ReadValue();
    uint8_t b[8];
    Read(b, 8);
    return qrLoadLE<int64_t>(b);
  }
  return ReadInteger();
}

bool TqrReader::ReadBoolean() { return ReadValue() == vaTrue; }

std::string TqrReader::ReadString() {
  std::string s;
  switch (ReadValue()) {
    case vaString: {
      uint8_t n = ReadByte();
      s.resize(n);
      Read(s.data(), n);
      return s;
    }
    case vaLString: {
      int32_t n = ReadLength();
      // Tested before the resize, so a false length of 2 GB raises an error instead of allocating
      // that much.
      if (n > BytesLeft()) qrRaiseStreamReadError();
      s.resize(static_cast<size_t>(n));
      Read(s.data(), n);
      return s;
    }
    case vaWString:
    case vaUTF8String: {
      // Puts the tag back for ReadWideString, which reads it again. The two string readers hand
      // each other different tags, so they cannot call each other endlessly.
      --bufPos_;
      return qrWideStringToString(ReadWideString(), qrCP_ACP);
    }
    default: qrRaiseInvalidPropertyValue();
  }
}

TqrWideString TqrReader::ReadWideString() {
  switch (NextValue()) {
    case vaString:
    case vaLString: return qrStringToWideString(ReadString(), qrCP_ACP);
    case vaWString: {
      ReadValue();
      int32_t n = ReadLength();
      // The length counts UTF-16 units, two bytes each: with 7 bytes left, at most 3 units are
      // accepted.
      if (n > BytesLeft() / 2) qrRaiseStreamReadError();
      TqrWideString w(static_cast<size_t>(n), u'\0');
      Read(w.data(), int64_t{n} * 2);  // UTF-16LE on a little-endian host
      return w;
    }
    case vaUTF8String: {
      ReadValue();
      int32_t n = ReadLength();
      if (n > BytesLeft()) qrRaiseStreamReadError();
      std::string u(static_cast<size_t>(n), '\0');
      Read(u.data(), n);
      return qrStringToWideString(u, qrCP_UTF8);
    }
    // The tag was only peeked at, so it is consumed here before the error, as in the other
    // readers.
    default: ReadValue(); qrRaiseInvalidPropertyValue();
  }
}

std::string TqrReader::ReadIdent() {
  switch (ReadValue()) {
    case vaIdent: {
      uint8_t n = ReadByte();
      std::string s(n, '\0');
      Read(s.data(), n);
      return s;
    }
    // These four tags have no payload; the tag alone stands for the word, mirroring WriteIdent.
    case vaNull: return "Null";
    case vaFalse: return "False";
    case vaTrue: return "True";
    case vaNil: return "nil";
    default: qrRaiseInvalidPropertyValue();
  }
}

double TqrReader::ReadFloat() {
  switch (NextValue()) {
    case vaExtended: {
      ReadValue();
      uint8_t b[qrExtendedSize];
      Read(b, qrExtendedSize);
      return qrExtendedToDouble(b);
    }
    case vaDouble: {
      ReadValue();
      uint8_t b[8];
      Read(b, 8);
      return qrLoadLE<double>(b);
    }
    // Integer tags are accepted too; any other tag is refused inside ReadInteger.
    default: return static_cast<double>(ReadInt64());
  }
}

double TqrReader::ReadDouble() { return ReadFloat(); }

float TqrReader::ReadSingle() {
  if (NextValue() == vaSingle) {
    ReadValue();
    uint8_t b[4];
    Read(b, 4);
    return qrLoadLE<float>(b);
  }
  return static_cast<float>(ReadInt64());
}

int64_t TqrReader::ReadCurrency() {
  if (NextValue() == vaCurrency) {
    ReadValue();
    uint8_t b[8];
    Read(b, 8);
    return qrLoadLE<int64_t>(b);
  }
  int64_t v = ReadInt64();
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 10000;
  // Beyond 922337203685477 whole units the multiplication would overflow 64 bits. An integer 5
  // becomes 50000.
  if (v > kLimit || v < -kLimit) qrRaiseInvalidPropertyValue();
  return v * 10000;
}

double TqrReader::ReadDate() {
  if (NextValue() == vaDate) {
    ReadValue();
    uint8_t b[8];
    Read(b, 8);
    return qrLoadLE<double>(b);
  }
  return static_cast<double>(ReadInt64());
}

std::string TqrReader::ReadBinary() {
  CheckValue(vaBinary);
  int32_t n = ReadLength();
  if (n > BytesLeft()) qrRaiseStreamReadError();
  std::string s(static_cast<size_t>(n), '\0');
  Read(s.data(), n);
  return s;
}

// No tag precedes a property name, so the caller must know that one comes next.
std::string TqrReader::ReadPropName() {
  uint8_t n = ReadByte();
  std::string s(n, '\0');
  Read(s.data(), n);
  return s;
}

// If an element is malformed, the strings read before it stay in the vector.
void TqrReader::ReadStrings(std::vector<std::string>& strings) {
  strings.clear();
  ReadListBegin();
  while (!EndOfList()) strings.push_back(ReadString());
  ReadListEnd();
}

void TqrReader::SkipValue() { SkipValueAt(0); }

void TqrReader::SkipValueAt(int depth) {
  // The outermost value has depth 0, so depths 0 to 63 are followed and the limit bounds the
  // recursion on hostile nesting.
  if (depth >= qrMaxValueNesting) qrRaiseInvalidPropertyValue();
  switch (ReadValue()) {
    case vaNull:
    case vaFalse:
    case vaTrue:
    case vaNil: return;
    case vaList:
      while (!EndOfList()) SkipValueAt(depth + 1);
      // EndOfList only peeked at the closing vaNull; this consumes it.
      ReadValue();
      return;
    case vaInt8: SkipBytes(1); return;
    case vaInt16: SkipBytes(2); return;
    case vaInt32:
    case vaSingle: SkipBytes(4); return;
    case vaExtended: SkipBytes(qrExtendedSize); return;
    case vaCurrency:
    case vaDate:
    case vaInt64:
    case vaDouble: SkipBytes(8); return;
    case vaString:
    // The length byte is read first, as the argument, and then that many bytes are skipped.
    case vaIdent: SkipBytes(ReadByte()); return;
    case vaBinary:
    case vaLString:
    case vaUTF8String: SkipBytes(ReadLength()); return;
    case vaWString: {
      int32_t n = ReadLength();
      // Widened before doubling, since a large 32-bit count times 2 would overflow.
      SkipBytes(int64_t{n} * 2);
      return;
    }
    case vaSet:
      // A set is a run of length-prefixed names closed by a zero length: 1 "A", 2 "BC", 0.
      for (uint8_t n = ReadByte(); n != 0; n = ReadByte()) SkipBytes(n);
      return;
    case vaCollection:
      while (!EndOfList()) {
        TValueType v = NextValue();
        // An item may start with an integer, which is passed over before the item's property list.
        if (v == vaInt8 || v == vaInt16 || v == vaInt32) ReadInteger();
        ReadListBegin();
        // The byte peeked at here is the next name's length. vaNull is 0, so a zero length ends
        // the item, and a property name can therefore never be empty.
        while (!EndOfList()) {
          SkipBytes(ReadByte());  // property name
          SkipValueAt(depth + 1);
        }
        ReadListEnd();
      }
      ReadListEnd();
      return;
    default: qrRaiseInvalidPropertyValue();
  }
}

// --- TqrWriter ------------------------------------------------------------------

TqrWriter::TqrWriter(TStream* stream) : stream_(stream) {}

void TqrWriter::BeforeDestruction() { FlushBuffer(); }

int64_t TqrWriter::Position() const { return stream_->GetPosition() + bufPos_; }

void TqrWriter::SetPosition(int64_t pos) {
  // Buffered bytes belong to the old position and must reach the stream before it moves.
  FlushBuffer();
  stream_->SetPosition(pos);
}

void TqrWriter::FlushBuffer() {
  if (bufPos_ == 0) return;
  int32_t n = bufPos_;
  // Reset before the write, so if the stream raises, a later flush does not send the same bytes
  // again.
  bufPos_ = 0;
  stream_->WriteBuffer(buffer_, n);
}

void TqrWriter::Write(const void* buffer, int64_t count) {
  auto* in = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    // Large blocks go straight to the stream only when nothing is buffered; otherwise they would
    // overtake earlier bytes.
    if (bufPos_ == 0 && count >= kBufferSize) {
      int32_t chunk = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
      stream_->WriteBuffer(in, chunk);
      in += chunk;
      count -= chunk;
      continue;
    }
    int32_t room = kBufferSize - bufPos_;
    int32_t n = count < room ? static_cast<int32_t>(count) : room;
    std::memcpy(buffer_ + bufPos_, in, static_cast<size_t>(n));
    bufPos_ += n;
    in += n;
    count -= n;
    // Flushing as soon as the buffer is full keeps room above zero on the next pass.
    if (bufPos_ == kBufferSize) FlushBuffer();
  }
}

void TqrWriter::WriteValue(TValueType value) {
  uint8_t b = value;
  Write(&b, 1);
}

void TqrWriter::WriteInteger(int32_t value) {
  // 127 takes two bytes (2, 7F), 128 takes three (3, 80 00) and 40000 takes five.
  if (value >= -128 && value <= 127) {
    uint8_t b[2] = {vaInt8, static_cast<uint8_t>(static_cast<int8_t>(value))};
    Write(b, 2);
  } else if (value >= -32768 && value <= 32767) {
    uint8_t b[3] = {vaInt16};
    int16_t v = static_cast<int16_t>(value);
    // Copies the host's byte order, so the little-endian format depends on a little-endian host
    // here and in the other memcpy writes.
    std::memcpy(b + 1, &v, 2);
    Write(b, 3);
  } else {
    uint8_t b[5] = {vaInt32};
    std::memcpy(b + 1, &value, 4);
    Write(b, 5);
  }
}

void TqrWriter::WriteInteger(int64_t value) {
  if (value >= INT32_MIN && value <= INT32_MAX) {
    WriteInteger(static_cast<int32_t>(value));
    return;
  }
  uint8_t b[9] = {vaInt64};
  std::memcpy(b + 1, &value, 8);
  Write(b, 9);
}

void TqrWriter::WriteBoolean(bool value) { WriteValue(value ? vaTrue : vaFalse); }

void TqrWriter::WriteLength(int64_t length) {
  if (length > INT32_MAX) throw EWriteError("Stream write error");
  int32_t n = static_cast<int32_t>(length);
  Write(&n, 4);
}

void TqrWriter::WriteShortText(std::string_view text) {
  // The length must fit in one byte, and nothing is written when it does not.
  if (text.size() > 255) throw EWriteError("Stream write error");
  uint8_t n = static_cast<uint8_t>(text.size());
  Write(&n, 1);
  Write(text.data(), static_cast<int64_t>(text.size()));
}

void TqrWriter::WriteString(std::string_view text) {
  if (text.size() <= 255) {
    WriteValue(vaString);
    WriteShortText(text);
  } else {
    // Tested before the tag goes out, because a failure in WriteLength would leave a tag without
    // its value.
    if (text.size() > INT32_MAX) throw EWriteError("Stream write error");
    WriteValue(vaLString);
    WriteLength(static_cast<int64_t>(text.size()));
    Write(text.data(), static_cast<int64_t>(text.size()));
  }
}

void TqrWriter::WriteWideString(std::u16string_view text) {
  // Keeps the byte count, twice the units, within 32 bits.
  if (text.size() > INT32_MAX / 2) throw EWriteError("Stream write error");
  WriteValue(vaWString);
  WriteLength(static_cast<int64_t>(text.size()));
  Write(text.data(), static_cast<int64_t>(text.size()) * 2);
}

void TqrWriter::WriteUTF8Text(std::string_view text) {
  bool sevenBit = true;
  for (char c : text) sevenBit = sevenBit && static_cast<uint8_t>(c) < 0x80;
  // Seven-bit text needs no conversion, so the shorter byte-string form serves: "abc" becomes 6, 3
  // and the three letters.
  if (sevenBit) return WriteString(text);
  const std::string utf8 = qrWideToUtf8(qrStringToWideString(text, qrCP_ACP));
  WriteValue(vaUTF8String);
  // The length is that of the converted UTF-8 text, which can be longer than the input.
  WriteLength(static_cast<int64_t>(utf8.size()));
  Write(utf8.data(), static_cast<int64_t>(utf8.size()));
}

void TqrWriter::WriteIdent(std::string_view ident) {
  // These words lose their spelling: "TRUE" is stored as a bare tag and reads back as "True".
  if (qrSameText(ident, "False"))
    WriteValue(vaFalse);
  else if (qrSameText(ident, "True"))
    WriteValue(vaTrue);
  else if (qrSameText(ident, "Null"))
    WriteValue(vaNull);
  else if (qrSameText(ident, "nil"))
    WriteValue(vaNil);
  else {
    if (ident.size() > 255) throw EWriteError("Stream write error");
    WriteValue(vaIdent);
    WriteShortText(ident);
  }
}

void TqrWriter::WriteFloat(double value) {
  uint8_t b[1 + qrExtendedSize] = {vaExtended};
  qrDoubleToExtended(value, b + 1);
  Write(b, sizeof b);
}

void TqrWriter::WriteDouble(double value) {
  uint8_t b[9] = {vaDouble};
  std::memcpy(b + 1, &value, 8);
  Write(b, 9);
}

void TqrWriter::WriteSingle(float value) {
  uint8_t b[5] = {vaSingle};
  std::memcpy(b + 1, &value, 4);
  Write(b, 5);
}

void TqrWriter::WriteCurrency(int64_t value) {
  uint8_t b[9] = {vaCurrency};
  std::memcpy(b + 1, &value, 8);
  Write(b, 9);
}

void TqrWriter::WriteDate(double value) {
  uint8_t b[9] = {vaDate};
  std::memcpy(b + 1, &value, 8);
  Write(b, 9);
}

void TqrWriter::WriteBinary(const void* data, int64_t count) {
  // Refused before the tag is written, so a bad count leaves no partial value.
  if (count < 0 || count > INT32_MAX) throw EWriteError("Stream write error");
  WriteValue(vaBinary);
  WriteLength(count);
  Write(data, count);
}

void TqrWriter::WritePropName(std::string_view name) { WriteShortText(name); }

void TqrWriter::WriteStrings(const std::vector<std::string>& strings) {
  WriteListBegin();
  for (const std::string& s : strings) WriteString(s);
  WriteListEnd();
}

// --- description of values -------------------------------------------------------

namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the shift and the table index from going negative. Bytes 4F 0A give "4F
  // 0A".
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// 17 significant digits tell any two doubles apart; 9 do the same for the single-precision case
// below.
std::string FloatText(double v) { return FormatFloatGeneral(v, 17); }

}  // namespace

std::string qrDescribeNextValue(TqrReader& r) {
  TValueType tag = r.NextValue();
  std::string value;
  switch (tag) {
    case vaNull: r.ReadValue(); value = "(end)"; break;
    // Only the opening tag is consumed, so the elements and the closing vaNull are described by
    // the calls that follow.
    case vaList: r.ReadValue(); value = "(list)"; break;
    case vaInt8:
    case vaInt16:
    case vaInt32: value = std::to_string(r.ReadInteger()); break;
    case vaInt64: value = std::to_string(r.ReadInt64()); break;
    case vaExtended:
    case vaDouble: value = FloatText(r.ReadFloat()); break;
    case vaSingle: value = FormatFloatGeneral(r.ReadSingle(), 9); break;
    case vaCurrency: {
      int64_t c = r.ReadCurrency();
      // Negating as unsigned also handles the smallest 64-bit value. The sign is printed
      // separately because the whole part may be zero: -5000 gives "-0.5000".
      uint64_t mag = c < 0 ? 0 - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
      value = Format("%s%s.%.4d", {c < 0 ? "-" : "", std::to_string(mag / 10000), static_cast<int>(mag % 10000)});
      break;
    }
    case vaDate: value = FloatText(r.ReadDate()); break;
    case vaString:
    case vaLString: value = qrWideToUtf8(qrStringToWideString(r.ReadString())); break;
    case vaWString:
    case vaUTF8String: value = qrWideToUtf8(r.ReadWideString()); break;
    case vaIdent:
    case vaFalse:
    case vaTrue:
    case vaNil: value = r.ReadIdent(); break;
    case vaBinary: {
      std::string b = r.ReadBinary();
      value = Format("%d bytes", {static_cast<int>(b.size())});
      if (!b.empty()) value += ": " + Hex(b);
      break;
    }
    case vaSet: {
      r.ReadValue();
      value = "[";
      // Peeks at the length byte as if it were a tag, leaving it for ReadPropName to consume.
      for (uint8_t n = static_cast<uint8_t>(r.NextValue()); n != 0; n = static_cast<uint8_t>(r.NextValue())) {
        std::string name = r.ReadPropName();
        if (value.size() > 1) value += ',';
        value += name;
      }
      r.ReadValue();  // the zero length that ends the set
      value += ']';
      break;
    }
    case vaCollection: {
      // The tag is still unread here, so the reported size includes it: an empty collection counts
      // 2 bytes.
      int64_t before = r.Position();
      r.SkipValue();
      value = Format("(collection, %d bytes)", {static_cast<int>(r.Position() - before)});
      break;
    }
    default: r.ReadValue(); qrRaiseInvalidPropertyValue();
  }
  return Format("tag=%d %s", {static_cast<int>(tag), value});
}

}  // namespace qr
