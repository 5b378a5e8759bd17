// Stand-ins for foundation pieces being built alongside (streams, reader
// and writer, class registries).
#include "dictionary/provisional_foundation.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "dictionary/dictionary_item.h"

namespace qr {

// Answers 0 at or past the end and a partial count near it; raising an error for missing bytes is
// left to TqrReader::Read.
int32_t TqrCustomMemoryStream::Read(void* buffer, int32_t count) {
  if (position_ < 0 || count <= 0 || position_ >= size_) return 0;
  int64_t n = std::min<int64_t>(count, size_ - position_);
  std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return static_cast<int32_t>(n);
}

// Turns every origin into an absolute position: with size 10, offset -4 from soEnd gives 6. The
// result is not clamped to the data; Read and Write test the position themselves.
int64_t TqrCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (origin == soCurrent) offset += position_;
  if (origin == soEnd) offset += size_;
  return position_ = offset;
}

int32_t TqrMemoryStream::Write(const void* buffer, int32_t count) {
  if (position_ < 0 || count <= 0) return 0;
  if (position_ + count > size_) {
    data_.resize(static_cast<size_t>(position_ + count));
    // Resizing may move the vector's storage, so memory_ must be taken again before the copy
    // below, and size_ kept equal to the vector's length, because the inherited Read and Seek use
    // only these two fields.
    memory_ = data_.data();
    size_ = position_ + count;
  }
  std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  return count;
}

// The buffer is fixed, so a write is cut at its end: with size 10 and position 8, writing 4 bytes
// stores 2 and answers 2. TqrWriter::Write turns that short count into EWriteError, with the 2
// bytes already stored.
int32_t TqrStaticMemoryStream::Write(const void* buffer, int32_t count) {
  if (position_ < 0 || count <= 0 || position_ >= size_) return 0;
  int64_t n = std::min<int64_t>(count, size_ - position_);
  std::memcpy(memory_ + position_, buffer, static_cast<size_t>(n));
  position_ += n;
  return static_cast<int32_t>(n);
}

void TqrReader::Read(void* buffer, int64_t count) {
  if (count <= 0) return;
  // Testing BytesLeft first means that a request for too much raises before any byte is consumed,
  // leaving the position where it was.
  if (count > BytesLeft() || stream_->Read(buffer, static_cast<int32_t>(count)) != count)
    throw EReadError("Stream read error");
}

uint8_t TqrReader::ReadByte() {
  uint8_t b;
  Read(&b, 1);
  return b;
}

TValueType TqrReader::ReadValue() { return static_cast<TValueType>(ReadByte()); }

TValueType TqrReader::NextValue() {
  TValueType t = ReadValue();
  // Puts the tag back, so the following ReadValue sees it again.
  stream_->Seek(-1, soCurrent);
  return t;
}

void TqrReader::CheckValue(TValueType expected) {
  if (ReadValue() != expected) throw EReadError("Invalid property value");
}

// Accepts any of the three widths, since the writer chooses by value and not by the caller's type.
// Returning through the signed type extends the sign: the byte 0xFF after vaInt8 gives -1.
int32_t TqrReader::ReadInteger() {
  switch (ReadValue()) {
    case vaInt8: { int8_t x; Read(&x, 1); return x; }
    case vaInt16: { int16_t x; Read(&x, 2); return x; }
    case vaInt32: { int32_t x; Read(&x, 4); return x; }
    default: throw EReadError("Invalid property value");
  }
}

std::string TqrReader::ReadString() {
  int64_t n;
  switch (ReadValue()) {
    case vaString: n = ReadByte(); break;
    case vaLString: { int32_t x; Read(&x, 4); n = x; break; }
    default: throw EReadError("Invalid property value");
  }
  // vaLString carries a signed length, so a negative one is refused here before the cast to size_t
  // would make it huge. The next test bounds it by the stream, ahead of the allocation.
  if (n < 0) throw EReadError("Invalid property value");
  if (n > BytesLeft()) throw EReadError("Stream read error");
  std::string s(static_cast<size_t>(n), '\0');
  Read(s.data(), n);
  return s;
}

