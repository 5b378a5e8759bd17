// The 30 field mappers and their two tables.
#include "client/field_mappers.h"
#include "client/backup_controller.h"
#include "client/client_errors.h"
#include "dictionary/index_descriptors.h"
#include "foundation/bcd.h"
#include "foundation/extended.h"
#include "foundation/little_endian.h"
#include "foundation/numeric_text.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/value_conversion.h"
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace qr {

namespace {


// A static mapper: fixed platform type, size and buffer; the conversion is
// one function pair.
using RawProc = void (*)(const uint8_t*, uint8_t*);

// One instance of this class serves every field of its engine type, because it holds nothing about
// a single field. It does not override NewMapper, so the base version binds the converters to the
// shared object and GetConverters hands that object out without an owned copy.
class StaticMapper : public TqrBaseVclFieldMapper {
 public:
  // `size` is what GetVclFieldInfo reports, and `buffer` is the number of bytes that toVcl may
  // write. Both procedures are called without a null check, so each must be given.
  constexpr StaticMapper(const char* name, TqrFieldType engine, TFieldType vcl, int32_t size, int32_t buffer,
                         RawProc toVcl, RawProc toEngine, TFieldAttributes attrs = 0)
      : name_(name), engine_(engine), vcl_(vcl), size_(size), buffer_(buffer), toVcl_(toVcl), toEngine_(toEngine),
        attrs_(attrs) {}
  std::string_view MapperClassName() const override { return name_; }
  TqrFieldType EngineFieldType() const override { return engine_; }
  TFieldType VclFieldTypeOf() const override { return vcl_; }
  int32_t VclDataSize() const override { return size_; }
  int32_t VclBufferSize() const override { return buffer_; }
  // The base sets the type and size; the mapper's own attributes are added with OR, so the hidden
  // and required bits that GetFieldInfo has already set survive.
  void GetVclFieldInfo(TqrFieldDescriptor& field, uint16_t padding, TFieldType& dataType,
                       TFieldAttributes& attributes, int32_t& size) const override {
    TqrBaseVclFieldMapper::GetVclFieldInfo(field, padding, dataType, attributes, size);
    attributes |= attrs_;
  }
  void EngineToVcl(const uint8_t* engine, uint8_t* vcl) const override { toVcl_(engine, vcl); }
  void VclToEngine(const uint8_t* vcl, uint8_t* engine) const override { toEngine_(vcl, engine); }

 private:
  const char* name_;
  TqrFieldType engine_;
  TFieldType vcl_;
  int32_t size_, buffer_;
  RawProc toVcl_, toEngine_;
  TFieldAttributes attrs_;
};

// For types whose bytes are the same on both sides. N must not exceed either buffer, and the two
// must not overlap.
template <size_t N>
void CopyBytes(const uint8_t* s, uint8_t* d) {
  std::memcpy(d, s, N);
}

// Any non-zero engine byte becomes -1 (all 16 bits set) and is written back as 0xFF. A stored 1
// therefore comes back as 0xFF after a round trip: still true, but not the same byte.
void BoolToVcl(const uint8_t* e, uint8_t* v) { qrStoreLE<int16_t>(v, e[0] ? -1 : 0); }
void BoolToEngine(const uint8_t* v, uint8_t* e) { e[0] = qrLoadLE<int16_t>(v) ? 0xFF : 0; }
// The platform side is a one-character string, so a terminator follows the character, and a stored
// zero byte reads as an empty text.
void CharToVcl(const uint8_t* e, uint8_t* v) {
  v[0] = e[0];
  v[1] = 0;
}
// Takes the first byte only; an empty text stores its terminator, which is zero.
void CharToEngine(const uint8_t* v, uint8_t* e) { e[0] = v[0]; }
// One UTF-16 unit and a two-byte terminator fill the four-byte buffer declared for kWideChar. The
// way back copies just the first two bytes.
void WideCharToVcl(const uint8_t* e, uint8_t* v) {
  std::memcpy(v, e, 2);
  v[2] = v[3] = 0;
}
// The platform's 16-bit and 64-bit values are wider than these engine
// fields: a value the field cannot hold is refused, never wrapped or made
// infinite.
void ByteToVcl(const uint8_t* e, uint8_t* v) { qrStoreLE<uint16_t>(v, e[0]); }
// 255 is stored as 0xFF; 256 raises `qrErrOutOfRange` before the engine byte is touched.
void ByteToEngine(const uint8_t* v, uint8_t* e) {
  const uint16_t value = qrLoadLE<uint16_t>(v);
  if (value > UINT8_MAX) throw EqrDatabaseError::CreateCode(qrErrOutOfRange);
  e[0] = static_cast<uint8_t>(value);
}
// The cast to int8_t comes before the widening so that the sign is kept: 0xFF becomes -1, not 255.
void Int8ToVcl(const uint8_t* e, uint8_t* v) { qrStoreLE<int16_t>(v, static_cast<int8_t>(e[0])); }
void Int8ToEngine(const uint8_t* v, uint8_t* e) {
  const int16_t value = qrLoadLE<int16_t>(v);
  if (value < INT8_MIN || value > INT8_MAX) throw EqrDatabaseError::CreateCode(qrErrOutOfRange);
  e[0] = static_cast<uint8_t>(static_cast<int8_t>(value));
}
void SingleToVcl(const uint8_t* e, uint8_t* v) { qrStoreLE<double>(v, qrLoadLE<float>(e)); }
// The float maximum is about 3.4028e38, so 3.5e38 turns infinite in the cast and is refused, while
// a double slightly above the maximum that rounds back to it is accepted.
void SingleToEngine(const uint8_t* v, uint8_t* e) {
  const double value = qrLoadLE<double>(v);
  // Rounding may reach the largest float from just above it; beyond that
  // the value is out of range.  NaN and infinities pass as they are.
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()) &&
      std::isinf(static_cast<float>(value)))
    throw EqrDatabaseError::CreateCode(qrErrOutOfRange);
  qrStoreLE<float>(e, static_cast<float>(value));
}
void ExtendedToVcl(const uint8_t* e, uint8_t* v) { qrStoreLE<double>(v, qrExtendedToDouble(e)); }
void ExtendedToEngine(const uint8_t* v, uint8_t* e) { qrDoubleToExtended(qrLoadLE<double>(v), e); }
// The engine holds a 64-bit count of ten-thousandths: 123456 reads as 12.3456.
void CurrencyToVcl(const uint8_t* e, uint8_t* v) {
  qrStoreLE<double>(v, static_cast<double>(qrLoadLE<int64_t>(e)) / 10000.0);
}
void CurrencyToEngine(const uint8_t* v, uint8_t* e) {
  // 1.03125 scales to 10312.5 and rounds to the even 10312. The range test below is written as a
  // negated "inside" test so that NaN, for which both comparisons are false, is refused too. Its
  // upper bound is exclusive because 2^63 itself does not fit an int64_t.
  double scaled = std::nearbyint(qrLoadLE<double>(v) * 10000.0);  // the default rounding: ties to even
  // A value no 64-bit currency holds is refused, never wrapped.
  if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0))
    throw EqrDatabaseError::CreateCode(qrErrOutOfRange);
  qrStoreLE<int64_t>(e, static_cast<int64_t>(scaled));
}
// Writing through this converter always raises. kRecRev also carries faReadonly, so GetFieldInfo
// reports the field as read-only beforehand.
void RecRevToEngine(const uint8_t*, uint8_t*) {
  throw EqrDatabaseError::CreateCodeText(qrErrFieldReadOnly, "RecRev fields are read-only");
}
// Cutting the text to 38 characters keeps it, with its terminator, inside the 39-byte buffer
// declared for kGuid.
void GuidToVcl(const uint8_t* e, uint8_t* v) {
  std::string text = qrGuidToText(e).substr(0, 38);
  std::memcpy(v, text.data(), text.size());
  v[text.size()] = 0;
}
// The length is searched within 38 bytes only, so a full-length text needs no terminator.
void GuidToEngine(const uint8_t* v, uint8_t* e) {
  qrTextToGuid(std::string_view(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), 38)), e);
}

