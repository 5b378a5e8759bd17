// Stand-in for the foundation's streams, reader and writer (the tagged value
// encoding), with only what the dictionary stream uses; replaced by the
// foundation's classes when they land.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/qrllMemoryManager.h"

namespace qr {

// The byte stream under the reader and writer. Read and Write answer the number of bytes moved,
// and TqrReader and TqrWriter treat any other number than they asked for as an error.
class TqrStream : public TqrObject {
 public:
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  virtual int64_t GetSize() const = 0;
  virtual int64_t GetPosition() const = 0;
  virtual void SetPosition(int64_t position) = 0;
};

// A growing stream held in a vector. One position serves both reading and writing, so what was
// just written is read back only after SetPosition(0).
class TqrMemoryStream : public TqrStream {
 public:
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t GetSize() const override { return static_cast<int64_t>(data_.size()); }
  int64_t GetPosition() const override { return position_; }
  void SetPosition(int64_t position) override { position_ = position; }
  const std::vector<uint8_t>& Data() const { return data_; }
  // Copies the bytes, so the caller's buffer may go afterwards, and rewinds so that reading starts
  // at the first of them.
  void Assign(const uint8_t* data, size_t size) {
    data_.assign(data, data + size);
    position_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  int64_t position_ = 0;
};

// The numbers are the tag bytes in the stream, so changing one makes data written earlier
// unreadable. ReadInteger, ReadString and ReadIdent raise on a tag they do not handle;
// ReadInteger, for instance, refuses vaInt64.
enum class TqrValueType : uint8_t {
  vaNull = 0, vaList = 1, vaInt8 = 2, vaInt16 = 3, vaInt32 = 4, vaExtended = 5, vaString = 6, vaIdent = 7,
  vaFalse = 8, vaTrue = 9, vaBinary = 10, vaSet = 11, vaLString = 12, vaNil = 13, vaCollection = 14,
  vaSingle = 15, vaCurrency = 16, vaDate = 17, vaWString = 18, vaInt64 = 19, vaUTF8String = 20, vaDouble = 21
};

class TqrWriter : public TqrObject {
 public:
  explicit TqrWriter(TqrStream& stream) : stream_(stream) {}
  void WriteInteger(int32_t v);
  void WriteBoolean(bool v);
  void WriteString(std::string_view s);
  void WriteIdent(std::string_view s);
  void WriteListBegin();
  void WriteListEnd();
  void Write(const void* buffer, int32_t count);
  void FlushBuffer() {}

 private:
  void WriteValue(TqrValueType t);
  // Borrowed: the stream must outlive the writer.
  TqrStream& stream_;
};

class TqrReader : public TqrObject {
 public:
  explicit TqrReader(TqrStream& stream) : stream_(stream) {}
  int32_t ReadInteger();
  bool ReadBoolean();
  std::string ReadString();
  std::string ReadIdent();
  void ReadListBegin();
  void ReadListEnd();
  // Looks at the next tag without consuming it. A loop over a list runs until this is true, and
  // ReadListEnd then takes the closing vaNull.
  bool EndOfList();
  TqrValueType NextValue();
  void Read(void* buffer, int32_t count);
  // Bytes between the reader's position and the end of its stream.
  int64_t BytesLeft() const { return stream_.GetSize() - stream_.GetPosition(); }

 private:
  TqrValueType ReadValue();
  uint8_t ReadByte();
  TqrStream& stream_;
};

}  // namespace qr
