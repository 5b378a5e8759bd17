/*
 * Builds the slot of one field inside a composite key and compares such slots, using functions
 * chosen once per engine. Create reads the descriptors, BindComparisons picks the slot comparison,
 * and BindBuild then picks the builder and decides whether record fields can use that comparison
 * directly or must first be built into temporary slots. The digits-only engine reuses this setup
 * and replaces the builder for strings. A registry under a mutex maps names to engine classes,
 * from which qrCreateKeyFieldEngine makes and sets up an engine.
 */
#include "dictionary/qrsdKeyFieldEngineBase.h"
#include "dictionary/wide_slot_text.h"
#include "foundation/bcd.h"
#include "foundation/class_registry.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "foundation/registration_count.h"
#include "foundation/value_conversion.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace qr {

namespace {

using E = TqrCompositeKeyFieldEngine;
using FT = TqrFieldType;

// Needs nothing but operator<, so unsigned values are ordered without a subtraction that could
// wrap.
template <class T>
int Three(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// CompareString answers 1, 2, 3; a collation failure (0) is not an order,
// so both sides fall back to their code units to stay a total order.
int FromCompareString(int r, std::u16string_view a, std::u16string_view b) {
  if (r >= 1 && r <= 3) return r - 2;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// ---- fixed-size types ----------------------------------------------------------

int CmpBoolean(const E&, const uint8_t* a, const uint8_t* b) { return Three(a[0] != 0, b[0] != 0); }
int CmpByte(const E&, const uint8_t* a, const uint8_t* b) { return Three(a[0], b[0]); }
int CmpWord16(const E&, const uint8_t* a, const uint8_t* b) { return Three(qrLoadLE<uint16_t>(a), qrLoadLE<uint16_t>(b)); }
int CmpWord32(const E&, const uint8_t* a, const uint8_t* b) { return Three(qrLoadLE<uint32_t>(a), qrLoadLE<uint32_t>(b)); }
int CmpInt8(const E&, const uint8_t* a, const uint8_t* b) { return Three(qrLoadLE<int8_t>(a), qrLoadLE<int8_t>(b)); }
int CmpInt16(const E&, const uint8_t* a, const uint8_t* b) { return Three(qrLoadLE<int16_t>(a), qrLoadLE<int16_t>(b)); }
int CmpInt32(const E&, const uint8_t* a, const uint8_t* b) { return Three(qrLoadLE<int32_t>(a), qrLoadLE<int32_t>(b)); }
int CmpInt64(const E&, const uint8_t* a, const uint8_t* b) { return Three(qrLoadLE<int64_t>(a), qrLoadLE<int64_t>(b)); }
int CmpSingle(const E&, const uint8_t* a, const uint8_t* b) { return qrCmpSingle(qrLoadLE<float>(a), qrLoadLE<float>(b)); }
int CmpDouble(const E&, const uint8_t* a, const uint8_t* b) { return qrCmpDouble(qrLoadLE<double>(a), qrLoadLE<double>(b)); }

// The 10-byte float decoded without going through double, so values that
// differ only beyond double precision keep their order.
struct ExtendedParts {
  bool nan, negative, zero;
  uint16_t exponent;
  uint64_t mantissa;
};
// The low 8 bytes hold the mantissa with its explicit integer bit, the next 2 the sign and
// exponent. For -1.0 the last word is 0xBFFF, which gives negative and exponent 0x3FFF, and the
// mantissa is 0x8000000000000000.
ExtendedParts Decode(const uint8_t* p) {
  const uint64_t m = qrLoadLE<uint64_t>(p);
  const uint16_t se = qrLoadLE<uint16_t>(p + 8);
  const uint16_t exp = se & 0x7FFF;
  ExtendedParts r{};
  r.exponent = exp;
  r.mantissa = m;
  r.negative = (se & 0x8000) != 0;
  // Infinity has only the explicit integer bit; anything else at the top
  // exponent is not a number.
  r.nan = exp == 0x7FFF && (m & 0x7FFFFFFFFFFFFFFFull) != 0;
  // The sign is not looked at here, so +0 and -0 compare as equal.
  r.zero = m == 0;
  return r;
}
int CmpExtended(const E&, const uint8_t* a, const uint8_t* b) {
  const ExtendedParts x = Decode(a), y = Decode(b);
  // Values that are not numbers come before all numbers and equal each other. Without this rule
  // they would have no fixed place in a sorted index.
  if (x.nan || y.nan) return x.nan && y.nan ? 0 : (x.nan ? -1 : 1);
  if (x.zero && y.zero) return 0;
  const int sx = x.zero ? 0 : (x.negative ? -1 : 1);
  const int sy = y.zero ? 0 : (y.negative ? -1 : 1);
  if (sx != sy) return Three(sx, sy);
  int magnitude = x.exponent != y.exponent ? Three(x.exponent, y.exponent) : Three(x.mantissa, y.mantissa);
  // Among negatives the larger magnitude is the smaller value: for -2 and -1 the exponents 0x4000
  // and 0x3FFF give magnitude 1, which is returned as -1.
  return sx < 0 ? -magnitude : magnitude;
}

int CmpFmtBcd(const E& e, const uint8_t* a, const uint8_t* b) {
  TBcd x, y;
  // Copied out because a slot can start at any offset in the key, and limited to the smaller of
  // the slot and the structure.
  const size_t n = std::min<size_t>(static_cast<size_t>(e.KeyFieldLength), sizeof(TBcd));
  std::memcpy(&x, a, n);
  std::memcpy(&y, b, n);
  return qrBcdCompare(x, y);
}

int CmpBytes(const E& e, const uint8_t* a, const uint8_t* b) {
  const int r = std::memcmp(a, b, static_cast<size_t>(e.KeyFieldLength));
  // Only the sign of memcmp has a meaning. Reducing it to -1, 0 or 1 lets callers reverse the
  // direction by negation without overflow.
  return (r > 0) - (r < 0);
}
int PartialBytes(const E& e, const uint8_t* a, const uint8_t* b, int32_t partial) {
  // A partial length beyond the slot is cut to the slot, and a negative one compares no bytes and
  // answers 0.
  const int r = std::memcmp(a, b, static_cast<size_t>(std::min(e.KeyFieldLength, std::max(partial, 0))));
  return (r > 0) - (r < 0);
}

int CmpGuidText(const E& e, const uint8_t* a, const uint8_t* b) {
  // Orders by the text of the GUIDs, which can differ from the order of their raw bytes in
  // CmpBytes.
  const std::u16string x = qrFieldToVariant(FT::qrtGuid, 0, 16, a, 0).AsWideString();
  const std::u16string y = qrFieldToVariant(FT::qrtGuid, 0, 16, b, 0).AsWideString();
  return FromCompareString(e.Collator()->Compare(x, y), x, y);
}

// Folds a to z only, so 'a' (97) becomes 'A' (65). Bytes above 127 stay as they are, whatever the
// code page.
uint8_t UpperAscii(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

int CmpChar(const E&, const uint8_t* a, const uint8_t* b) { return Three(a[0], b[0]); }
int CmpCharI(const E&, const uint8_t* a, const uint8_t* b) { return Three(UpperAscii(a[0]), UpperAscii(b[0])); }

// ---- strings ---------------------------------------------------------------------

// The characters of a slot, never past its end.
std::string_view ShortChars(const E& e, const uint8_t* slot) {
  // The length byte may claim more than the slot holds: in an 11-byte slot, 200 is read as 10.
  const size_t n = std::min<size_t>(slot[0], static_cast<size_t>(e.KeyFieldLength - 1));
  return {reinterpret_cast<const char*>(slot + 1), n};
}
std::string_view NullChars(const E& e, const uint8_t* slot) {
  // The last byte is reserved for the terminator and not searched. If no zero comes earlier, the
  // text is the whole room.
  const size_t room = static_cast<size_t>(e.KeyFieldLength - 1);
  const void* zero = std::memchr(slot, 0, room);
  const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - slot) : room;
  return {reinterpret_cast<const char*>(slot), n};
}
using WideText = TqrWideSlotText;

void WideChars(const E& e, const uint8_t* slot, WideText& out) {
  // One unit is kept back for the terminator, so a 22-byte slot has room for 10 units. The slot
  // must have at least 2 bytes, or this count would go below zero.
  const size_t room = static_cast<size_t>(e.KeyFieldLength / 2 - 1);
  size_t n = 0;
  while (n < room && (slot[2 * n] | slot[2 * n + 1]) != 0) ++n;
  out.Assign(slot, n);
}

void AnsiToWide(const E& e, std::string_view text, WideText& out) {
  const auto count = static_cast<ptrdiff_t>(text.size());
  const auto local = static_cast<ptrdiff_t>(WideText::kLocalUnits);
  // The first try uses the local buffer. A result larger than that buffer is the size needed, and
  // the conversion is run again with enough room, so short texts need one pass.
  ptrdiff_t n = qrBytesToWideBuffer(text.data(), count, e.KeyCodePage, out.Room(WideText::kLocalUnits), local);
  if (n > local) n = qrBytesToWideBuffer(text.data(), count, e.KeyCodePage, out.Room(static_cast<size_t>(n)), n);
  out.SetSize(static_cast<size_t>(n));
}

// Needs a collator. BindComparisons sets one for the wide types in each case, and the single-byte
// string functions test for it before coming here.
int CollateWide(const E& e, const WideText& x, const WideText& y) {
  return FromCompareString(e.Collator()->Compare(x.View(), y.View()), x.View(), y.View());
}

// The partial length as a count, resolving the two "from the data" values.
size_t PartialCount(int32_t partial, size_t len1, size_t len2) {
  if (partial == qrPartialLengthOfKey1) return len1;
  if (partial == qrPartialLengthOfKey2) return len2;
  return static_cast<size_t>(std::max(partial, 0));
}

int Ordinal(std::string_view a, std::string_view b, bool ignoreCase) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The cast to unsigned matters where char is signed: byte 0xE9 would otherwise sort before
    // 'A'.
    uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (ignoreCase) x = UpperAscii(x), y = UpperAscii(y);
    if (x != y) return x < y ? -1 : 1;
  }
  // With an equal common part the shorter text comes first.
  return Three(a.size(), b.size());
}

int Collate(const E& e, std::string_view a, std::string_view b) {
  WideText x, y;
  AnsiToWide(e, a, x);
  AnsiToWide(e, b, y);
  return CollateWide(e, x, y);
}

int CmpCharLocale(const E& e, const uint8_t* a, const uint8_t* b) {
  return Collate(e, {reinterpret_cast<const char*>(a), 1}, {reinterpret_cast<const char*>(b), 1});
}
int CmpWideChar(const E& e, const uint8_t* a, const uint8_t* b) {
  const char16_t x = qrLoadLE<char16_t>(a), y = qrLoadLE<char16_t>(b);
  return FromCompareString(e.Collator()->Compare({&x, 1}, {&y, 1}), {&x, 1}, {&y, 1});
}

// The template argument decides how the text is found in the slot, by length byte or by
// terminator, so one body serves both string types.
template <std::string_view (*Chars)(const E&, const uint8_t*)>
int CmpAnsi(const E& e, const uint8_t* a, const uint8_t* b) {
  const std::string_view x = Chars(e, a), y = Chars(e, b);
  if (e.Collator()) return Collate(e, x, y);
  // Bit 0 of CompareFlags means ignore case on this path. With a collator the flags were already
  // given to it when it was bound.
  return Ordinal(x, y, (e.CompareFlags & 1) != 0);
}
template <std::string_view (*Chars)(const E&, const uint8_t*)>
int PartialAnsi(const E& e, const uint8_t* a, const uint8_t* b, int32_t partial) {
  std::string_view x = Chars(e, a), y = Chars(e, b);
  if (e.Collator()) {
    // Cut by characters, so a multi-byte code page never splits one.
    WideText wx, wy;
    AnsiToWide(e, x, wx);
    AnsiToWide(e, y, wy);
    const size_t n = PartialCount(partial, wx.size(), wy.size());
    wx.Cut(n);
    wy.Cut(n);
    return CollateWide(e, wx, wy);
  }
  // Without a collator the partial length counts bytes. It may exceed either text, since substr
  // stops at the end.
  const size_t n = PartialCount(partial, x.size(), y.size());
  return Ordinal(x.substr(0, n), y.substr(0, n), (e.CompareFlags & 1) != 0);
}

int CmpWide(const E& e, const uint8_t* a, const uint8_t* b) {
  WideText x, y;
  WideChars(e, a, x);
  WideChars(e, b, y);
  return CollateWide(e, x, y);
}
int PartialWide(const E& e, const uint8_t* a, const uint8_t* b, int32_t partial) {
  WideText x, y;
  WideChars(e, a, x);
  WideChars(e, b, y);
  const size_t n = PartialCount(partial, x.size(), y.size());
  x.Cut(n);
  y.Cut(n);
  return CollateWide(e, x, y);
}

// ---- building --------------------------------------------------------------------

void BuildCopy(const E& e, const uint8_t* field, uint8_t* slot) {
  // Writes CopyLength bytes and no more. In a slot longer than the field, the rest keeps what the
  // caller put there.
  std::memcpy(slot, field, static_cast<size_t>(e.CopyLength));
}
void BuildShort(const E& e, const uint8_t* field, uint8_t* slot) {
  // Leaves room for the length byte: with CopyLength 6, a field length of 9 is stored as 5.
  const uint8_t n = static_cast<uint8_t>(std::min<int32_t>(field[0], e.CopyLength - 1));
  slot[0] = n;
  std::memcpy(slot + 1, field + 1, n);
}
void BuildNull(const E& e, const uint8_t* field, uint8_t* slot) {
  std::memcpy(slot, field, static_cast<size_t>(e.CopyLength));
  // The last copied byte becomes the terminator even if it held text, so a text that fills the
  // copy loses its last byte.
  slot[e.CopyLength - 1] = 0;
}
void BuildWide(const E& e, const uint8_t* field, uint8_t* slot) {
  // Rounds down to whole code units, so 11 becomes 10. The last of these units is then overwritten
  // with the terminator.
  const int32_t n = e.CopyLength & ~1;
  std::memcpy(slot, field, static_cast<size_t>(n));
  slot[n - 2] = 0;
  slot[n - 1] = 0;
}

// ---- converted and shortened strings ------------------------------------------------

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// How many of w's code units make at most `limit` units without parting a
// surrogate pair.
size_t WholeUnits(std::u16string_view w, size_t limit) {
  if (limit >= w.size()) return w.size();
  // Steps back only when the cut falls between two matching halves: for a letter and a pair, limit
  // 2 becomes 1. An unpaired half stays.
  if (limit > 0 && IsHighSurrogate(w[limit - 1]) && IsLowSurrogate(w[limit])) --limit;
  return limit;
}

// Conversion failures name the building step, as the key's callers log them.
template <class F>
auto Step(const char* action, F&& convert) {
  try {
    return convert();
  } catch (const EqrBaseException& ex) {
    // Only operating system errors are renamed after the step. Other errors pass through
    // unchanged.
    if (ex.GetErrorCode() != qrErrOsError) throw;
    qrRaiseOSError(action, 0, ex.GetOSError());
  }
}

// The first `chars` characters of `text` (in the storage code page) written
// into `out` in codePage, at most `room` bytes: characters that do not fit
// are dropped whole, from the end.  Answers the bytes written.
size_t ConvertSlotText(const E& e, std::string_view text, uint32_t codePage, size_t room, uint8_t* out,
                       const char* toWide, const char* toBytes) {
  if (text.empty()) return 0;
  const std::u16string w = Step(toWide, [&] {
    return qrBytesToWideString(text.data(), static_cast<ptrdiff_t>(text.size()), e.StorageCodePage);
  });
  // KeyChars is applied to UTF-16 units, so a character stored as a pair uses up two of them.
  size_t n = WholeUnits(w, static_cast<size_t>(e.KeyChars));
  for (;;) {
    const std::string bytes = Step(toBytes, [&] { return qrWideStringToString({w.data(), n}, codePage); });
    if (bytes.size() <= room) {
      // Reached once the converted text fits. Two "é" in UTF-8 need 4 bytes; with room for 3, the
      // next round converts one, writes 2 bytes and leaves the third unused.
      std::memcpy(out, bytes.data(), bytes.size());
      return bytes.size();
    }
    // Rarely more than one round: the longest character of a code page is
    // a few bytes.
    n = WholeUnits(w, n - 1);
  }
}

// With toKeyCodePage false the text is converted to UTF-16 and back to the storage code page. The
// round trip serves to cut it after whole characters.
template <bool toKeyCodePage>
void BuildShortConverted(const E& e, const uint8_t* field, uint8_t* slot) {
  const size_t len = std::min<size_t>(field[0], static_cast<size_t>(e.FieldLength - 1));
  const size_t room = static_cast<size_t>(e.KeyFieldLength - 1);
  // The whole slot is cleared first, so equal texts give equal bytes behind the text as well.
  std::memset(slot, 0, static_cast<size_t>(e.KeyFieldLength));
  slot[0] = static_cast<uint8_t>(ConvertSlotText(
      e, {reinterpret_cast<const char*>(field + 1), len}, toKeyCodePage ? e.KeyCodePage : e.StorageCodePage,
      std::min<size_t>(room, 255), slot + 1,
      toKeyCodePage ? "ShortStrBuildKeyConvert/MultiByteToWideChar" : "ShortStrBuildKeyTruncate/MultiByteToWideChar",
      toKeyCodePage ? "ShortStrBuildKeyConvert/WideCharToMultiByte" : "ShortStrBuildKeyTruncate/WideCharToMultiByte"));
}

template <bool toKeyCodePage>
void BuildNullConverted(const E& e, const uint8_t* field, uint8_t* slot) {
  const size_t size = static_cast<size_t>(e.FieldLength);
  const void* zero = std::memchr(field, 0, size);
  // A field without a terminator counts as text over its full length.
  const size_t len = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : size;
  // This also supplies the terminator: the conversion may use one byte less than the slot, so the
  // last byte stays zero.
  std::memset(slot, 0, static_cast<size_t>(e.KeyFieldLength));
  ConvertSlotText(
      e, {reinterpret_cast<const char*>(field), len}, toKeyCodePage ? e.KeyCodePage : e.StorageCodePage,
      static_cast<size_t>(e.KeyFieldLength - 1), slot,
      toKeyCodePage ? "NullStrBuildKeyConvert/MultiByteToWideChar" : "NullStrBuildKeyTruncate/MultiByteToWideChar",
      toKeyCodePage ? "NullStrBuildKeyConvert/WideCharToMultiByte" : "NullStrBuildKeyTruncate/WideCharToMultiByte");
}

// A shortened wide slot: a pair cut by the slot end loses its first half too.
void BuildWideShortened(const E& e, const uint8_t* field, uint8_t* slot) {
  BuildWide(e, field, slot);
  const int32_t n = e.CopyLength & ~1;
  // Below 4 bytes there is no text unit in front of the terminator.
  if (n < 4) return;
  const char16_t last = qrLoadLE<char16_t>(slot + n - 4);
  // The second half has to be read from the field, because the slot already holds the terminator
  // there. With CopyLength 10 the last kept unit is at byte 6 and its possible partner at byte 8
  // of the field.
  if (IsHighSurrogate(last) && IsLowSurrogate(qrLoadLE<char16_t>(field + n - 2))) {
    slot[n - 4] = 0;
    slot[n - 3] = 0;
  }
}

void SlotToVariant(const E& e, const uint8_t* slot, Variant& value) {
  // The slot is decoded with the key's code page, since a converting builder has stored the text
  // in it.
  value = qrFieldToVariant(e.FieldType, e.KeyCodePage, static_cast<size_t>(e.KeyFieldLength), slot, 0);
}

// A record field compared through two temporary slots, for fields whose slot
// is shorter than the field.
int CmpThroughSlots(const E& e, const uint8_t* a, const uint8_t* b, int32_t partial, bool isPartial) {
  // The vectors start out zeroed, which counts because a builder may leave the end of a slot
  // unwritten.
  std::vector<uint8_t> x(static_cast<size_t>(e.KeyFieldLength)), y(x.size());
  e.BuildKeyField(a, x.data());
  e.BuildKeyField(b, y.data());
  // The engine's public forms apply the direction; undo it here since the
  // caller applies it once more.
  const int r =
      isPartial ? e.PartialCompareKeyField(x.data(), y.data(), partial) : e.CompareKeyField(x.data(), y.data());
  return e.Ascending ? r : -r;
}
int RecordThroughSlots(const E& e, const uint8_t* a, const uint8_t* b) { return CmpThroughSlots(e, a, b, 0, false); }
int PartialRecordThroughSlots(const E& e, const uint8_t* a, const uint8_t* b, int32_t partial) {
  return CmpThroughSlots(e, a, b, partial, true);
}


}  // namespace