using FT = TqrFieldType;
// The class objects of the static mappers.
const StaticMapper kBoolean("TqrBooleanVclFieldMapper", FT::qrtBoolean, ftBoolean, 0, 2, BoolToVcl, BoolToEngine);
// The reported size counts characters without the terminator, while the buffer counts bytes with
// it: 1 and 2 here, 1 and 4 for the wide character.
const StaticMapper kAnsiChar("TqrAnsiCharVclFieldMapper", FT::qrtChar, ftString, 1, 2, CharToVcl, CharToEngine);
const StaticMapper kWideChar("TqrWideCharVclFieldMapper", FT::qrtWideChar, ftWideString, 1, 4, WideCharToVcl,
                             CopyBytes<2>);
// Widened to ftWord on the platform side. The mapping does not reverse: the platform table gives
// ftWord to kWord16, so a field defined as ftWord becomes a Word16 field.
const StaticMapper kByte8("TqrByte8VclFieldMapper", FT::qrtByte, ftWord, 0, 2, ByteToVcl, ByteToEngine);
const StaticMapper kWord16("TqrWord16VclFieldMapper", FT::qrtWord16, ftWord, 0, 2, CopyBytes<2>, CopyBytes<2>);
// The four bytes are copied as they are in both directions, so the bit pattern survives a round
// trip.
const StaticMapper kWord32("TqrWord32VclFieldMapper", FT::qrtWord32, ftInteger, 0, 4, CopyBytes<4>, CopyBytes<4>);
const StaticMapper kAutoInc("TqrAutoIncVclFieldMapper", FT::qrtAutoInc, ftAutoInc, 0, 4, CopyBytes<4>, CopyBytes<4>);
const StaticMapper kRecRev("TqrRecRevVclFieldMapper", FT::qrtRecRev, ftInteger, 0, 4, CopyBytes<4>, RecRevToEngine,
                           qrAttr(faReadonly));
