// Text, byte-array and character converters: tables of source field, value,
// target field and mode against the target's bytes or the refusal, with
// fields in code pages 1252, 1251 and 932 and without a locale.
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/datetime.h"
#include "foundation/hex.h"
#include "foundation/value_conversion.h"
#include "mapping/qrsdFieldMapperDescriptor.h"
#include "mapping/text_field_mappers.h"
#include "tests/mapping/mapping_fixture.h"
#include <cfloat>
#include <cstring>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;
using namespace std::string_view_literals;

namespace {

using FT = TqrFieldType;
using Bytes = std::vector<uint8_t>;
using TextConverters = RegisteredMapping;

// Takes a view so that zero bytes can be part of the value: with the sv suffix "AB\0C" gives four
// bytes, while a plain literal would end at the zero.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The buffer is first filled with the length and then overwritten from the second byte on, which
// leaves the length in front: "abc" becomes 03 61 62 63. The length must fit in one byte, so texts
// are limited to 255 bytes.
Bytes ShortText(std::string_view s) {
  Bytes b(s.size() + 1, static_cast<uint8_t>(s.size()));
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}
Bytes NullText(std::string_view s) {
  Bytes b = B(s);
  b.push_back(0);
  return b;
}
// Writes each UTF-16 unit low byte first and ends with a zero unit: U+0416 gives 16 04 00 00. A
// character outside the basic plane takes two units.
Bytes WideUnits(std::u16string_view s) {
  Bytes b;
  for (char16_t u : s) b.push_back(static_cast<uint8_t>(u)), b.push_back(static_cast<uint8_t>(u >> 8));
  b.push_back(0), b.push_back(0);
  return b;
}
// The text value of a field type.
Bytes TextOf(FT type, std::string_view s) { return type == FT::qrtShortString ? ShortText(s) : NullText(s); }
// Copies the value as it lies in memory, then cuts or zero-pads it to n bytes. Le(1.5L, 10) keeps
// the ten bytes of an extended value and drops the padding a long double carries after them.
template <class T>
Bytes Le(T v, size_t n = sizeof(T)) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  b.resize(n);
  return b;
}

// Written over the whole target before a conversion, so that a byte the converter did not touch
// can be told from one it set to zero.
constexpr uint8_t kTextFill = 0xEE;
constexpr int32_t kTextLoss = qrErrInvalidFieldTransformation;
const Bytes kUnchanged = {};  // marker: the target keeps every byte

// When resolved is false no conversion ran, and code and target keep their initial values; a code
// of 0 then does not mean success.
struct Outcome {
  bool resolved = false;
  int32_t code = 0;
  Bytes target;
};

// Builds a dictionary with the two fields S and T, asks for a converter under dlaBestFit or
// dlaFail, and runs it once on a prepared record value. The dictionary owns both fields and the
// converter stays in scope, so everything the routine may use lives until the call has returned.
Outcome ConvertText(const Side& source, const Bytes& value, const Side& target, bool fit) {
  qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
  auto* fields = d->GetFieldsDescriptor();
  TqrFieldDescriptor* s = AddSide(*fields, "S", source);
  TqrFieldDescriptor* t = AddSide(*fields, "T", target);
  qrOwned<TqrFieldMapperDescriptor> desc(
      qrNewFieldMapperDescriptor(nullptr, "S", "T", fit ? TqrDataLossAction::dlaBestFit : TqrDataLossAction::dlaFail));
  TqrFieldMapMethod method;
  qrOwned<TqrBaseFieldMapper> converter(qrCreateFieldMapper(*s, nullptr, *t, nullptr, desc.get(), method));
  Outcome r;
  // An empty method is how a pair is declined for this mode; that is an expected outcome in some
  // tests, so it is reported and not asserted.
  r.resolved = static_cast<bool>(method);
  if (!r.resolved) return r;
  Bytes src = value;
  // Gives the source exactly its field's size. Short values are padded with zeros; longer ones are
  // cut, which is how the tables make a null-terminated text without its terminator and a length
  // byte that claims more than the field holds.
  src.resize(static_cast<size_t>(s->fdLength));
  r.target.assign(static_cast<size_t>(t->fdLength), kTextFill);
  r.code = method(src.data(), r.target.data());
  return r;
}

// Hex text makes a failed comparison readable byte by byte.
std::string Hex(const Bytes& b) { return qrBytesToHex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), " "); }

// Expected: code, and the value at the start of the target (the rest keeps
// the fill); kUnchanged means every byte keeps the fill.
struct Want {
  int32_t code;
  Bytes value;
};

// check is the outcome expected under dlaFail and fit the one under dlaBestFit, for the same
// source value.
struct TextCase {
  const char* what;
  Side source;
  Bytes value;
  Side target;
  Want check, fit;
};

// Compares the entire target, not just the text: "ab" in a six-byte short string must read 02 61
// 62 EE EE EE, so writing behind the value is an error too. An empty value, kUnchanged, grows to
// nothing but fill. The assertion leaves this function alone; the caller goes on with its next
// case.
void Expect(const Outcome& r, const Want& w, size_t length) {
  ASSERT_TRUE(r.resolved);
  EXPECT_EQ(r.code, w.code);
  Bytes want = w.value;
  want.resize(length, kTextFill);
  EXPECT_EQ(Hex(r.target), Hex(want));
}

