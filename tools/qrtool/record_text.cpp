// The record text of the table and rule commands: field lists, comma-separated
// values and the text a field's value prints as.
#include "record_text.h"
#include "foundation/hex.h"
#include "foundation/little_endian.h"
#include "foundation/qrllWideString.h"
#include "foundation/value_conversion.h"
#include "qrtool.h"
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qrtool {

using qr::Variant;
using FT = qr::TqrFieldType;

// Being noreturn, it lets a function or a switch case end in a failure without a return value, as
// in ParseDateTime and FieldValue.
[[noreturn]] void Fail(const std::string& why) { throw qr::EConvertError(why); }

bool SameWord(const std::string& a, const char* b) { return qr::qrSameText(a, b); }

int64_t ParseInteger(const std::string& text, long long low, long long high) {
  long long v;
  if (!ParseInt(text, v)) Fail(Quoted(text) + " is not an integer");
  if (v < low || v > high) Fail(Quoted(text) + " is outside " + std::to_string(low) + ".." + std::to_string(high));
  return v;
}

double ParseFloat(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // Empty text needs its own test: strtod converts nothing and leaves end on the terminating zero,
  // just as after a complete number.
  if (text.empty() || !end || *end) Fail(Quoted(text) + " is not a number");
  // Strtod also reads "inf" and "nan" and turns 1e999 into infinity; isfinite refuses these.
  if (!std::isfinite(v) || (errno == ERANGE && v != 0)) Fail(Quoted(text) + " is outside a double's range");
  return v;
}

qr::TDateTime ParseDateTime(const std::string& text, bool date, bool time) {
  if (std::optional<qr::TDateTime> v = ParseIsoDateTime(text, date, time)) return *v;
  Fail(Quoted(text) + (date && time ? " is not a date and time (YYYY-MM-DD[ hh:mm[:ss[.zzz]]])"
                       : date      ? " is not a date (YYYY-MM-DD)"
                                   : " is not a time (hh:mm[:ss[.zzz]])"));
}

std::vector<uint8_t> ParseHex(const std::string& text) {
  std::string bytes;
  if (!qr::qrHexToBytes(text, bytes)) Fail(Quoted(text) + " is not hex bytes");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool IsTextType(FT t) { return qr::qrFieldTypeTraits(t).text; }
bool IsIntegerType(FT t) { return qr::qrFieldCategory(t) == qr::TqrFieldCategory::Integer; }
// FieldValue and ValueText both ask this, so byte and blob fields are read and printed in the same
// hex notation.
bool IsBytesType(FT t) {
  return qr::qrFieldCategory(t) == qr::TqrFieldCategory::Bytes || qr::qrFieldCategory(t) == qr::TqrFieldCategory::Blob;
}

// The field's value as the line spells it.
Variant FieldValue(FT type, const Token& v) {
  // Only the bare word is a null; "null" in quotes goes on as text. CsvText and AppendAsciiCsv
  // quote that word for the same reason.
  if (!v.quoted && SameWord(v.text, "null")) return Variant::Null();
  // Types with a notation of their own are settled here, and the categories follow below. What is
  // left after integers, bytes and text is read as a floating-point number.
  switch (type) {
    case FT::qrtBoolean:
      if (SameWord(v.text, "true")) return Variant(true);
      if (SameWord(v.text, "false")) return Variant(false);
      Fail(Quoted(v.text) + " is not true or false");
    case FT::qrtDate: return Variant::FromDateTime(ParseDateTime(v.text, true, false));
    case FT::qrtTime: return Variant::FromDateTime(ParseDateTime(v.text, false, true));
    case FT::qrtDateTime: case FT::qrtInterval: return Variant::FromDateTime(ParseDateTime(v.text, true, true));
    // Passed on as text, since a trip through a double could change the digits of a long decimal.
    case FT::qrtBCD: case FT::qrtFmtBCD: return Variant(v.text);
    default: break;
  }
  if (IsIntegerType(type)) return Variant(ParseInteger(v.text));
  if (IsBytesType(type)) return Variant::FromBytes(ParseHex(v.text));
  if (IsTextType(type)) return Variant(qr::qrUtf8ToWide(v.text));
  return Variant(ParseFloat(v.text));
}


// Reports a bad part in the result instead of throwing, so that a caller can word its own message.
// The spec is set as soon as the type is known; after a bad size it therefore holds the type with
// zero units and decimals.
FieldTypeSpecError ParseFieldTypeSpec(const std::string& text, FieldTypeSpec& spec, bool withDecimals) {
  FieldTypeSpecError error;
  const size_t c1 = text.find(':');
  std::optional<FT> t = ParseFieldType(text.substr(0, c1));
  if (!t) {
    error.part = FieldTypeSpecError::kType;
    error.text = text.substr(0, c1);
    return error;
  }
  spec = FieldTypeSpec{*t, 0, 0};
  if (c1 == std::string::npos) return error;
  // Without decimals a second colon is not looked for and stays in the size text, which then fails
  // as a number.
  const size_t c2 = withDecimals ? text.find(':', c1 + 1) : std::string::npos;
  // A part out of its range, or not a number at all.
  auto part = [&](FieldTypeSpecError::Part which, const std::string& written, long long high, int32_t& out) {
    long long v;
    if (ParseIntIn(written, 0, high, v)) {
      out = static_cast<int32_t>(v);
      return true;
    }
    error = FieldTypeSpecError{which, written, 0, high};
    return false;
  };
  // For "FmtBCD:10:4" the colons are at 6 and 9, so the size is the 2 characters from 7, "10", and
  // the decimals are "4". Without a second colon the count is npos and takes the rest. An empty
  // size, as in "FmtBCD:", is refused because ParseInt takes no empty text.
  if (!part(FieldTypeSpecError::kSize, text.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1),
            MaxFieldUnits(*t), spec.units))
    return error;
  // The answer can be ignored here, since a bad part has already filled in the error that is
  // returned next.
  if (c2 != std::string::npos) part(FieldTypeSpecError::kDecimals, text.substr(c2 + 1), 64, spec.decimals);
  return error;
}

void ParseType(const std::string& spec, FT& type, int32_t& units, int32_t& decimals) {
  FieldTypeSpec parsed;
  const FieldTypeSpecError e = ParseFieldTypeSpec(spec, parsed);
  if (e.part == FieldTypeSpecError::kType) Fail(Quoted(e.text) + " is not a field type");
  // The text has just failed ParseIntIn with these same bounds, so ParseInteger throws and the
  // assignments below are not reached.
  if (e) (void)ParseInteger(e.text, e.low, e.high);  // fails with the number's own message
  type = parsed.type;
  units = parsed.units;
  decimals = parsed.decimals;
}


// A field list as table-create takes it: NAME:TYPE[:SIZE[:DECIMALS]], one
// per argument or several in one argument separated by blanks.
void AddSchemaFields(qr::TqrFieldsDescriptor& fields, const std::vector<std::string>& specs) {
  for (const std::string& arg : specs) {
    std::istringstream words(arg);
    std::string spec;
    while (words >> spec) {
      // Only the first colon separates the name; later ones belong to the type and are left to
      // ParseType.
      const size_t colon = spec.find(':');
      if (colon == std::string::npos || colon == 0) Fail("field " + Quoted(spec) + " is not NAME:TYPE[:SIZE]");
      FT type;
      int32_t units, decimals;
      ParseType(spec.substr(colon + 1), type, units, decimals);
      // Looks among the fields added so far, which include those the descriptor held before the
      // call.
      if (fields.FieldIndex(spec.substr(0, colon)) >= 0) Fail("field " + Quoted(spec.substr(0, colon)) + " is named twice");
      try {
        fields.AddField(spec.substr(0, colon), "", type, units, decimals, false);
      } catch (const qr::EqrBaseException& e) {
        Fail("field " + Quoted(spec) + ": " + e.GetErrorText());
      }
    }
  }
  // Checked at the end because an argument of blanks alone yields no word and passes through the
  // loop unnoticed.
  if (fields.Count() == 0) Fail("the schema names no field");
}


// "a,b,,\"c,d\"": comma-separated values, double quotes around a value that
// holds a comma ("" for a quote inside); an unquoted null is a null field.
std::vector<Token> SplitValues(const std::string& text, char separator) {
  // Starts with one value and adds one per separator, so "a,b,," gives four values, the last two
  // empty, and an empty text gives one empty value rather than none.
  std::vector<Token> items(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == separator) {
      items.emplace_back();
    } else if (c == '"' && items.back().text.empty() && !items.back().quoted) {
      items.back().quoted = true;
      // Reads up to the closing quote, taking separators as text and a doubled quote as one:
      // "a""b" gives a"b. It leaves i on the closing quote, and the outer loop then steps to the
      // separator or the end.
      for (++i;; ++i) {
        if (i >= text.size()) Fail("a quote is not closed in " + Quoted(text));
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            items.back().text += '"';
            ++i;
            continue;
          }
          break;
        }
        items.back().text += text[i];
      }
      if (i + 1 < text.size() && text[i + 1] != separator)
        Fail(std::string("a quoted value must end at ") + (separator == ',' ? "a comma" : Quoted(std::string(1, separator))) +
             " in " + Quoted(text));
    } else {
      items.back().text += c;
    }
  }
  return items;
}