const StaticMapper kInt8("TqrInt8VclFieldMapper", FT::qrtInt8, ftSmallint, 0, 2, Int8ToVcl, Int8ToEngine);
const StaticMapper kInt16("TqrInt16VclFieldMapper", FT::qrtInt16, ftSmallint, 0, 2, CopyBytes<2>, CopyBytes<2>);
const StaticMapper kInt32("TqrInt32VclFieldMapper", FT::qrtInt32, ftInteger, 0, 4, CopyBytes<4>, CopyBytes<4>);
const StaticMapper kInt64("TqrInt64VclFieldMapper", FT::qrtInt64, ftLargeint, 0, 8, CopyBytes<8>, CopyBytes<8>);
const StaticMapper kBlob("TqrBlobVclFieldMapper", FT::qrtBlob, ftBlob, 0, 8, CopyBytes<8>, CopyBytes<8>);
const StaticMapper kMemo("TqrMemoVclFieldMapper", FT::qrtBlobMemo, ftMemo, 0, 8, CopyBytes<8>, CopyBytes<8>);
const StaticMapper kWideMemo("TqrWideMemoVclFieldMapper", FT::qrtBlobWideMemo, ftMemo, 0, 8, CopyBytes<8>,
                             CopyBytes<8>);
const StaticMapper kGraphic("TqrGraphicVclFieldMapper", FT::qrtBlobGraphic, ftGraphic, 0, 8, CopyBytes<8>,
                            CopyBytes<8>);
const StaticMapper kSingle("TqrSingleVclFieldMapper", FT::qrtSingle, ftFloat, 0, 8, SingleToVcl, SingleToEngine);
const StaticMapper kDouble("TqrDoubleVclFieldMapper", FT::qrtDouble, ftFloat, 0, 8, CopyBytes<8>, CopyBytes<8>);
const StaticMapper kExtended("TqrExtendedVclFieldMapper", FT::qrtExtended, ftFloat, 0, 8, ExtendedToVcl,
                             ExtendedToEngine);
const StaticMapper kCurrency("TqrCurrencyVclFieldMapper", FT::qrtCurrency, ftCurrency, 0, 8, CurrencyToVcl,
                             CurrencyToEngine);
const StaticMapper kGuid("TqrGuidVclFieldMapper", FT::qrtGuid, ftGuid, 38, 39, GuidToVcl, GuidToEngine);
const StaticMapper kDate("TqrDateVclFieldMapper", FT::qrtDate, ftDate, 0, 4, CopyBytes<4>, CopyBytes<4>);
const StaticMapper kTime("TqrTimeVclFieldMapper", FT::qrtTime, ftTime, 0, 4, CopyBytes<4>, CopyBytes<4>);
const StaticMapper kDateTime("TqrDateTimeVclFieldMapper", FT::qrtDateTime, ftDateTime, 0, 8, CopyBytes<8>,
                             CopyBytes<8>);
// Shown as ftDateTime with its eight bytes unchanged; a platform ftDateTime definition, however,
// makes a DateTime field through kDateTime.
const StaticMapper kInterval("TqrIntervalVclFieldMapper", FT::qrtInterval, ftDateTime, 0, 8, CopyBytes<8>,
                             CopyBytes<8>);

// --- variable-size mappers ----------------------------------------------------

class VariableSizeMapper : public TqrBaseVclFieldMapper {
 public:
  // Zero in the shared class objects; NewMapper sets it on the copy made for one field.
  // Conversions depend on it, so they must run on such a copy.
  int32_t Units = 0;
  uint16_t Padding = 0;  // padding classes only: 0 = not padded
  // This runs on the shared class object, where Units is still 0, so the size has to come from the
  // field. faFixed is added only when a padding is in force.
  void GetVclFieldInfo(TqrFieldDescriptor& field, uint16_t padding, TFieldType& dataType,
                       TFieldAttributes& attributes, int32_t& size) const override {
    dataType = VclFieldTypeOf();
    size = field.GetUnits();
    if (IsPadding() && padding > 0) attributes |= qrAttr(faFixed);
  }
  // Makes a copy of the class object for one field and binds both converters to it. The converters
  // hold a plain pointer to the copy, so the caller must keep the returned object for as long as
  // it uses them; moving the unique_ptr does not change the address.
  std::unique_ptr<TqrBaseVclFieldMapper> NewMapper(TqrFieldDescriptor& field, uint16_t padding,
                                                    TqrFieldConverter& engineToVcl,
                                                    TqrFieldConverter& vclToEngine) const override {
    std::unique_ptr<VariableSizeMapper> m = Clone();
    m->Units = field.GetUnits();
    // A class that does not pad ignores the requested padding, so its conversions and Capacity
    // never see one.
    m->Padding = IsPadding() ? padding : 0;
    // The pointer names the base's virtual method, so the call still reaches the conversion of the
    // copy's own class.
    engineToVcl = {m.get(), &TqrBaseVclFieldMapper::EngineToVcl};
    vclToEngine = {m.get(), &TqrBaseVclFieldMapper::VclToEngine};
    return m;
  }
  // Copies the object with its real class, which NewMapper needs because it knows only this base.
  virtual std::unique_ptr<VariableSizeMapper> Clone() const = 0;
  bool IsPadding() const override { return true; }
  // Characters the platform buffer holds (without the terminator).
  int32_t Capacity() const { return std::max<int32_t>(Units, Padding); }
};

