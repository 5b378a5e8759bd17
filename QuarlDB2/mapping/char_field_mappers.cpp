// Byte-array and character converters, and the registration of every text,
// byte-array and character converter in the matrix.
//
// A byte array has no length of its own: its routines work on all of the
// field's bytes and, on the text paths, treat them as text of the source
// field's code page.  In checking mode a pair whose target cannot take the
// whole source gets no routine at all, so the mapping fails when it is built.
// A character (8-bit or one UTF-16 unit) is a digit for a number, a yes/no
// letter or digit for a Boolean and a one-character text otherwise.
#include "dictionary/field_descriptors.h"
#include "foundation/little_endian.h"
#include "foundation/qrllWideString.h"
#include "mapping/qrsdFieldMapper.h"
#include "mapping/text_field_mappers.h"
#include <algorithm>
#include <cstring>
#include <string>

namespace qr {

namespace {

using FT = TqrFieldType;
// The one code these routines return themselves when a value cannot be stored without loss.
constexpr int32_t kLoss = qrErrInvalidFieldTransformation;

const TqrTextFieldMapper& Self(const void* context) { return *static_cast<const TqrTextFieldMapper*>(context); }

// A negative capacity becomes 0 before the cast; cast directly, -1 would turn into a huge size and
// let any text pass the room checks.
size_t Room(const TqrTextFieldShape& f) { return static_cast<size_t>(std::max(qrTextFieldCapacity(f), 0)); }

// Sets routine and context together, since each routine casts the context to the type it expects.
// A converter used as context must outlive the method.
void Install(TqrFieldMapMethod& method, TqrFieldMapMethod::Routine routine, const void* context) {
  method.Code = routine;
  method.Context = context;
}

// ---- byte array ----------------------------------------------------------------------

std::string_view ArrayBytes(const TqrTextFieldMapper& m, const uint8_t* source) {
  // A view of the record's bytes, not a copy, and of the full declared length: zeros inside the
  // array do not end it.
  return {reinterpret_cast<const char*>(source), static_cast<size_t>(std::max(m.Source.Length, 0))};
}

int32_t ArrayCopy(const void* context, const uint8_t* source, uint8_t* target) {
  const TqrTextFieldMapper& m = Self(context);
  // The shorter length bounds the copy, so neither field is overrun: 20 bytes into 16 copies 16.
  // When the source is the shorter one, target bytes past its length are not written here.
  const size_t n = static_cast<size_t>(std::max(std::min(m.Source.Length, m.Target.Length), 0));
  if (n > 0) std::memcpy(target, source, n);
  return 0;
}

int32_t ArrayCut(const void* context, const uint8_t* source, uint8_t* target) {
  const TqrTextFieldMapper& m = Self(context);
  const std::string_view b = ArrayBytes(m, source);
  // Cuts without reporting it. That is within the rules because ResolveByteArray installs this
  // routine in best fit, or in checking mode only when the source is shorter than the target.
  qrStoreFieldBytes(m.Target, target, b.data(), std::min(b.size(), Room(m.Target)));
  return 0;
}

// Re-encoding into an 8-bit text and decoding into a wide text: a source
// whose first byte is 0 is the empty text.
int32_t ArrayText(const void* context, const uint8_t* source, uint8_t* target) {
  const TqrTextFieldMapper& m = Self(context);
  const std::string_view b = ArrayBytes(m, source);
  // Tests the first byte only; zeros further on are decoded with the rest.
  if (b.empty() || b[0] == 0) {
    qrStoreEmptyText(m.Target, target);
    return 0;
  }
  std::u16string w = qrBytesToWideString(b.data(), static_cast<ptrdiff_t>(b.size()), m.Source.CodePage);
  if (m.Target.IsWide()) {
    // Measured on the whole decoded array, before the cut at a zero unit: when checking, 12
    // decoded units are refused for a room of 10 even if unit 3 is zero. Best fit skips this test
    // and leaves the fitting to qrConvertTextUnits.
    if (w.size() > Room(m.Target) && !m.BestFit) {
      qrStoreEmptyText(m.Target, target);
      return kLoss;
    }
    // A zero unit ends the stored text.
    w.resize(std::min(w.find(u'\0'), w.size()));
  }
  return qrConvertTextUnits(m, w, target);
}

// Chooses the routine by target type and lengths. The converter is returned even when no routine
// was installed, so for these pairs method, and not the returned pointer, tells whether the
// mapping is possible.
TqrBaseFieldMapper* ResolveByteArray(TqrFieldDescriptor& sourceField, TqrFieldDescriptor& targetField,
                                     const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method) {
  method.Clear();
  const FT t = targetField.FieldType();
  if (t != FT::qrtByteArray && t != FT::qrtGuid && t != FT::qrtShortString && t != FT::qrtNullString &&
      t != FT::qrtWideString)
    return nullptr;
  TqrByteArrayMapper* m = create<TqrByteArrayMapper>(qrTextFieldShape(sourceField), qrTextFieldShape(targetField),
                                                     qrMapperBestFit(descriptor));
  const int32_t sl = m->Source.Length, tl = m->Target.Length;
  const bool fit = m->BestFit;
  if (t == FT::qrtByteArray) {
    // Equal lengths fit, as a byte array needs no spare byte; the text targets below use a strict
    // comparison.
    if (fit || sl <= tl) Install(method, &ArrayCopy, m);
  } else if (t == FT::qrtGuid) {
    // When checking, the source must fill all 16 bytes of the GUID; a longer array is accepted and
    // its first bytes are used.
    if (fit || sl >= 16) Install(method, &ArrayCopy, m);
  } else if (t == FT::qrtWideString) {
    // Half the target's length is the limit, and the strict comparison keeps one unit spare: a
    // target length of 20 takes at most 9 source bytes when checking.
    if (fit || sl < tl / 2) Install(method, &ArrayText, m);
  } else {
    const bool targetMultiByte = m->Target.CodePage != 0 && qrCodePageMaxCharSize(m->Target.CodePage) > 1;
    // Re-encoding is also chosen within one code page when it is multi-byte and the target is
    // shorter, because ArrayCut cuts at a byte and could split a character. With code page 932 on
    // both sides, 20 bytes into 10 take the text path, 20 into 30 the byte path.
    m->ReEncode = m->Source.CodePage != 0 && m->Target.CodePage != 0 &&
                  (m->Source.CodePage != m->Target.CodePage || (targetMultiByte && tl < sl));
    // No length test stands before ArrayText here, even when checking: how many bytes a value
    // needs is known only after it is encoded.
    if (m->ReEncode)
      Install(method, &ArrayText, m);
    else if (fit || sl < tl)
      Install(method, &ArrayCut, m);
  }
  return m;
}

// ---- characters to numbers, Booleans and byte arrays (stateless) -------------------------

// The routine's context is the target type itself.
const FT kTargetTypes[qrFieldTypeCount] = {
    FT::qrtBoolean,   FT::qrtChar,         FT::qrtWideChar,   FT::qrtByte,      FT::qrtWord16,      FT::qrtWord32,
    FT::qrtInt8,      FT::qrtInt16,        FT::qrtInt32,      FT::qrtInt64,     FT::qrtAutoInc,     FT::qrtSingle,
    FT::qrtDouble,    FT::qrtExtended,     FT::qrtCurrency,   FT::qrtDate,      FT::qrtTime,        FT::qrtDateTime,
    FT::qrtInterval,  FT::qrtBlob,         FT::qrtBlobMemo,   FT::qrtBlobGraphic, FT::qrtByteArray, FT::qrtShortString,
    FT::qrtNullString, FT::qrtWideString,  FT::qrtRecRev,     FT::qrtGuid,      FT::qrtBCD,         FT::qrtBlobWideMemo,
    FT::qrtFmtBCD};

// Widens an 8-bit character to the same type as a UTF-16 unit, so the digit and letter tests are
// written once for both.
template <bool Wide>
char16_t CharOf(const uint8_t* source) {
  return Wide ? qrGetLE16(source) : source[0];
}

// Handles one character for a Boolean or number target. Wide and Fit are template parameters, so
// the routine needs no converter object and the context is free to carry the target type.
template <bool Wide, bool Fit>
int32_t CharToNumber(const void* context, const uint8_t* source, uint8_t* target) {
  const FT t = *static_cast<const FT*>(context);
  const char16_t c = CharOf<Wide>(source);
  const bool digit = c >= u'0' && c <= u'9';
  // Letters count only in upper case and only for 8-bit characters. Best fit takes any digit but 0
  // as true and the remaining characters as false: "7" gives 0xFF, "x" gives 0x00. Checking
  // accepts just "0" and "1" beside the letters, and on a loss target is not written.
  if (t == FT::qrtBoolean) {
    uint8_t v;
    if (!Wide && (c == u'T' || c == u'Y'))
      v = 0xFF;
    else if (!Wide && (c == u'F' || c == u'N'))
      v = 0x00;
    else if (Fit)
      v = digit && c != u'0' ? 0xFF : 0x00;
    else if (c == u'0' || c == u'1')
      v = c == u'1' ? 0xFF : 0x00;
    else
      return kLoss;
    *target = v;
    return 0;
  }
  if (!digit && !Fit) return kLoss;
  // In best fit a character that is no digit counts as 0; when checking it has already returned.
  // So v lies between 0 and 9 and fits each target type below.
  const int64_t v = digit ? c - u'0' : 0;
  switch (t) {
    case FT::qrtByte:
    case FT::qrtInt8: *target = static_cast<uint8_t>(v); break;
    case FT::qrtInt16:
    case FT::qrtWord16: qrPutLE16(target, static_cast<uint16_t>(v)); break;
    case FT::qrtInt64: qrPutLE64(target, static_cast<uint64_t>(v)); break;
    case FT::qrtSingle: {
      const float f = static_cast<float>(v);
      std::memcpy(target, &f, sizeof f);
      break;
    }
    case FT::qrtDouble: {
      const double d = static_cast<double>(v);
      std::memcpy(target, &d, sizeof d);
      break;
    }
    case FT::qrtExtended: {
      const long double e = static_cast<long double>(v);
      // Copies 10 bytes and not sizeof e, since a long double in memory is often padded beyond the
      // 10 bytes stored here.
      std::memcpy(target, &e, 10);
      break;
    }
    case FT::qrtCurrency:
    // Stored as a 64-bit integer scaled by 10000, so the digit 7 becomes 70000.
    case FT::qrtBCD: qrPutLE64(target, static_cast<uint64_t>(v * 10000)); break;
    default: qrPutLE32(target, static_cast<uint32_t>(v)); break;  // Int32, Word32, AutoInc, RecRev
  }
  return 0;
}

// Writes the first byte only and leaves the rest of a longer array alone. It also serves a wide
// character going into a one-byte array, where the first byte is the low one.
int32_t CharToArray(const void*, const uint8_t* source, uint8_t* target) {
  target[0] = source[0];
  return 0;
}

int32_t WideCharToArray(const void*, const uint8_t* source, uint8_t* target) {
  // The unit is stored low byte first in the record, so copying both bytes in order keeps that
  // layout.
  target[0] = source[0];
  target[1] = source[1];
  return 0;
}

// ---- characters to characters and texts ----------------------------------------------

// Stores an encoded character into an 8-bit text target: what does not fit
// is the empty text in best fit and `qrErrInvalidFieldTransformation` (10002) when checking.
int32_t StoreCharBytes(const TqrTextFieldMapper& m, const std::string& b, uint8_t* target) {
  // The encoded character goes in whole or not at all: 2 bytes for a room of 1 are never split. On
  // a loss the target is left unwritten.
  if (b.size() > Room(m.Target)) {
    if (!m.BestFit) return kLoss;
    qrStoreEmptyText(m.Target, target);
    return 0;
  }
  qrStoreFieldBytes(m.Target, target, b.data(), b.size());
  return 0;
}

int32_t StoreCharUnit(const TqrTextFieldMapper& m, char16_t u, uint8_t* target) {
  // Tested before the room, so a zero unit is the empty text and no loss even for a target without
  // room.
  if (u == 0) {
    qrStoreEmptyText(m.Target, target);
    return 0;
  }
  if (Room(m.Target) < 1) {
    if (!m.BestFit) return kLoss;
    qrStoreEmptyText(m.Target, target);
    return 0;
  }
  qrStoreFieldUnits(target, &u, 1);
  return 0;
}

// Decodes the byte on its own and keeps the first unit; 0 stands both for the zero byte and for a
// byte that decodes to nothing.
char16_t DecodeByte(const TqrTextFieldMapper& m, uint8_t byte) {
  if (byte == 0) return 0;
  const std::u16string w = qrBytesToWideString(&byte, 1, m.Source.CodePage);
  return w.empty() ? 0 : w[0];
}

// A character into one byte of the code page; false when it takes more.
bool EncodeOneByte(char16_t u, uint32_t codePage, uint8_t& out) {
  const std::string b = qrWideStringToString(std::u16string_view(&u, 1), codePage);
  // out is written only on success, so on false the caller's byte keeps its value.
  if (b.size() != 1) return false;
  out = static_cast<uint8_t>(b[0]);
  return true;
}

int32_t CharToText(const void* context, const uint8_t* source, uint8_t* target) {
  const TqrTextFieldMapper& m = Self(context);
  const uint8_t c = source[0];
  // Code page 0 on either side means the byte is passed on unchanged to 8-bit targets. The wide
  // targets do not look at this flag and decode with the source's code page.
  const bool convert = m.Source.CodePage != 0 && m.Target.CodePage != 0 && m.Source.CodePage != m.Target.CodePage;
  switch (m.Target.Type) {
    case FT::qrtWideChar: qrPutLE16(target, DecodeByte(m, c)); return 0;
    case FT::qrtWideString: return StoreCharUnit(m, DecodeByte(m, c), target);
    case FT::qrtChar:
      // A zero byte is stored directly, without a trip through the code pages.
      if (!convert || c == 0) {
        *target = c;
        return 0;
      }
      return EncodeOneByte(DecodeByte(m, c), m.Target.CodePage, *target) ? 0 : kLoss;
    default: break;
  }
  if (!convert) {
    // A short string holds the byte 0 as a one-character text; a null
    // string cannot.
    if (c == 0 && m.Target.Type == FT::qrtNullString) {
      qrStoreEmptyText(m.Target, target);
      return 0;
    }
    const char byte = static_cast<char>(c);
    return StoreCharBytes(m, std::string(1, byte), target);
  }
  // On the converting path the byte 0 is the empty text for short strings too, unlike the
  // unconverted path above, which stores it as one character.
  if (c == 0) {
    qrStoreEmptyText(m.Target, target);
    return 0;
  }
  const char16_t u = DecodeByte(m, c);
  return StoreCharBytes(m, qrWideStringToString(std::u16string_view(&u, 1), m.Target.CodePage), target);
}

int32_t WideCharToText(const void* context, const uint8_t* source, uint8_t* target) {
  const TqrTextFieldMapper& m = Self(context);
  const char16_t u = qrGetLE16(source);
  switch (m.Target.Type) {
    case FT::qrtChar: {
      // Encoded into a local byte first, so a refusal when checking returns before target is
      // touched. In best fit a unit without a one-byte form, such as one that needs 2 bytes in the
      // code page, is stored as 0.
      uint8_t b = 0;
      if (!EncodeOneByte(u, m.Target.CodePage, b)) {
        if (!m.BestFit) return kLoss;
        b = 0;
      }
      *target = b;
      return 0;
    }
    case FT::qrtWideChar: qrPutLE16(target, u); return 0;
    case FT::qrtWideString: return StoreCharUnit(m, u, target);
    default: break;
  }
  // Caught before encoding, which could otherwise turn the zero unit into a one-byte text holding
  // 0.
  if (u == 0) {
    qrStoreEmptyText(m.Target, target);
    return 0;
  }
  return StoreCharBytes(m, qrWideStringToString(std::u16string_view(&u, 1), m.Target.CodePage), target);
}

// Returns a converter only for character and string targets, whose routines need the field shapes.
// For byte arrays, numbers and Booleans it returns null with method filled in, so a null result
// alone does not mean that the pair was declined.
template <class Cls, bool Wide>
TqrBaseFieldMapper* ResolveCharacter(TqrFieldDescriptor& sourceField, TqrFieldDescriptor& targetField,
                                     const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method) {
  method.Clear();
  const FT t = targetField.FieldType();
  if (sourceField.FieldType() != (Wide ? FT::qrtWideChar : FT::qrtChar) || !qrIsNumericOrTextTarget(t))
    return nullptr;
  const bool fit = qrMapperBestFit(descriptor);
  if (t == FT::qrtChar || t == FT::qrtWideChar || t == FT::qrtShortString || t == FT::qrtNullString ||
      t == FT::qrtWideString) {
    // A text target without length is declined in both modes, before a converter is created.
    if (targetField.fdLength <= 0) return nullptr;
    Cls* m = create<Cls>(qrTextFieldShape(sourceField), qrTextFieldShape(targetField), fit);
    Install(method, Wide ? &WideCharToText : &CharToText, m);
    return m;
  }
  if (t == FT::qrtByteArray) {
    // Only inside the target: a one-byte array takes the low byte of a
    // wide character in best fit and declines it when checking.
    const int32_t need = Wide && (!fit || targetField.fdLength >= 2) ? 2 : 1;
    // With a wide character and an array of 1 byte, need is 2 when checking, so the pair is
    // declined; in best fit it is 1, and U+0141 stores 41. Length 0 is declined in both modes.
    if (targetField.fdLength < need) return nullptr;
    // Neither routine reads its context, so null will do and there is no object for the caller to
    // own.
    Install(method, need == 2 ? &WideCharToArray : &CharToArray, nullptr);
    return nullptr;
  }
  // The context points at the table entry whose index is the type's numeric value, so kTargetTypes
  // must stay in the order of the enumeration. The table has static storage, which keeps the
  // pointer valid for the life of the mapping.
  Install(method, fit ? &CharToNumber<Wide, true> : &CharToNumber<Wide, false>,
          &kTargetTypes[static_cast<int>(t)]);
  return nullptr;
}

}  // namespace

// The cursors are ignored here and in the two methods below: these conversions work on the
// record's bytes alone.
TqrBaseFieldMapper* TqrByteArrayMapper::ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor*,
                                                       TqrFieldDescriptor& targetField, TqrAbstractCursor*,
                                                       const TqrFieldMapperDescriptor* descriptor,
                                                       TqrFieldMapMethod& method) {
  return ResolveByteArray(sourceField, targetField, descriptor, method);
}