// Each case runs twice, checking first and then best fit, with a fresh target each time. An
// unresolved pair has a target of size 0, but Expect stops before it uses that length.
void RunTextCases(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    for (bool fit : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (fit ? " / best fit" : " / checking"));
      Outcome r = ConvertText(c.source, c.value, c.target, fit);
      Expect(r, fit ? c.fit : c.check, r.target.size());
    }
  }
}

// Without a code page AddSide creates no locale, and without the variable mark it makes the field
// fixed-length.
const Side SS5{FT::qrtShortString, 5};
const Side SS10{FT::qrtShortString, 10};

TEST_F(TextConverters, TextToTextTable) {
  // Trailing blanks are trimmed when a variable-length text goes into a fixed-length field, and
  // kept for the other combinations in the table. The trim follows the cut: "ABCD  EF" is cut to
  // "ABCD " and then stored as "ABCD"; trimming first would leave the blank in place.
  const Side ss10v{FT::qrtShortString, 10, 0, true};
  // In code page 932 the kana text takes 1 + 2 + 2 + 2 bytes. Four bytes of room hold the letter
  // and one kana; the next would end at byte 5, so three bytes are stored. The same code page at
  // the same size copies bytes as they are, even the invalid pair 82 FF.
  const Side sjis10{FT::qrtShortString, 10, 932}, sjis4{FT::qrtShortString, 4, 932}, sjis5{FT::qrtShortString, 5, 932};
  // Byte C6 in code page 1251 is U+0416, which is 84 47 in 932, so a text can grow when
  // re-encoded. A character the target page lacks becomes "?" and returns 0 in both modes:
  // checking reports lack of room, not a replaced character.
  const Side cyr10{FT::qrtShortString, 10, 1251}, west10{FT::qrtShortString, 10, 1252};
  const std::string kana = "a\x82\xA0\x82\xA2\x82\xA4";  // a, HIRAGANA A, I, U
  // A refusal shows which route was taken. Where bytes or wide units are copied directly, the
  // target keeps its fill; where the text is encoded or decoded, it is left as an empty text. A
  // change that moves a pair from one route to the other therefore shows up here although the code
  // returned stays the same.
  RunTextCases({
      {"cut to capacity, no locale", SS10, ShortText("abcdefghij"), SS5, {kTextLoss, kUnchanged}, {0, ShortText("abcde")}},
      {"cut, same single-byte code page", west10, ShortText("abcdefghij"), {FT::qrtShortString, 5, 1252},
       {kTextLoss, kUnchanged}, {0, ShortText("abcde")}},
      {"multi-byte on both sides re-encodes", sjis10, ShortText("abcdefghij"), sjis5, {kTextLoss, ShortText("")},
       {0, ShortText("abcde")}},
      {"best fit drops a whole double-byte character", sjis10, ShortText(kana), sjis4, {kTextLoss, ShortText("")},
       {0, ShortText("a\x82\xA0")}},
      {"exactly the capacity fits", SS10, ShortText("abcde"), SS5, {0, ShortText("abcde")}, {0, ShortText("abcde")}},
      {"variable into fixed trims", ss10v, ShortText("AB  "), SS5, {0, ShortText("AB")}, {0, ShortText("AB")}},
      {"fixed into fixed keeps blanks", SS10, ShortText("AB  "), SS5, {0, ShortText("AB  ")}, {0, ShortText("AB  ")}},
      {"variable into variable keeps blanks", ss10v, ShortText("AB  "), {FT::qrtShortString, 5, 0, true},
       {0, ShortText("AB  ")}, {0, ShortText("AB  ")}},
      {"trim after the cut", ss10v, ShortText("ABCD  EF"), SS5, {kTextLoss, kUnchanged}, {0, ShortText("ABCD")}},
      {"same code page copies invalid bytes", sjis10, ShortText("\x82\xFF"), sjis10, {0, ShortText("\x82\xFF")},
       {0, ShortText("\x82\xFF")}},
      {"one side without locale: raw bytes", cyr10, ShortText("\xC6"), SS10, {0, ShortText("\xC6")}, {0, ShortText("\xC6")}},
      {"1252 to 1251, missing character", west10, ShortText("a\xE9"), cyr10, {0, ShortText("a?")}, {0, ShortText("a?")}},
      {"1251 to 932", cyr10, ShortText("\xC6"), sjis10, {0, ShortText("\x84\x47")}, {0, ShortText("\x84\x47")}},
      {"1251 into short 932 target", cyr10, ShortText("a\xC6"), {FT::qrtShortString, 2, 932}, {kTextLoss, ShortText("")},
       {0, ShortText("a")}},
      {"short into null", SS10, ShortText("abc"), {FT::qrtNullString, 2}, {kTextLoss, kUnchanged}, {0, NullText("ab")}},
      {"null into short", {FT::qrtNullString, 10}, NullText("abc"), SS10, {0, ShortText("abc")}, {0, ShortText("abc")}},
      {"null without terminator in its field", {FT::qrtNullString, 4}, B("xxxxxxx"), SS10, {0, ShortText("xxxx")},
       {0, ShortText("xxxx")}},
      {"short length byte beyond its field", {FT::qrtShortString, 3}, ShortText("abcdef"), SS10, {0, ShortText("abc")},
       {0, ShortText("abc")}},
      {"wide into 932, whole characters", {FT::qrtWideString, 10}, WideUnits(u"a\u3042\u3044"), sjis4,
       {kTextLoss, ShortText("")}, {0, ShortText("a\x82\xA0")}},
      {"wide into 1251", {FT::qrtWideString, 10}, WideUnits(u"\u0416x"), {FT::qrtNullString, 5, 1251},
       {0, NullText("\xC6x")}, {0, NullText("\xC6x")}},
      {"wide into no-locale text", {FT::qrtWideString, 10}, WideUnits(u"\u00e9"), SS10, {0, ShortText("\xE9")},
       {0, ShortText("\xE9")}},
      {"8-bit into short wide", SS10, ShortText("abcdef"), {FT::qrtWideString, 3}, {kTextLoss, WideUnits(u"")},
       {0, WideUnits(u"abc")}},
      {"1251 decoded into wide", cyr10, ShortText("\xC6\xE6"), {FT::qrtWideString, 3}, {0, WideUnits(u"\u0416\u0436")},
       {0, WideUnits(u"\u0416\u0436")}},
      {"932 decoded into wide", sjis10, ShortText(kana), {FT::qrtWideString, 3}, {kTextLoss, WideUnits(u"")},
       {0, WideUnits(u"a\u3042\u3044")}},
      {"variable 8-bit into fixed wide trims", ss10v, ShortText("ab  "), {FT::qrtWideString, 5},
       {0, WideUnits(u"ab")}, {0, WideUnits(u"ab")}},
      {"wide into shorter wide", {FT::qrtWideString, 10}, WideUnits(u"abcdef"), {FT::qrtWideString, 3},
       {kTextLoss, kUnchanged}, {0, WideUnits(u"abc")}},
      {"wide cut keeps surrogate pairs whole", {FT::qrtWideString, 10}, WideUnits(u"ab\U0001F600"),
       {FT::qrtWideString, 3}, {kTextLoss, kUnchanged}, {0, WideUnits(u"ab")}},
      {"wide into longer wide", {FT::qrtWideString, 3}, WideUnits(u"abc"), {FT::qrtWideString, 10}, {0, WideUnits(u"abc")},
       {0, WideUnits(u"abc")}},
      {"wide without terminator in its field", {FT::qrtWideString, 2}, WideUnits(u"abcd"), {FT::qrtWideString, 10},
       {0, WideUnits(u"ab")}, {0, WideUnits(u"ab")}},
  });
}