// Copies exactly Units bytes each way, with no terminator or padding, since zero bytes and blanks
// are ordinary data here. Both buffers must hold Units bytes.
class ByteArrayMapper : public VariableSizeMapper {
 public:
  std::string_view MapperClassName() const override { return "TqrByteArrayVclFieldMapper"; }
  TqrFieldType EngineFieldType() const override { return FT::qrtByteArray; }
  TFieldType VclFieldTypeOf() const override { return ftBytes; }
  int32_t UnitsFromVclSize(int32_t size) const override { return size; }
  int32_t VclBufferSize() const override { return Units; }
  bool IsPadding() const override { return false; }
  std::unique_ptr<VariableSizeMapper> Clone() const override { return std::make_unique<ByteArrayMapper>(*this); }
  void EngineToVcl(const uint8_t* engine, uint8_t* vcl) const override { std::memcpy(vcl, engine, Units); }
  void VclToEngine(const uint8_t* vcl, uint8_t* engine) const override { std::memcpy(engine, vcl, Units); }
};

// The 8-bit string mappers; the platform side is a zero-terminated text in
// the platform's text code page.  With a storage code page the text is
// translated through UTF-16 in both directions.
class AnsiStringMapper : public VariableSizeMapper {
 public:
  uint16_t StorageCodePage = 0;  // 0: stored as the platform holds it
  // Not owned. When set, it is asked at every translating conversion, so switching transliteration
  // on the field takes effect without new converters; when null, the text is always translated.
  const IqrTransliteratingField* Bound = nullptr;

  // The platform size here includes the terminator: 21 bytes give 20 units.
  int32_t UnitsFromVclSize(int32_t size) const override { return size - 1; }
  // Room for the longer of Units and Padding plus the terminator, which is what FinishVcl relies
  // on.
  int32_t VclBufferSize() const override { return Capacity() + 1; }
  // Keeps the pointer as it is, so the field must stay alive while conversions run on this mapper.
  bool BindField(IqrTransliteratingField* field) override {
    Bound = field;
    return true;
  }
  // The base binds the plain conversions first; they are replaced by the translating ones only
  // when the field's locale names a storage code page. A field without a locale, or with code page
  // 0, keeps the plain byte copy.
  std::unique_ptr<TqrBaseVclFieldMapper> NewMapper(TqrFieldDescriptor& field, uint16_t padding,
                                                    TqrFieldConverter& engineToVcl,
                                                    TqrFieldConverter& vclToEngine) const override {
    std::unique_ptr<TqrBaseVclFieldMapper> m = VariableSizeMapper::NewMapper(field, padding, engineToVcl, vclToEngine);
    auto* s = static_cast<AnsiStringMapper*>(m.get());
    TqrLocaleDescriptor* locale = field.GetLocaleDescriptor();
    s->StorageCodePage = locale ? locale->GetStorageCodePage() : 0;
    if (s->StorageCodePage != 0) {
      // The translating procedures are not virtual and belong to this class, not to the base the
      // converter type names. The cast is valid because the converter's object is the copy made
      // above, which is an AnsiStringMapper.
      engineToVcl.Proc = static_cast<TqrFieldMapProc>(&AnsiStringMapper::EngineToVclTranslate);
      vclToEngine.Proc = static_cast<TqrFieldMapProc>(&AnsiStringMapper::VclToEngineTranslate);
    }
    return m;
  }

  // The stored characters of an engine value, and storing n characters.
  virtual std::string_view Stored(const uint8_t* engine) const = 0;
  // The caller must keep n within Units; TextToStore does so by cutting, VclToEngineTranslate by
  // refusing.
  virtual void Store(uint8_t* engine, const char* text, int32_t n) const = 0;
  // Characters the UTF-16 intermediate of a translation holds.
  virtual size_t IntermediateChars() const = 0;

  // Stored yields at most Units characters and the buffer holds Capacity of them plus a
  // terminator, so the copy needs no further check.
  void EngineToVcl(const uint8_t* engine, uint8_t* vcl) const override {
    std::string_view text = Stored(engine);
    std::memcpy(vcl, text.data(), text.size());
    FinishVcl(vcl, static_cast<int32_t>(text.size()));
  }
  void VclToEngine(const uint8_t* vcl, uint8_t* engine) const override {
    Store(engine, reinterpret_cast<const char*>(vcl), TextToStore(vcl));
  }