// A record of the fields from comma-separated values (one per field, or
// one per column naming a field).
std::vector<uint8_t> MakeRecord(qr::TqrFieldsDescriptor& fields, const std::string& text, const std::string& what,
                                const std::vector<int32_t>* columns, const BlobValueHook& blobValue) {
  return MakeRecordFromValues(fields, SplitValues(text), text, what, columns, blobValue);
}

std::vector<uint8_t> MakeRecordFromValues(qr::TqrFieldsDescriptor& fields, const std::vector<Token>& items,
                                          const std::string& text, const std::string& what,
                                          const std::vector<int32_t>* columns, const BlobValueHook& blobValue) {
  // Each field, or each named column, needs a value of its own; a short list is refused rather
  // than filled up.
  const size_t expected = columns ? columns->size() : static_cast<size_t>(fields.Count());
  if (items.size() != expected)
    Fail(what + " " + Quoted(text) + " has " + std::to_string(items.size()) + " values for " +
         std::to_string(expected) + " fields");
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()), 0);
  // Fields that the columns do not name keep what InitRecord puts there.
  fields.InitRecord(record.data());
  for (size_t i = 0; i < items.size(); ++i) {
    const Token& item = items[i];
    // With the columns 2, 0 the values x,y put x into field 2 and y into field 0.
    const int32_t n = columns ? (*columns)[i] : static_cast<int32_t>(i);
    try {
      // The hook is asked first for a blob field. Answering true means that it has dealt with the
      // value; on false the value is converted like that of another field.
      if (blobValue && qr::qrIsBlobFieldType(fields.GetField(n)->FieldType()) && blobValue(n, item, record.data()))
        continue;
      fields.SetFieldFromVariant(record.data(), n, FieldValue(fields.GetField(n)->FieldType(), item));
    } catch (const std::exception& e) {
      Fail(what + " value " + Quoted(item.text) + " for field " + Quoted(fields.GetField(n)->GetName()) + ": " +
           e.what());
    }
  }
  return record;
}

