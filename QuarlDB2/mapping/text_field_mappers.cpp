// Text-to-text and text-to-scalar converters, and the field-text helpers.
#include "mapping/text_field_mappers.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "foundation/bcd.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "foundation/value_conversion.h"
#include "mapping/qrsdFieldMapper.h"
#include "mapping/qrsdFieldMapperDescriptor.h"
#include "mapping/text_readers.h"
#include <algorithm>
#include <cstring>
#include <limits>

namespace qr {

namespace {

using FT = TqrFieldType;
constexpr int32_t kTextLoss = qrErrInvalidFieldTransformation;

// The context is the mapper object that the resolvers below put into method.Context together with
// the routine.
const TqrTextFieldMapper& TextSelf(const void* context) { return *static_cast<const TqrTextFieldMapper*>(context); }

// Every routine decodes through this buffer: a text never takes more units
// than bytes, and the buffer keeps its room between records.
std::u16string& DecodeBytes(std::string_view bytes, uint32_t codePage) {
  // One buffer per thread, returned by reference: the text lasts only until the next call on the
  // same thread. Callers may trim and cut it in place.
  thread_local std::u16string units;
  // The byte count is the upper bound of the units: a three-byte UTF-8 character becomes one unit,
  // a four-byte one two. The buffer is shrunk to the true count afterwards.
  units.resize(bytes.size());
  const ptrdiff_t n = qrBytesToWideBuffer(bytes.data(), static_cast<ptrdiff_t>(bytes.size()), codePage,
                                          units.data(), static_cast<ptrdiff_t>(units.size()));
  QR_CHECK(n <= static_cast<ptrdiff_t>(units.size()), "text_field_mappers");
  units.resize(static_cast<size_t>(n));
  return units;
}

void TrimUnits(std::u16string& w) {
  while (!w.empty() && w.back() == u' ') w.pop_back();
}

// Returns the length without trailing blanks and changes nothing, so callers can work on views
// straight into the record. Only the byte 0x20 counts as a blank.
size_t TrimBytes(std::string_view b) {
  size_t n = b.size();
  while (n > 0 && b[n - 1] == ' ') --n;
  return n;
}

// A field of length 0 has a computed capacity of -1; the clamp keeps that from becoming a huge
// unsigned size.
size_t Capacity(const TqrTextFieldShape& f) { return static_cast<size_t>(std::max(qrTextFieldCapacity(f), 0)); }


// ---- text to text ----------------------------------------------------------------

// Stores units into an 8-bit target through its code page: best fit keeps
// the whole characters that fit, checking empties the target and refuses.
int32_t EncodeInto(const TqrTextFieldMapper& m, std::u16string& w, uint8_t* target) {
  // An empty text always fits, so it skips the code page conversion under both loss rules.
  if (w.empty()) {
    qrStoreEmptyText(m.Target, target);
    return 0;
  }
  const size_t room = Capacity(m.Target);
  // A first cut counted in units; the limit in bytes follows at the encoding, as a character may
  // need several. With room for 4 bytes, five two-byte characters are cut to four here and to two
  // there. Trimming comes after this cut, because the cut can expose blanks that were inside the
  // text.
  if (m.BestFit) w.resize(static_cast<size_t>(qrWholeCharUnits(w.data(), static_cast<ptrdiff_t>(w.size()),
                                                              static_cast<ptrdiff_t>(room))));
  if (m.Trim) TrimUnits(w);
  std::string out;
  if (m.BestFit) {
    qrWideToBytesFitting(w.data(), static_cast<ptrdiff_t>(w.size()), m.Target.CodePage,
                         static_cast<ptrdiff_t>(room), out);
  } else {
    // Checking encodes the whole text first, since the number of bytes is known only afterwards.
    out = qrWideStringToString(w, m.Target.CodePage);
    if (out.size() > room) {
      qrStoreEmptyText(m.Target, target);
      return kTextLoss;
    }
  }
  qrStoreFieldBytes(m.Target, target, out.data(), out.size());
  return 0;
}

// Trimming comes before the length test, so trailing blanks alone never cause a refusal. The flag
// emptyOnLoss decides what a refusal leaves behind: an empty target for text that came as bytes,
// an untouched one for text that came as units.
int32_t StoreUnits(const TqrTextFieldMapper& m, std::u16string& w, uint8_t* target, bool emptyOnLoss) {
  if (m.Trim) TrimUnits(w);
  const size_t room = Capacity(m.Target);
  if (w.size() > room) {
    if (!m.BestFit) {
      if (emptyOnLoss) qrStoreEmptyText(m.Target, target);
      return kTextLoss;
    }
    // Cuts between whole characters: with room for 3 units, two letters followed by a surrogate
    // pair keep only the two letters.
    w.resize(static_cast<size_t>(
        qrWholeCharUnits(w.data(), static_cast<ptrdiff_t>(w.size()), static_cast<ptrdiff_t>(room))));
  }
  qrStoreFieldUnits(target, w.data(), w.size());
  return 0;
}

}  // namespace

// Three ways: decode for a wide target, decode and encode again under ReEncode, otherwise copy the
// bytes as they are. The shapes and flags in the mapper must be set before the call.
int32_t qrConvertTextBytes(const TqrTextFieldMapper& m, std::string_view bytes, uint8_t* target) {
  if (m.Target.IsWide()) {
    // Trailing blanks go before decoding, so a blank of another code page
    // is never mistaken for one.
    if (m.Trim) bytes = bytes.substr(0, TrimBytes(bytes));
    std::u16string& w = DecodeBytes(bytes, m.Source.CodePage);
    return StoreUnits(m, w, target, true);
  }
  if (m.ReEncode) return EncodeInto(m, DecodeBytes(bytes, m.Source.CodePage), target);
  const size_t room = Capacity(m.Target);
  size_t n = bytes.size();
  // Without best fit, ChooseTextToText sets Cutting only for a target at least as long as the
  // source, so text read from the source field is not shortened here.
  if (m.Cutting) {
    if (n > room)
      n = static_cast<size_t>(qrWholeCharBytes(bytes.data(), static_cast<ptrdiff_t>(n), m.Source.CodePage,
                                               static_cast<ptrdiff_t>(room)));
    // Trimmed after the cut, to drop blanks that the cut exposed: "ab   cd" cut to 4 bytes is "ab"
    // with two blanks, and "ab" is stored.
    if (m.Trim) n = TrimBytes(bytes.substr(0, n));
  } else {
    // Here trimming goes first, so that a text is refused only if it is too long without its
    // trailing blanks. This refusal leaves the target untouched.
    if (m.Trim) n = TrimBytes(bytes);
    if (n > room) return kTextLoss;
  }
  qrStoreFieldBytes(m.Target, target, bytes.data(), n);
  return 0;
}

int32_t qrConvertTextUnits(const TqrTextFieldMapper& m, std::u16string_view units, uint8_t* target) {
  thread_local std::u16string w;
  // Both store functions trim and cut in place, so they need a copy of their own; the thread's
  // buffer saves an allocation per record.
  w.assign(units);
  if (m.Target.IsWide()) return StoreUnits(m, w, target, false);
  return EncodeInto(m, w, target);
}

namespace {

// The single routine behind every text-to-text mapper: the shapes and flags in the mapper choose
// the way, not its class.
int32_t TextToText(const void* context, const uint8_t* source, uint8_t* target) {
  const TqrTextFieldMapper& m = TextSelf(context);
  if (m.Source.IsWide()) return qrConvertTextUnits(m, qrFieldUnits(m.Source, source), target);
  return qrConvertTextBytes(m, qrFieldBytes(m.Source, source), target);
}

// The choices of a text-to-text converter for the two shapes.
void ChooseTextToText(TqrTextFieldMapper& m) {
  // Trailing blanks are dropped in one direction only, from a source that is not Fixed into a
  // target that is.
  m.Trim = !m.Source.Fixed() && m.Target.Fixed();
  // ReEncode and Cutting can stay unset for wide pairs, because the ways taken for them never read
  // these flags.
  if (m.Source.IsWide() || m.Target.IsWide()) return;
  const bool targetMultiByte = m.Target.CodePage != 0 && qrCodePageMaxCharSize(m.Target.CodePage) > 1;
  // With either code page unknown (0) the bytes are copied unchanged. Within one multi-byte page,
  // decoding is needed only if the target is shorter: UTF-8 from length 21 to 31 is copied, from
  // 21 to 11 it goes through units.
  m.ReEncode = m.Source.CodePage != 0 && m.Target.CodePage != 0 &&
               (m.Source.CodePage != m.Target.CodePage || (targetMultiByte && m.Target.Length < m.Source.Length));
  // What remains without either flag is checking into a shorter target, where a text that is too
  // long is refused.
  m.Cutting = !m.ReEncode && (m.Target.Length >= m.Source.Length || m.BestFit);
}

template <class Cls>
TqrBaseFieldMapper* ResolveTextToText(TqrFieldDescriptor& sourceField, TqrFieldDescriptor& targetField,
                                      const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method,
                                      std::initializer_list<FT> sources, std::initializer_list<FT> targets) {
  // Cleared first, so that a pair refused by the type lists leaves no routine behind.
  method.Clear();
  if (std::find(sources.begin(), sources.end(), sourceField.FieldType()) == sources.end() ||
      std::find(targets.begin(), targets.end(), targetField.FieldType()) == targets.end())
    return nullptr;
  Cls* m = create<Cls>(qrTextFieldShape(sourceField), qrTextFieldShape(targetField), qrMapperBestFit(descriptor));
  ChooseTextToText(*m);
  method.Code = &TextToText;
  // The method points at the mapper, so the mapper must live as long as the method is used.
  method.Context = m;
  return m;
}

// ---- text to scalar ------------------------------------------------------------------

struct IntegerTarget {
  int bits;  // reader width
  int64_t min, max;
  int size;
};

// Gives the reader's width, the valid range and the stored size for each integer type. Types of up
// to 16 bits are read as 32 bits, so a value such as 300 for a Byte arrives intact and fails the
// range test instead of wrapping.
IntegerTarget IntegerTargetOf(FT t) {
  switch (t) {
    case FT::qrtByte: return {32, 0, 255, 1};
    case FT::qrtInt8: return {32, -128, 127, 1};
    case FT::qrtInt16: return {32, -32768, 32767, 2};
    case FT::qrtWord16: return {32, 0, 65535, 2};
    case FT::qrtInt32: return {32, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 4};
    case FT::qrtInt64: return {64, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 8};
    // The upper limit 4294967295 does not fit a signed 32-bit value, hence the 64-bit reader for a
    // field of 4 bytes.
    default: return {64, 0, 4294967295LL, 4};  // Word32, AutoInc, RecRev
  }
}

int32_t TextToInteger(const TqrTextFieldMapper& m, std::string_view text, uint8_t* target) {
  const IntegerTarget it = IntegerTargetOf(m.Target.Type);
  const TqrIntegerText r = qrReadIntegerText(text, it.bits);
  int64_t v = r.Value;
  // An unreadable text and a value out of range are both a loss. For "300" into a Byte, checking
  // refuses and best fit clamps to 255; "-5" into a Word16 becomes 0.
  if (!r.Ok || v < it.min || v > it.max) {
    if (!m.BestFit) return kTextLoss;
    // For an unreadable text a Byte always gets 0; the other types keep the value the reader
    // returned, clamped to their range.
    if (!r.Ok && m.Target.Type == FT::qrtByte) v = 0;
    v = std::clamp(v, it.min, it.max);
  }
  // Writes the low bytes first, whatever the byte order of the machine: -2 as Int16 is stored as
  // FE FF.
  for (int i = 0; i < it.size; ++i) target[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return 0;
}

// Best fit stores whatever the conversion returned, for an unreadable text or an overflow too;
// checking refuses both before the target is touched.
template <class T>
int32_t ToFloat(const TqrTextFieldMapper& m, const TqrDecimalText& d, uint8_t* target) {
  bool overflow = false;
  const T v = qrDecimalTextTo<T>(d, overflow);
  if ((!d.Ok || overflow) && !m.BestFit) return kTextLoss;
  // Decided at compile time, so the copy of 10 bytes is never built for float or double, where it
  // would read past the value.
  if constexpr (sizeof(T) > 8)
    std::memcpy(target, &v, 10);  // the x87 extended form is the first 10 bytes
  else
    qrStoreLE<T>(target, v);
  return 0;
}

// An unreadable text becomes 0 in best fit, because the conversion is not called and v keeps its
// start value. For a readable one that does not convert, v is stored as the conversion left it.
int32_t TextToCurrency(const TqrTextFieldMapper& m, const TqrDecimalText& d, uint8_t* target) {
  int64_t v = 0;
  if (!d.Ok) {
    if (!m.BestFit) return kTextLoss;
  } else if (!qrDecimalTextToCurrency(d, v) && !m.BestFit) {
    return kTextLoss;
  }
  qrStoreLE<int64_t>(target, v);
  return 0;
}

// Works in three steps: read the text as BCD, fit it to the digits and decimals of the field, then
// turn it into the 64-bit currency value that is stored. Each step can lose something, and
// checking refuses after any of them.
int32_t TextToBcd(const TqrTextFieldMapper& m, std::string_view text, uint8_t* target) {
  TBcd read;
  int64_t v = 0;
  if (!qrTryStrToBcd(text, read)) {
    if (!m.BestFit) return kTextLoss;
  } else {
    // The clamps keep the field's declared precision within 1 to 64 digits and its decimals within
    // 0 to 63 before they reach the conversion.
    uint8_t fitted[qrBcdBufferSize] = {};
    const uint8_t lost = qrFmtBcdToBcd(read, fitted, std::clamp(m.Target.Units, 1, 64),
                                       std::clamp(m.Target.Decimals, 0, 63));
    if (lost != 0 && !m.BestFit) return kTextLoss;
    TBcd f;
    std::memcpy(&f, fitted, sizeof f);
    Currency c;
    if (qrBcdToCurr(f, c)) {
      v = c.Value;
    } else {
      if (!m.BestFit) return kTextLoss;
      // Too large for a currency: best fit stores the limit on the side of the sign. The negative
      // limit is minus the maximum, so the two are symmetrical.
      v = f.IsNegative() ? -std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::max();
    }
  }
  qrStoreLE<int64_t>(target, v);
  return 0;
}

// The text a reader sees: the field's bytes, or under ReEncode (and for a
// wide source) the text through the default ANSI code page; a character
// target takes the target's code page.
std::string_view ReaderText(const TqrTextFieldMapper& m, const uint8_t* source, std::string& room) {
  const uint32_t codePage = m.Target.Type == FT::qrtChar ? m.Target.CodePage : 0;
  // The converted text is held in the caller's string, and the result is only a view of it or of
  // the record. Both must therefore outlive the result.
  if (m.Source.IsWide()) {
    room = qrWideStringToString(qrFieldUnits(m.Source, source), codePage);
    return room;
  }
  std::string_view bytes = qrFieldBytes(m.Source, source);
  if (!m.ReEncode) return bytes;
  room = qrWideStringToString(DecodeBytes(bytes, m.Source.CodePage), codePage);
  return room;
}

// The first character (one unit, or a surrogate pair) of the text.
std::u16string_view FirstCharacter(std::u16string_view w) {
  // Asks for two units only if a high surrogate is followed by another unit: D83D DE00 stays
  // together, "ab" gives "a". The size is tested before the first unit is looked at.
  return w.substr(0, static_cast<size_t>(qrWholeCharUnits(w.data(), static_cast<ptrdiff_t>(w.size()),
                                                          w.size() > 1 && w[0] >= 0xD800 && w[0] <= 0xDBFF ? 2
                                                                                                           : 1)));
}

// Takes the first character only. Further characters are not counted as a loss, even when
// checking; an empty text gives 0.
int32_t TextToChar(const TqrTextFieldMapper& m, const uint8_t* source, uint8_t* target) {
  // Without a change of code page the first byte is taken over as it is.
  if (!m.Source.IsWide() && !m.ReEncode) {
    std::string_view b = qrFieldBytes(m.Source, source);
    *target = b.empty() ? 0 : static_cast<uint8_t>(b[0]);
    return 0;
  }
  // Only whole characters of the target's code page: one that takes two
  // bytes there is refused rather than cut in half.
  std::u16string w = m.Source.IsWide() ? qrFieldUnits(m.Source, source)
                                       : std::u16string(DecodeBytes(qrFieldBytes(m.Source, source), m.Source.CodePage));
  if (w.empty()) {
    *target = 0;
    return 0;
  }
  // Only the first character is encoded, so later ones cannot cause a refusal. An e with acute
  // accent is one byte in code page 1252 and stored; in UTF-8 it takes two, so checking refuses it
  // and best fit stores 0.
  const std::string b = qrWideStringToString(FirstCharacter(w), m.Target.CodePage);
  if (b.size() != 1) {
    if (!m.BestFit) return kTextLoss;
    *target = 0;
    return 0;
  }
  *target = static_cast<uint8_t>(b[0]);
  return 0;
}

int32_t ToWideChar(const TqrTextFieldMapper& m, const uint8_t* source, uint8_t* target) {
  if (m.Source.IsWide()) {
    const std::u16string w = qrFieldUnits(m.Source, source);
    // Further units count as a loss only for a wide source; from an 8-bit source the first decoded
    // unit is stored without a refusal.
    if (w.size() > 1 && !m.BestFit) return kTextLoss;
    qrPutLE16(target, w.empty() ? 0 : w[0]);
    return 0;
  }
  const std::u16string& w = DecodeBytes(qrFieldBytes(m.Source, source), m.Source.CodePage);
  qrPutLE16(target, w.empty() ? 0 : w[0]);
  return 0;
}

// Copies the stored text without any code page conversion, and without its length byte or
// terminator.
int32_t TextToByteArray(const TqrTextFieldMapper& m, const uint8_t* source, uint8_t* target) {
  const uint8_t* from;
  size_t n;
  if (m.Source.IsWide()) {
    // The field's units are stored little-endian already.
    n = 2 * qrFieldUnits(m.Source, source).size();
    // A wide field has no length prefix, so its units start at the first byte of the field.
    from = source;
  } else {
    std::string_view b = qrFieldBytes(m.Source, source);
    n = b.size();
    from = reinterpret_cast<const uint8_t*>(b.data());
  }
  const size_t room = static_cast<size_t>(std::max(m.Target.Length, 0));
  // The limit is in bytes: a wide "hello" takes 10, so for an array of 8 checking refuses it and
  // best fit keeps the first four letters.
  if (n > room) {
    if (!m.BestFit) return kTextLoss;
    n = room;
  }
  if (n > 0) std::memcpy(target, from, n);
  return 0;
}

int32_t ToGuid(const TqrTextFieldMapper& m, const uint8_t* source, uint8_t* target) {
  // The GUID form is ASCII: any other character fails the parser.
  std::string text;
  if (m.Source.IsWide()) {
    // Plain narrowing would turn some foreign characters into valid digits, U+0130 into "0" for
    // example. The substitute 7F is no part of a GUID text, so such a text fails.
    for (char16_t u : qrFieldUnits(m.Source, source)) text += u < 0x80 ? static_cast<char>(u) : '\x7f';
  } else {
    text = qrFieldBytes(m.Source, source);
  }
  // Parsed into a local buffer, so a refused text leaves the target unchanged.
  uint8_t g[16] = {};
  if (!qrTryTextToGuid(text, g)) {
    if (!m.BestFit) return kTextLoss;
    // Clears whatever the failed parse may have left, so best fit stores an all-zero GUID.
    std::memset(g, 0, sizeof g);
  }
  std::memcpy(target, g, sizeof g);
  return 0;
}

int32_t TextToScalar(const void* context, const uint8_t* source, uint8_t* target) {
  const TqrTextFieldMapper& m = TextSelf(context);
  // These four targets need the field itself, its units, raw bytes or code page, so they branch
  // off before the text is prepared for the readers.
  switch (m.Target.Type) {
    case FT::qrtChar: return TextToChar(m, source, target);
    case FT::qrtWideChar: return ToWideChar(m, source, target);
    case FT::qrtByteArray: return TextToByteArray(m, source, target);
    case FT::qrtGuid: return ToGuid(m, source, target);
    default: break;
  }
  // Must stay in scope as long as the text is used, because the view may point into it.
  std::string room;
  const std::string_view text = ReaderText(m, source, room);
  switch (m.Target.Type) {
    case FT::qrtBoolean: {
      const TqrBooleanText b = qrReadBooleanText(text);
      // A text that is neither true nor false is stored as false in best fit. True is stored with
      // all bits set, FF.
      if (b == TqrBooleanText::Neither && !m.BestFit) return kTextLoss;
      *target = b == TqrBooleanText::True ? 0xFF : 0x00;
      return 0;
    }
    case FT::qrtSingle:
    case FT::qrtDouble:
    case FT::qrtExtended:
    case FT::qrtCurrency: {
      thread_local std::string scratch;
      // The reader gets a bare pointer without a length, so the buffer must be at least as long as
      // the text.
      scratch.resize(text.size());
      const TqrDecimalText d = qrReadDecimalText(text, scratch.data());
      if (m.Target.Type == FT::qrtSingle) return ToFloat<float>(m, d, target);
      if (m.Target.Type == FT::qrtDouble) return ToFloat<double>(m, d, target);
      if (m.Target.Type == FT::qrtExtended) return ToFloat<long double>(m, d, target);
      return TextToCurrency(m, d, target);
    }
    case FT::qrtBCD: return TextToBcd(m, text, target);
    case FT::qrtDate: {
      int32_t day = 0;
      // Day 1 is also what best fit stores for an unreadable text. Checking therefore refuses it
      // even when the text was read properly as 0001-01-01.
      if (!qrReadDateText(text, *m.FormatSettings, day) || day == 1) {
        if (!m.BestFit) return kTextLoss;
        day = 1;
      }
      qrStoreLE<int32_t>(target, day);
      return 0;
    }
    case FT::qrtTime: {
      int32_t ms = 0;
      // Best fit stores midnight for an unreadable time. Here 0 is also an ordinary value, so a
      // text that reads as midnight passes the check.
      if (!qrReadTimeText(text, *m.FormatSettings, ms)) {
        if (!m.BestFit) return kTextLoss;
        ms = 0;
      }
      qrStoreLE<int32_t>(target, ms);
      return 0;
    }
    case FT::qrtDateTime: {
      double v = 0;
      // The same rule as for dates, in date-time form: 86400000 is day 1 at midnight and is
      // refused when checking, while one second later, 86401000, is accepted.
      if (!qrReadDateTimeText(text, *m.FormatSettings, v) || v == double{qrMSecsPerDay}) {
        if (!m.BestFit) return kTextLoss;
        v = qrMSecsPerDay;
      }
      qrStoreLE<double>(target, v);
      return 0;
    }
    default: return TextToInteger(m, text, target);
  }
}

template <class Cls>
TqrBaseFieldMapper* ResolveTextToScalar(FT ownSource, TqrFieldDescriptor& sourceField,
                                        TqrFieldDescriptor& targetField, const TqrFieldMapperDescriptor* descriptor,
                                        TqrFieldMapMethod& method) {
  method.Clear();
  if (sourceField.FieldType() != ownSource || !qrIsTextReadTarget(targetField.FieldType())) return nullptr;
  Cls* m = create<Cls>(qrTextFieldShape(sourceField), qrTextFieldShape(targetField), qrMapperBestFit(descriptor));
  const FT t = m->Target.Type;
  if (!m->Source.IsWide()) {
    const bool sourceMultiByte = m->Source.CodePage != 0 && qrCodePageMaxCharSize(m->Source.CodePage) > 1;
    // Decoding is needed in two cases, and only with both code pages known: a character target in
    // another code page, or a multi-byte source longer than the target. In the other cases the
    // readers work directly on the bytes of the record.
    m->ReEncode = m->Source.CodePage != 0 && m->Target.CodePage != 0 &&
                  (((t == FT::qrtChar || t == FT::qrtWideChar) && m->Source.CodePage != m->Target.CodePage) ||
                   (sourceMultiByte && m->Target.Length < m->Source.Length));
  }
  // Dates and times are read by the source field's locale, not the target's. The mapper keeps a
  // pointer to the settings, not a copy.
  m->FormatSettings = m->Source.Locale != 0 ? &qrGetFormatSettings(m->Source.Locale) : &qrDefaultFormatSettings();
  method.Code = &TextToScalar;
  method.Context = m;
  return m;
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------------

TqrTextFieldShape qrTextFieldShape(TqrFieldDescriptor& field) {
  // Copies what the converters need out of the descriptor, so that no descriptor is consulted
  // while records are mapped. A field without a locale descriptor keeps the default locale and
  // code page.
  TqrTextFieldShape s;
  s.Type = field.FieldType();
  s.Length = field.fdLength;
  s.Units = field.fdUnits;
  s.Decimals = field.fdDecPl;
  if (TqrLocaleDescriptor* locale = field.GetLocaleDescriptor()) {
    s.Locale = locale->GetLocale();
    s.CodePage = locale->GetStorageCodePage();
  }
  // An unknown code page fails here, before any record is mapped.
  if (s.CodePage != 0) (void)qrCodePageMaxCharSize(s.CodePage);
  return s;
}

bool qrIsTextReadTarget(TqrFieldType type) {
  if (type == FT::qrtDate || type == FT::qrtTime || type == FT::qrtDateTime || type == FT::qrtGuid) return true;
  // String targets are excluded because they belong to the text-to-text converters.
  return qrIsNumericOrTextTarget(type) && !qrIsStringFieldType(type);
}

bool qrMapperBestFit(const TqrFieldMapperDescriptor* descriptor) {
  // Without a descriptor the answer is false, so checking is the default.
  return descriptor && descriptor->DataLossAction == TqrDataLossAction::dlaBestFit;
}

int32_t qrTextFieldCapacity(const TqrTextFieldShape& field) {
  // One place is always taken, by the length byte or by the terminator: length 11 holds 10 bytes
  // of text, and a wide field of 22 bytes holds 10 units. The result is negative for a field of
  // length 0.
  return field.IsWide() ? field.Length / 2 - 1 : field.Length - 1;
}

// Returns a view into the record without copying, valid only as long as the record's buffer is
// unchanged.
std::string_view qrFieldBytes(const TqrTextFieldShape& field, const uint8_t* data) {
  const size_t room = Capacity(field);
  const char* text = reinterpret_cast<const char*>(data);
  if (field.Type == FT::qrtShortString) {
    // Such a field has not even a length byte, so it must not be read.
    if (field.Length <= 0) return {};
    // A damaged length byte cannot lead past the field: 200 in a field of length 11 is taken as
    // 10.
    return {text + 1, std::min<size_t>(data[0], room)};
  }
  // The terminator is looked for only within the capacity; if there is none, the whole capacity is
  // the text.
  const void* end = std::memchr(text, 0, room);
  return {text, end ? static_cast<size_t>(static_cast<const char*>(end) - text) : room};
}

std::u16string qrFieldUnits(const TqrTextFieldShape& field, const uint8_t* data) {
  const size_t room = Capacity(field);
  std::u16string w;
  for (size_t i = 0; i < room; ++i) {
    // Read as two single bytes in little-endian order, so neither the alignment of the record nor
    // the byte order of the machine matters.
    const char16_t u = qrGetLE16(data + 2 * i);
    if (u == 0) break;
    w += u;
  }
  return w;
}

void qrStoreFieldBytes(const TqrTextFieldShape& field, uint8_t* target, const char* bytes, size_t n) {
  // Callers must cut or refuse before this point; a text that is still too long here is an error
  // in the program, not in the data.
  QR_CHECK(n <= Capacity(field), "text_field_mappers");
  if (field.Type == FT::qrtShortString) {
    target[0] = static_cast<uint8_t>(n);
    if (n > 0) std::memcpy(target + 1, bytes, n);
  } else {
    if (n > 0) std::memcpy(target, bytes, n);
    target[n] = 0;
  }
}

// Checks no length: the caller must have room for n + 1 units. StoreUnits ensures this by holding
// the text to the capacity, which leaves the terminator out.
void qrStoreFieldUnits(uint8_t* target, const char16_t* units, size_t n) {
  for (size_t i = 0; i < n; ++i) qrPutLE16(target + 2 * i, units[i]);
  qrPutLE16(target + 2 * n, 0);
}

// One zero at the start empties each of the string forms, as length byte or as terminator. A field
// without any length gets no write at all.
void qrStoreEmptyText(const TqrTextFieldShape& field, uint8_t* target) {
  if (field.Length <= 0) return;
  if (field.IsWide())
    qrPutLE16(target, 0);
  else
    target[0] = 0;
}

// The way in for callers that have only shapes and no field descriptors. It picks the class by the
// two types, then sets the same flags and routine as ResolveTextToText.
TqrTextFieldMapper* qrCreateTextToTextMapper(const TqrTextFieldShape& source, const TqrTextFieldShape& target,
                                             const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method) {
  method.Clear();
  if (!qrIsStringFieldType(source.Type) || !qrIsStringFieldType(target.Type)) return nullptr;
  TqrTextFieldMapper* m;
  const bool fit = qrMapperBestFit(descriptor);
  if (source.IsWide())
    m = target.IsWide() ? static_cast<TqrTextFieldMapper*>(create<TqrWideStringToWideStringMapper>(source, target, fit))
                        : create<TqrWideStringToAnsiStringMapper>(source, target, fit);
  else if (target.IsWide())
    m = create<TqrAnsiStringToWideStringMapper>(source, target, fit);
  else if (source.Type == FT::qrtShortString)
    m = target.Type == FT::qrtShortString
            ? static_cast<TqrTextFieldMapper*>(create<TqrShortStringToShortStringMapper>(source, target, fit))
            : create<TqrShortStringToNullStringMapper>(source, target, fit);
  else
    m = target.Type == FT::qrtNullString
            ? static_cast<TqrTextFieldMapper*>(create<TqrNullStringToNullStringMapper>(source, target, fit))
            : create<TqrNullStringToShortStringMapper>(source, target, fit);
  // Must run before the first record is mapped: until then the mapper's flags do not reflect its
  // two shapes.
  ChooseTextToText(*m);
  method.Code = &TextToText;
  method.Context = m;
  return m;
}

// The cursors are not used. Body is a single macro argument, so its commas must stay inside the
// parentheses of the call; one outside them would split it.
#define QR_RESOLVE(Cls, Body)                                                                                      \
  TqrBaseFieldMapper* Cls::ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor*,                     \
                                          TqrFieldDescriptor& targetField, TqrAbstractCursor*,                     \
                                          const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method) { \
    Body;                                                                                                          \
  }

QR_RESOLVE(TqrShortStringToShortStringMapper,
           return ResolveTextToText<TqrShortStringToShortStringMapper>(sourceField, targetField, descriptor, method,
                                                                       {FT::qrtShortString}, {FT::qrtShortString}))
QR_RESOLVE(TqrShortStringToNullStringMapper,
           return ResolveTextToText<TqrShortStringToNullStringMapper>(sourceField, targetField, descriptor, method,
                                                                      {FT::qrtShortString}, {FT::qrtNullString}))
QR_RESOLVE(TqrNullStringToNullStringMapper,
           return ResolveTextToText<TqrNullStringToNullStringMapper>(sourceField, targetField, descriptor, method,
                                                                     {FT::qrtNullString}, {FT::qrtNullString}))
QR_RESOLVE(TqrNullStringToShortStringMapper,
           return ResolveTextToText<TqrNullStringToShortStringMapper>(sourceField, targetField, descriptor, method,
                                                                      {FT::qrtNullString}, {FT::qrtShortString}))
QR_RESOLVE(TqrWideStringToAnsiStringMapper,
           return ResolveTextToText<TqrWideStringToAnsiStringMapper>(sourceField, targetField, descriptor, method,
                                                                     {FT::qrtWideString},
                                                                     {FT::qrtShortString, FT::qrtNullString}))
QR_RESOLVE(TqrAnsiStringToWideStringMapper,
           return ResolveTextToText<TqrAnsiStringToWideStringMapper>(sourceField, targetField, descriptor, method,
                                                                     {FT::qrtShortString, FT::qrtNullString},
                                                                     {FT::qrtWideString}))
QR_RESOLVE(TqrWideStringToWideStringMapper,
           return ResolveTextToText<TqrWideStringToWideStringMapper>(sourceField, targetField, descriptor, method,
                                                                     {FT::qrtWideString}, {FT::qrtWideString}))
QR_RESOLVE(TqrShortStringMapper, return ResolveTextToScalar<TqrShortStringMapper>(FT::qrtShortString, sourceField,
                                                                                  targetField, descriptor, method))
QR_RESOLVE(TqrNullStringMapper, return ResolveTextToScalar<TqrNullStringMapper>(FT::qrtNullString, sourceField,
                                                                                targetField, descriptor, method))
QR_RESOLVE(TqrWideStringMapper, return ResolveTextToScalar<TqrWideStringMapper>(FT::qrtWideString, sourceField,
                                                                                targetField, descriptor, method))

}  // namespace qr