void TqrCompositeKeyFieldEngine::Create(TqrKeyFieldDescriptor& keyField) {
  TqrFieldDescriptor* field = keyField.GetFieldDescriptor();
  if (!field) throw EqrCompositeKeyFieldEngineException(qrErrInvalidDescriptorNumber);
  FieldType = field->FieldType();
  Decimals = field->fdDecPl;
  FieldLength = field->fdLength;
  FieldOffset = field->fdOffset;
  FieldNumber = field->GetNumber();
  KeyChars = keyField.GetKeyChars();
  fieldUnits_ = field->fdUnits;
  // For strings Units follows the key's character count, while fieldUnits_ keeps the field's own
  // count so that BindBuild can tell whether the key shortens it.
  Units = qrIsStringFieldType(FieldType) ? KeyChars : field->fdUnits;
  KeyFieldLength = keyField.GetKeyLength();
  // A first value; BindBuild lowers it when the key keeps fewer characters than the field.
  CopyLength = std::min(KeyFieldLength, FieldLength);
  Ascending = keyField.GetAscending();
  sign_ = Ascending ? 1 : -1;
  switch (keyField.GetNullBehaviour()) {
    case TqrNullBehaviour::nbTop:
      break;
    case TqrNullBehaviour::nbBottom:
      NullsLast = true;
      break;
    case TqrNullBehaviour::nbAsAscend:
      // In an ascending key this equals nbTop, in a descending one nbBottom.
      NullsLast = !Ascending;
      break;
    case TqrNullBehaviour::nbFilterNull:
      FilterNull = true;
      break;
    case TqrNullBehaviour::nbFilterNonNull:
      FilterNonNull = true;
      break;
  }
  Locale = keyField.GetLocaleDescriptor();
  // The key field's own locale wins, and the inherited one is a fallback. A descriptor whose
  // locale is 0 counts as none below, and its code pages and flags are not taken.
  if (!Locale) Locale = keyField.GetInheritedLocaleDescriptor();
  if (keyField.Is<TqrTextKeyFieldDescriptor>()) {
    GuidAsText = true;
    if (static_cast<TqrTextKeyFieldDescriptor&>(keyField).GetIgnoreCase()) CompareFlags |= 1;
  }
  if (Locale && Locale->GetLocale() != 0) {
    LocaleID = Locale->GetLocale();
    StorageCodePage = Locale->GetStorageCodePage();
    KeyCodePage = Locale->GetAnsiCodePage();
    // Added with |= so that the ignore-case bit set above survives.
    CompareFlags |= Locale->GetCompareFlags();
  }
  // Must precede the binding, because the slot functions subtract a length or terminator byte from
  // KeyFieldLength and would turn a zero length into a huge size.
  if (qrIsBlobFieldType(FieldType) || KeyFieldLength <= 0) throw EqrCompositeKeyFieldEngineException(qrErrNotSupported);
  // The order is fixed: BindBuild copies compareKey_ and partialKey_, which are set here.
  BindComparisons();
  BindBuild();
  toVariant_ = SlotToVariant;
}