TEST_F(TextConverters, EmptySourceGivesEmptyTargetEverywhere) {
  // Seven kinds of side, paired with each other and themselves in both modes, make 98 conversions.
  // They mix types, code pages and the variable mark, so that an empty text passes through
  // copying, encoding, decoding and trimming.
  const Side sides[] = {{FT::qrtShortString, 5},       {FT::qrtNullString, 5},       {FT::qrtWideString, 5},
                        {FT::qrtShortString, 5, 932},  {FT::qrtNullString, 5, 1251}, {FT::qrtWideString, 5, 1252},
                        {FT::qrtShortString, 5, 0, true}};
  for (const Side& s : sides)
    for (const Side& t : sides)
      for (bool fit : {false, true}) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(s.type) << "/" << s.codePage << " -> "
                                        << static_cast<int>(t.type) << "/" << t.codePage << (fit ? " fit" : ""));
        // An empty text still has bytes: a zero length, a zero terminator, or a zero unit of two
        // bytes in a wide field.
        Bytes empty = s.type == FT::qrtWideString ? WideUnits(u"") : TextOf(s.type, "");
        Outcome r = ConvertText(s, empty, t, fit);
        // Empty text is no loss, so both modes expect 0, and nothing behind the length or
        // terminator may be written.
        Expect(r, {0, t.type == FT::qrtWideString ? WideUnits(u"") : TextOf(t.type, "")}, r.target.size());
      }
}

TEST_F(TextConverters, LongTextsConvertWithoutFixedRooms) {
  // 600 characters are more than a short string's length byte can count, so null-terminated and
  // wide fields are used.
  const std::string text(600, 'a');
  const Side null1000{FT::qrtNullString, 1000, 1252};
  for (bool fit : {false, true}) {
    Outcome r = ConvertText(null1000, NullText(text), {FT::qrtNullString, 1000, 1251}, fit);
    Expect(r, {0, NullText(text)}, r.target.size());
    r = ConvertText(null1000, NullText(text), {FT::qrtWideString, 1000}, fit);
    Expect(r, {0, WideUnits(std::u16string(600, u'a'))}, r.target.size());
    r = ConvertText(null1000, NullText(text), {FT::qrtNullString, 300, 932}, fit);
    // The last target has room for 300 of the 600 characters. Checking refuses and leaves an empty
    // text; best fit keeps the first 300, as the letter takes one byte in 932.
    Expect(r, {fit ? 0 : kTextLoss, fit ? NullText(std::string(300, 'a')) : NullText("")}, r.target.size());
  }
}

