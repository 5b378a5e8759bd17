// BLOB field converters.
#include "mapping/blob_field_mappers.h"
#include "dictionary/field_descriptors.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllWideString.h"
#include "mapping/qrsdFieldMapperDescriptor.h"
#include <cstring>
#include <limits>
#include <string>

namespace qr {

namespace {

using FT = TqrFieldType;
using Routine = TqrBlobMapper::Routine;


// The context is the mapper that ResolveMapping stored in the method beside BlobRoutine; the cast
// back holds only for that pairing.
const TqrBlobMapper& BlobSelf(const void* context) { return *static_cast<const TqrBlobMapper*>(context); }

uint64_t LoadNumber(const uint8_t* p) { return qrGetLE64(p); }

// A new target BLOB holding the bytes; number 0 and result 0 for none.
int32_t StoreBlob(const TqrBlobMapper& m, const void* bytes, size_t n, uint8_t* target) {
  // Cleared first so that each early return below, a failure included, leaves the cell at number 0
  // and not at whatever the record buffer held before.
  qrPutLE64(target, 0);
  if (n == 0) return 0;
  // BlobWrite takes its count as int32_t, so a size above 2147483647 is refused before the cast
  // could change it.
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return qrErrInvalidFieldTransformation;
  uint64_t created = 0;
  if (int32_t r = m.TargetAccess->BlobCreate(m.TargetFieldNumber, created)) return r;
  if (int32_t r = m.TargetAccess->BlobWrite(m.TargetFieldNumber, created, 0, static_cast<int32_t>(n), bytes)) {
    (void)m.TargetAccess->BlobDelete(m.TargetFieldNumber, created);
    // r is still the write's code: the delete's own result is discarded, so a failed clean-up does
    // not hide why the content was not stored.
    return r;
  }
  // The record refers to the new BLOB only from here on, once its content is written.
  qrPutLE64(target, created);
  return 0;
}

// Lays the units out low byte first whatever the host's byte order: the unit 0x20AC becomes AC 20,
// and 3 units make a BLOB of 6 bytes. No units means no bytes, which StoreBlob turns into number
// 0.
int32_t StoreUnits(const TqrBlobMapper& m, std::u16string_view units, uint8_t* target) {
  std::string bytes(units.size() * 2, '\0');
  for (size_t i = 0; i < units.size(); ++i) qrPutLE16(reinterpret_cast<uint8_t*>(bytes.data()) + 2 * i, units[i]);
  return StoreBlob(m, bytes.data(), bytes.size(), target);
}

// The whole content of the source BLOB.
int32_t ReadBlob(const TqrBlobMapper& m, uint64_t number, std::string& content) {
  // Emptied first, so number 0, a zero length and the error returns all leave content empty.
  content.clear();
  if (number == 0) return 0;
  int64_t length = 0;
  if (int32_t r = m.SourceAccess->BlobGetLength(m.SourceFieldNumber, number, length)) return r;
  if (length <= 0) return 0;
  // BlobRead counts in int32_t as well; a longer BLOB is refused as a whole, not read in part.
  if (length > std::numeric_limits<int32_t>::max()) return qrErrInvalidFieldTransformation;
  qrOwned<TqrMemoryStream> stream(create<TqrMemoryStream>());
  if (int32_t r = m.SourceAccess->BlobRead(m.SourceFieldNumber, number, 0, static_cast<int32_t>(length), stream.get()))
    return r;
  // Uses the stream's own size and not length, so content holds what the read delivered.
  content.assign(static_cast<const char*>(stream->Memory()), static_cast<size_t>(stream->GetSize()));
  return 0;
}

// The reverse of the layout in StoreUnits: two bytes, low one first, make one unit. The division
// drops an odd last byte, so 5 bytes give 2 units.
std::u16string Units(std::string_view bytes) {
  std::u16string w(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < w.size(); ++i) w[i] = qrGetLE16(reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * i);
  return w;
}

// Converts one record's field by the Kind fixed when the mapping was built. For a BLOB field
// source or target points at its 64-bit number, for a text field at the stored text. Errors from
// the access objects are passed on unchanged.
int32_t BlobRoutine(const void* context, const uint8_t* source, uint8_t* target) {
  const TqrBlobMapper& m = BlobSelf(context);
  std::string content;
  switch (m.Kind) {
    case Routine::Copy: {
      qrPutLE64(target, 0);
      const uint64_t number = LoadNumber(source);
      if (number == 0) return 0;
      // The length is asked for first so that an existing but empty source BLOB ends as number 0;
      // BlobCopy is reached only when there is content to copy.
      int64_t length = 0;
      if (int32_t r = m.SourceAccess->BlobGetLength(m.SourceFieldNumber, number, length)) return r;
      if (length <= 0) return 0;
      uint64_t created = 0;
      if (int32_t r = m.SourceAccess->BlobCopy(m.SourceFieldNumber, number, *m.TargetAccess, m.TargetFieldNumber,
                                               created))
        return r;
      qrPutLE64(target, created);
      return 0;
    }
    case Routine::ReEncodeMemo:
    case Routine::MemoToWideMemo:
    case Routine::WideMemoToMemo: {
      qrPutLE64(target, 0);
      if (int32_t r = ReadBlob(m, LoadNumber(source), content)) return r;
      // Wide memo content is already UTF-16, so it skips the decoding below and needs one encoding
      // step only.
      if (m.Kind == Routine::WideMemoToMemo) {
        const std::u16string w = Units(content);
        const std::string b = qrWideStringToString(w, m.Target.CodePage);
        return StoreBlob(m, b.data(), b.size(), target);
      }
      // UTF-16 is the stored form for a wide memo target, but only a middle step between two code
      // pages for ReEncodeMemo.
      const std::u16string w = qrStringToWideString(content, m.Source.CodePage);
      if (m.Kind == Routine::MemoToWideMemo) return StoreUnits(m, w, target);
      const std::string b = qrWideStringToString(w, m.Target.CodePage);
      return StoreBlob(m, b.data(), b.size(), target);
    }
    case Routine::TextBytes:
    case Routine::TextReEncode:
    case Routine::TextToUnits: {
      const std::string_view text = qrFieldBytes(m.Source, source);
      // This path leaves before any decoding, so the bytes reach the BLOB unchanged; the two other
      // kinds go through UTF-16.
      if (m.Kind == Routine::TextBytes) return StoreBlob(m, text.data(), text.size(), target);
      const std::u16string w = qrStringToWideString(text, m.Source.CodePage);
      if (m.Kind == Routine::TextToUnits) return StoreUnits(m, w, target);
      const std::string b = qrWideStringToString(w, m.Target.CodePage);
      return StoreBlob(m, b.data(), b.size(), target);
    }
    case Routine::WideToBytes: {
      const std::string b = qrWideStringToString(qrFieldUnits(m.Source, source), m.Target.CodePage);
      return StoreBlob(m, b.data(), b.size(), target);
    }
    case Routine::WideUnits: return StoreUnits(m, qrFieldUnits(m.Source, source), target);
    case Routine::BlobToText: {
      if (int32_t r = ReadBlob(m, LoadNumber(source), content)) return r;
      // A zero byte ends the text of a null-terminated target.
      if (m.Target.Type == FT::qrtNullString) content.resize(std::min(content.find('\0'), content.size()));
      // Empty here means number 0, an empty BLOB or, for a null-terminated target, a leading zero
      // byte. When no zero exists find gives npos and min keeps the full size: "ab", a zero and
      // "cd" are cut to 2 bytes, "abcd" keeps its 4. A short string target is not cut at a zero
      // here.
      if (content.empty()) {
        qrStoreEmptyText(m.Target, target);
        return 0;
      }
      // Inner was built by Choose for this content and this target; it is set only for text
      // targets, so the BLOB-target cases must not use it.
      return qrConvertTextBytes(*m.Inner, content, target);
    }
    case Routine::BlobDecoded:
    case Routine::WideBlobToText: {
      if (int32_t r = ReadBlob(m, LoadNumber(source), content)) return r;
      std::u16string w = m.Kind == Routine::BlobDecoded ? qrStringToWideString(content, m.Source.CodePage)
                                                        : Units(content);
      // Unlike the byte path above, both wide paths end at the first zero unit whatever the text
      // target. The cut has to come before the empty test, so that a leading zero unit also gives
      // the empty text.
      w.resize(std::min(w.find(u'\0'), w.size()));
      if (w.empty()) {
        qrStoreEmptyText(m.Target, target);
        return 0;
      }
      return qrConvertTextUnits(*m.Inner, w, target);
    }
  }
  // Reached only when Kind holds a value outside the cases above.
  return qrErrInvalidFieldTransformation;
}

template <class Cls>
TqrBlobMapper* Make(TqrAbstractCursor* sourceCursor, TqrAbstractCursor* targetCursor, TqrFieldDescriptor& sourceField,
                    TqrFieldDescriptor& targetField, const TqrTextFieldShape& s, const TqrTextFieldShape& t,
                    Routine routine) {
  // The access objects are owned by the converter from here on.
  TqrMapperCursorAccess* source = qrMapperCursorAccess(sourceCursor);
  // source is a bare pointer until the converter takes it over, so when getting the target's
  // access throws, the handler must free it before passing the exception on.
  TqrMapperCursorAccess* target = nullptr;
  try {
    target = qrMapperCursorAccess(targetCursor);
  } catch (...) {
    qrFreeAndNil(source);
    throw;
  }
  return create<Cls>(source, target, sourceField.GetNumber(), targetField.GetNumber(), s, t, routine);
}

// The shape a BLOB's content has when it is handed to a text converter: a
// variable-length text of the BLOB's code page with no length limit, so the
// target's capacity alone decides.
TqrTextFieldShape ContentShape(const TqrTextFieldShape& blob, FT textType) {
  TqrTextFieldShape s = blob;
  s.Type = textType;
  // Length becomes 1073741823 and Units 1073741822; twice either number still fits in int32_t.
  // Code page and the remaining members stay those of the BLOB field.
  s.Length = std::numeric_limits<int32_t>::max() / 2;
  s.Units = s.Length - 1;
  s.Decimals = 0;
  return s;
}

// Picks the converter class and routine from the two field types, and gives null for a pair
// without a BLOB on either side or with a type that is neither BLOB nor string. The tests run from
// BLOB to BLOB, through text to BLOB, to BLOB to text, and the last part relies on the earlier
// ones having returned.
TqrBlobMapper* Choose(TqrFieldDescriptor& sourceField, TqrAbstractCursor* sourceCursor,
                      TqrFieldDescriptor& targetField, TqrAbstractCursor* targetCursor,
                      const TqrFieldMapperDescriptor* descriptor) {
  const TqrTextFieldShape s = qrTextFieldShape(sourceField), t = qrTextFieldShape(targetField);
  const FT st = s.Type, tt = t.Type;
  // A code page of 0 on either side counts as no difference: 1252 to 1251 is re-encoded, 1252 to 0
  // is taken over byte for byte.
  const bool differ = s.CodePage != 0 && t.CodePage != 0 && s.CodePage != t.CodePage;
  auto make = [&]<class Cls>(Routine r) {
    return Make<Cls>(sourceCursor, targetCursor, sourceField, targetField, s, t, r);
  };
  if (qrIsBlobFieldType(st) && qrIsBlobFieldType(tt)) {
    if (st == FT::qrtBlobMemo && tt == FT::qrtBlobMemo)
      return make.template operator()<TqrBlobMemoToBlobMemoMapper>(differ ? Routine::ReEncodeMemo : Routine::Copy);
    if (st == FT::qrtBlobMemo && tt == FT::qrtBlobWideMemo)
      return make.template operator()<TqrBlobMemoToBlobWideMemoMapper>(Routine::MemoToWideMemo);
    if (st == FT::qrtBlobWideMemo && tt == FT::qrtBlobMemo)
      return make.template operator()<TqrBlobWideMemoToBlobMemoMapper>(Routine::WideMemoToMemo);
    // What is left needs no conversion: plain and graphic BLOBs in either role, and wide memo to
    // wide memo, which is UTF-16 on both sides.
    return make.template operator()<TqrBlobMapper>(Routine::Copy);
  }
  if (qrIsStringFieldType(st) && qrIsBlobFieldType(tt)) {
    if (st == FT::qrtWideString)
      return make.template operator()<TqrWideStringToBlobMapper>(tt == FT::qrtBlobMemo ? Routine::WideToBytes
                                                                                      : Routine::WideUnits);
    // Bytes are stored as they are unless the target gives them a text meaning: a wide memo needs
    // units, a memo needs re-encoding only when the code pages differ.
    Routine r = Routine::TextBytes;
    if (tt == FT::qrtBlobWideMemo)
      r = Routine::TextToUnits;
    else if (tt == FT::qrtBlobMemo && differ)
      r = Routine::TextReEncode;
    return st == FT::qrtShortString ? make.template operator()<TqrShortStringToBlobMapper>(r)
                                    : make.template operator()<TqrNullStringToBlobMapper>(r);
  }
  if (!qrIsBlobFieldType(st) || !qrIsStringFieldType(tt)) return nullptr;
  TqrBlobMapper* m;
  // Tells the inner converter in which form the content will arrive: wide for the two routines
  // that hand on units, the target's own type for BlobToText, which hands on bytes.
  FT innerSource;
  if (st == FT::qrtBlobWideMemo) {
    innerSource = FT::qrtWideString;
    m = tt == FT::qrtWideString ? make.template operator()<TqrBlobWideMemoToWideStringMapper>(Routine::WideBlobToText)
                                : make.template operator()<TqrBlobWideMemoToAnsiStringMapper>(Routine::WideBlobToText);
  } else if (tt == FT::qrtWideString) {
    innerSource = FT::qrtWideString;
    m = make.template operator()<TqrBlobToWideStringMapper>(Routine::BlobDecoded);
  } else {
    innerSource = tt;
    m = tt == FT::qrtNullString ? make.template operator()<TqrBlobToNullStringMapper>(Routine::BlobToText)
                                : make.template operator()<TqrBlobToShortStringMapper>(Routine::BlobToText);
  }
  // m is still a bare pointer here, so a throw while the inner converter is built must free it;
  // that also releases the access objects it owns.
  try {
    // Receives the method of the inner converter and is then dropped: BlobRoutine calls Inner
    // directly through qrConvertTextBytes or qrConvertTextUnits.
    TqrFieldMapMethod inner;
    m->Inner.reset(qrCreateTextToTextMapper(ContentShape(s, innerSource), t, descriptor, inner));
  } catch (...) {
    qrFreeAndNil(m);
    throw;
  }
  return m;
}

}  // namespace

TqrBlobMapper::TqrBlobMapper(TqrMapperCursorAccess* source, TqrMapperCursorAccess* target, int32_t sourceField,
                             int32_t targetField, const TqrTextFieldShape& sourceShape,
                             const TqrTextFieldShape& targetShape, Routine routine)
    : SourceAccess(source),
      TargetAccess(target),
      SourceFieldNumber(sourceField),
      TargetFieldNumber(targetField),
      Source(sourceShape),
      Target(targetShape),
      Kind(routine) {}

TqrBaseFieldMapper* TqrBlobMapper::ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor* sourceCursor,
                                                  TqrFieldDescriptor& targetField, TqrAbstractCursor* targetCursor,
                                                  const TqrFieldMapperDescriptor* descriptor,
                                                  TqrFieldMapMethod& method) {
  // Cleared before any test, so a null return leaves no routine from an earlier use in method.
  method.Clear();
  // Without both cursors there is no BLOB storage to work on.
  if (!sourceCursor || !targetCursor) return nullptr;
  TqrBlobMapper* m = Choose(sourceField, sourceCursor, targetField, targetCursor, descriptor);
  if (!m) return nullptr;
  method.Code = &BlobRoutine;
  // The method points into the returned converter, so it may be used only as long as that
  // converter lives.
  method.Context = m;
  return m;
}

