// Stand-ins for foundation pieces that are being built alongside: the
// stream base, memory streams, the tagged-value reader and writer, the class
// registries and the registrable descriptor base.  Only what the dictionary
// uses is here, with the foundation's own names and signatures, so the
// switch to the real headers changes nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/class_info.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllMemoryManager.h"

namespace qr {

// ---- streams ---------------------------------------------------------------

enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// Position is expressed through Seek alone, so a descendant supplies only Seek, Read, Write and
// GetSize. This is also why GetPosition is not const.
class TStream : public TqrObject {
  QR_CLASS(TStream, TqrObject)
 public:
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
  virtual int64_t GetSize() = 0;
};

// Reading and seeking over a block of memory described by memory_ and size_. This class neither
// allocates nor frees the block; descendants provide it and must keep both fields current.
class TqrCustomMemoryStream : public TStream {
  QR_CLASS(TqrCustomMemoryStream, TStream)
 public:
  int32_t Read(void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  // The start of the block, whatever the position. In a TqrMemoryStream a write that grows the
  // data may move the block, so fetch the pointer again afterwards.
  void* Memory() const { return memory_; }

 protected:
  uint8_t* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

class TqrMemoryStream : public TqrCustomMemoryStream {
  QR_CLASS(TqrMemoryStream, TqrCustomMemoryStream)
 public:
  explicit TqrMemoryStream(int64_t reserveSize = 0) {}
  int32_t Write(const void* buffer, int32_t count) override;

 private:
  // Owns the bytes that memory_ points into. Write is where it grows, and there memory_ and size_
  // are brought into line.
  std::vector<uint8_t> data_;
};

// Works directly on the caller's buffer, without a copy: the buffer must outlive the stream, and
// writes change it. The size is fixed at construction.
class TqrStaticMemoryStream : public TqrCustomMemoryStream {
  QR_CLASS(TqrStaticMemoryStream, TqrCustomMemoryStream)
 public:
  TqrStaticMemoryStream(void* memory, int64_t size) {
    memory_ = static_cast<uint8_t*>(memory);
    size_ = size;
  }
  int32_t Write(const void* buffer, int32_t count) override;
};

// ---- reader and writer -------------------------------------------------------

enum TValueType : uint8_t {
  // These values are the bytes stored in the stream, so they must keep their numbers. The reader
  // below decodes integers only from vaInt8, vaInt16 and vaInt32, and strings only from vaString
  // and vaLString.
  vaNull = 0, vaList = 1, vaInt8 = 2, vaInt16 = 3, vaInt32 = 4, vaExtended = 5, vaString = 6, vaIdent = 7,
  vaFalse = 8, vaTrue = 9, vaBinary = 10, vaSet = 11, vaLString = 12, vaNil = 13, vaCollection = 14,
  vaSingle = 15, vaCurrency = 16, vaDate = 17, vaWString = 18, vaInt64 = 19, vaUTF8String = 20, vaDouble = 21,
};

class TqrReader : public TqrObject {
  QR_CLASS(TqrReader, TqrObject)
 public:
  explicit TqrReader(TStream* stream) : stream_(stream) {}
  // Asks the stream each time, so it stays right when the stream is moved or grows between reads.
  int64_t BytesLeft() const { return stream_->GetSize() - stream_->GetPosition(); }
  void Read(void* buffer, int64_t count);
  // Consumes one byte and does not check that it names a known tag; an unknown value is caught by
  // the caller's switch or by CheckValue.
  TValueType ReadValue();
  TValueType NextValue();
  // Peeks only, so the closing vaNull must still be consumed with ReadListEnd. With no bytes left
  // it raises EReadError and does not answer true.
  bool EndOfList() { return NextValue() == vaNull; }
  void CheckValue(TValueType expected);
  void ReadListBegin() { CheckValue(vaList); }
  void ReadListEnd() { CheckValue(vaNull); }
  int32_t ReadInteger();
  // Consumes one tag; anything but vaTrue counts as false and raises nothing.
  bool ReadBoolean() { return ReadValue() == vaTrue; }
  std::string ReadString();
  std::string ReadIdent();

 private:
  uint8_t ReadByte();
  TStream* stream_;
};

class TqrWriter : public TqrObject {
  QR_CLASS(TqrWriter, TqrObject)
 public:
  explicit TqrWriter(TStream* stream) : stream_(stream) {}
  // Has nothing to do, because Write passes its bytes to the stream at once.
  void FlushBuffer() {}
  void Write(const void* buffer, int64_t count);
  void WriteValue(TValueType value);
  void WriteListBegin() { WriteValue(vaList); }
  void WriteListEnd() { WriteValue(vaNull); }
  void WriteInteger(int32_t value);
  void WriteBoolean(bool value) { WriteValue(value ? vaTrue : vaFalse); }
  void WriteString(std::string_view text);
  void WriteIdent(std::string_view ident);

 private:
  // Borrowed, not freed here; it must stay alive as long as the writer is used.
  TStream* stream_;
};

// ---- class registries ------------------------------------------------------------

class TqrClassRegistry {
 public:
  void Add(std::string_view name, const ClassInfo& cls);
  const ClassInfo* Find(std::string_view name) const;
  int RemoveClass(const ClassInfo& cls);
  size_t Count() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    // Points to the class's own ClassInfo and is not owned. Its address is the identity
    // RemoveClass compares.
    const ClassInfo* cls;
  };
  std::vector<Entry> entries_;
};

void qrRegistryAdd(TqrClassRegistry*& registry, std::string_view name, const ClassInfo& cls);
void qrRegistryRemoveClass(TqrClassRegistry*& registry, const ClassInfo& cls);
const ClassInfo* qrRegistryFind(const TqrClassRegistry* registry, std::string_view name);

class TPersistent : public TqrObject {
  QR_CLASS(TPersistent, TqrObject)
};

class TqrPersistent : public TPersistent {
  QR_CLASS(TqrPersistent, TPersistent)
};

// Ties descriptor classes to the registry of their family. GetRegistry is looked up on the class
// given, so a descendant that does not declare its own inherits its family's slot and is listed
// there.
class TqrBaseRegisterableDescriptor : public TqrPersistent {
  QR_CLASS(TqrBaseRegisterableDescriptor, TqrPersistent)
 public:
  // With no name given the class is listed under its own class name. A name already taken in the
  // family raises EListError, so registering the same class twice under one name fails.
  template <class C>
  static void RegisterDescriptor(std::string_view name = {}) {
    qrRegistryAdd(*C::GetRegistry(), name.empty() ? C::StaticClass().Name() : name, C::StaticClass());
  }
  // Removes the class under all its names, including those given explicitly at registration.
  template <class C>
  static void UnregisterDescriptor() {
    qrRegistryRemoveClass(*C::GetRegistry(), C::StaticClass());
  }
  // Answers null both for an unknown name and for a family in which nothing is registered.
  template <class Family>
  static const ClassInfo* LookupDescriptorClass(std::string_view name) {
    return qrRegistryFind(*Family::GetRegistry(), name);
  }
};

}  // namespace qr

// Gives the class that uses it one registry slot, shared by its descendants. The slot is a
// function-local static initialised with a constant, so registration from static initialisers
// works in any order. The macro ends in a private section, so members after it need their own
// access label.
#define QR_ENGINE_FAMILY_REGISTRY                      \
 public:                                               \
  static ::qr::TqrClassRegistry** GetRegistry() {      \
    static ::qr::TqrClassRegistry* registry = nullptr; \
    return &registry;                                  \
  }                                                    \
                                                       \
 private:
