// Literal nodes (see sql_literals.h).
#include "sql/tree/sql_literals.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/value_conversion.h"
#include "foundation/variant.h"
#include "sql/tree/node_fields.h"
#include <charconv>
#include <string>

namespace qr {

namespace {

// Each "''" as one "'".
std::u16string Undoubled(std::u16string_view raw) {
  // The skip looks only one character ahead, so quotes are consumed in pairs from the left: four
  // in a row give two, three give two, and a single unpaired quote is kept as it is.
  std::u16string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    out += raw[i];
    if (raw[i] == u'\'' && i + 1 < raw.size() && raw[i + 1] == u'\'') ++i;
  }
  return out;
}

// Each "'" doubled.
std::u16string Doubled(std::u16string_view value) {
  // The inverse of Undoubled for a finished value: it's becomes it''s here and comes back as it's.
  // Text that is still in its written form must not pass through here, or its quotes would be
  // doubled twice.
  std::u16string out;
  out.reserve(value.size() + 2);
  for (char16_t c : value) {
    out += c;
    if (c == u'\'') out += c;
  }
  return out;
}

// Changes only the ASCII letters a to z, independent of the process locale; other bytes pass
// through untouched.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

// The base versions of the date-time operations and of GetValue end in an error; a literal kind
// that supports one of them has to override it.
double TqrSqlLiteral::AddToDateTime(double) { RaiseStatementError("Internal error: Type Mismatch"); }
double TqrSqlLiteral::SubtractFromDateTime(double) { RaiseStatementError("Internal error: Type Mismatch"); }
void TqrSqlLiteral::GetValue(TqrSqlContext*, Variant&) { qrSqlAbstractCall(); }

void TqrSqlLiteral::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

std::u16string TqrSqlNullLiteral::ToString() const { return u"NULL"; }
// Yields an explicit Null, the same value an UNKNOWN truth value produces.
void TqrSqlNullLiteral::GetValue(TqrSqlContext*, Variant& value) { value = Variant::Null(); }

std::span<const TqrSqlField<TqrSqlBooleanLiteral>> TqrSqlBooleanLiteral::Fields() {
  using N = TqrSqlBooleanLiteral;
  // Each row holds the functions for one field in a fixed order: write, read, compare, copy, and
  // change to a different value. A new member that must survive streaming and copying needs a row
  // of its own with all of them.
  static const TqrSqlField<N> fields[] = {
      {"Value", [](const N& n, TqrSqlPSMWriter& w) { w.WriteByte(n.value_); },
       [](N& n, TqrSqlPSMReader& r) {
         uint8_t b = r.ReadByte();
         // Older streams used any non-zero byte for TRUE, so a byte 2 must become 1 here; without
         // this step it would be taken for UNKNOWN.
         if (r.Version() < 2) b = b != 0;
         // Reached with a value above 2 only from version 2 on, since the line before has already
         // reduced older bytes to 0 or 1. The check keeps the cast below within the enumeration.
         if (b > Unknown) throw EqrSqlException(qrErrStreamVersion, "Invalid truth value in statement-tree stream");
         n.value_ = static_cast<TTruth>(b);
       },
       [](const N& a, const N& b) { return a.value_ == b.value_; }, [](N& to, const N& from) { to.value_ = from.value_; },
       [](N& n) { n.value_ = static_cast<TTruth>((n.value_ + 1) % 3); }},
  };
  return fields;
}

std::u16string TqrSqlBooleanLiteral::ToString() const {
  return value_ == True ? u" TRUE" : value_ == False ? u" FALSE" : u" UNKNOWN";
}

void TqrSqlBooleanLiteral::GetValue(TqrSqlContext*, Variant& value) {
  // UNKNOWN has no Boolean form and becomes Null, so callers must expect Null from a literal whose
  // data type is Boolean.
  value = value_ == Unknown ? Variant::Null() : Variant(value_ == True);
}

std::span<const TqrSqlField<TqrSqlIntegerLiteral>> TqrSqlIntegerLiteral::Fields() {
  static const TqrSqlField<TqrSqlIntegerLiteral> fields[] = {qrSqlInt64Field<&TqrSqlIntegerLiteral::Value>("Value")};
  return fields;
}

std::u16string TqrSqlIntegerLiteral::ToString() const { return qrSqlWiden(" " + std::to_string(Value)); }

TqrFieldType TqrSqlIntegerLiteral::GetDataType(TqrSqlContext*) {
  // The lower bound is -2147483647, so -2147483648 is reported as Int64 although it would fit 32
  // bits.
  return Value >= -2147483647 && Value <= 2147483647 ? TqrFieldType::qrtInt32 : TqrFieldType::qrtInt64;
}

// Hands over the 64-bit member whatever GetDataType reports, so a literal 5 is typed qrtInt32 but
// its value is built from an int64_t.
void TqrSqlIntegerLiteral::GetValue(TqrSqlContext*, Variant& value) { value = Variant(Value); }

std::u16string TqrSqlFloatLiteral::ToString() const { return qrSqlWiden(GetText()); }
// The stored text of dates, times and time stamps already includes its quotes, so only the keyword
// is put in front. Adding quotes here would double them.
std::u16string TqrSqlDateLiteral::ToString() const { return u" DATE " + qrSqlWiden(GetText()); }
std::u16string TqrSqlTimeLiteral::ToString() const { return u" TIME " + qrSqlWiden(GetText()); }
std::u16string TqrSqlTimestampLiteral::ToString() const { return u" TIMESTAMP " + qrSqlWiden(GetText()); }

std::span<const TqrSqlField<TqrSqlGuidLiteral>> TqrSqlGuidLiteral::Fields() {
  static const TqrSqlField<TqrSqlGuidLiteral> fields[] = {qrSqlTextField<&TqrSqlGuidLiteral::text_, false>("Text")};
  return fields;
}

// Upper case is applied on each read and text_ keeps what it was given. ToString and GetValue both
// go through here and so agree on the spelling.
std::string TqrSqlGuidLiteral::GetText() const { return Upper(text_.Get()); }
// Unlike the date kinds, text_ holds the GUID without quotes, so they are added here.
std::u16string TqrSqlGuidLiteral::ToString() const { return qrSqlWiden(" GUID '" + GetText() + "'"); }
void TqrSqlGuidLiteral::GetValue(TqrSqlContext*, Variant& value) { value = Variant(qrSqlWiden(GetText())); }

void TqrSqlStringLiteral::AddToken(TqrSqlTokenRef token) {
  // Once there are parts, GetText rebuilds the value from them alone. A value stored earlier by
  // SetText is therefore replaced by the first token, not extended.
  if (parts_.empty()) text_.clear();
  parts_.push_back(token);
  processed_ = false;
}

const std::u16string& TqrSqlStringLiteral::GetText() const {
  // The work is put off until the value is first asked for, then kept in the mutable members. The
  // parts are read through their token list at that moment, so the list must still be alive on the
  // first call.
  if (!processed_) {
    std::u16string raw;
    for (const TqrSqlTokenRef& part : parts_) raw += part.List->UnquotedWideText(part.Index);
    text_ = Undoubled(raw);
    processed_ = true;
  }
  return text_;
}

void TqrSqlStringLiteral::SetText(std::u16string value) {
  // Dropping the parts makes the literal independent of its source tokens. The value given here is
  // final, with single quotes, so processed_ is set to keep GetText from undoubling it again.
  parts_.clear();
  text_ = std::move(value);
  processed_ = true;
}

std::span<const TqrSqlField<TqrSqlStringLiteral>> TqrSqlStringLiteral::Fields() {
  using N = TqrSqlStringLiteral;
  // Text crosses the stream with its quotes doubled and is undoubled on reading; the two calls
  // must stay paired. Comparing and copying work on the finished value, so a parsed literal equals
  // one built with SetText when their values match.
  static const TqrSqlField<N> fields[] = {
      {"Text", [](const N& n, TqrSqlPSMWriter& w) { w.WriteWideString(Doubled(n.GetText())); },
       [](N& n, TqrSqlPSMReader& r) { n.SetText(Undoubled(r.ReadWideString())); },
       [](const N& a, const N& b) { return a.GetText() == b.GetText(); },
       [](N& to, const N& from) { to.SetText(from.GetText()); }, [](N& n) { n.SetText(n.GetText() + u"'"); }},
      {"IsNational", [](const N& n, TqrSqlPSMWriter& w) { w.WriteBoolean(n.national_); },
       [](N& n, TqrSqlPSMReader& r) { n.national_ = r.ReadBoolean(); },
       [](const N& a, const N& b) { return a.national_ == b.national_; },
       [](N& to, const N& from) { to.national_ = from.national_; }, [](N& n) { n.national_ = !n.national_; }},
  };
  return fields;
}

std::u16string TqrSqlStringLiteral::ToString() const {
  // Works from the finished value and doubles its quotes again, so several source parts come out
  // as one quoted string.
  return (national_ ? u"N'" : u"'") + Doubled(GetText()) + u"'";
}

void TqrSqlStringLiteral::GetValue(TqrSqlContext*, Variant& value) { value = Variant(GetText()); }

// ---------------------------------------------------------------------------
// Unicode strings

namespace {

[[noreturn]] void RaiseUnicode(const char* message) { throw EqrSqlException(qrErrInvalidParameter, message); }

// The value of `count` hexadecimal digits at text[at], or -1.
int64_t HexAt(std::u16string_view text, size_t at, size_t count) {
  // Too few characters left counts as a failure just like a bad digit. Callers see -1 for both and
  // need no length test of their own.
  if (at + count > text.size()) return -1;
  int64_t v = 0;
  for (size_t i = at; i < at + count; ++i) {
    char16_t c = text[i];
    int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    if (d < 0) return -1;
    // Digits are taken high to low: 0041 runs through 0, 0, 4 and ends at 65. The callers ask for
    // at most six digits, far below the 64-bit limit.
    v = v * 16 + d;
  }
  return v;
}

bool IsHexChar(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

}  // namespace

std::span<const TqrSqlField<TqrSqlUnicodeLiteral>> TqrSqlUnicodeLiteral::Fields() {
  using N = TqrSqlUnicodeLiteral;
  // Fields hold the written form, not the value, so nothing here processes escapes and a literal
  // with a bad escape can still be copied, compared and streamed. It also means that a and \0061
  // compare as different although both yield the letter a.
  static const TqrSqlField<N> fields[] = {
      {"Text", [](const N& n, TqrSqlPSMWriter& w) { w.WriteWideString(n.GetRawText()); },
       [](N& n, TqrSqlPSMReader& r) { n.SetRawText(r.ReadWideString()); },
       [](const N& a, const N& b) { return a.GetRawText() == b.GetRawText(); },
       [](N& to, const N& from) { to.SetRawText(from.GetRawText()); }, [](N& n) { n.SetRawText(n.GetRawText() + u"a"); }},
      {"Escape", [](const N& n, TqrSqlPSMWriter& w) { w.WriteWideString(n.GetEscape()); },
       [](N& n, TqrSqlPSMReader& r) { n.SetEscape(r.ReadWideString()); },
       [](const N& a, const N& b) { return a.GetEscape() == b.GetEscape(); },
       [](N& to, const N& from) { to.SetEscape(from.GetEscape()); },
       [](N& n) { n.SetEscape(n.GetEscape() == u"!" ? u"#" : u"!"); }},
  };
  return fields;
}

void TqrSqlUnicodeLiteral::AddToken(TqrSqlTokenRef token) {
  if (parts_.empty()) raw_.clear();
  parts_.push_back(token);
  processed_ = false;
}

std::u16string TqrSqlUnicodeLiteral::GetRawText() const {
  // While there are parts they take precedence and raw_ is not consulted; AddToken and SetRawText
  // each empty the other source.
  if (parts_.empty()) return raw_;
  std::u16string raw;
  for (const TqrSqlTokenRef& part : parts_) raw += part.List->UnquotedWideText(part.Index);
  return raw;
}

void TqrSqlUnicodeLiteral::SetRawText(std::u16string text) {
  parts_.clear();
  raw_ = std::move(text);
  processed_ = false;
}

std::u16string TqrSqlUnicodeLiteral::GetEscape() const {
  // An empty escape_ means not set. SetEscape with an empty string also drops the token, so it
  // brings back the backslash.
  if (!escape_.empty()) return escape_;
  if (escapeToken_.Valid()) return escapeToken_.List->UnquotedWideText(escapeToken_.Index);
  return u"\\";
}

void TqrSqlUnicodeLiteral::SetEscape(std::u16string escape) {
  escape_ = std::move(escape);
  escapeToken_ = {};
  // The same raw text gives another value under another escape character, so the cached value has
  // to be discarded.
  processed_ = false;
}

const std::u16string& TqrSqlUnicodeLiteral::GetText() const {
  if (processed_) return value_;
  std::u16string escape = GetEscape();
  if (escape.size() != 1) RaiseUnicode("A Unicode escape sequence must be a single character");
  const char16_t e = escape[0];
  // Hex digits and the plus sign are refused because they could not be told apart from what
  // follows an escape; quotes, blanks and control characters are refused too. Characters from 256
  // upward are accepted without further tests.
  if (e < 256 && (e < 32 || e == u' ' || e == u'"' || e == u'\'' || e == u'+' || IsHexChar(e)))
    RaiseUnicode("Invalid Unicode escape character specified");
  const std::u16string raw = GetRawText();
  std::u16string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != e) {
      out += raw[i];
      continue;
    }
    // Tested before the numeric forms: a doubled escape character stands for itself. At the very
    // end of the text a lone escape falls through to HexAt, which returns -1 and so raises the
    // error.
    if (i + 1 < raw.size() && raw[i + 1] == e) {
      out += e;
      ++i;
      continue;
    }
    int64_t v;
    if (i + 1 < raw.size() && raw[i + 1] == u'+') {
      v = HexAt(raw, i + 2, 6);
      // Beyond U+10FFFF no surrogate pair can stand for the code point.
      if (v < 1 || v > 0x10FFFF) RaiseUnicode("Syntax error in Unicode escape sequence");
      // Skips the plus sign and six digits; the loop's own increment steps past the escape
      // character, eight characters in all. The four-digit form below likewise moves five.
      i += 7;
    } else {
      v = HexAt(raw, i + 1, 4);
      // Below 1 covers both the -1 of a malformed sequence and the code point zero, which is
      // refused as well.
      if (v < 1) RaiseUnicode("Syntax error in Unicode escape sequence");
      i += 4;
    }
    if (v <= 0xFFFF) {
      out += static_cast<char16_t>(v);
    } else {
      // Splits the code point into a UTF-16 surrogate pair. For 1F600 the offset is F600, whose
      // upper bits give 3D and so D83D; the low ten bits are 200 and give DE00. The second line
      // can use v directly because 0x10000 has no bits among the low ten.
      out += static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  value_ = Undoubled(out);
  // Set only after the whole text went through, so a malformed literal raises its error on every
  // call and never returns a partial value.
  processed_ = true;
  return value_;
}

std::u16string TqrSqlUnicodeLiteral::ToString() const {
  std::u16string text = u" U&'" + GetRawText() + u"'";
  std::u16string escape = GetEscape();
  // The raw text still has its quotes doubled and goes out unchanged; only the escape character is
  // quoted afresh. The clause is left out for the backslash because GetEscape falls back to that.
  if (escape != u"\\") text += u" UESCAPE '" + Doubled(escape) + u"'";
  return text;
}

void TqrSqlUnicodeLiteral::GetValue(TqrSqlContext*, Variant& value) { value = Variant(GetText()); }

// ---------------------------------------------------------------------------
// BLOB

std::span<const TqrSqlField<TqrSqlBlobLiteral>> TqrSqlBlobLiteral::Fields() {
  using N = TqrSqlBlobLiteral;
  // Both written forms are kept side by side, and comparison is on the text, so 0a and 0A differ
  // here although GetBytes gives the same byte.
  static const TqrSqlField<N> fields[] = {
      {"QuotedText", [](const N& n, TqrSqlPSMWriter& w) { w.WriteAnsiString(n.GetQuotedText()); },
       [](N& n, TqrSqlPSMReader& r) { n.SetQuotedText(r.ReadAnsiString()); },
       [](const N& a, const N& b) { return a.GetQuotedText() == b.GetQuotedText(); },
       [](N& to, const N& from) { to.SetQuotedText(from.GetQuotedText()); },
       [](N& n) { n.SetQuotedText(n.GetQuotedText() + "'00'"); }},
      {"BracketText", [](const N& n, TqrSqlPSMWriter& w) { w.WriteAnsiString(n.GetBracketText()); },
       [](N& n, TqrSqlPSMReader& r) { n.SetBracketText(r.ReadAnsiString()); },
       [](const N& a, const N& b) { return a.GetBracketText() == b.GetBracketText(); },
       [](N& to, const N& from) { to.SetBracketText(from.GetBracketText()); },
       [](N& n) { n.SetBracketText(n.GetBracketText() + "0"); }},
  };
  return fields;
}

void TqrSqlBlobLiteral::AddToken(TqrSqlTokenRef token) {
  if (parts_.empty()) quoted_.clear();
  parts_.push_back(token);
  parsed_ = false;
}

std::string TqrSqlBlobLiteral::GetQuotedText() const {
  if (parts_.empty()) return quoted_;
  std::string text;
  // The parts keep their own quotes, so two of them join as 'AB''CD'; GetBytes and ToString rely
  // on that form.
  for (const TqrSqlTokenRef& part : parts_) text += part.AnsiText();
  return text;
}

void TqrSqlBlobLiteral::SetQuotedText(std::string_view text) {
  parts_.clear();
  quoted_ = std::string(text);
  parsed_ = false;
}

const std::vector<uint8_t>& TqrSqlBlobLiteral::GetBytes() const {
  if (parsed_) return bytes_;
  // The digits of every quoted part without its quotes, else those between
  // the brackets.
  std::string digits;
  std::string bracket = GetBracketText();
  // Bracket text wins over quoted text whenever it is present; ToString makes the same choice.
  if (!bracket.empty()) {
    // Cuts the first and last character, so [0AFF] leaves 0AFF. The size test keeps the unsigned
    // subtraction from wrapping on a one-character text.
    digits = bracket.size() >= 2 ? bracket.substr(1, bracket.size() - 2) : std::string();
  } else {
    std::string quoted = GetQuotedText();
    for (size_t i = 0; i < quoted.size(); ++i) {
      // All quotes go before pairing, so a byte may span two parts: 'A' followed by 'B' is the
      // single byte AB.
      if (quoted[i] != '\'') digits += quoted[i];
    }
  }
  // Pairs of digits, the high four bits first; an odd last digit is left out.
  std::vector<uint8_t> bytes;
  const std::u16string wide = qrSqlWiden(digits);
  for (size_t i = 0; i + 1 < wide.size(); i += 2) {
    // Both digits are checked before HexAt runs; otherwise its -1 would be cast to the byte FF.
    // With digits 0AFF the loop stores 0A and then FF.
    for (size_t k = i; k < i + 2; ++k)
      if (!IsHexChar(wide[k])) throw Exception(Format("Invalid character in BLOB literal:%s", {digits.substr(k, 1)}));
    bytes.push_back(static_cast<uint8_t>(HexAt(wide, i, 2)));
  }
  // The bytes are built in a local vector and moved in only when complete, so an exception leaves
  // the cache unset and the next call tries again.
  bytes_ = std::move(bytes);
  parsed_ = true;
  return bytes_;
}

void TqrSqlBlobLiteral::GetValue(TqrSqlContext*, Variant& value) { value = Variant::FromBytes(GetBytes()); }

std::u16string TqrSqlBlobLiteral::ToString() const {
  if (!GetBracketText().empty()) return u" " + qrSqlWiden(GetBracketText());
  return u" X" + qrSqlWiden(GetQuotedText());
}

// ---------------------------------------------------------------------------
// Intervals

std::span<const TqrSqlField<TqrSqlIntervalLiteral>> TqrSqlIntervalLiteral::Fields() {
  using N = TqrSqlIntervalLiteral;
  static const TqrSqlField<N> fields[] = {
      qrSqlInt32Field<&N::EndField>("EndField"),
      qrSqlInt32Field<&N::StartField>("StartField"),
      qrSqlTextField<&N::text_, false, N>("Text"),
      qrSqlBoolField<&N::Negative>("Negative"),
  };
  return fields;
}

std::u16string TqrSqlIntervalLiteral::ToString() const {
  // The sign is written outside the text, which brings its own quotes: Negative with text '5' and
  // StartField 1 gives INTERVAL - '5' YEAR. An EndField of 0 leaves out the TO part.
  std::string text = " INTERVAL " + std::string(Negative ? "- " : "") + GetText() + " " +
                     qrSqlDateTimeFieldName(StartField);
  if (EndField != 0) text += std::string(" TO ") + qrSqlDateTimeFieldName(EndField);
  return qrSqlWiden(text);
}

namespace {

using SqlLiteralClasses = TqrSqlNodeClasses<TqrSqlNullLiteral, TqrSqlBooleanLiteral, TqrSqlIntegerLiteral,
                                            TqrSqlFloatLiteral, TqrSqlDateLiteral, TqrSqlTimeLiteral,
                                            TqrSqlTimestampLiteral, TqrSqlGuidLiteral, TqrSqlStringLiteral,
                                            TqrSqlUnicodeLiteral, TqrSqlBlobLiteral, TqrSqlIntervalLiteral>;

}  // namespace

// Both functions work from the one class list above, so a new literal class added there is
// registered and unregistered together.
void qrRegisterSqlLiterals() { SqlLiteralClasses::Register(); }
void qrUnregisterSqlLiterals() { SqlLiteralClasses::Unregister(); }

}  // namespace qr

namespace qr {

// ---------------------------------------------------------------------------
// Values of the text literals

void TqrSqlFloatLiteral::GetValue(TqrSqlContext*, Variant& value) {
  // The local copy must outlive the parse, since the end pointer is compared with its buffer.
  // from_chars ignores the process locale, so the decimal separator is always a point. It stops
  // quietly at the first character it cannot use, which only the end test notices; 1e999 is caught
  // through ec instead.
  std::string text = GetText();
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The scanner only makes well-formed numbers; an exponent past the double
  // range is the one failure left.
  if (ec != std::errc() || end != text.data() + text.size())
    throw EConvertError(Format("'%s' is not a valid floating point value", {text}));
  value = Variant(d);
}

// Text the format test or the calendar refuses (DATE '2009-02-30') is a
// statement error of the literal, never the conversion's own message.
void TqrSqlDateLiteral::GetValue(TqrSqlContext*, Variant& value) {
  // The result is assigned only after the conversion has returned, so refused text leaves the
  // caller's Variant unchanged.
  try {
    value = Variant::FromDateTime(qrVariantToIsoDate(Variant(GetText())));
  } catch (const Exception&) {
    RaiseStatementError("Syntax error in date literal" + Token().PositionText());
  }
}
void TqrSqlTimeLiteral::GetValue(TqrSqlContext*, Variant& value) {
  try {
    value = Variant::FromDateTime(qrVariantToIsoTime(Variant(GetText())));
  } catch (const Exception&) {
    RaiseStatementError("Syntax error in time literal");
  }
}
void TqrSqlTimestampLiteral::GetValue(TqrSqlContext*, Variant& value) {
  try {
    value = Variant::FromDateTime(qrVariantToIsoTimeStamp(Variant(GetText())));
  } catch (const Exception&) {
    RaiseStatementError("Syntax error in time stamp literal");
  }
}

}  // namespace qr