TEST_F(TextConverters, UnknownCodePageFailsAtCreation) {
  // The wide field fails as well, although its own text is UTF-16 and needs no code page to be
  // read.
  for (const Side& bad : {Side{FT::qrtShortString, 5, 12345}, Side{FT::qrtWideString, 5, 12345}}) {
    qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
    auto* fields = d->GetFieldsDescriptor();
    TqrFieldDescriptor* s = AddSide(*fields, "S", bad);
    TqrFieldDescriptor* t = AddSide(*fields, "T", {FT::qrtNullString, 5, 1252});
    TqrFieldMapMethod method;
    // The bad field is tried as source and, below, as target. The error has to come while the
    // converter is created, before a record is mapped.
    EXPECT_EQ(ErrorOf([&] { qrOwned<TqrBaseFieldMapper> c(qrCreateFieldMapper(*s, nullptr, *t, nullptr, nullptr, method)); }),
              qrErrOsError);
    EXPECT_EQ(ErrorOf([&] { qrOwned<TqrBaseFieldMapper> c(qrCreateFieldMapper(*t, nullptr, *s, nullptr, nullptr, method)); }),
              qrErrOsError);
  }
}

// ---- text to scalar ----------------------------------------------------------------

struct ScalarCase {
  // Kept as plain ASCII, because the same string is turned into all three source types.
  std::string text;
  Side target;
  Want check, fit;
};

// Runs every case from a short, a null-terminated and a wide string.
void RunScalarCases(const std::vector<ScalarCase>& cases, uint16_t codePage = 0, uint32_t locale = 0x0409) {
  // Six conversions per text: three source types in two modes, all with the same expected bytes,
  // so a difference between 8-bit and wide parsing fails.
  for (const ScalarCase& c : cases) {
    for (FT type : {FT::qrtShortString, FT::qrtNullString, FT::qrtWideString}) {
      // 40 units hold the longest text used, a GUID of 38 characters. The locale takes effect only
      // together with a code page, since AddSide ignores it when codePage is 0; a test of another
      // locale must pass both.
      const Side source{type, 40, codePage, false, locale};
      const Bytes value = type == FT::qrtWideString ? WideUnits(qrStringToWideString(c.text, 1252)) : TextOf(type, c.text);
      for (bool fit : {false, true}) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "' from " << static_cast<int>(type) << " into "
                                        << static_cast<int>(c.target.type) << (fit ? " best fit" : " checking"));
        Outcome r = ConvertText(source, value, c.target, fit);
        Expect(r, fit ? c.fit : c.check, r.target.size());
      }
    }
  }
}

// Gives the day number a date field stores, with 1 for 0001-01-01.
int32_t TextDay(int y, int m, int d) { return DateTimeToTimeStamp(EncodeDate(y, m, d)).Date; }

