/*
 * Turns text tokens into fixed-length keys, and orders and decodes those keys. Create in each
 * engine checks the descriptor, sets up the base, reads its own options and ends in
 * SetTokenSettings, whose size and collator the building and comparing code relies on. Both
 * engines share the cut at a whole character, the clamp on stored lengths and the token
 * comparison. They differ in what surrounds the token: a segment and optional field word in one,
 * an optional location in the other.
 */
#include "dictionary/qrsdKeyEngineToken.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/wide_slot_text.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include <algorithm>
#include <cstring>

namespace qr {

namespace {

bool IsLeadUnit(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsTrailUnit(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void PutUnit(uint8_t* p, char16_t c) { qrPutLE16(p, static_cast<uint16_t>(c)); }

}  // namespace

// ---- shared --------------------------------------------------------------------

void TqrBaseTokenKeyEngine::SetTokenSettings(int32_t maxTokenSize, uint32_t locale, uint32_t flags) {
  maxTokenSize_ = maxTokenSize;
  locale_ = locale;
  flags_ = flags;
  // With locale 0 the collator stays null, and CompareTokens then orders by bytes.
  if (locale_ != 0) {
    // A collation that cannot be made would leave keys without an order.
    collator_ = qrGetCollator(locale_, flags_);
    if (!collator_) throw EqrBaseKeyEngineException(qrErrNotSupported);
  }
}

void TqrBaseTokenKeyEngine::InitKey(uint8_t* key) { std::memset(key, 0, KeyLength()); }

uint16_t TqrBaseTokenKeyEngine::TokenLength(const uint8_t* key, size_t lengthAt) const {
  // With a maximum of 64, a stored length of 500 is read as 64.
  return static_cast<uint16_t>(std::min<int32_t>(qrGetLE16(key + lengthAt), maxTokenSize_));
}

size_t TqrBaseTokenKeyEngine::KeptUnits(std::u16string_view token) const {
  size_t n = std::min(token.size(), static_cast<size_t>(maxTokenSize_));
  // Drops a first half left at the end. With a maximum of 4, "abc" plus a pair has 5 units; the
  // fourth is a first half, so 3 are kept. A token that simply ends in an unpaired first half
  // loses it too.
  if (n > 0 && IsLeadUnit(token[n - 1])) --n;
  return n;
}

int TqrBaseTokenKeyEngine::CompareTokens(const uint8_t* t1, size_t n1, const uint8_t* t2, size_t n2) const {
  // Empty tokens are settled before any collation: lengths 0 and 3 give 0 - 1 = -1, and two empty
  // tokens give 0.
  if (n1 == 0 || n2 == 0) return (n1 != 0) - (n2 != 0);
  if (collator_) {
    TqrWideSlotText a, b;
    a.Assign(t1, n1);
    b.Assign(t2, n2);
    const int r = collator_->Compare(a.View(), b.View());
    // The collator answers 1, 2 or 3 for less, equal or greater, so subtracting 2 gives -1, 0 or
    // 1.
    if (r >= CSTR_LESS_THAN && r <= CSTR_GREATER_THAN) return r - 2;
    // Not an order: fall through to the binary one, which is.
  }
  // This is byte order, not code unit order: U+0100 is stored as 00 01 and sorts before U+0041,
  // stored as 41 00. Stored keys are sorted this way, so a change would put existing indices out
  // of order.
  const int r = std::memcmp(t1, t2, 2 * std::min(n1, n2));
  if (r != 0) return r < 0 ? -1 : 1;
  return (n1 > n2) - (n1 < n2);
}

Variant TqrBaseTokenKeyEngine::TokenVariant(const uint8_t* key, size_t lengthAt) const {
  const size_t n = TokenLength(key, lengthAt);
  if (n == 0) return Variant::Null();
  std::u16string token(n, u'\0');
  // The units begin right after the 2-byte length, so with lengthAt 2 the first one is at byte 4.
  // They are read byte-wise because a key need not be aligned for char16_t.
  for (size_t i = 0; i < n; ++i) token[i] = static_cast<char16_t>(qrGetLE16(key + lengthAt + 2 + 2 * i));
  return Variant(std::move(token));
}

// ---- bit-array token key ----------------------------------------------------------

void TqrBitArrayTokenKeyEngine::CheckDescriptor(TqrBaseKeyDescriptor& descriptor) {
  TqrBaseKeyEngine::CheckDescriptor(descriptor);
  if (!descriptor.Is<TqrBitArrayTokenKeyDescriptor>()) throw EInvalidCast("Invalid class typecast");
}

void TqrBitArrayTokenKeyEngine::Create(TqrBaseKeyDescriptor& descriptor) {
  CheckDescriptor(descriptor);
  TqrBaseKeyEngine::Create(descriptor);
  // CheckDescriptor has already thrown for any other class, which this unchecked cast depends on.
  auto& d = static_cast<TqrBitArrayTokenKeyDescriptor&>(descriptor);
  perField_ = d.GetPerFieldIndex();
  reverse_ = d.GetReverse();
  SetTokenSettings(d.GetMaxTokenSize(), d.GetLocale(), d.GetFlags());
}

int32_t TqrBitArrayTokenKeyEngine::BuildKey(const uint8_t*, uint8_t*, bool, int64_t) { return qrErrNotSupported; }

void TqrBitArrayTokenKeyEngine::BuildTokenKey(uint16_t segment, std::u16string_view token, uint8_t* key,
                                              uint16_t fieldWord) const {
  // The cut happens before the reversal, so a long token keeps its beginning: with a maximum of 4,
  // "abcdef" is stored reversed as "dcba".
  const size_t n = KeptUnits(token);
  qrPutLE16(key, segment);
  qrPutLE16(key + 2, static_cast<uint16_t>(n));
  uint8_t* units = key + 4;
  if (!reverse_) {
    for (size_t i = 0; i < n; ++i) PutUnit(units + 2 * i, token[i]);
  } else {
    // A pair starting at i lands at n - i - 2 and n - i - 1, in its order.
    for (size_t i = 0; i < n;) {
      // For a letter followed by a pair, n is 3: the letter goes to unit 2, and the pair found at
      // i = 1 goes to units 0 and 1. A half without its partner takes the other branch as a single
      // unit.
      if (i + 1 < n && IsLeadUnit(token[i]) && IsTrailUnit(token[i + 1])) {
        PutUnit(units + 2 * (n - i - 2), token[i]);
        PutUnit(units + 2 * (n - i - 1), token[i + 1]);
        i += 2;
      } else {
        PutUnit(units + 2 * (n - i - 1), token[i]);
        ++i;
      }
    }
  }
  // Units past the token are zero: a key buffer reused for a shorter token
  // would otherwise carry the longer one's tail into the file.
  std::memset(units + 2 * n, 0, 2 * (static_cast<size_t>(MaxTokenSize()) - n));
  // The field word stands after the full token area, so its place does not depend on n: with a
  // maximum of 64 it is at byte 4 + 128 = 132.
  if (perField_) qrPutLE16(key + 4 + 2 * static_cast<size_t>(MaxTokenSize()), fieldWord);
}

int TqrBitArrayTokenKeyEngine::CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t, int32_t) {
  const uint16_t s1 = qrGetLE16(key1), s2 = qrGetLE16(key2);
  if (s1 != s2) return s1 < s2 ? -1 : 1;
  const int r = CompareTokens(key1 + 4, TokenLength(key1, 2), key2 + 4, TokenLength(key2, 2));
  // Without a per-field index, keys with equal segment and token are equal. Reversed tokens are
  // compared as stored.
  if (r != 0 || !perField_) return r;
  const size_t at = 4 + 2 * static_cast<size_t>(MaxTokenSize());
  const auto f1 = static_cast<int16_t>(qrGetLE16(key1 + at)), f2 = static_cast<int16_t>(qrGetLE16(key2 + at));
  return (f1 > f2) - (f1 < f2);
}

void TqrBitArrayTokenKeyEngine::KeyToVariant(const uint8_t* key, int32_t fieldNo, Variant& value) {
  switch (fieldNo) {
    case 0:
      value = Variant(qrGetLE16(key));
      return;
    case -1:
    case 1:
      value = TokenVariant(key, 2);
      return;
    case 2:
      if (perField_) {
        value = Variant(static_cast<int16_t>(qrGetLE16(key + 4 + 2 * static_cast<size_t>(MaxTokenSize()))));
        return;
      }
      break;
    default:
      break;
  }
  throw EqrBaseKeyEngineException(qrErrInvalidDescriptorNumber);
}

// ---- main-index token key -----------------------------------------------------

void TqrMainIndexTokenKeyEngine::CheckDescriptor(TqrBaseKeyDescriptor& descriptor) {
  TqrBaseKeyEngine::CheckDescriptor(descriptor);
  if (!descriptor.Is<TqrMainIndexTokenKeyDescriptor>()) throw EInvalidCast("Invalid class typecast");
}

void TqrMainIndexTokenKeyEngine::Create(TqrBaseKeyDescriptor& descriptor) {
  CheckDescriptor(descriptor);
  TqrBaseKeyEngine::Create(descriptor);
  auto& d = static_cast<TqrMainIndexTokenKeyDescriptor&>(descriptor);
  includeLocation_ = d.GetIncludeLocation();
  SetTokenSettings(d.GetMaxTokenSize(), d.GetLocale(), d.GetFlags());
  // The field sources read the token size and locale descriptor through this pointer when asked,
  // so it must be set before GetFieldTypeSource hands them out.
  tokenField_.engine = locationField_.engine = this;
  locationField_.type = TqrFieldType::qrtAutoInc;
  if (d.GetLocale() != 0) {
    // The local owner frees the descriptor if one of the setters throws. Once released, it belongs
    // to the engine until BeforeDestruction.
    qrOwned<TqrLocaleDescriptor> locale(qrNewItem<TqrLocaleDescriptor>(nullptr));
    locale->SetLocale(d.GetLocale());
    // The position in this array is the option number passed to SetOption, so the order matters: a
    // flag word with only the width bit turns on option 3 alone.
    const uint32_t options[] = {TqrLocaleDescriptor::qrCompareIgnoreKanaType,
                                TqrLocaleDescriptor::qrCompareIgnoreNonSpace,
                                TqrLocaleDescriptor::qrCompareIgnoreSymbols, TqrLocaleDescriptor::qrCompareIgnoreWidth,
                                TqrLocaleDescriptor::qrCompareStringSort};
    for (int i = 0; i < 5; ++i) locale->SetOption(i, (d.GetFlags() & options[i]) != 0);
    localeDescriptor_ = locale.release();
  }
}

void TqrMainIndexTokenKeyEngine::BeforeDestruction() {
  qrFreeAndNil(localeDescriptor_);
  TqrBaseTokenKeyEngine::BeforeDestruction();
}

int32_t TqrMainIndexTokenKeyEngine::BuildKey(const uint8_t*, uint8_t*, bool, int64_t) { return qrKeyNoEntry; }

void TqrMainIndexTokenKeyEngine::BuildTokenKey(std::u16string_view token, uint32_t location, uint8_t* key) const {
  const size_t n = KeptUnits(token);
  // The location is addressed from the key's end. KeyLength must therefore be at least 2 + 2 *
  // MaxTokenSize() + 4, or the zeroing below would overwrite it.
  if (includeLocation_) qrPutLE32(key + KeyLength() - 4, location);
  qrPutLE16(key, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) PutUnit(key + 2 + 2 * i, token[i]);
  std::memset(key + 2 + 2 * n, 0, 2 * (static_cast<size_t>(MaxTokenSize()) - n));
}

int TqrMainIndexTokenKeyEngine::CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t, int32_t partial) {
  size_t n1 = TokenLength(key1, 0), n2 = TokenLength(key2, 0);
  // Partial counts code units, not bytes. With partial 3, "cat" and "catalog" both shrink to 3
  // units and compare equal; zero or less compares whole tokens.
  if (partial > 0) {
    n1 = std::min(n1, static_cast<size_t>(partial));
    n2 = std::min(n2, static_cast<size_t>(partial));
  }
  return CompareTokens(key1 + 2, n1, key2 + 2, n2);
}

void TqrMainIndexTokenKeyEngine::KeyToVariant(const uint8_t* key, int32_t fieldNo, Variant& value) {
  // Cleared first, so the value is Null even when the field number is refused.
  value = Variant::Null();
  if (fieldNo == -1 || fieldNo == 0) {
    value = TokenVariant(key, 0);
  } else if (fieldNo == 1 && includeLocation_) {
    value = Variant(qrGetLE32(key + KeyLength() - 4));
  } else {
    throw EqrBaseKeyEngineException(qrErrInvalidDescriptorNumber);
  }
}

bool TqrMainIndexTokenKeyEngine::GetFieldInfo(int32_t fieldNo, std::string_view fieldName, const uint8_t* key,
                                              TqrFieldType& type, int32_t& units, bool& isNull, const uint8_t*& data) {
  if (!fieldName.empty()) fieldNo = GetFieldIndex(fieldName);
  if (fieldNo == 0) {
    type = TqrFieldType::qrtWideString;
    // Without a key this reports the capacity of the field, with a key the length of its token. An
    // empty token gives units 0, null data and isNull set.
    units = key ? TokenLength(key, 0) : MaxTokenSize();
    data = key && units > 0 ? key + 2 : nullptr;
    isNull = data == nullptr;
    return true;
  }
  if (fieldNo == 1 && includeLocation_) {
    type = TqrFieldType::qrtAutoInc;
    units = 4;
    data = key ? key + KeyLength() - 4 : nullptr;
    isNull = data == nullptr;
    return true;
  }
  return false;
}

int32_t TqrMainIndexTokenKeyEngine::GetFieldIndex(std::string_view name) {
  if (qrCompareIdent(name, "Token") == 0) return 0;
  // Without locations the name is unknown and gives -1, in step with GetFieldCount answering 1.
  if (includeLocation_ && qrCompareIdent(name, "Location") == 0) return 1;
  return -1;
}

IqrFieldTypeSource* TqrMainIndexTokenKeyEngine::GetFieldTypeSource(int32_t fieldNo) {
  // Both sources are members of the engine, so callers must not free them or keep them longer than
  // the engine.
  if (fieldNo == 0) return &tokenField_;
  if (fieldNo == 1 && includeLocation_) return &locationField_;
  return nullptr;
}

}  // namespace qr