void TqrCompositeKeyFieldEngine::BindComparisons() {
  const bool locale = LocaleID != 0;
  auto collate = [&](LCID lcid, uint32_t flags) {
    collator_ = qrGetCollator(lcid, flags);
    // Refuses the key at setup, since the comparisons call the collator without testing for null
    // in most of these types.
    if (!collator_) throw EqrCompositeKeyFieldEngineException(qrErrNotSupported);
  };
  switch (FieldType) {
    case FT::qrtBoolean:
      compareKey_ = CmpBoolean;
      break;
    case FT::qrtChar:
      if (locale) {
        collate(LocaleID, CompareFlags);
        compareKey_ = CmpCharLocale;
      } else {
        // Without a locale a single character is compared by its byte, with ASCII case folding if
        // bit 0 is set.
        compareKey_ = (CompareFlags & 1) ? CmpCharI : CmpChar;
      }
      break;
    case FT::qrtWideChar:
      // Wide text is collated even without a locale, using the default one, so these types have a
      // collator in either case.
      collate(locale ? LocaleID : qrDefaultLCID, CompareFlags);
      compareKey_ = CmpWideChar;
      break;
    case FT::qrtByte:
      compareKey_ = CmpByte;
      break;
    case FT::qrtWord16:
      compareKey_ = CmpWord16;
      break;
    case FT::qrtWord32:
    case FT::qrtAutoInc:
    case FT::qrtRecRev:
      compareKey_ = CmpWord32;
      break;
    case FT::qrtInt8:
      compareKey_ = CmpInt8;
      break;
    case FT::qrtInt16:
      compareKey_ = CmpInt16;
      break;
    case FT::qrtInt32:
    case FT::qrtDate:
    case FT::qrtTime:
      compareKey_ = CmpInt32;
      break;
    case FT::qrtInt64:
    case FT::qrtCurrency:
    case FT::qrtBCD:
      compareKey_ = CmpInt64;
      break;
    case FT::qrtSingle:
      compareKey_ = CmpSingle;
      break;
    case FT::qrtDouble:
    case FT::qrtDateTime:
    case FT::qrtInterval:
      compareKey_ = CmpDouble;
      break;
    case FT::qrtExtended:
      compareKey_ = CmpExtended;
      break;
    case FT::qrtFmtBCD:
      compareKey_ = CmpFmtBcd;
      break;
    case FT::qrtByteArray:
      compareKey_ = CmpBytes;
      // Byte arrays and strings have a meaningful prefix and get a partial comparison. The other
      // types leave partialKey_ unset, which BindBuild checks.
      partialKey_ = PartialBytes;
      break;
    case FT::qrtGuid:
      if (GuidAsText) {
        // The text order of GUIDs uses the default locale and no flags, whatever locale or
        // ignore-case setting the key field has.
        collate(qrDefaultLCID, 0);
        compareKey_ = CmpGuidText;
      } else {
        compareKey_ = CmpBytes;
      }
      break;
    case FT::qrtShortString:
    case FT::qrtNullString:
      if (KeyFieldLength < 1) throw EqrCompositeKeyFieldEngineException(qrErrNotSupported);
      // Without a locale collator_ stays unset, and CmpAnsi and PartialAnsi then compare bytes.
      if (locale) collate(LocaleID, CompareFlags);
      if (FieldType == FT::qrtShortString) {
        compareKey_ = CmpAnsi<ShortChars>;
        partialKey_ = PartialAnsi<ShortChars>;
      } else {
        compareKey_ = CmpAnsi<NullChars>;
        partialKey_ = PartialAnsi<NullChars>;
      }
      break;
    case FT::qrtWideString:
      // The terminator alone takes 2 bytes; with 1 byte the room computed in WideChars would be
      // -1.
      if (KeyFieldLength < 2) throw EqrCompositeKeyFieldEngineException(qrErrNotSupported);
      collate(locale ? LocaleID : qrDefaultLCID, CompareFlags);
      compareKey_ = CmpWide;
      partialKey_ = PartialWide;
      break;
    default:
      throw EqrCompositeKeyFieldEngineException(qrErrNotSupported);
  }
}

