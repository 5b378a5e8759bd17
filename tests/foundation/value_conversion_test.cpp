/*
 * Checks the conversion between variants and the stored bytes of fields in both directions,
 * together with the ISO date and GUID routines. Most tests are tables: a case names a field type
 * with its code page, precision, length and size, and the result is compared as text, either the
 * bytes in hexadecimal or "!" and the message of the exception. Two writers are covered, one
 * filling a buffer of the caller and one returning a byte vector, and they differ on purpose in
 * some rules. Multi-byte values are stored with the lowest byte first.
 */
#include "foundation/value_conversion.h"
#include "foundation/consistency_check.h"
#include "foundation/extended.h"
#include "foundation/hex.h"
#include "foundation/locale_table.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using T = TqrFieldType;

namespace {

// Digits are upper case, two per byte, which the expected texts in the tables rely on.
std::string HexOf(const uint8_t* p, size_t n) { return qrBytesToHex(p, n); }
std::string HexOf(const std::vector<uint8_t>& v) { return HexOf(v.data(), v.size()); }

// Reads two digits per byte; a single digit left over at the end is dropped.
std::vector<uint8_t> BytesOf(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// "Type text" of a variant, the way the tests compare them.
std::string Show(const Variant& v) {
  // Arrays are handled first because they have no text form; their bounds are shown as well, since
  // the readers have to set them.
  if (v.IsArray()) return VarTypeAsText(v.VarType()) + " " + std::to_string(v.VarArrayLowBound()) + ".." +
                          std::to_string(v.VarArrayHighBound()) + " " + HexOf(v.Bytes());
  // Shown as a plain day number, so that the expected text does not depend on a date format.
  if (v.VarType() == varDate) return "Date " + FloatToStr(v.AsDateTime());
  return VarTypeAsText(v.VarType()) + " " + qrWideToUtf8(v.AsWideString());
}

std::string Message(const std::exception& e) { return e.what(); }

// The tables fill this by position: type, code page, precision, length, size, truncate. The size
// is the room in the field in bytes, while a length above zero marks a blank-padded text field.
// The byte-vector conversion has no use for size or truncate.
struct FieldSpec {
  T type;
  uint32_t codePage = 0;
  int precision = 0;
  int length = 0;
  size_t size = 0;
  bool truncate = false;
};

// The stored bytes as hex, or "!" and the message.
std::string ToField(const FieldSpec& f, const Variant& v, const TFormatSettings& fs = qrDefaultFormatSettings()) {
  // Filled with 0xAA so that a byte the conversion fails to write shows up. Text shorter than the
  // field must come back with zeros behind it.
  std::vector<uint8_t> buf(f.size, 0xAA);
  try {
    // Precision comes before length here, but length before precision in the byte-vector
    // conversion below. Both are plain integers, so the compiler does not notice when they are
    // swapped.
    qrVariantToFieldFmt(fs, f.type, f.codePage, f.precision, f.length, v, buf.data(), buf.size(), f.truncate);
  } catch (const std::exception& e) {
    return "!" + Message(e);
  }
  return HexOf(buf);
}

std::string ToBytes(const FieldSpec& f, const Variant& v, const TFormatSettings& fs = qrDefaultFormatSettings()) {
  try {
    // The vector is sized by the conversion itself, so there is no width to exceed, except for the
    // count byte of a short string.
    return HexOf(qrVariantToBytesFmt(fs, f.type, f.codePage, f.length, f.precision, v));
  } catch (const std::exception& e) {
    return "!" + Message(e);
  }
}

// Expected text when a character field is not given exactly one character; the "!" is the mark
// that ToField puts before a message.
const char* kInvalidChar = "!QuarlDB: Invalid char format (length must be exactly 1) [no error code]";
// The code appears in both notations: 2701 hexadecimal is 9985.
const char* kBcdOverflowText = "!QuarlDB: BCD overflow [$2701/9985]";

}  // namespace

TEST(FieldToVariant, NativeFormsToVariants) {
  uint8_t ext[10];
  qrDoubleToExtended(-1.5, ext);
  // Some results depend on the value and not just the type. A 32-bit unsigned 5 fits an Integer,
  // but 005ED0B2 is 3000000000 and becomes a Double. Currency and BCD fields hold the value times
  // 10000, so 983A is 15000 and reads as 1.5. Format-BCD has the digit count, then the scale with
  // 0x80 as the minus sign, then two digits per byte: 03 82 00 50 is 005 with two decimals,
  // negative, so -0.05.
  struct Case {
    T type;
    uint32_t codePage;
    std::string hex;
    int length;
    std::string shown;
  } cases[] = {
      {T::qrtBoolean, 0, "02", 0, "Boolean True"},
      {T::qrtBoolean, 0, "00", 0, "Boolean False"},
      {T::qrtChar, 0, "80", 0, "OleStr \xE2\x82\xAC"},
      {T::qrtChar, 1252, "80", 0, "Word 8364"},
      {T::qrtChar, 1252, "00", 0, "Word 0"},
      {T::qrtWideChar, 0, "AC20", 0, "OleStr \xE2\x82\xAC"},
      {T::qrtByte, 0, "FF", 0, "Byte 255"},
      {T::qrtWord16, 0, "FFFF", 0, "Word 65535"},
      {T::qrtInt8, 0, "FF", 0, "ShortInt -1"},
      {T::qrtInt16, 0, "0080", 0, "Smallint -32768"},
      {T::qrtInt32, 0, "FFFFFFFF", 0, "Integer -1"},
      {T::qrtInt64, 0, "0000000000000080", 0, "Int64 -9223372036854775808"},
      {T::qrtWord32, 0, "05000000", 0, "Integer 5"},
      {T::qrtWord32, 0, "005ED0B2", 0, "Double 3000000000"},
      {T::qrtAutoInc, 0, "FFFFFF7F", 0, "Integer 2147483647"},
      {T::qrtRecRev, 0, "00000080", 0, "Double 2147483648"},
      {T::qrtSingle, 0, "0000C03F", 0, "Double 1.5"},
      {T::qrtDouble, 0, "000000000000F83F", 0, "Double 1.5"},
      {T::qrtExtended, 0, HexOf(ext, 10), 0, "Double -1.5"},
      {T::qrtCurrency, 0, "3930000000000000", 0, "Currency 1.2345"},
      {T::qrtBCD, 0, "983A000000000000", 0, "Currency 1.5"},
      {T::qrtDate, 0, "5B950A00", 0, "Date 1"},  // 693595 is 1899-12-31
      {T::qrtTime, 0, "002E9302", 0, "Date 0.5"},
      {T::qrtDateTime, 0, "0080F7285E40CB42", 0, "Date 0.25"},  // 1899-12-30 06:00
      {T::qrtByteArray, 0, "01020304", 0, "Array Byte 1..4 01020304"},
      {T::qrtBlob, 0, "0A0B", 0, "Array Byte 1..2 0A0B"},
      {T::qrtNullString, 0, "6162630000000000", 6, "OleStr abc   "},
      {T::qrtNullString, 0, "6162636465666768", 0, "OleStr abcdefgh"},  // no terminator: the buffer ends it
      {T::qrtNullString, 65001, "C3A9000000", 0, "OleStr \xC3\xA9"},
      {T::qrtShortString, 0, "03616263", 0, "OleStr abc"},
      {T::qrtShortString, 0, "FF616263", 0, "OleStr abc"},  // count beyond the field
      {T::qrtWideString, 0, "610062000000", 4, "OleStr ab  "},
      {T::qrtGuid, 0, "78563412BC9AF0DE0123456789ABCDEF", 0, "OleStr {12345678-9ABC-DEF0-0123-456789ABCDEF}"},
      {T::qrtFmtBCD, 0, "0502123450", 0, "FMTBcdVariantType 123.45"},
      {T::qrtFmtBCD, 0, "03820050", 0, "FMTBcdVariantType -0.05"},
      {T::qrtFmtBCD, 0, "03810050", 0, "FMTBcdVariantType -0.5"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = BytesOf(c.hex);
    // The byte count is passed along because text without a terminator ends at the end of the
    // buffer. A length above zero pads the text: "abc" with length 6 gets three blanks.
    EXPECT_EQ(Show(qrFieldToVariant(c.type, c.codePage, b.size(), b.data(), c.length)), c.shown) << c.hex;
  }
}

TEST(FieldToVariant, RefusesWhatCannotBeRead) {
  // Stored decimals are input: precision 0, above 64, or more digits than bytes.
  for (const char* hex : {"0002", "4100000000", "0902123450"}) {
    // The first byte is the digit count: 0 in the first case and 0x41 = 65 in the second. The
    // third claims 9 digits, but the three bytes after the header hold 6, so reading on would
    // leave the buffer.
    std::vector<uint8_t> b = BytesOf(hex);
    try {
      qrFieldToVariant(T::qrtFmtBCD, 0, b.size(), b.data(), 0);
      FAIL() << hex;
    } catch (const EqrBcdOverflow& e) {
      EXPECT_EQ(e.ErrorCode, 9985);
    }
  }
  double nan = std::nan("");
  // NaN is no point in time and is refused as a conversion error, not turned into a date.
  EXPECT_THROW(qrFieldToVariant(T::qrtDateTime, 0, 8, &nan, 0), EConvertError);
  uint8_t buf[8] = {};
  // Interval fields have no variant form; using them is treated as an error of the caller, hence
  // the assertion type.
  EXPECT_THROW(qrFieldToVariant(T::qrtInterval, 0, 8, buf, 0), EAssertionFailed);
  EXPECT_THROW(qrFieldToVariant(T::qrtInt64, 0, 4, buf, 0), EAssertionFailed);  // smaller than the type
}

TEST(VariantToField, IntegerRanges) {
  // Fractions are cut before the range is checked, so 255.9 fits a byte, and Currency{-25000},
  // which is -2.5, gives -2. Without the range check 4294967296 would be stored in 32 bits as 0.
  // The 64-bit and auto-increment types use the variant's own conversion instead, which is why
  // they report an overflow between variant types rather than a value out of range.
  struct Case {
    T type;
    size_t size;
    Variant v;
    std::string result;
  } cases[] = {
      {T::qrtByte, 1, Variant(300), "!Value out of range for the target column type: 300"},
      {T::qrtByte, 1, Variant(255.9), "FF"},  // cut towards zero
      {T::qrtInt8, 1, Variant(-128), "80"},
      {T::qrtInt8, 1, Variant(128), "!Value out of range for the target column type: 128"},
      {T::qrtInt16, 2, Variant(-2.9), "FEFF"},
      {T::qrtInt16, 2, Variant("12"), "0C00"},
      {T::qrtInt16, 2, Variant(70000), "!Value out of range for the target column type: 70000"},
      {T::qrtWord16, 2, Variant(-1), "!Value out of range for the target column type: -1"},
      {T::qrtInt32, 4, Variant(int64_t(4294967296)), "!Value out of range for the target column type: 4294967296"},
      {T::qrtInt32, 4, Variant(Currency{-25000}), "FEFFFFFF"},
      {T::qrtWord32, 4, Variant(int64_t(4294967295)), "FFFFFFFF"},
      {T::qrtWord32, 4, Variant(-1), "!Value out of range for the target column type: -1"},
      {T::qrtWord32, 4, Variant(1e20), "!Value out of range for the target column type: 1E20"},
      {T::qrtInt32, 4, Variant(qrStrToBcd("-7.9")), "F9FFFFFF"},
      {T::qrtInt32, 4, Variant("x"), "!Could not convert variant of type (String) into type (Double)"},
      {T::qrtInt64, 8, Variant(Currency{25000}), "0200000000000000"},
      {T::qrtInt64, 8, Variant(-2.9), "FEFFFFFFFFFFFFFF"},
      {T::qrtInt64, 8, Variant("2.5"), "0200000000000000"},  // the platform's integer conversion rounds
      {T::qrtInt64, 8, Variant(1e30), "!Overflow while converting variant of type (Double) into type (Int64)"},
      {T::qrtAutoInc, 4, Variant(-1), "FFFFFFFF"},
      {T::qrtAutoInc, 4, Variant(int64_t(3000000000)),
       "!Overflow while converting variant of type (Int64) into type (Integer)"},
  };
  // Code page, precision and length play no part for integers and are passed as 0.
  for (const auto& c : cases) EXPECT_EQ(ToField({c.type, 0, 0, 0, c.size}, c.v), c.result) << Show(c.v);
}

TEST(VariantToField, RangeCheckRoutines) {
  // The routines share one signature. The flag chooses what happens when the value does not fit:
  // raise an exception, or just return false.
  struct Case {
    bool (*check)(bool, int64_t);
    // The outside values are next to a limit where possible. The one above INT32_MAX is computed
    // in 64 bits, since the sum would overflow an int.
    int64_t inside, outside;
  } cases[] = {
      {qrCheckByteRange, 255, 256},          {qrCheckByteRange, 0, -1},
      {qrCheckWordRange, 65535, 65536},      {qrCheckDWordRange, 4294967295, -1},
      {qrCheckDWordRange, 0, 4294967296},    {qrCheckShortIntRange, -128, 128},
      {qrCheckSmallIntRange, 32767, -32769}, {qrCheckIntegerRange, INT32_MIN, int64_t(INT32_MAX) + 1},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.check(true, c.inside));
    EXPECT_FALSE(c.check(false, c.outside));
    try {
      c.check(true, c.outside);
      // Reached when the call did not raise, which would mean that the flag was ignored.
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(Message(e), "Value out of range for the target column type: " + std::to_string(c.outside));
    }
  }
}

TEST(VariantToField, Strings) {
  // The room is the size less the overhead. A null-terminated field of 8 bytes holds 7, a short
  // string of 6 holds 5 after its count, and a wide string of 7 bytes holds two units plus a
  // terminator, with one byte left over. In UTF-8, "a", two bytes and three bytes make 6; with
  // room for 4, truncation keeps the first two characters and stores 61 C3 A9. A surrogate pair
  // that does not fit whole is left out whole.
  struct Case {
    FieldSpec f;
    Variant v;
    std::string result;
  } cases[] = {
      // Blank-padded fields store the text without its trailing blanks.
      {{T::qrtNullString, 0, 0, 6, 8}, Variant("abc   "), "6162630000000000"},
      {{T::qrtNullString, 0, 0, 0, 8}, Variant("abc   "), "6162632020200000"},
      {{T::qrtNullString, 0, 0, 0, 8}, Variant("abcdefghij"),
       "!Source string data is too wide (10) for the target field (7)"},
      {{T::qrtNullString, 0, 0, 0, 8, true}, Variant("abcdefghij"), "6162636465666700"},
      {{T::qrtNullString, 0, 0, 0, 4}, Variant(u"\u20AC\u00E9"), "80E90000"},
      {{T::qrtNullString, 0, 0, 0, 4}, Variant::FromBytes({0x41, 0x42}), "41420000"},
      {{T::qrtShortString, 0, 0, 0, 6}, Variant("abc"), "036162630000"},
      {{T::qrtShortString, 0, 0, 0, 4}, Variant("abcd"), "!Source string data is too wide (4) for the target field (3)"},
      {{T::qrtShortString, 0, 0, 0, 4, true}, Variant("abcd"), "03616263"},
      // Multi-byte code page: the room is in bytes and a cut falls between characters.
      {{T::qrtNullString, 65001, 0, 0, 5}, Variant(u"a\u00E9\u20ACb"), "!Source string data is too wide for the target field (4)"},
      {{T::qrtNullString, 65001, 0, 0, 5, true}, Variant(u"a\u00E9\u20ACb"), "61C3A90000"},
      {{T::qrtNullString, 65001, 0, 0, 4, true}, Variant(u"\u20AC\u20AC"), "E282AC00"},
      {{T::qrtNullString, 65001, 0, 0, 3, true}, Variant(u"\u20AC"), "000000"},
      {{T::qrtShortString, 65001, 0, 0, 5, true}, Variant(u"\u00E9\u00E9\u00E9"), "04C3A9C3A9"},
      {{T::qrtNullString, 65001, 0, 0, 5}, Variant(u"\u00E9\u00E9"), "C3A9C3A900"},
      // Wide strings: lengths in bytes, whole code units, whole surrogate pairs.
      {{T::qrtWideString, 0, 0, 0, 8}, Variant("abc"), "6100620063000000"},
      // A message about widths counts characters, not their bytes.
      {{T::qrtWideString, 0, 0, 0, 7}, Variant("abc"), "!Source string data is too wide (3) for the target field (2)"},
      {{T::qrtWideString, 0, 0, 0, 12},
       Variant(u"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"),
       "!Source string data is too wide (6) for the target field (5)"},
      {{T::qrtWideString, 0, 0, 0, 7, true}, Variant("abc"), "61006200000000"},
      {{T::qrtWideString, 0, 0, 0, 6, true}, Variant(u"a\U0001F600"), "610000000000"},
      {{T::qrtWideString, 0, 0, 3, 8}, Variant(u"ab "), "6100620000000000"},
  };
  // Arrays cannot be read as text, so a fixed mark stands for them in the failure message.
  for (const auto& c : cases) EXPECT_EQ(ToField(c.f, c.v), c.result) << qrWideToUtf8(c.v.IsArray() ? u"[]" : c.v.AsWideString());
}

TEST(VariantToField, ShortStringLengthByteNeverWraps) {
  // The field has room for 299 characters, so the limit of 255 comes from the count byte. Stored
  // unchecked, 280 would wrap to 24 and the text would read back far too short.
  std::string text(280, 'x');
  EXPECT_EQ(ToField({T::qrtShortString, 0, 0, 0, 300}, Variant(text)),
            "!Source string data is too wide (280) for the target field (255)");
  std::vector<uint8_t> buf(300, 0xAA);
  qrVariantToFieldFmt(qrDefaultFormatSettings(), T::qrtShortString, 0, 0, 0, Variant(text), buf.data(), buf.size(), true);
  EXPECT_EQ(buf[0], 255);
  EXPECT_EQ(buf[255], 'x');
  // The rest of the field is cleared as well: this byte held 0xAA before the call.
  EXPECT_EQ(buf[256], 0);
  // Reading back has to give all 255 characters, which shows that the count is taken without a
  // sign.
  EXPECT_EQ(Show(qrFieldToVariant(T::qrtShortString, 0, buf.size(), buf.data(), 0)), "OleStr " + std::string(255, 'x'));
}

TEST(VariantToField, CharactersGuidsAndArrays) {
  // With code page 0 the integer 65 is taken as a character code and gives 41. With a code page
  // set, the integer 7 is written as text and gives 37, the digit '7'. A GUID stores its first
  // three groups with the lowest byte first, so 12345678 becomes 78 56 34 12, and the remaining
  // eight bytes in the order of the text. Byte arrays are filled up with zeros, and a value that
  // is not an array leaves nothing but zeros.
  struct Case {
    FieldSpec f;
    Variant v;
    std::string result;
  } cases[] = {
      {{T::qrtChar, 0, 0, 0, 1}, Variant("x"), "78"},
      {{T::qrtChar, 0, 0, 0, 1}, Variant(65), "41"},
      {{T::qrtChar, 0, 0, 0, 1}, Variant(u"\u20AC"), "80"},
      {{T::qrtChar, 0, 0, 0, 1}, Variant("ab"), kInvalidChar},
      {{T::qrtChar, 0, 0, 0, 1}, Variant(""), kInvalidChar},
      {{T::qrtChar, 0, 0, 0, 1}, Variant(int64_t(65)), kInvalidChar},
      {{T::qrtChar, 0, 0, 0, 1}, Variant(256), kInvalidChar},
      {{T::qrtChar, 1252, 0, 0, 1}, Variant(u"\u20AC"), "80"},
      {{T::qrtChar, 65001, 0, 0, 1}, Variant(u"\u00E9"), kInvalidChar},  // two bytes
      {{T::qrtChar, 65001, 0, 0, 1}, Variant(7), "37"},
      {{T::qrtWideChar, 0, 0, 0, 2}, Variant(u"\u20AC"), "AC20"},
      {{T::qrtWideChar, 0, 0, 0, 2}, Variant("ab"), kInvalidChar},
      {{T::qrtBoolean, 0, 0, 0, 1}, Variant("true"), "01"},
      {{T::qrtBoolean, 0, 0, 0, 1}, Variant(0), "00"},
      {{T::qrtGuid, 0, 0, 0, 16}, Variant("{12345678-9abc-DEF0-0123-456789ABCDEF}"), "78563412BC9AF0DE0123456789ABCDEF"},
      {{T::qrtGuid, 0, 0, 0, 16}, Variant("12345678-9ABC-DEF0-0123-456789ABCDEF"),
       "!'12345678-9ABC-DEF0-0123-456789ABCDEF' is not a valid GUID value"},
      {{T::qrtGuid, 0, 0, 0, 16}, Variant("{12345678-9ABC-DEF0-0123-456789ABCDEG}"),
       "!'{12345678-9ABC-DEF0-0123-456789ABCDEG}' is not a valid GUID value"},
      {{T::qrtByteArray, 0, 0, 0, 4}, Variant::FromBytes({1, 2}), "01020000"},
      {{T::qrtByteArray, 0, 0, 0, 4}, Variant::FromBytes({1, 2, 3, 4, 5, 6}),
       "!Source string data is too wide (6) for the target field (4)"},
      {{T::qrtByteArray, 0, 0, 0, 4, true}, Variant::FromBytes({1, 2, 3, 4, 5, 6}), "01020304"},
      {{T::qrtByteArray, 0, 0, 0, 4}, Variant("text"), "00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToField(c.f, c.v), c.result) << Show(c.v);
}

TEST(VariantToField, NumbersDatesAndDecimals) {
  // Differs from the built-in values in the decimal separator alone, so results that change with
  // it show where the settings are used.
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  uint8_t ext[10];
  qrDoubleToExtended(2.25, ext);
  // Noon and later parts of this day must not change a stored date: the case that adds 0.75
  // expects the same bytes as the date on its own.
  TDateTime day = EncodeDate(2023, 3, 15);
  // Precision 4 and scale 2 allow up to 99.99, so 100 overflows. Plain BCD rounds to the scale,
  // 1.555 to 1.56, while format-BCD cuts, 123.456 to 123.45. Five digits take three bytes after
  // the two header bytes, so a size of 5 is just enough and 4 is refused. A time takes the size of
  // the fraction without its sign: -1.25 is 06:00, stored as 21600000 milliseconds.
  struct Case {
    FieldSpec f;
    Variant v;
    // A pointer, so that each case can select its settings without copying them.
    const TFormatSettings* fs;
    std::string result;
  } cases[] = {
      {{T::qrtDouble, 0, 0, 0, 8}, Variant("1,5"), &comma, "000000000000F83F"},
      {{T::qrtDouble, 0, 0, 0, 8}, Variant("1.5"), &comma, "!'1.5' is not a valid floating point value"},
      {{T::qrtDouble, 0, 0, 0, 8}, Variant(Currency{15000}), &comma, "000000000000F83F"},
      {{T::qrtSingle, 0, 0, 0, 4}, Variant(1.5), &comma, "0000C03F"},
      {{T::qrtSingle, 0, 0, 0, 4}, Variant(1e300), &comma,
       "!Overflow while converting variant of type (Double) into type (Single)"},
      {{T::qrtExtended, 0, 0, 0, 10}, Variant(2.25), &comma, HexOf(ext, 10)},
      {{T::qrtCurrency, 0, 0, 0, 8}, Variant(1.23456), &comma, "3A30000000000000"},
      {{T::qrtDate, 0, 0, 0, 4}, Variant("3/15/2023"), &qrDefaultFormatSettings(), "22450B00"},
      {{T::qrtDate, 0, 0, 0, 4}, Variant::FromDateTime(day + 0.75), &qrDefaultFormatSettings(), "22450B00"},
      {{T::qrtDate, 0, 0, 0, 4}, Variant("15.3.2023"), &qrDefaultFormatSettings(),
       "!'15.3.2023' is not a valid date and time"},
      {{T::qrtDate, 0, 0, 0, 4}, Variant(1e12), &qrDefaultFormatSettings(), "!Invalid argument to date encode"},
      {{T::qrtTime, 0, 0, 0, 4}, Variant(u"1:30:15 PM"), &qrDefaultFormatSettings(), "58CEE502"},
      {{T::qrtTime, 0, 0, 0, 4}, Variant::FromDateTime(-1.25), &qrDefaultFormatSettings(), "00974901"},
      {{T::qrtDateTime, 0, 0, 0, 8}, Variant(0), &qrDefaultFormatSettings(), "!0 (zero) is not a valid timestamp"},
      {{T::qrtDateTime, 0, 0, 0, 8}, Variant(0.0), &qrDefaultFormatSettings(), "!0 (zero) is not a valid timestamp"},
      {{T::qrtDateTime, 0, 0, 0, 8}, Variant::FromDateTime(0.25), &qrDefaultFormatSettings(), "0080F7285E40CB42"},
      {{T::qrtDateTime, 0, 0, 0, 8}, Variant(u"12/30/1899 6:00"), &qrDefaultFormatSettings(), "0080F7285E40CB42"},
      {{T::qrtBCD, 0, 4, 2, 8}, Variant("99.99"), &qrDefaultFormatSettings(), "DC410F0000000000"},
      {{T::qrtBCD, 0, 4, 2, 8}, Variant("100"), &qrDefaultFormatSettings(), kBcdOverflowText},
      {{T::qrtBCD, 0, 4, 2, 8}, Variant("1,555"), &comma, "F03C000000000000"},
      {{T::qrtBCD, 0, 4, 2, 8}, Variant("abc"), &qrDefaultFormatSettings(), "!'abc' is not a valid floating point value"},
      {{T::qrtBCD, 0, 30, 2, 8}, Variant("1e20"), &qrDefaultFormatSettings(), kBcdOverflowText},
      {{T::qrtFmtBCD, 0, 5, 2, 5}, Variant("123.456"), &qrDefaultFormatSettings(), "0502123450"},
      {{T::qrtFmtBCD, 0, 5, 2, 5}, Variant(1000), &qrDefaultFormatSettings(), kBcdOverflowText},
      {{T::qrtFmtBCD, 0, 5, 2, 4}, Variant(1), &qrDefaultFormatSettings(), kBcdOverflowText},
  };
  for (const auto& c : cases) EXPECT_EQ(ToField(c.f, c.v, *c.fs), c.result) << Show(c.v);
  // Larger than these calls need, so the assertion has to come from the type and not from a buffer
  // that is too small.
  uint8_t buf[16];
  for (T t : {T::qrtInterval, T::qrtBlob, T::qrtBlobGraphic})
    EXPECT_THROW(qrVariantToField(t, 0, 0, 0, Variant(1), buf, sizeof buf), EAssertionFailed);
}

TEST(VariantToField, WithoutSettingsReadsTextInTheDefaultLocale) {
  // The test changes the default locale of the process; the destructor resets it even when an
  // ASSERT ends the test early.
  struct RestoreDefault {
    ~RestoreDefault() { qrSetDefaultLCID(0); }
  } restore;
  // Uses the variant of the conversion that has no settings argument and must look up the default
  // locale on every call. If it fails, the buffer is not read, since nothing is known to have been
  // written.
  auto stored = [](const Variant& v) {
    uint8_t buf[8];
    try {
      qrVariantToField(T::qrtDouble, 0, 0, 0, v, buf, sizeof buf);
    } catch (const std::exception& e) {
      return "!" + Message(e);
    }
    return HexOf(buf, sizeof buf);
  };
  EXPECT_EQ(stored(Variant("1.5")), "000000000000F83F");
  // From here on the same two texts change roles, so settings kept from the first call would fail
  // both checks.
  ASSERT_TRUE(qrSetDefaultLCID(0x040C));  // French: decimal comma
  EXPECT_EQ(stored(Variant("1,5")), "000000000000F83F");
  EXPECT_EQ(stored(Variant("1.5")), "!'1.5' is not a valid floating point value");
}

TEST(VariantToBytes, SameNativeFormsWithTheirOwnRules) {
  // Passed to all cases below to show that floats ignore it: "1.5" is accepted and "1,5" is
  // refused, the reverse of the field conversion with these settings.
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  // Null gives no bytes at all. Text gets its terminator but no padding, so "ab   " with length 5
  // becomes 61 62 00. Dates and times must be ISO text and may be quoted, so the form 2/29/2024 is
  // refused here although the field conversion reads such dates. For plain BCD a tie goes to the
  // even digit: 12.345 is stored as 123400, that is 12.34, just as 1.555 becomes 1.56 in the field
  // test.
  struct Case {
    FieldSpec f;
    Variant v;
    std::string result;
  } cases[] = {
      {{T::qrtInt32}, Variant::Null(), ""},
      // Integers are range-checked as the field conversion does, never wrapped.
      {{T::qrtInt16}, Variant(70000), "!Value out of range for the target column type: 70000"},
      {{T::qrtByte}, Variant(300), "!Value out of range for the target column type: 300"},
      {{T::qrtWord32}, Variant(-1), "!Value out of range for the target column type: -1"},
      {{T::qrtInt16}, Variant(-2), "FEFF"},
      // Floats through the variant's own conversion, not the settings.
      {{T::qrtDouble}, Variant("1.5"), "000000000000F83F"},
      {{T::qrtDouble}, Variant("1,5"), "!Could not convert variant of type (String) into type (Double)"},
      {{T::qrtNullString}, Variant("abc"), "61626300"},
      {{T::qrtNullString, 65001}, Variant(u"\u00E9"), "C3A900"},
      {{T::qrtNullString, 0, 0, 5}, Variant("ab   "), "616200"},
      {{T::qrtWideString}, Variant("ab"), "610062000000"},
      {{T::qrtShortString}, Variant("ab"), "026162"},
      {{T::qrtShortString}, Variant(std::string(256, 'x')), "!Source string data is too wide (256) for the target field (255)"},
      {{T::qrtByteArray}, Variant::FromBytes({9, 8, 7}), "090807"},
      {{T::qrtByteArray}, Variant("abc"), ""},
      {{T::qrtBlob}, Variant::FromBytes({1}), ""},
      // Dates and times given as text are ISO literals.
      {{T::qrtDate}, Variant("'2024-02-29'"), "81460B00"},
      {{T::qrtDate}, Variant("2024-02-30"), "!Invalid date format 2024-02-30"},
      {{T::qrtDate}, Variant("2/29/2024"), "!Invalid date format 2/29/2024"},
      {{T::qrtTime}, Variant("12:30:15.250"), "D2E0AE02"},
      {{T::qrtTime}, Variant("12:30"), "!Invalid time format 12:30"},
      {{T::qrtDateTime}, Variant("1899-12-30 06:00:00"), "0080F7285E40CB42"},
      {{T::qrtDateTime}, Variant("1899-12-30T06:00:00"), "!Invalid date/time format 1899-12-30T06:00:00"},
      {{T::qrtDateTime}, Variant(Currency{0}), "!0 (zero) is not a valid timestamp"},
      {{T::qrtBCD, 0, 4, 2}, Variant(100), kBcdOverflowText},
      {{T::qrtBCD, 0, 4, 2}, Variant("12.345"), "08E2010000000000"},
      {{T::qrtFmtBCD, 0, 3, 1}, Variant(-0.5), "03810050"},
      {{T::qrtGuid}, Variant("{00000000-0000-0000-0000-000000000001}"), "00000000000000000000000000000001"},
  };
  // The variant is shown with a failure because many cases share a type and differ just in the
  // value.
  for (const auto& c : cases) EXPECT_EQ(ToBytes(c.f, c.v, comma), c.result) << Show(c.v);
  // Graphic blobs raise an assertion, whereas the plain blob in the table gives an empty result.
  EXPECT_THROW(qrVariantToBytes(T::qrtBlobGraphic, 0, 0, 0, Variant(1)), EAssertionFailed);
  EXPECT_THROW(qrVariantToBytes(T::qrtInterval, 0, 0, 0, Variant(1)), EAssertionFailed);
}

TEST(IsoLiterals, Checks) {
  // The forms are strict: two digits for month, day and second, dashes in dates, a dot before the
  // milliseconds and a blank, not a T, between date and time. Quotes have to come in pairs. The
  // date must exist, so 29 February passes in 2024 and fails in 2023.
  struct Case {
    bool (*check)(std::string_view);
    const char* text;
    bool valid;
  } cases[] = {
      {qrIsIsoDate, "2024-02-29", true},       {qrIsIsoDate, "'2024-02-29'", true},
      {qrIsIsoDate, "2024-02-30", false},      {qrIsIsoDate, "2023-02-29", false},
      {qrIsIsoDate, "2024-2-29", false},       {qrIsIsoDate, "2024/02/29", false},
      {qrIsIsoDate, "0000-01-01", false},      {qrIsIsoDate, "'2024-02-29", false},
      {qrIsIsoTime, "12:30:15", true},         {qrIsIsoTime, "12:30:15.250", true},
      {qrIsIsoTime, "24:00:00", false},        {qrIsIsoTime, "12:60:00", false},
      {qrIsIsoTime, "12:30:15,250", false},    {qrIsIsoTime, "12:30", false},
      {qrIsIsoTimeStamp, "2024-02-29 23:59:59", true},
      {qrIsIsoTimeStamp, "'2024-02-29 23:59:59.999'", true},
      {qrIsIsoTimeStamp, "2024-02-29T23:59:59", false},
      {qrIsIsoTimeStamp, "2024-02-30 23:59:59", false},
      {qrIsIsoTimeStamp, "2024-02-29 23:59:5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.valid) << c.text;
  EXPECT_EQ(qrIsoToTime("12:30:15.250"), EncodeTime(12, 30, 15, 250));
  // Before day 0 the whole part is negative, but the time still counts away from zero. 29 December
  // 1899 is day -1, and 06:00 adds a quarter to its size, giving -1.25 and not -0.75.
  EXPECT_EQ(qrIsoToTimeStamp("1899-12-29 06:00:00"), -1.25);
  // The quoted literal works when it comes as wide text in a variant too.
  EXPECT_EQ(qrVariantToIsoDate(Variant(u"'2024-02-29'")), EncodeDate(2024, 2, 29));
  try {
    // The number is turned into text first and then fails the format check, so the message shows
    // it as 5.
    qrVariantToIsoTimeStamp(Variant(5));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(Message(e), "Invalid date/time format 5");
  }
  // Positions count from 1, and characters that are not digits are skipped: "2a4" gives 2, then 2
  // * 10 + 4 = 24.
  EXPECT_EQ(qrParseDigits("2a4", 1, 3), 24);
  EXPECT_EQ(qrParseDigits("12", 2, 5), 2);  // stops at the end of the text
}

TEST(VariantHelpers, ArrayToStringAndEmptyOrNull) {
  EXPECT_EQ(qrVarArrayToString(Variant::FromBytes({'a', 'b', 'c', 'd'})), "abcd");
  // The high bound serves as the length. Four bytes starting at 0 have the high bound 3, so the
  // last byte is left out; starting at 1, as above, all four are taken.
  EXPECT_EQ(qrVarArrayToString(Variant::FromBytes({'a', 'b', 'c', 'd'}, 0)), "abc");  // high bound 3
  // The bounds are 5 and 6, but there are two bytes, so the length has to be limited to what is
  // there.
  EXPECT_EQ(qrVarArrayToString(Variant::FromBytes({'a', 'b'}, 5)), "ab");  // never past the bytes
  EXPECT_THROW(qrVarArrayToString(Variant("ab")), EVariantNotAnArrayError);
  EXPECT_TRUE(qrVarIsEmptyOrNull(Variant()));
  EXPECT_TRUE(qrVarIsEmptyOrNull(Variant::Null()));
  // Empty text is a value of its own and must not be mixed up with a missing one.
  EXPECT_FALSE(qrVarIsEmptyOrNull(Variant("")));
}

TEST(VariantToField, RoundTrips) {
  // Several values sit at the edge of their type: the smallest 64-bit integer, the largest
  // currency amount, and -693593, which is day 1 of the stored day count, 1 January of year 1.
  struct Case {
    FieldSpec f;
    Variant v;
  } cases[] = {
      {{T::qrtInt64, 0, 0, 0, 8}, Variant(INT64_MIN)},
      {{T::qrtWord32, 0, 0, 0, 4}, Variant(4294967295.0)},
      {{T::qrtDouble, 0, 0, 0, 8}, Variant(-0.1)},
      {{T::qrtCurrency, 0, 0, 0, 8}, Variant(Currency{INT64_MAX})},
      {{T::qrtDate, 0, 0, 0, 4}, Variant::FromDateTime(-693593)},
      {{T::qrtDateTime, 0, 0, 0, 8}, Variant::FromDateTime(2958465.5)},
      {{T::qrtDateTime, 0, 0, 0, 8}, Variant::FromDateTime(-1.75)},
      {{T::qrtTime, 0, 0, 0, 4}, Variant::FromDateTime(EncodeTime(23, 59, 59, 999))},
      {{T::qrtNullString, 1252, 0, 0, 16}, Variant(u"\u20ACuro")},
      {{T::qrtNullString, 65001, 0, 0, 16}, Variant(u"\u00E9t\u00E9 \U0001F600")},
      {{T::qrtWideString, 0, 0, 0, 16}, Variant(u"\U0001F600x")},
      {{T::qrtGuid, 0, 0, 0, 16}, Variant(u"{0123ABCD-4567-89EF-0123-456789ABCDEF}")},
      {{T::qrtFmtBCD, 0, 20, 6, 12}, Variant(qrStrToBcd("-12345678901234.123456"))},
      {{T::qrtByteArray, 0, 0, 0, 3}, Variant::FromBytes({0, 255, 7})},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(c.f.size);
    qrVariantToField(c.f.type, c.f.codePage, c.f.precision, c.f.length, c.v, buf.data(), buf.size());
    // The length is 0 so that text comes back as stored, without blanks added.
    Variant back = qrFieldToVariant(c.f.type, c.f.codePage, buf.size(), buf.data(), 0);
    // The type name is cut off up to the first blank, because the type may change on the way: text
    // given as a String returns as an OleStr. The value after it has to be the same.
    EXPECT_EQ(Show(back).substr(Show(back).find(' ')), Show(c.v).substr(Show(c.v).find(' '))) << Show(c.v);
    // Converts the value once more, now to a vector, and expects the bytes of the field, at two
    // hexadecimal digits per byte. For null-terminated and wide strings the field is padded with
    // zeros that the vector lacks, so these are compared with the vector made from the first
    // value.
    EXPECT_EQ(HexOf(qrVariantToBytes(c.f.type, c.f.codePage, c.f.length, c.f.precision, back)).substr(0, 2 * buf.size()),
              c.f.type == T::qrtNullString || c.f.type == T::qrtWideString
                  ? HexOf(qrVariantToBytes(c.f.type, c.f.codePage, 0, 0, c.v))
                  : HexOf(buf))
        << Show(c.v);
  }
}

TEST(GuidText, RoundTripsAndRefusesWithoutTouchingTheTarget) {
  uint8_t bytes[16];
  ASSERT_TRUE(qrTryTextToGuid("{12345678-9abc-DEF0-0123-456789abcdef}", bytes));
  // Lower-case digits are accepted on input, and output is in upper case.
  EXPECT_EQ(qrGuidToText(bytes), "{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  // Byte 0 is the last pair of the first group because that group is stored lowest byte first; the
  // final group keeps the order of the text.
  EXPECT_EQ(bytes[0], 0x78);
  EXPECT_EQ(bytes[15], 0xEF);

  uint8_t untouched[16];
  // A known pattern, so that any partial write by a refused text can be seen.
  std::memset(untouched, 0x5A, sizeof untouched);
  // Apart from the empty text, each one breaks a single point: a missing closing brace, the right
  // length of 38 but no braces, a G among the digits, and a plus sign in place of a dash.
  for (std::string_view bad : {"", "{12345678-9ABC-DEF0-0123-456789ABCDEF", "12345678-9ABC-DEF0-0123-456789ABCDEF00",
                               "{12345678-9ABC-DEF0-0123-456789ABCDEG}", "{12345678+9ABC-DEF0-0123-456789ABCDEF}"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(qrTryTextToGuid(bad, untouched));
    // The raising form has to refuse the same texts, also without writing to the target.
    EXPECT_THROW(qrTextToGuid(bad, untouched), EConvertError);
  }
  // Checked after all the refused texts. The digit G stands at the very end, so a parser that
  // writes while it reads would have changed most of the bytes by then.
  for (uint8_t b : untouched) EXPECT_EQ(b, 0x5A);
}