  // Storage code page to UTF-16 to the platform's code page. The result is limited to Capacity,
  // the most the platform buffer can take, so unlike the write direction a long text does not
  // raise here.
  void EngineToVclTranslate(const uint8_t* engine, uint8_t* vcl) const {
    if (Bound && !Bound->GetTransliterate()) return EngineToVcl(engine, vcl);
    std::string_view text = Stored(engine);
    std::string out;
    try {
      std::u16string wide = qrBytesToWideString(text.data(), static_cast<ptrdiff_t>(text.size()), StorageCodePage);
      if (wide.size() > IntermediateChars())
        wide.resize(static_cast<size_t>(
            qrWholeCharUnits(wide.data(), static_cast<ptrdiff_t>(wide.size()), static_cast<ptrdiff_t>(IntermediateChars()))));
      qrWideToBytesFitting(wide.data(), static_cast<ptrdiff_t>(wide.size()), qrCP_ACP, Capacity(), out);
    } catch (const EqrBaseException& e) {
      // Only operating system errors are raised again in another form; any other exception leaves
      // unchanged.
      if (e.ErrorCode != qrErrOsError) throw;
      qrRaiseOSErrorUnknown(e.OSError);
    }
    std::memcpy(vcl, out.data(), out.size());
    FinishVcl(vcl, static_cast<int32_t>(out.size()));
  }
  // A text the field cannot hold once translated is refused, never cut.
  void VclToEngineTranslate(const uint8_t* vcl, uint8_t* engine) const {
    if (Bound && !Bound->GetTransliterate()) return VclToEngine(vcl, engine);
    // The search stops at Capacity, so a buffer filled to the end without a terminator is not read
    // past.
    const size_t n = strnlen(reinterpret_cast<const char*>(vcl), static_cast<size_t>(Capacity()));
    std::string out;
    try {
      std::u16string wide = qrBytesToWideString(vcl, static_cast<ptrdiff_t>(n), qrCP_ACP);
      if (wide.size() > IntermediateChars())
        wide.resize(static_cast<size_t>(
            qrWholeCharUnits(wide.data(), static_cast<ptrdiff_t>(wide.size()), static_cast<ptrdiff_t>(IntermediateChars()))));
      // Trailing blanks go before the translation, so the padding does not count against Units in
      // the size check below.
      if (Padding > 0)
        while (!wide.empty() && wide.back() == u' ') wide.pop_back();
      out = qrWideStringToString(wide, StorageCodePage);
    } catch (const EqrBaseException& e) {
      if (e.ErrorCode != qrErrOsError) throw;
      qrRaiseOSError(std::string(MapperClassName()) +
                         (Padding > 0 ? ".MapVclDataToQuarlTranslatePadded" : ".MapVclDataToQuarlTranslate"),
                     0, e.OSError);
    }
    // The limit applies to the translated bytes, not to the characters typed: with Units 10, six
    // characters that take two bytes each make 12 and are refused.
    if (out.size() > static_cast<size_t>(Units))
      throw EqrDatabaseError::CreateNoCode("Insufficient field size after translation into storage codepage");
    Store(engine, out.data(), static_cast<int32_t>(out.size()));
  }

  // Padded: filled with blanks up to Padding characters.
  void FinishVcl(uint8_t* vcl, int32_t n) const {
    // With n = 3 and Padding 5, blanks go to positions 3 and 4 and the terminator to 5. A text
    // already longer than Padding gets no blanks, just its terminator.
    if (Padding > 0)
      for (; n < Padding; ++n) vcl[n] = ' ';
    vcl[n] = 0;
  }
  // Platform text to store: at most Units characters; padded: without the
  // trailing blanks.
  int32_t TextToStore(const uint8_t* vcl) const {
    // The cut to Units comes before the blanks are stripped: with Units 5 and Padding 8, "AB" and
    // six blanks counts 8, then 5, then 2. Without padding, trailing blanks are data and are kept.
    int32_t n = static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(vcl), Capacity()));
    n = std::min(n, Units);
    if (Padding > 0)
      while (n > 0 && vcl[n - 1] == ' ') --n;
    return n;
  }
};

// The engine value is a length byte followed by the characters, Units + 1 bytes in all.
class ShortStringMapper : public AnsiStringMapper {
 public:
  std::string_view MapperClassName() const override { return "TqrShortStringVclFieldMapper"; }
  TqrFieldType EngineFieldType() const override { return FT::qrtShortString; }
  TFieldType VclFieldTypeOf() const override { return ftString; }
  std::unique_ptr<VariableSizeMapper> Clone() const override { return std::make_unique<ShortStringMapper>(*this); }
  size_t IntermediateChars() const override { return size_t{1} << 8; }
  // The length byte is capped at Units, so a larger one cannot lead the read past the field.
  std::string_view Stored(const uint8_t* engine) const override {
    return {reinterpret_cast<const char*>(engine + 1), static_cast<size_t>(std::min<int32_t>(engine[0], Units))};
  }
  void Store(uint8_t* engine, const char* text, int32_t n) const override {
    // The whole field is cleared first, so nothing of a longer earlier value remains behind a
    // shorter new one.
    std::memset(engine, 0, static_cast<size_t>(Units) + 1);
    engine[0] = static_cast<uint8_t>(n);
    std::memcpy(engine + 1, text, static_cast<size_t>(n));
  }
};