void TqrCompositeKeyFieldEngine::BindBuild() {
  // Tracks whether the slot can hold the field's complete value, and ends up in ExactKey.
  bool whole = true;
  switch (FieldType) {
    case FT::qrtShortString:
    case FT::qrtNullString: {
      const bool isShort = FieldType == FT::qrtShortString;
      // A code page of 0 means none was given and counts as matching, so the bytes are copied
      // without conversion.
      const bool sameCodePage = StorageCodePage == 0 || KeyCodePage == 0 || StorageCodePage == KeyCodePage;
      FieldIsMultiByte = StorageCodePage != 0 && qrCodePageMaxCharSize(StorageCodePage) > 1;
      KeyIsMultiByte = KeyCodePage != 0 && qrCodePageMaxCharSize(KeyCodePage) > 1;
      build_ = isShort ? BuildShort : BuildNull;
      if (!sameCodePage) {
        build_ = isShort ? BuildShortConverted<true> : BuildNullConverted<true>;
        whole = false;
      } else if (KeyChars < fieldUnits_) {
        whole = false;
        // One byte is one character only in a single-byte code page. Otherwise the end of KeyChars
        // characters has to be found through a conversion.
        if (FieldIsMultiByte)
          build_ = isShort ? BuildShortConverted<false> : BuildNullConverted<false>;
        else
          // The slot keeps KeyChars characters and its terminator or
          // length byte.
          CopyLength = std::min(KeyChars + 1, KeyFieldLength);
      } else {
        whole = KeyFieldLength >= FieldLength;
      }
      break;
    }
    case FT::qrtWideString:
      build_ = BuildWide;
      if (KeyChars < fieldUnits_) {
        // Two bytes a unit plus the terminator: KeyChars 10 gives 22 bytes, unless the slot is
        // smaller.
        CopyLength = std::min(KeyChars * 2 + 2, KeyFieldLength);
        build_ = BuildWideShortened;
        whole = false;
      } else {
        whole = KeyFieldLength >= FieldLength;
      }
      break;
    default:
      build_ = BuildCopy;
      whole = KeyFieldLength >= FieldLength;
      break;
  }
  ExactKey = whole;
  // A record field can stand in for a slot only if both have the same length. With a field of 11
  // bytes and a slot of 15 the key is exact, but comparing directly would read 4 bytes past the
  // field, so the temporary slots are used.
  if (whole && KeyFieldLength == FieldLength) {
    compareRecord_ = compareKey_;
    partialRecord_ = partialKey_;
  } else {
    compareRecord_ = RecordThroughSlots;
    // Stays null for types without a partial comparison, as PartialRecordThroughSlots would have
    // nothing to call.
    partialRecord_ = partialKey_ ? PartialRecordThroughSlots : nullptr;
  }
}