TEST_F(TextConverters, TextToBooleanAndIntegers) {
  // True is stored as FF and false as 00. Words match in any letter case, but a leading blank is
  // not skipped: " Yes" is refused, and best fit turns it into false, like any other text of the
  // table that is no Boolean word.
  const Side boolean{FT::qrtBoolean}, i32{FT::qrtInt32}, i16{FT::qrtInt16}, w16{FT::qrtWord16}, w32{FT::qrtWord32},
      byte{FT::qrtByte}, i64{FT::qrtInt64}, i8{FT::qrtInt8};
  // Leading blanks and a sign may precede a number, also a hexadecimal one: "  -X10" is -16.
  // Hexadecimal digits fill the bits of the target, so $FFFFFFFF is -1 in Int32 and 4294967295 in
  // Word32, while a 33rd bit is a loss. Best fit clamps to the nearest limit, 70000 to 32767 in
  // Int16, and otherwise keeps the leading digits, "1.5" as 1. Byte differs: "12x" gives 0, not
  // 12.
  RunScalarCases({
      {"Yes", boolean, {0, {0xFF}}, {0, {0xFF}}},
      {"yes", boolean, {0, {0xFF}}, {0, {0xFF}}},
      {"tRuE", boolean, {0, {0xFF}}, {0, {0xFF}}},
      {"No", boolean, {0, {0x00}}, {0, {0x00}}},
      {" Yes", boolean, {kTextLoss, kUnchanged}, {0, {0x00}}},
      {"2", boolean, {kTextLoss, kUnchanged}, {0, {0x00}}},
      {"", boolean, {kTextLoss, kUnchanged}, {0, {0x00}}},
      {"$FF", i32, {0, Le<int32_t>(255)}, {0, Le<int32_t>(255)}},
      {"0x1f", i32, {0, Le<int32_t>(31)}, {0, Le<int32_t>(31)}},
      {"  -X10", i32, {0, Le<int32_t>(-16)}, {0, Le<int32_t>(-16)}},
      {"$FFFFFFFF", i32, {0, Le<int32_t>(-1)}, {0, Le<int32_t>(-1)}},
      {"$1FFFFFFFF", i32, {kTextLoss, kUnchanged}, {0, Le<int32_t>(INT32_MAX)}},
      {"12 ", i32, {kTextLoss, kUnchanged}, {0, Le<int32_t>(12)}},
      {"abc", i32, {kTextLoss, kUnchanged}, {0, Le<int32_t>(0)}},
      {"-", i32, {kTextLoss, kUnchanged}, {0, Le<int32_t>(0)}},
      {"1.5", i32, {kTextLoss, kUnchanged}, {0, Le<int32_t>(1)}},
      {"3000000000", i32, {kTextLoss, kUnchanged}, {0, Le<int32_t>(INT32_MAX)}},
      {"-2147483648", i32, {0, Le<int32_t>(INT32_MIN)}, {0, Le<int32_t>(INT32_MIN)}},
      {"70000", i16, {kTextLoss, kUnchanged}, {0, Le<int16_t>(32767)}},
      {"-70000", i16, {kTextLoss, kUnchanged}, {0, Le<int16_t>(-32768)}},
      {"-1", w16, {kTextLoss, kUnchanged}, {0, Le<uint16_t>(0)}},
      {"$FFFF", w16, {0, Le<uint16_t>(65535)}, {0, Le<uint16_t>(65535)}},
      {"200", i8, {kTextLoss, kUnchanged}, {0, Le<int8_t>(127)}},
      {"300", byte, {kTextLoss, kUnchanged}, {0, {0xFF}}},
      {"12x", byte, {kTextLoss, kUnchanged}, {0, {0x00}}},
      {"", byte, {kTextLoss, kUnchanged}, {0, {0x00}}},
      {"4294967295", w32, {0, Le<uint32_t>(UINT32_MAX)}, {0, Le<uint32_t>(UINT32_MAX)}},
      {"4294967296", w32, {kTextLoss, kUnchanged}, {0, Le<uint32_t>(UINT32_MAX)}},
      {"$FFFFFFFF", w32, {0, Le<uint32_t>(UINT32_MAX)}, {0, Le<uint32_t>(UINT32_MAX)}},
      {"-9223372036854775808", i64, {0, Le<int64_t>(INT64_MIN)}, {0, Le<int64_t>(INT64_MIN)}},
      {"9223372036854775808", i64, {kTextLoss, kUnchanged}, {0, Le<int64_t>(INT64_MAX)}},
      {"", i64, {kTextLoss, kUnchanged}, {0, Le<int64_t>(0)}},
  });
}

TEST_F(TextConverters, TextToFloatCurrencyAndBcd) {
  // The BCD field has 5 units and 2 decimals but is stored, like currency, as a 64-bit count of
  // ten-thousandths: 12 is 120000. Excess decimals are a loss and best fit cuts them, so 123.456
  // becomes 123.45. Empty text is 0 without loss here, unlike for the other targets of this table.
  const Side dbl{FT::qrtDouble}, sgl{FT::qrtSingle}, ext{FT::qrtExtended}, cur{FT::qrtCurrency},
      bcd{FT::qrtBCD, 5, 0, false, 0, 2};
  // Currency rounds at the fourth decimal without reporting a loss, and halves go to the even
  // neighbour: 0.03125 is 312.5 units and gives 312, 0.03135 is 313.5 and gives 314. At the upper
  // limit .58074 rounds down to the largest value, while .58075 would round up past it and is
  // refused. For floating-point targets best fit keeps the part that parses, "1.5e" as 1.5, and
  // clamps an overflow to the largest finite value.
  RunScalarCases({
      {"1E3", dbl, {0, Le(1000.0)}, {0, Le(1000.0)}},
      {".", dbl, {0, Le(0.0)}, {0, Le(0.0)}},
      {" -2.5e-1", dbl, {0, Le(-0.25)}, {0, Le(-0.25)}},
      {"1,5", dbl, {kTextLoss, kUnchanged}, {0, Le(1.0)}},
      {"1.5e", dbl, {kTextLoss, kUnchanged}, {0, Le(1.5)}},
      {"", dbl, {kTextLoss, kUnchanged}, {0, Le(0.0)}},
      {"1e400", dbl, {kTextLoss, kUnchanged}, {0, Le(DBL_MAX)}},
      {"0.1", sgl, {0, Le(0.1f)}, {0, Le(0.1f)}},
      {"1e39", sgl, {kTextLoss, kUnchanged}, {0, Le(FLT_MAX)}},
      {"1.5", ext, {0, Le(1.5L, 10)}, {0, Le(1.5L, 10)}},
      {"123.45678", cur, {0, Le<int64_t>(1234568)}, {0, Le<int64_t>(1234568)}},
      {"0.03125", cur, {0, Le<int64_t>(312)}, {0, Le<int64_t>(312)}},
      {"0.03135", cur, {0, Le<int64_t>(314)}, {0, Le<int64_t>(314)}},
      {"-0.00005", cur, {0, Le<int64_t>(0)}, {0, Le<int64_t>(0)}},
      {"922337203685477.58074", cur, {0, Le<int64_t>(INT64_MAX)}, {0, Le<int64_t>(INT64_MAX)}},
      {"922337203685477.58075", cur, {kTextLoss, kUnchanged}, {0, Le<int64_t>(INT64_MAX)}},
      {"922337203685477.5808", cur, {kTextLoss, kUnchanged}, {0, Le<int64_t>(INT64_MAX)}},
      {"1e30", cur, {kTextLoss, kUnchanged}, {0, Le<int64_t>(INT64_MAX)}},
      {"abc", cur, {kTextLoss, kUnchanged}, {0, Le<int64_t>(0)}},
      {"123.456", bcd, {kTextLoss, kUnchanged}, {0, Le<int64_t>(1234500)}},
      {"12", bcd, {0, Le<int64_t>(120000)}, {0, Le<int64_t>(120000)}},
      {"", bcd, {0, Le<int64_t>(0)}, {0, Le<int64_t>(0)}},
      {"1e2", bcd, {kTextLoss, kUnchanged}, {0, Le<int64_t>(0)}},
  });
}

