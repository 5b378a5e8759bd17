/*
 * Keeps the settings of two kinds of token key, derives the key length from them on each call and
 * moves them to and from streams. The setters ask CheckModifiable before they store a value, while
 * ReadFrom fills the fields directly. Each stream body is the base body, a version number and then
 * the settings, so WriteTo and ReadFrom must keep the same order. The token size passes the same
 * range check on both ways in, only with another error code.
 */
#include "dictionary/token_key_descriptors.h"
#include "dictionary/stream_helpers.h"
#include "foundation/qrllErrors.h"

namespace qr {

using namespace dictionary_stream;

namespace {

// A token size read from a stream or set by a caller: within what a key
// length can hold.
template <class Item>
int32_t CheckedTokenSize(const Item& item, int32_t n, int32_t code) {
  // At the limit of 16000 either key is at most 2 x 16000 + 6 = 32006 long, which still fits a
  // signed 16-bit length.
  if (n < 1 || n > qrMaxTokenKeySize) item.RaiseError(code);
  return n;
}

}  // namespace

// ---- bit-array token key ---------------------------------------------------------

void TqrBitArrayTokenKeyDescriptor::SetMaxTokenSize(int32_t n) {
  CheckModifiable();
  // The field is assigned only after the check has passed, so a refused size leaves the old one in
  // place.
  maxTokenSize_ = CheckedTokenSize(*this, n, qrErrInvalidParameter);
}
void TqrBitArrayTokenKeyDescriptor::SetPerFieldIndex(bool on) {
  CheckModifiable();
  perFieldIndex_ = on;
}
void TqrBitArrayTokenKeyDescriptor::SetReverse(bool on) {
  CheckModifiable();
  reverse_ = on;
}
void TqrBitArrayTokenKeyDescriptor::SetLocale(uint32_t lcid) {
  CheckModifiable();
  locale_ = lcid;
}
void TqrBitArrayTokenKeyDescriptor::SetFlags(uint32_t flags) {
  CheckModifiable();
  flags_ = flags;
}

// With the default size of 20 this gives 44, or 46 with the per-field index.
int32_t TqrBitArrayTokenKeyDescriptor::GetKeyLength() { return 2 * maxTokenSize_ + 4 + (perFieldIndex_ ? 2 : 0); }

bool TqrBitArrayTokenKeyDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrBaseKeyDescriptor::IsEqual(other)) return false;
  // The cast relies on the base comparison having refused items of another class, so that call
  // must stay first.
  const auto& o = static_cast<const TqrBitArrayTokenKeyDescriptor&>(other);
  return maxTokenSize_ == o.maxTokenSize_ && perFieldIndex_ == o.perFieldIndex_ && reverse_ == o.reverse_ &&
         locale_ == o.locale_ && flags_ == o.flags_;
}

void TqrBitArrayTokenKeyDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseKeyDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(maxTokenSize_);
  writer.WriteBoolean(perFieldIndex_);
  writer.WriteBoolean(reverse_);
  // The stream carries signed integers; the cast back in ReadFrom restores the same 32 bits, even
  // with the top bit set.
  writer.WriteInteger(static_cast<int32_t>(locale_));
  writer.WriteInteger(static_cast<int32_t>(flags_));
}

void TqrBitArrayTokenKeyDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseKeyDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  maxTokenSize_ = CheckedTokenSize(*this, reader.ReadInteger(), qrErrStreamVersion);
  perFieldIndex_ = reader.ReadBoolean();
  reverse_ = reader.ReadBoolean();
  locale_ = static_cast<uint32_t>(reader.ReadInteger());
  flags_ = static_cast<uint32_t>(reader.ReadInteger());
}

// ---- main-index token key ------------------------------------------------------

void TqrMainIndexTokenKeyDescriptor::SetMaxTokenSize(int32_t n) {
  CheckModifiable();
  maxTokenSize_ = CheckedTokenSize(*this, n, qrErrInvalidParameter);
}
void TqrMainIndexTokenKeyDescriptor::SetLocale(uint32_t lcid) {
  CheckModifiable();
  locale_ = lcid;
}
void TqrMainIndexTokenKeyDescriptor::SetFlags(uint32_t flags) {
  CheckModifiable();
  flags_ = flags;
}
void TqrMainIndexTokenKeyDescriptor::SetIncludeLocation(bool on) {
  CheckModifiable();
  includeLocation_ = on;
}

// With the default size of 20 this gives 42, or 46 with the location.
int32_t TqrMainIndexTokenKeyDescriptor::GetKeyLength() { return 2 * maxTokenSize_ + 2 + (includeLocation_ ? 4 : 0); }

bool TqrMainIndexTokenKeyDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrBaseKeyDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrMainIndexTokenKeyDescriptor&>(other);
  return maxTokenSize_ == o.maxTokenSize_ && locale_ == o.locale_ && flags_ == o.flags_ &&
         includeLocation_ == o.includeLocation_;
}

void TqrMainIndexTokenKeyDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  // Tested before the base body is written, so a refused key leaves none of its bytes in the
  // stream.
  if (includeLocation_ && peerVersion < qrTokenKeyLocationVersion) RaiseError(qrErrIncompatibleVersion);
  TqrBaseKeyDescriptor::WriteTo(writer, peerVersion);
  // Version 2 is used only when the location is on; a key without it stays readable for peers that
  // know version 1 alone.
  writer.WriteInteger(includeLocation_ ? 2 : 1);
  writer.WriteInteger(maxTokenSize_);
  writer.WriteInteger(static_cast<int32_t>(locale_));
  writer.WriteInteger(static_cast<int32_t>(flags_));
  if (includeLocation_) writer.WriteBoolean(true);
}

void TqrMainIndexTokenKeyDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseKeyDescriptor::ReadFrom(reader);
  const int32_t version = reader.ReadInteger();
  ExpectVersion(version, 1, 2, *this);
  maxTokenSize_ = CheckedTokenSize(*this, reader.ReadInteger(), qrErrStreamVersion);
  locale_ = static_cast<uint32_t>(reader.ReadInteger());
  flags_ = static_cast<uint32_t>(reader.ReadInteger());
  // The flag is read only in version 2. Reading it in version 1 would take a byte that belongs to
  // whatever follows; there the location is simply switched off.
  includeLocation_ = version == 2 && reader.ReadBoolean();
}

}  // namespace qr