// The engine value is a zero-terminated text in Units + 1 bytes.
class NullStringMapper : public AnsiStringMapper {
 public:
  std::string_view MapperClassName() const override { return "TqrNullStringVclFieldMapper"; }
  TqrFieldType EngineFieldType() const override { return FT::qrtNullString; }
  TFieldType VclFieldTypeOf() const override { return ftString; }
  std::unique_ptr<VariableSizeMapper> Clone() const override { return std::make_unique<NullStringMapper>(*this); }
  size_t IntermediateChars() const override { return size_t{1} << 16; }
  // Reads at most Units bytes, even when no terminator is found among them.
  std::string_view Stored(const uint8_t* engine) const override {
    return {reinterpret_cast<const char*>(engine), strnlen(reinterpret_cast<const char*>(engine), static_cast<size_t>(Units))};
  }
  void Store(uint8_t* engine, const char* text, int32_t n) const override {
    // Clearing Units + 1 bytes also supplies the terminator, since at most Units characters are
    // copied over them.
    std::memset(engine, 0, static_cast<size_t>(Units) + 1);
    std::memcpy(engine, text, static_cast<size_t>(n));
  }
};

// Both sides hold zero-terminated UTF-16 text, so no code page is involved. Units, Padding and
// Length count 16-bit units, and every offset or copy size is doubled to bytes.
class WideStringMapper : public VariableSizeMapper {
 public:
  std::string_view MapperClassName() const override { return "TqrWideStringVclFieldMapper"; }
  TqrFieldType EngineFieldType() const override { return FT::qrtWideString; }
  TFieldType VclFieldTypeOf() const override { return ftWideString; }
  // The inverse of VclBufferSize for an unpadded field: 42 bytes give 20 units, and 20 units need
  // (20 + 1) * 2 = 42 bytes.
  int32_t UnitsFromVclSize(int32_t size) const override { return size / 2 - 1; }
  int32_t VclBufferSize() const override { return (Capacity() + 1) * 2; }
  std::unique_ptr<VariableSizeMapper> Clone() const override { return std::make_unique<WideStringMapper>(*this); }
  // Both bytes must be zero to end the text, so a unit such as U+0100, whose low byte is zero,
  // does not. Comparing bytes also puts no alignment demand on the pointer.
  static int32_t Length(const uint8_t* p, int32_t max) {
    int32_t n = 0;
    while (n < max && (p[2 * n] | p[2 * n + 1])) ++n;
    return n;
  }
  void EngineToVcl(const uint8_t* engine, uint8_t* vcl) const override {
    int32_t n = Length(engine, Units);
    std::memcpy(vcl, engine, 2 * static_cast<size_t>(n));
    if (Padding > 0)
      for (; n < Padding; ++n) qrStoreLE<uint16_t>(vcl + 2 * n, ' ');
    qrStoreLE<uint16_t>(vcl + 2 * n, 0);
  }
  void VclToEngine(const uint8_t* vcl, uint8_t* engine) const override {
    // Longer text is cut to Units before the padding blanks are removed, in the same order as
    // TextToStore.
    int32_t n = std::min(Length(vcl, Capacity()), Units);
    if (Padding > 0)
      while (n > 0 && qrLoadLE<uint16_t>(vcl + 2 * (n - 1)) == ' ') --n;
    std::memset(engine, 0, 2 * (static_cast<size_t>(Units) + 1));
    std::memcpy(engine, vcl, 2 * static_cast<size_t>(n));
  }
};

// These class objects have Units 0 and serve lookups, field information and NewMapper; the
// conversions themselves run on the copies NewMapper makes.
const ByteArrayMapper kByteArray;
const ShortStringMapper kShortString;
const NullStringMapper kNullString;
const WideStringMapper kWideString;
const TqrBcdVclFieldMapper kBcd;

// The order does not matter, but each entry needs its own engine type: qrRegisterClient uses the
// type as the index, and a second entry with the same one would replace the first. The assertion
// below checks only the count.
const TqrBaseVclFieldMapper* const kAllMappers[] = {
    &kBoolean, &kAnsiChar, &kWideChar, &kByte8,    &kWord16,   &kWord32,     &kAutoInc,    &kRecRev,
    &kInt8,    &kInt16,    &kInt32,    &kInt64,    &kBlob,     &kMemo,       &kWideMemo,   &kGraphic,
    &kSingle,  &kDouble,   &kExtended, &kCurrency, &kGuid,     &kDate,       &kTime,       &kDateTime,
    &kInterval, &kBcd,     &kByteArray, &kShortString, &kNullString, &kWideString};
static_assert(std::size(kAllMappers) == 30);

// Both tables are all null until qrRegisterClient fills them, and every lookup then finds no
// mapper. They have no lock, so registering and unregistering must not overlap with lookups on
// other threads.
std::array<const TqrBaseVclFieldMapper*, qrFieldTypeCount> gEngineTable{};
std::array<const TqrBaseVclFieldMapper*, qrPlatformFieldTypeCount> gPlatformTable{};

}  // namespace

// --- base ---------------------------------------------------------------------

void TqrBaseVclFieldMapper::GetVclFieldInfo(TqrFieldDescriptor&, uint16_t, TFieldType& dataType, TFieldAttributes&,
                                            int32_t& size) const {
  dataType = VclFieldTypeOf();
  size = VclDataSize();
}

std::unique_ptr<TqrBaseVclFieldMapper> TqrBaseVclFieldMapper::NewMapper(TqrFieldDescriptor&, uint16_t,
                                                                         TqrFieldConverter& engineToVcl,
                                                                         TqrFieldConverter& vclToEngine) const {
  // For mappers without data of their own per field, the converters point at the class object
  // itself, and the null result tells GetConverters that there is nothing to own.
  engineToVcl = {this, &TqrBaseVclFieldMapper::EngineToVcl};
  vclToEngine = {this, &TqrBaseVclFieldMapper::VclToEngine};
  return nullptr;
}

// Null for a type outside the table as well as for one without a mapper, so callers need a single
// test.
const TqrBaseVclFieldMapper* TqrBaseVclFieldMapper::ForEngineType(TqrFieldType type) {
  auto i = static_cast<size_t>(type);
  return i < gEngineTable.size() ? gEngineTable[i] : nullptr;
}

const TqrBaseVclFieldMapper* TqrBaseVclFieldMapper::ForPlatformType(TFieldType type) {
  auto i = static_cast<size_t>(type);
  return i < gPlatformTable.size() ? gPlatformTable[i] : nullptr;
}

// Returns the mapper in use, either the new object in `owned` or the shared class object. The
// caller keeps `owned` alive while it uses the converters; resetting it here ends the mapper of an
// earlier call, along with any copies of converters bound to it.
const TqrBaseVclFieldMapper* TqrBaseVclFieldMapper::GetConverters(TqrFieldDescriptor& field, uint16_t padding,
                                                                  std::unique_ptr<TqrBaseVclFieldMapper>& owned,
                                                                  TqrFieldConverter& engineToVcl,
                                                                  TqrFieldConverter& vclToEngine) {
  engineToVcl = {};
  vclToEngine = {};
  owned.reset();
  const TqrBaseVclFieldMapper* cls = ForEngineType(field.FieldType());
  // The outputs were cleared first, so a hidden field or an unmapped type leaves both converters
  // empty besides the null result.
  if (field.GetHidden() || !cls) return nullptr;
  owned = cls->NewMapper(field, padding, engineToVcl, vclToEngine);
  return owned ? owned.get() : cls;
}

// Unlike GetConverters, this also describes hidden fields, with their type and size. A type
// without a mapper stays ftUnknown with size 0 but keeps its attributes.
void TqrBaseVclFieldMapper::GetFieldInfo(TqrFieldDescriptor& field, TFieldType& dataType,
                                         TFieldAttributes& attributes, int32_t& size, uint16_t padding) {
  dataType = ftUnknown;
  attributes = 0;
  size = 0;
  if (field.GetHidden()) attributes |= qrAttr(faHiddenCol) | qrAttr(faReadonly);
  if (field.fdRequired) attributes |= qrAttr(faRequired);
  if (const TqrBaseVclFieldMapper* cls = ForEngineType(field.FieldType()))
    cls->GetVclFieldInfo(field, padding, dataType, attributes, size);
}

// Adds nothing and returns null when the platform type has no mapper. `padding` may be null;
// otherwise it is 0 unless the field turns out to be a fixed-length text.
TqrFieldDescriptor* TqrBaseVclFieldMapper::AddFieldDescriptor(TqrFieldsDescriptor& fields, const TFieldDef& def,
                                                              uint16_t* padding) {
  if (padding) *padding = 0;
  const TqrBaseVclFieldMapper* cls = ForPlatformType(def.DataType);
  if (!cls) return nullptr;
  TqrFieldDescriptor* field =
      fields.AddField(def.Name, "", cls->EngineFieldType(), def.Size, def.Precision, def.Required);
  if (padding && cls->IsPadding() && (def.DataType == ftFixedChar || (def.Attributes & qrAttr(faFixed)))) {
    // The units as the sizing rules left them; a padding holds at most 16 bits.
    field->RecalcSize();
    *padding = static_cast<uint16_t>(std::clamp<int32_t>(field->GetUnits(), 0, UINT16_MAX));
  }
  return field;
}

// For an unmapped type the size is 0 and `engineType` keeps whatever the caller had in it, so the
// size has to be tested first.
void TqrBaseVclFieldMapper::GetEngineFieldInfo(TFieldType dataType, int32_t size, int32_t& engineSize,
                                               TqrFieldType& engineType) {
  engineSize = 0;
  const TqrBaseVclFieldMapper* cls = ForPlatformType(dataType);
  if (!cls) return;
  engineType = cls->EngineFieldType();
  // An ftString of size 21 goes in as 20 units. Units, decimals and the required flag are local,
  // so any adjustment to them is dropped and only the size is passed back.
  int32_t units = cls->UnitsFromVclSize(size), decimals = 0;
  bool required = false;
  TqrFieldDescriptor::CalcFieldSize(engineType, units, decimals, required, engineSize);
}