TEST_F(TextConverters, TextToDatesTimesGuidsAndCharacters) {
  const Side date{FT::qrtDate}, time{FT::qrtTime}, stamp{FT::qrtDateTime}, guid{FT::qrtGuid}, chr{FT::qrtChar};
  const std::string g = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
  Bytes gb(16);
  // The expected bytes come from the foundation's own parser, so this case checks that the
  // converter agrees with it, not the byte order itself.
  qrTextToGuid(g, gb.data());
  // In best fit an unreadable date becomes day 1, a date-time midnight of day 1 (86400000 ms), a
  // time midnight and a GUID sixteen zero bytes. "15.03.2024" fails under the default month-first
  // order and is read by the last call, whose locale puts the day first. A character takes the
  // first letter of a longer text without reporting a loss.
  RunScalarCases({
      {"3/15/2024", date, {0, Le<int32_t>(TextDay(2024, 3, 15))}, {0, Le<int32_t>(TextDay(2024, 3, 15))}},
      {"1/1/0001", date, {kTextLoss, kUnchanged}, {0, Le<int32_t>(1)}},
      {"15.03.2024", date, {kTextLoss, kUnchanged}, {0, Le<int32_t>(1)}},
      {"13:45:10", time, {0, Le<int32_t>(49510000)}, {0, Le<int32_t>(49510000)}},
      {"", time, {kTextLoss, kUnchanged}, {0, Le<int32_t>(0)}},
      {"3/15/2024 13:45", stamp, {0, Le(TextDay(2024, 3, 15) * 86400000.0 + 49500000)},
       {0, Le(TextDay(2024, 3, 15) * 86400000.0 + 49500000)}},
      {"junk", stamp, {kTextLoss, kUnchanged}, {0, Le(86400000.0)}},
      {g, guid, {0, gb}, {0, gb}},
      {"{0011}", guid, {kTextLoss, kUnchanged}, {0, Bytes(16, 0)}},
      {"AB", chr, {0, {'A'}}, {0, {'A'}}},
      {"", chr, {0, {0}}, {0, {0}}},
  });
  // The source field's locale orders the date.
  RunScalarCases({{"15.03.2024", date, {0, Le<int32_t>(TextDay(2024, 3, 15))}, {0, Le<int32_t>(TextDay(2024, 3, 15))}}},
                 1251, 0x0419);
}

TEST_F(TextConverters, TextToByteArrayWideCharAndCodePages) {
  const Side ba4{FT::qrtByteArray, 4};
  // A byte array gets the text's bytes without length or terminator, and what is left of it keeps
  // the fill. Wide text counts two bytes per unit, so "abc" needs six and best fit stores two
  // units in four bytes. Into a wide character, an 8-bit text of two characters gives its first
  // one without loss, while a wide text of two is refused when checking.
  RunTextCases({
      {"8-bit into byte array", SS10, ShortText("abcdef"), ba4, {kTextLoss, kUnchanged}, {0, B("abcd")}},
      {"short text into byte array", SS10, ShortText("ab"), ba4, {0, B("ab")}, {0, B("ab")}},
      {"wide into byte array", {FT::qrtWideString, 10}, WideUnits(u"abc"), ba4, {kTextLoss, kUnchanged}, {0, B("a\0b\0"sv)}},
      {"8-bit into wide char", {FT::qrtShortString, 10, 1251}, ShortText("\xC6z"), {FT::qrtWideChar},
       {0, Le<uint16_t>(0x0416)}, {0, Le<uint16_t>(0x0416)}},
      {"wide into wide char", {FT::qrtWideString, 10}, WideUnits(u"AB"), {FT::qrtWideChar}, {kTextLoss, kUnchanged},
       {0, Le<uint16_t>('A')}},
      {"1251 into 1252 char", {FT::qrtShortString, 10, 1251}, ShortText("\xC6"), {FT::qrtChar, 0, 1252}, {0, {'?'}},
       {0, {'?'}}},
      {"1251 into 932 char needs two bytes", {FT::qrtShortString, 10, 1251}, ShortText("\xC6"), {FT::qrtChar, 0, 932},
       {kTextLoss, kUnchanged}, {0, {0}}},
      {"wide into 1251 char", {FT::qrtWideString, 10}, WideUnits(u"\u0416"), {FT::qrtChar, 0, 1251}, {0, {0xC6}},
       {0, {0xC6}}},
  });
}