// An exact numeric's text at its field's scale: the digits it holds, the
// fraction padded with zeros to `decimals` places (4.250 in a field of 3
// decimals), never cut.
std::string DecimalText(std::string text, int32_t decimals) {
  // Zeros appended to a number with an exponent would change the exponent, so such text is
  // returned as it is.
  if (decimals <= 0 || text.find_first_of("eE") != std::string::npos) return text;
  const size_t separator = text.find_first_of(".,");
  // "7" with 2 decimals has no separator and becomes "7." and then "7.00"; "4.25" with 3 has two
  // digits after the separator and gets one zero. A comma counts as a separator too.
  const size_t have = separator == std::string::npos ? 0 : text.size() - separator - 1;
  if (separator == std::string::npos) text += '.';
  if (have < static_cast<size_t>(decimals)) text.append(static_cast<size_t>(decimals) - have, '0');
  return text;
}

// A field's value as SplitValues reads it back.
std::string ValueText(qr::TqrFieldsDescriptor& fields, int32_t n, const uint8_t* record) {
  const uint8_t* data = fields.GetFieldPointer(n, record);
  // Unquoted, so that FieldValue reads it back as a null; a text field holding that word comes out
  // quoted.
  if (!data) return "null";
  qr::TqrFieldDescriptor& f = *fields.GetField(n);
  const FT type = f.FieldType();
  switch (type) {
    case FT::qrtBoolean: return data[0] ? "true" : "false";
    case FT::qrtDate: case FT::qrtTime: case FT::qrtDateTime: case FT::qrtInterval: {
      // The conversion gives one date-time value for the four types; the two flags below choose
      // the parts shown: the date alone for qrtDate, the time alone for qrtTime, both for the
      // others.
      Variant v;
      f.DataToVariant(data, v);
      return FormatIsoDateTime(v.AsDateTime(), type != FT::qrtTime, type != FT::qrtDate);
    }
    default: break;
  }
  if (IsBytesType(type)) return qr::qrBytesToHex(data, static_cast<size_t>(f.fdLength));
  // Text without the blanks that pad it to its size.
  const Variant v = qr::qrFieldToVariant(type, f.GetStorageCodePage(), static_cast<size_t>(f.fdLength), data,
                                         IsTextType(type) ? 0 : f.fdDecPl);
  if (type == FT::qrtBCD || type == FT::qrtFmtBCD) return DecimalText(v.AsString(), f.fdDecPl);
  if (!IsTextType(type)) return v.AsString();
  return CsvText(qr::qrWideToUtf8(v.AsWideString()));
}