std::string TqrReader::ReadIdent() {
  switch (ReadValue()) {
    case vaIdent: {
      uint8_t n = ReadByte();
      std::string s(n, '\0');
      Read(s.data(), n);
      return s;
    }
    // Words that WriteIdent stored as a bare tag come back in one fixed spelling, with no length
    // or text to read.
    case vaNull: return "Null";
    case vaFalse: return "False";
    case vaTrue: return "True";
    case vaNil: return "nil";
    default: throw EReadError("Invalid property value");
  }
}

void TqrWriter::Write(const void* buffer, int64_t count) {
  if (count > 0 && stream_->Write(buffer, static_cast<int32_t>(count)) != count) throw EWriteError("Stream write error");
}

void TqrWriter::WriteValue(TValueType value) {
  uint8_t b = value;
  Write(&b, 1);
}

// The narrowest form wins: -128 fits vaInt8, while 128 needs vaInt16 and 32768 needs vaInt32.
void TqrWriter::WriteInteger(int32_t v) {
  if (v >= -128 && v <= 127) {
    WriteValue(vaInt8);
    int8_t x = static_cast<int8_t>(v);
    Write(&x, 1);
  } else if (v >= -32768 && v <= 32767) {
    WriteValue(vaInt16);
    int16_t x = static_cast<int16_t>(v);
    Write(&x, 2);
  } else {
    WriteValue(vaInt32);
    Write(&v, 4);
  }
}

void TqrWriter::WriteString(std::string_view s) {
  // A length of 255 is the most one byte holds; from 256 characters on, the header is the
  // vaLString tag and four length bytes. An empty string is a tag and a zero, as Write ignores a
  // count of 0.
  if (s.size() <= 255) {
    WriteValue(vaString);
    uint8_t n = static_cast<uint8_t>(s.size());
    Write(&n, 1);
  } else {
    WriteValue(vaLString);
    int32_t n = static_cast<int32_t>(s.size());
    Write(&n, 4);
  }
  Write(s.data(), static_cast<int64_t>(s.size()));
}

void TqrWriter::WriteIdent(std::string_view s) {
  if (qrSameText(s, "False")) return WriteValue(vaFalse);
  if (qrSameText(s, "True")) return WriteValue(vaTrue);
  if (qrSameText(s, "Null")) return WriteValue(vaNull);
  if (qrSameText(s, "nil")) return WriteValue(vaNil);
  WriteValue(vaIdent);
  uint8_t n = static_cast<uint8_t>(s.size());
  Write(&n, 1);
  Write(s.data(), n);
}

// Names are unique without regard to case, but one class may be listed under several names. The
// check precedes the insertion, so a refused name leaves the registry unchanged.
void TqrClassRegistry::Add(std::string_view name, const ClassInfo& cls) {
  for (const Entry& e : entries_)
    if (qrSameText(e.name, name)) throw EListError("String list does not allow duplicates");
  entries_.push_back({std::string(name), &cls});
}

const ClassInfo* TqrClassRegistry::Find(std::string_view name) const {
  for (const Entry& e : entries_)
    if (qrSameText(e.name, name)) return e.cls;
  return nullptr;
}

// Drops every name the class was listed under and answers how many there were. Classes are matched
// by the address of their ClassInfo, not by name.
int TqrClassRegistry::RemoveClass(const ClassInfo& cls) {
  size_t before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.cls == &cls; }),
                 entries_.end());
  return static_cast<int>(before - entries_.size());
}

// The registry is made on first use. It is passed as a reference to the pointer so that the
// family's own slot receives it.
void qrRegistryAdd(TqrClassRegistry*& registry, std::string_view name, const ClassInfo& cls) {
  if (!registry) registry = new TqrClassRegistry;
  registry->Add(name, cls);
}

void qrRegistryRemoveClass(TqrClassRegistry*& registry, const ClassInfo& cls) {
  if (!registry) return;
  registry->RemoveClass(cls);
  // The last class to leave frees the registry, and the null slot lets a later qrRegistryAdd start
  // a new one.
  if (registry->Count() == 0) {
    delete registry;
    registry = nullptr;
  }
}

const ClassInfo* qrRegistryFind(const TqrClassRegistry* registry, std::string_view name) {
  return registry ? registry->Find(name) : nullptr;
}

}  // namespace qr