// ---- byte arrays and characters ---------------------------------------------------

TEST_F(TextConverters, ByteArrayTable) {
  // The three-byte array has a code page, which lets its bytes be decoded as text; the other two
  // are raw.
  const Side ba10{FT::qrtByteArray, 10}, ba8{FT::qrtByteArray, 8}, ba3{FT::qrtByteArray, 3, 1252};
  // Copied bytes keep their zeros: AB 0 C arrives in the null-terminated field as four bytes plus
  // a terminator. Re-encoding and decoding read the array as text and stop at the first zero, so a
  // leading zero gives an empty text. A GUID takes the first 16 of 20 bytes without a loss, even
  // when checking. Two characters of 932 need four bytes, so three hold one.
  RunTextCases({
      {"fits", ba8, B("abcdefgh"), ba10, {0, B("abcdefgh")}, {0, B("abcdefgh")}},
      {"into guid", {FT::qrtByteArray, 20}, B("0123456789abcdefghij"), {FT::qrtGuid}, {0, B("0123456789abcdef")},
       {0, B("0123456789abcdef")}},
      {"cutting copy into null", {FT::qrtByteArray, 4}, B("AB\0C"sv), {FT::qrtNullString, 10},
       {0, B("AB\0C\0"sv)}, {0, B("AB\0C\0"sv)}},
      {"10 bytes into null of 10", ba10, B("0123456789"), {FT::qrtNullString, 10}, {0, NullText("0123456789")},
       {0, NullText("0123456789")}},
      {"re-encoding, first byte 0", {FT::qrtByteArray, 3, 1252}, B("\0ab"sv), {FT::qrtShortString, 5, 1251},
       {0, ShortText("")}, {0, ShortText("")}},
      {"re-encoding 1251 into 932", {FT::qrtByteArray, 2, 1251}, B("\xC6\xC6"), {FT::qrtShortString, 3, 932},
       {kTextLoss, ShortText("")}, {0, ShortText("\x84\x47")}},
      {"decoding into wide", ba3, B("ab\xE9"), {FT::qrtWideString, 5}, {0, WideUnits(u"ab\u00e9")},
       {0, WideUnits(u"ab\u00e9")}},
      {"decoding stops at a zero", ba3, B("a\0b"sv), {FT::qrtWideString, 5}, {0, WideUnits(u"a")}, {0, WideUnits(u"a")}},
  });
  // Checking pairs that cannot take the whole source get no routine.
  EXPECT_FALSE(ConvertText(ba10, B("0123456789"), {FT::qrtByteArray, 4}, false).resolved);
  // Best fit gets a routine for the same sizes and cuts the array to the target's four bytes.
  Expect(ConvertText(ba10, B("0123456789"), {FT::qrtByteArray, 4}, true), {0, B("0123")}, 4);
  EXPECT_FALSE(ConvertText(ba8, B("01234567"), {FT::qrtGuid}, false).resolved);
  // Eight bytes fill half of the GUID; the other half keeps the fill and is not set to zero.
  Expect(ConvertText(ba8, B("01234567"), {FT::qrtGuid}, true), {0, B("01234567")}, 16);
  // The sizes of the fields decide, not the value: an array of 10 is declined for 9 characters
  // whatever it holds.
  EXPECT_FALSE(ConvertText(ba10, B("0123456789"), {FT::qrtShortString, 9}, false).resolved);
  // The single zero is padded to ten, and the copy counts zeros as characters: the result has
  // length 5 and five zero bytes, not an empty text.
  Expect(ConvertText(ba10, B("\0"sv), {FT::qrtShortString, 5}, true), {0, ShortText("\0\0\0\0\0"sv)}, 6);
  EXPECT_FALSE(ConvertText(ba10, B("0123456789"), {FT::qrtWideString, 4}, false).resolved);
}

TEST_F(TextConverters, CharacterTable) {
  // Without a code page, characters are taken as they are; the two fields below add one for the
  // re-encoding cases.
  const Side ch{FT::qrtChar}, wc{FT::qrtWideChar};
  const Side ch1252{FT::qrtChar, 0, 1252}, ch1251{FT::qrtChar, 0, 1251};
  // Characters follow stricter Boolean rules than texts: "Y" and "1" are true, while "y", "7" and
  // a wide "Y" are refused when checking, and best fit makes just the "7" true. A zero byte is a
  // text of length 1 in a short string but an empty one in a null-terminated field. An 8-bit
  // character that needs two bytes in 932 is refused for a character target even in best fit,
  // whereas a wide one then gives 0.
  RunTextCases({
      {"Y", ch, {'Y'}, {FT::qrtBoolean}, {0, {0xFF}}, {0, {0xFF}}},
      {"y", ch, {'y'}, {FT::qrtBoolean}, {kTextLoss, kUnchanged}, {0, {0x00}}},
      {"7", ch, {'7'}, {FT::qrtBoolean}, {kTextLoss, kUnchanged}, {0, {0xFF}}},
      {"1", ch, {'1'}, {FT::qrtBoolean}, {0, {0xFF}}, {0, {0xFF}}},
      {"wide Y", wc, Le<uint16_t>('Y'), {FT::qrtBoolean}, {kTextLoss, kUnchanged}, {0, {0x00}}},
      {"5 into currency", ch, {'5'}, {FT::qrtCurrency}, {0, Le<int64_t>(50000)}, {0, Le<int64_t>(50000)}},
      {"A into currency", ch, {'A'}, {FT::qrtCurrency}, {kTextLoss, kUnchanged}, {0, Le<int64_t>(0)}},
      {"0 byte into currency", ch, {0}, {FT::qrtCurrency}, {kTextLoss, kUnchanged}, {0, Le<int64_t>(0)}},
      {"wide 5 into Int16", wc, Le<uint16_t>('5'), {FT::qrtInt16}, {0, Le<int16_t>(5)}, {0, Le<int16_t>(5)}},
      {"9 into double", ch, {'9'}, {FT::qrtDouble}, {0, Le(9.0)}, {0, Le(9.0)}},
      {"into byte array", ch, {'x'}, {FT::qrtByteArray, 3}, {0, {'x'}}, {0, {'x'}}},
      {"wide into byte array", wc, Le<uint16_t>(0x1234), {FT::qrtByteArray, 3}, {0, {0x34, 0x12}},
       {0, {0x34, 0x12}}},
      {"0 byte into short", ch, {0}, SS5, {0, ShortText("\0"sv)}, {0, ShortText("\0"sv)}},
      {"0 byte into null", ch, {0}, {FT::qrtNullString, 5}, {0, NullText("")}, {0, NullText("")}},
      {"into short of no room", ch, {'a'}, {FT::qrtShortString, 0}, {kTextLoss, kUnchanged}, {0, ShortText("")}},
      {"1252 into 1251 char", ch1252, {0xE9}, ch1251, {0, {'?'}}, {0, {'?'}}},
      {"1251 into 1252 char", ch1251, {0xC6}, ch1252, {0, {'?'}}, {0, {'?'}}},
      {"1251 into 932 char", ch1251, {0xC6}, {FT::qrtChar, 0, 932}, {kTextLoss, kUnchanged}, {kTextLoss, kUnchanged}},
      {"1251 into wide char", ch1251, {0xC6}, wc, {0, Le<uint16_t>(0x0416)}, {0, Le<uint16_t>(0x0416)}},
      {"1251 into 932 short of 1", ch1251, {0xC6}, {FT::qrtShortString, 1, 932}, {kTextLoss, kUnchanged},
       {0, ShortText("")}},
      {"1251 into 932 short of 2", ch1251, {0xC6}, {FT::qrtShortString, 2, 932}, {0, ShortText("\x84\x47")},
       {0, ShortText("\x84\x47")}},
      {"wide into 932 char", wc, Le<uint16_t>(0x3042), {FT::qrtChar, 0, 932}, {kTextLoss, kUnchanged}, {0, {0}}},
      {"wide into 1251 char", wc, Le<uint16_t>(0x0416), ch1251, {0, {0xC6}}, {0, {0xC6}}},
      {"wide into 1251 short", wc, Le<uint16_t>(0x0416), {FT::qrtShortString, 3, 1251}, {0, ShortText("\xC6")},
       {0, ShortText("\xC6")}},
      {"wide into 932 null of 1", wc, Le<uint16_t>(0x3042), {FT::qrtNullString, 1, 932}, {kTextLoss, kUnchanged},
       {0, NullText("")}},
      {"wide into wide string", wc, Le<uint16_t>('q'), {FT::qrtWideString, 2}, {0, WideUnits(u"q")}, {0, WideUnits(u"q")}},
  });
  // A wide character into a one-byte array: declined when checking, low
  // byte in best fit.
  EXPECT_FALSE(ConvertText(wc, Le<uint16_t>(0x1234), {FT::qrtByteArray, 1}, false).resolved);
  // The low byte comes first in memory, so cutting 0x1234 to one byte leaves 34.
  Expect(ConvertText(wc, Le<uint16_t>(0x1234), {FT::qrtByteArray, 1}, true), {0, {0x34}}, 1);
}

TEST_F(TextConverters, MatrixCellsOfTheseClasses) {
  // Counts the non-empty cells in six source rows across all target types and compares the sum,
  // 134. Adding or removing a converter for one of these sources changes it, and the number below
  // must follow. A cell gained and another lost would cancel out, as only the total is compared.
  int textCells = 0;
  for (FT s : {FT::qrtShortString, FT::qrtNullString, FT::qrtWideString, FT::qrtByteArray, FT::qrtChar,
               FT::qrtWideChar})
    for (int t = 0; t < qrFieldTypeCount; ++t)
      if (!qrFieldMapperCell(s, static_cast<FT>(t)).empty()) ++textCells;
  // Text to text 9, text to scalar 66, byte array 5, characters 42, text
  // to BLOB 12.
  EXPECT_EQ(textCells, 9 + 66 + 5 + 42 + 12);
}

}  // namespace