// ---- numbers only ------------------------------------------------------------------

namespace {

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Keeps the ASCII digits in their order, so "+49 (30) 12" becomes "493012". The count stops at
// CopyLength - 1 to leave room for the terminator, and a text without digits gives an empty
// string.
void DigitsNull(const E& e, const uint8_t* field, uint8_t* slot) {
  int32_t n = 0;
  for (int32_t i = 0; i < e.FieldLength && field[i] != 0 && n < e.CopyLength - 1; ++i)
    if (IsDigit(field[i])) slot[n++] = field[i];
  slot[n] = 0;
}
void DigitsShort(const E& e, const uint8_t* field, uint8_t* slot) {
  std::memset(slot, 0, static_cast<size_t>(e.KeyFieldLength));
  const int32_t length = std::min<int32_t>(field[0], e.FieldLength - 1);
  int32_t n = 0;
  // The digits are packed after the length byte, which is written last, when the count is known:
  // "a1b2" gives length 2 and "12".
  for (int32_t i = 1; i <= length && n < e.CopyLength - 1; ++i)
    if (IsDigit(field[i])) slot[1 + n++] = field[i];
  slot[0] = static_cast<uint8_t>(n);
}
void DigitsWide(const E& e, const uint8_t* field, uint8_t* slot) {
  int32_t n = 0;
  const int32_t room = e.CopyLength / 2 - 1;
  // The test on i + 1 keeps an odd field length from reading half a unit beyond the field.
  for (int32_t i = 0; i + 1 < e.FieldLength && n < room; i += 2) {
    const char16_t c = qrLoadLE<char16_t>(field + i);
    if (c == 0) break;
    // Takes ASCII digits only; digits of other scripts and full-width forms are dropped like
    // letters.
    if (c >= u'0' && c <= u'9') {
      std::memcpy(slot + 2 * n, &c, 2);
      ++n;
    }
  }
  std::memset(slot + 2 * n, 0, 2);
}

}  // namespace

void TqrNumbersOnlyCKFE::Create(TqrKeyFieldDescriptor& keyField) {
  // Has to run first, because it binds the ordinary builder, which the switch below then replaces.
  TqrCompositeKeyFieldEngine::Create(keyField);
  // Dropping characters means the field cannot be recovered from the slot. This is set for other
  // types too, although they keep the ordinary builder.
  ExactKey = false;
  switch (FieldType) {
    case FT::qrtNullString:
      SetBuildKeyField(DigitsNull);
      break;
    case FT::qrtShortString:
      SetBuildKeyField(DigitsShort);
      break;
    case FT::qrtWideString:
      SetBuildKeyField(DigitsWide);
      break;
    default:
      break;
  }
}

// ---- registry -------------------------------------------------------------------

namespace {

// Guards gRegistry. Finding, adding and removing each lock it themselves, and as it is not
// recursive, none of them may be called while it is held.
std::mutex gRegistryLock;
TqrClassRegistry* gRegistry = nullptr;
RegistrationCount gEngineRegistrations;

const ClassInfo& FindKeyFieldEngine(const std::string& name) {
  std::lock_guard<std::mutex> guard(gRegistryLock);
  const ClassInfo* cls = qrRegistryFind(gRegistry, name);
  // The factory and the ancestry are tested here because qrCreateKeyFieldEngine calls the one and
  // casts its result relying on the other.
  if (!cls || !cls->factory || !cls->InheritsFrom(TqrCompositeKeyFieldEngine::StaticClass()))
    throw EqrCompositeKeyFieldEngineException(qrErrUnsupportedEngine,
                                              "CompositeKeyFieldEngine \"%s\" is not registered", {name});
  // The reference is used after the lock is released, so a ClassInfo has to outlive its
  // registration.
  return *cls;
}

}  // namespace

void qrRegisterKeyFieldEngine(const ClassInfo& cls, std::string_view name) {
  std::lock_guard<std::mutex> guard(gRegistryLock);
  qrRegistryAdd(gRegistry, name, cls);
}

void qrUnregisterKeyFieldEngine(const ClassInfo& cls) {
  std::lock_guard<std::mutex> guard(gRegistryLock);
  // Removal goes by class, so the caller does not need the name it was registered under.
  qrRegistryRemoveClass(gRegistry, cls);
}

TqrCompositeKeyFieldEngine* qrCreateKeyFieldEngine(TqrKeyFieldDescriptor& keyField) {
  const ClassInfo& cls = FindKeyFieldEngine(keyField.GetKeyFieldEngine());
  // Held by an owner so that a failing Create does not leak the engine. The released pointer
  // belongs to the caller.
  qrOwned<TqrCompositeKeyFieldEngine> engine(static_cast<TqrCompositeKeyFieldEngine*>(cls.factory()));
  engine->Create(keyField);
  return engine.release();
}

void qrCheckKeyFieldDescriptor(TqrKeyFieldDescriptor& keyField) {
  // Called for its exception: an unknown engine name is refused before the descriptor itself is
  // checked, and no engine is made.
  FindKeyFieldEngine(keyField.GetKeyFieldEngine());
  TqrCompositeKeyFieldEngine::CheckDescriptor(keyField);
}

void qrRegisterKeyFieldEngines() {
  gEngineRegistrations.Start([] {
    qrRegisterKeyFieldEngine(TqrCompositeKeyFieldEngine::StaticClass(), "");
    qrRegisterKeyFieldEngine(TqrNumbersOnlyCKFE::StaticClass(), "NumbersOnly");
  });
}

void qrUnregisterKeyFieldEngines() {
  gEngineRegistrations.Stop([] {
    qrUnregisterKeyFieldEngine(TqrNumbersOnlyCKFE::StaticClass());
    qrUnregisterKeyFieldEngine(TqrCompositeKeyFieldEngine::StaticClass());
  });
}

}  // namespace qr