// --- BCD ----------------------------------------------------------------------

TqrBcdVclFieldMapper::TqrBcdVclFieldMapper(TqrFieldDescriptor& field)
    : Precision(field.GetUnits()), Scale(field.GetDecimals()) {
  // A field without a precision gets one from its scale: scale 2 gives 18. A scale outside 1 to 4
  // becomes 4 first, so scale 0 gives precision 20. An explicit precision leaves both values as
  // the field has them.
  if (Precision == 0) {
    if (Scale <= 0 || Scale > 4) Scale = 4;
    Precision = 16 + Scale;
  }
  // Only precision 20 with scale 4, which is also the fallback above, skips the normalising step
  // on writing.
  NeedNormalize = !(Precision == 20 && Scale == 4);
}

// Precision and Scale differ per field, so every field gets its own object, and the same lifetime
// rule holds as for the variable-size mappers. Padding has no meaning here and is ignored.
std::unique_ptr<TqrBaseVclFieldMapper> TqrBcdVclFieldMapper::NewMapper(TqrFieldDescriptor& field, uint16_t,
                                                                        TqrFieldConverter& engineToVcl,
                                                                        TqrFieldConverter& vclToEngine) const {
  auto m = std::make_unique<TqrBcdVclFieldMapper>(field);
  engineToVcl = {m.get(), &TqrBaseVclFieldMapper::EngineToVcl};
  vclToEngine = {m.get(), &TqrBaseVclFieldMapper::VclToEngine};
  return m;
}

// The engine stores BCD fields as 64-bit currency units. Reading does not look at the field's
// Precision and Scale; these apply only in VclToEngine.
void TqrBcdVclFieldMapper::EngineToVcl(const uint8_t* engine, uint8_t* vcl) const {
  qrCurrToBcdChecked(32, 4, 0, Currency::FromUnits(qrLoadLE<int64_t>(engine)), vcl);
}

void TqrBcdVclFieldMapper::VclToEngine(const uint8_t* vcl, uint8_t* engine) const {
  TBcd value;
  // Copied into a local so that `vcl` needs no alignment and the caller's buffer stays unchanged
  // by the normalising.
  std::memcpy(&value, vcl, sizeof value);
  if (NeedNormalize) {
    uint8_t normalized[qrBcdBufferSize];
    qrFmtBcdToBcdChecked(value, Precision, Scale, qrBcdPrecisionLostFlag, normalized);
    std::memcpy(&value, normalized, sizeof value);
  }
  Currency c;
  // A value that does not convert raises before the engine field is written, so the old contents
  // stay.
  if (!qrBcdToCurr(value, c)) throw EqrBcdOverflow(qrErrOutOfRange, "BCD overflow");
  qrStoreLE<int64_t>(engine, c.Value);
}

// --- tables -------------------------------------------------------------------

void qrRegisterClient() {
  // Must run before any mapper is looked up. Running it again writes the same table entries.
  for (const TqrBaseVclFieldMapper* m : kAllMappers) gEngineTable[static_cast<size_t>(m->EngineFieldType())] = m;
  // Listed by hand because several engine types share one platform type and one of them has to be
  // chosen: ftFloat makes a Double, not a Single or Extended, and ftInteger an Int32. ftString and
  // ftFixedChar both make a NullString, so a ShortString field never comes from a platform
  // definition.
  const std::pair<TFieldType, const TqrBaseVclFieldMapper*> platform[] = {
      {ftBoolean, &kBoolean},    {ftWord, &kWord16},         {ftSmallint, &kInt16},   {ftInteger, &kInt32},
      {ftLargeint, &kInt64},     {ftAutoInc, &kAutoInc},     {ftFloat, &kDouble},     {ftCurrency, &kCurrency},
      {ftBCD, &kBcd},            {ftDate, &kDate},           {ftTime, &kTime},        {ftDateTime, &kDateTime},
      {ftBlob, &kBlob},          {ftFmtMemo, &kBlob},        {ftParadoxOle, &kBlob},  {ftDBaseOle, &kBlob},
      {ftTypedBinary, &kBlob},   {ftMemo, &kMemo},           {ftGraphic, &kGraphic},  {ftBytes, &kByteArray},
      {ftString, &kNullString},  {ftFixedChar, &kNullString}, {ftWideString, &kWideString}, {ftGuid, &kGuid}};
  for (auto [type, m] : platform) gPlatformTable[type] = m;
  TqrRegisterableComponent::RegisterComponentClass<TqrBackupController>();
}

// Undoes qrRegisterClient in reverse order. Afterwards lookups return null, but converters already
// handed out still work, since they point at static objects or at mappers their callers own.
void qrUnregisterClient() {
  TqrRegisterableComponent::UnregisterComponentClass<TqrBackupController>();
  gEngineTable.fill(nullptr);
  gPlatformTable.fill(nullptr);
}

}  // namespace qr