TqrBaseFieldMapper* TqrCharMapper::ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor*,
                                                  TqrFieldDescriptor& targetField, TqrAbstractCursor*,
                                                  const TqrFieldMapperDescriptor* descriptor,
                                                  TqrFieldMapMethod& method) {
  return ResolveCharacter<TqrCharMapper, false>(sourceField, targetField, descriptor, method);
}

TqrBaseFieldMapper* TqrWideCharMapper::ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor*,
                                                      TqrFieldDescriptor& targetField, TqrAbstractCursor*,
                                                      const TqrFieldMapperDescriptor* descriptor,
                                                      TqrFieldMapMethod& method) {
  return ResolveCharacter<TqrWideCharMapper, true>(sourceField, targetField, descriptor, method);
}

void qrRegisterTextMappers() {
  qrRegisterFieldMapper<TqrShortStringToShortStringMapper>(FT::qrtShortString, FT::qrtShortString);
  qrRegisterFieldMapper<TqrShortStringToNullStringMapper>(FT::qrtShortString, FT::qrtNullString);
  qrRegisterFieldMapper<TqrAnsiStringToWideStringMapper>(FT::qrtShortString, FT::qrtWideString);
  qrRegisterFieldMapper<TqrNullStringToNullStringMapper>(FT::qrtNullString, FT::qrtNullString);
  qrRegisterFieldMapper<TqrNullStringToShortStringMapper>(FT::qrtNullString, FT::qrtShortString);
  qrRegisterFieldMapper<TqrAnsiStringToWideStringMapper>(FT::qrtNullString, FT::qrtWideString);
  qrRegisterFieldMapper<TqrWideStringToAnsiStringMapper>(FT::qrtWideString, FT::qrtShortString);
  qrRegisterFieldMapper<TqrWideStringToAnsiStringMapper>(FT::qrtWideString, FT::qrtNullString);
  qrRegisterFieldMapper<TqrWideStringToWideStringMapper>(FT::qrtWideString, FT::qrtWideString);
  // The same five targets as in the test at the top of ResolveByteArray. The lists have to change
  // together, as a target registered only here would resolve to null without a routine.
  for (FT t : {FT::qrtByteArray, FT::qrtGuid, FT::qrtShortString, FT::qrtNullString, FT::qrtWideString})
    qrRegisterFieldMapper<TqrByteArrayMapper>(FT::qrtByteArray, t);
  // Walks the types by number, which relies on their values running from 0 to qrFieldTypeCount -
  // 1. The filter is the one ResolveCharacter applies, so each cell registered here passes its
  // type test.
  for (int i = 0; i < qrFieldTypeCount; ++i) {
    const FT t = static_cast<FT>(i);
    if (qrIsNumericOrTextTarget(t)) {
      qrRegisterFieldMapper<TqrCharMapper>(FT::qrtChar, t);
      qrRegisterFieldMapper<TqrWideCharMapper>(FT::qrtWideChar, t);
    }
  }
  for (int i = 0; i < qrFieldTypeCount; ++i) {
    const FT t = static_cast<FT>(i);
    // Types this test rejects get no cell from the loop; the three string sources share one set of
    // targets and differ only in the converter class.
    if (!qrIsTextReadTarget(t)) continue;
    qrRegisterFieldMapper<TqrShortStringMapper>(FT::qrtShortString, t);
    qrRegisterFieldMapper<TqrNullStringMapper>(FT::qrtNullString, t);
    qrRegisterFieldMapper<TqrWideStringMapper>(FT::qrtWideString, t);
  }
}

}  // namespace qr
