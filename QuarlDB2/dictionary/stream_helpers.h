// Small helpers every descriptor body of the dictionary stream uses to read
// and write itself: the checks of identifiers, versions, counts and class
// names that make a damaged stream fail with `qrErrStreamVersion` (15498) / `qrErrUnsupportedDescriptor` (15499) instead of being
// trusted.
#pragma once

#include "dictionary/dictionary_item.h"
#include "dictionary/dictionary_stream_support.h"
#include <cstdint>
#include <string>

namespace qr {
namespace dictionary_stream {

// Peers below this version receive the legacy form.
constexpr int32_t kLegacyPeer = 20000;

inline void ExpectIdent(TqrReader& reader, const char* ident, const TqrDictionaryItem& item) {
  if (reader.ReadIdent() != ident) item.RaiseError(qrErrStreamVersion);
}

inline void ExpectVersion(int32_t version, int32_t low, int32_t high, const TqrDictionaryItem& item) {
  if (version < low || version > high) item.RaiseError(qrErrStreamVersion);
}

// A count of elements that each take at least one byte of the stream.
inline int32_t ReadCount(TqrReader& reader, const TqrDictionaryItem& item) {
  int32_t count = reader.ReadInteger();
  if (count < 0 || count > qrReaderBytesLeft(reader)) item.RaiseError(qrErrStreamVersion);
  return count;
}

// The class named next in the stream, from Family's registry.
template <class Family>
const ClassInfo& ReadClass(TqrReader& reader, const char* kind, const TqrDictionaryItem& item) {
  std::string name = reader.ReadString();
  const ClassInfo* cls = TqrDictionaryItem::FindDescriptorClass<Family>(name);
  if (!cls || !cls->InheritsFrom(Family::StaticClass()))
    item.RaiseError(qrErrUnsupportedDescriptor, "%s class is not supported: %s", {kind, qrPrintableName(name)});
  return *cls;
}

// A named section: Ident, Boolean "filled", then the class name and body.
inline void WriteSection(TqrWriter& writer, const char* ident, const TqrDictionaryItem* slot, int32_t peerVersion) {
  writer.WriteIdent(ident);
  writer.WriteBoolean(slot != nullptr);
  if (!slot) return;
  writer.WriteString(slot->ClassName());
  slot->WriteTo(writer, peerVersion);
}

// Boolean "present", then the class name and the body.
inline void WriteOptional(TqrWriter& writer, const TqrDictionaryItem* slot, int32_t peerVersion) {
  writer.WriteBoolean(slot != nullptr);
  if (!slot) return;
  writer.WriteString(slot->ClassName());
  slot->WriteTo(writer, peerVersion);
}

// Raw bytes announced by the stream's structure: refused (`qrErrStreamVersion` (15498)) unless that
// many are left.
inline void ReadRawBytes(TqrReader& reader, void* buffer, size_t count, const TqrDictionaryItem& item) {
  if (static_cast<int64_t>(count) > qrReaderBytesLeft(reader)) item.RaiseError(qrErrStreamVersion);
  if (count > 0) reader.Read(buffer, static_cast<int64_t>(count));
}

}  // namespace dictionary_stream
}  // namespace qr