namespace {

// Whether the code page turns every byte 1..127 into the same character, so
// that ASCII text in it is its own UTF-8.  Asked once per code page.
bool AsciiIsItself(uint32_t codePage) {
  // Kept for the whole run and used without a lock, so calls must come from one thread. A linear
  // search will do, as there is one entry per code page met.
  static std::vector<std::pair<uint32_t, bool>> known;
  for (const auto& [cp, same] : known)
    if (cp == codePage) return same;
  std::string ascii;
  for (int c = 1; c < 128; ++c) ascii += static_cast<char>(c);
  bool same = false;
  try {
    const std::u16string wide = qr::qrStringToWideString(ascii, codePage);
    same = wide.size() == ascii.size();
    for (size_t i = 0; same && i < wide.size(); ++i) same = wide[i] == static_cast<char16_t>(ascii[i]);
  } catch (const std::exception&) {
    same = false;
  }
  known.emplace_back(codePage, same);
  return same;
}

// The stored bytes of a ShortString or NullString field, as the value reads
// them.
std::string_view StoredText(FT type, const uint8_t* data, size_t size) {
  // A short string starts with its length byte. The length is limited to the field: with a size of
  // 21 and a length byte of 200, 20 characters are taken. The view points into the record and is
  // valid only as long as the record is.
  if (type == FT::qrtShortString) {
    if (size < 1) return {};
    return {reinterpret_cast<const char*>(data + 1), std::min<size_t>(data[0], size - 1)};
  }
  // The text ends at the first zero byte, or fills the whole field when there is none.
  const void* zero = size ? std::memchr(data, 0, size) : nullptr;
  const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
  return {reinterpret_cast<const char*>(data), n};
}

bool IsNullWord(std::string_view text) {
  if (text.size() != 4) return false;
  // Setting bit 20 hex turns an ASCII capital into its small letter, so "NULL" and "Null" match
  // too.
  for (size_t i = 0; i < 4; ++i)
    if ((text[i] | 0x20) != "null"[i]) return false;
  return true;
}

// ASCII text as CsvText quotes it and Escape spells it, in one pass.
void AppendAsciiCsv(std::string& out, std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  // Must choose quotes in the same cases as CsvText; otherwise a value would print differently
  // depending on which path AppendValueText takes.
  const bool quote = text.empty() || text.find_first_of(",\"\r\n") != std::string_view::npos ||
                     IsNullWord(text);
  if (quote) out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out += "\"\"";
    } else if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  if (quote) out += '"';
}

// The longest 64-bit integer has 20 characters with its sign, so 24 always suffice and the error
// code needs no test. An 8-bit value is written as a number, not as a character.
template <class T>
void AppendInteger(std::string& out, T value) {
  std::array<char, 24> digits;
  const auto r = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), r.ptr);
}

}  // namespace

// A short cut for integers and plain ASCII text, written straight to the output without a Variant.
// Nulls, other types and other text fall through to the last line, and both ways must give the
// same text.
void AppendValueText(std::string& out, qr::TqrFieldsDescriptor& fields, int32_t n, const uint8_t* record) {
  const uint8_t* data = fields.GetFieldPointer(n, record);
  if (data) {
    qr::TqrFieldDescriptor& f = *fields.GetField(n);
    switch (f.FieldType()) {
      case FT::qrtInt8: return AppendInteger(out, static_cast<int8_t>(data[0]));
      case FT::qrtByte: return AppendInteger(out, data[0]);
      case FT::qrtInt16: return AppendInteger(out, qr::qrLoadLE<int16_t>(data));
      case FT::qrtWord16: return AppendInteger(out, qr::qrLoadLE<uint16_t>(data));
      case FT::qrtInt32: return AppendInteger(out, qr::qrLoadLE<int32_t>(data));
      case FT::qrtInt64: return AppendInteger(out, qr::qrLoadLE<int64_t>(data));
      case FT::qrtShortString:
      case FT::qrtNullString: {
        const std::string_view text = StoredText(f.FieldType(), data, static_cast<size_t>(f.fdLength));
        bool ascii = true;
        // True for bytes 1 to 127 in one comparison: 0 minus 1 wraps round to a huge unsigned
        // number and 128 minus 1 is 127, so both fail.
        for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) - 1u < 127u;
        if (ascii && AsciiIsItself(f.GetStorageCodePage())) return AppendAsciiCsv(out, text);
        break;
      }
      default: break;
    }
  }
  AppendEscaped(out, ValueText(fields, n, record));
}

std::string CsvText(const std::string& text) {
  // Empty text is quoted as well, so that it shows as "" and not as nothing between two commas.
  if (!text.empty() && text.find_first_of(",\"\r\n") == std::string::npos && !SameWord(text, "null")) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace qrtool