void qrRegisterBlobMappers() {
  const FT blobs[] = {FT::qrtBlob, FT::qrtBlobMemo, FT::qrtBlobGraphic, FT::qrtBlobWideMemo};
  for (FT t : blobs) {
    qrRegisterFieldMapper<TqrShortStringToBlobMapper>(FT::qrtShortString, t);
    qrRegisterFieldMapper<TqrNullStringToBlobMapper>(FT::qrtNullString, t);
    qrRegisterFieldMapper<TqrWideStringToBlobMapper>(FT::qrtWideString, t);
    qrRegisterFieldMapper<TqrBlobMapper>(FT::qrtBlob, t);
    qrRegisterFieldMapper<TqrBlobMapper>(FT::qrtBlobGraphic, t);
  }
  // Memo and wide memo sources are written out by target, because some of their pairs convert text
  // and have a class of their own.
  qrRegisterFieldMapper<TqrBlobMapper>(FT::qrtBlobMemo, FT::qrtBlob);
  qrRegisterFieldMapper<TqrBlobMapper>(FT::qrtBlobMemo, FT::qrtBlobGraphic);
  qrRegisterFieldMapper<TqrBlobMemoToBlobMemoMapper>(FT::qrtBlobMemo, FT::qrtBlobMemo);
  qrRegisterFieldMapper<TqrBlobMemoToBlobWideMemoMapper>(FT::qrtBlobMemo, FT::qrtBlobWideMemo);
  qrRegisterFieldMapper<TqrBlobMapper>(FT::qrtBlobWideMemo, FT::qrtBlob);
  qrRegisterFieldMapper<TqrBlobMapper>(FT::qrtBlobWideMemo, FT::qrtBlobGraphic);
  qrRegisterFieldMapper<TqrBlobMapper>(FT::qrtBlobWideMemo, FT::qrtBlobWideMemo);
  qrRegisterFieldMapper<TqrBlobWideMemoToBlobMemoMapper>(FT::qrtBlobWideMemo, FT::qrtBlobMemo);
  // A wide memo is left out of this loop since its content is units and not bytes; its three text
  // targets follow below.
  for (FT s : {FT::qrtBlob, FT::qrtBlobMemo, FT::qrtBlobGraphic}) {
    qrRegisterFieldMapper<TqrBlobToNullStringMapper>(s, FT::qrtNullString);
    qrRegisterFieldMapper<TqrBlobToShortStringMapper>(s, FT::qrtShortString);
    qrRegisterFieldMapper<TqrBlobToWideStringMapper>(s, FT::qrtWideString);
  }
  qrRegisterFieldMapper<TqrBlobWideMemoToAnsiStringMapper>(FT::qrtBlobWideMemo, FT::qrtShortString);
  qrRegisterFieldMapper<TqrBlobWideMemoToAnsiStringMapper>(FT::qrtBlobWideMemo, FT::qrtNullString);
  qrRegisterFieldMapper<TqrBlobWideMemoToWideStringMapper>(FT::qrtBlobWideMemo, FT::qrtWideString);
}

}  // namespace qr
