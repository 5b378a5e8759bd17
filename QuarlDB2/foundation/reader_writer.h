// The tagged value encoding and the engine's binary reader and writer.
//
// Dictionaries, settings blocks, filter descriptors and the bodies of requests
// and replies are sequences of tagged values: one tag byte (TValueType), then
// the payload, multi-byte numbers little-endian.  The byte forms are part of
// the table file format and of the wire protocol and must never change.
//
// TqrWriter and TqrReader are filers with a 4096-byte buffer over a stream.
// The writer writes each integer with the smallest tag that holds it, byte
// strings unconverted (tag 6 up to 255 bytes, else 12) or in their text form
// (tag 20, UTF-8, when a byte is above 127), wide strings always as tag 18.
//
// The reader trusts nothing: table files and the network feed it.  Every
// length and count is checked against the bytes left in the stream before
// anything is allocated or skipped, skipping nested values stops at
// qrMaxValueNesting levels, and every malformed input raises EReadError:
// "Invalid property value" for a tag or length that is not allowed where it
// stands, "Stream read error" for reading past the end.  What was read before
// the error stays consumed.
#pragma once

#include "foundation/platform_exceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/stream.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

enum TValueType : uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
  vaDouble = 21,
};
constexpr int qrValueTypeCount = 22;

// Deepest nesting of lists and collections that SkipValue follows.
constexpr int qrMaxValueNesting = 64;

// Raise the reader's two errors.
[[noreturn]] void qrRaiseInvalidPropertyValue();
[[noreturn]] void qrRaiseStreamReadError();

class TqrReader : public TqrObject {
  QR_CLASS(TqrReader, TqrObject)
 public:
  static constexpr int32_t kBufferSize = 4096;

  // Reads from the stream's current position; the stream is not owned.
  explicit TqrReader(TStream* stream);
  // Gives the unread part of the buffer back to the stream (the stream's
  // position becomes the reader's).
  void BeforeDestruction() override;

  TqrReader& AsReader() { return *this; }
  TStream* Stream() const { return stream_; }

  // Logical position: the stream's position less what is buffered but unread.
  int64_t Position() const;
  void SetPosition(int64_t pos);
  // Hands the unread buffered bytes back to the stream.
  void FlushBuffer();
  // Bytes between the logical position and the end of the stream.
  int64_t BytesLeft() const;

  // Raw, unframed bytes; "Stream read error" when fewer are left.
  void Read(void* buffer, int64_t count);
  // Advances over count raw bytes, checked like Read.
  void SkipBytes(int64_t count);

  // The next tag, consumed / not consumed.
  TValueType ReadValue();
  TValueType NextValue();
  // True when the next tag is vaNull; consumes nothing.
  bool EndOfList();
  // Consumes the next tag and requires it to be `expected`.
  void CheckValue(TValueType expected);
  void ReadListBegin() { CheckValue(vaList); }
  void ReadListEnd() { CheckValue(vaNull); }

  // Tags 2..4, sign-extended.
  int32_t ReadInteger();
  // Tag 19, or what ReadInteger accepts.
  int64_t ReadInt64();
  // Reads one tag of any kind; true exactly when it is vaTrue.
  bool ReadBoolean();
  // Tags 6 and 12 as they are; 18 and 20 converted to the ANSI code page.
  std::string ReadString();
  // Tag 18 as it is, 20 decoded from UTF-8, 6 and 12 from the ANSI code page.
  TqrWideString ReadWideString();
  // Tag 7 (the text), 0 "Null", 8 "False", 9 "True", 13 "nil".
  std::string ReadIdent();
  // Tag 5, 21 or an integer tag.
  double ReadFloat();
  // Tag 21, 5 or an integer tag.
  double ReadDouble();
  // Tag 15 or an integer tag.
  float ReadSingle();
  // Tag 16 (value x 10000) or an integer tag (whole units x 10000).
  int64_t ReadCurrency();
  // Tag 17 or an integer tag.
  double ReadDate();
  // Tag 10: the block's bytes.
  std::string ReadBinary();
  // A collection's property name: 1-byte length, then the bytes.
  std::string ReadPropName();
  // Clears `strings`, then reads a list of byte strings into it.
  void ReadStrings(std::vector<std::string>& strings);

  // Passes over one value of any tag (lists, sets and collections whole).
  void SkipValue();

 private:
  void Fill();
  uint8_t ReadByte();
  int32_t ReadLength();  // a 4-byte length, negative ones refused
  void SkipValueAt(int depth);

  TStream* stream_;
  uint8_t buffer_[kBufferSize];
  int32_t bufPos_ = 0;
  int32_t bufEnd_ = 0;
};

class TqrWriter : public TqrObject {
  QR_CLASS(TqrWriter, TqrObject)
 public:
  static constexpr int32_t kBufferSize = 4096;

  // Writes at the stream's current position; the stream is not owned.
  explicit TqrWriter(TStream* stream);
  // Writes what is still buffered.
  void BeforeDestruction() override;

  TqrWriter& AsWriter() { return *this; }
  TStream* Stream() const { return stream_; }

  int64_t Position() const;
  void SetPosition(int64_t pos);
  // Writes the buffered bytes to the stream ("Stream write error" when the
  // stream takes fewer).
  void FlushBuffer();

  // Raw, unframed bytes.
  void Write(const void* buffer, int64_t count);
  void WriteValue(TValueType value);

  void WriteListBegin() { WriteValue(vaList); }
  void WriteListEnd() { WriteValue(vaNull); }
  // With the smallest of tags 2, 3, 4.
  void WriteInteger(int32_t value);
  // With tag 19 only when the value does not fit in 32 bits.
  void WriteInteger(int64_t value);
  void WriteBoolean(bool value);
  // Unconverted: tag 6 up to 255 bytes, else tag 12 with a 4-byte length.
  void WriteString(std::string_view text);
  // Always tag 18 with the count of UTF-16 units.
  void WriteWideString(std::u16string_view text);
  // The text form of a byte string in the ANSI code page: as WriteString
  // when every byte is 7-bit, else tag 20 with a 4-byte byte count and the
  // text in UTF-8.
  void WriteUTF8Text(std::string_view text);
  // Tag 7, or 8 / 9 / 0 / 13 for "False", "True", "Null", "nil" (any case).
  // An identifier of more than 255 bytes raises EWriteError.
  void WriteIdent(std::string_view ident);
  // Tag 5 with the 10-byte extended form.
  void WriteFloat(double value);
  // Tag 21.
  void WriteDouble(double value);
  // Tag 15.
  void WriteSingle(float value);
  // Tag 16; value is the amount x 10000.
  void WriteCurrency(int64_t value);
  // Tag 17.
  void WriteDate(double value);
  // Tag 10 with a 4-byte length.
  void WriteBinary(const void* data, int64_t count);
  // A collection's property name: 1-byte length, then the bytes.
  void WritePropName(std::string_view name);
  // Tag 1, each string with WriteString, tag 0.
  void WriteStrings(const std::vector<std::string>& strings);

 private:
  void WriteShortText(std::string_view text);  // 1-byte length + bytes
  void WriteLength(int64_t length);

  TStream* stream_;
  uint8_t buffer_[kBufferSize];
  int32_t bufPos_ = 0;
};

// Reads one value of any tag and describes it as "tag=N value" (lists and
// list ends are one entry each; sets, binary blocks and collections are
// described whole).  Raises the reader's errors on malformed input.
std::string qrDescribeNextValue(TqrReader& reader);

}  // namespace qr
