// Literal nodes (see sql_literals.h).
#include "sql/sql_literals.h"
#include "foundation/format.h"
#include <string>

namespace qr {

namespace {

// Each "''" as one "'".
std::u16string Undoubled(std::u16string_view raw) {
  // Takes quotes in pairs from the left: a''b becomes a'b, and three quotes in a row become two,
  // because the last has no partner and is kept.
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
  // Undoubled(Doubled(x)) gives x back for every text, since a run of k quotes becomes 2k and then
  // k again. The other direction does not hold: a lone quote comes back as two.
  std::u16string out;
  out.reserve(value.size() + 2);
  for (char16_t c : value) {
    out += c;
    if (c == u'\'') out += c;
  }
  return out;
}

// Changes the letters a to z only, so the result does not depend on a locale.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

// No value is returned after the call, so RaiseStatementError has to leave by an exception.
double TqrSqlLiteral::AddToDateTime(double) { RaiseStatementError("Internal error: Type Mismatch"); }
double TqrSqlLiteral::SubtractFromDateTime(double) { RaiseStatementError("Internal error: Type Mismatch"); }
void TqrSqlLiteral::GetValue(TqrSqlContext*, Variant&) { qrSqlAbstractCall(); }
void TqrSqlLiteral::CheckType(TqrFieldType) { qrSqlAbstractCall(); }

// A literal has no children, so the walk reports this node and ends; the flag has no effect.
void TqrSqlLiteral::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

std::u16string TqrSqlNullLiteral::ToString() const { return u"NULL"; }
void TqrSqlNullLiteral::GetValue(TqrSqlContext*, Variant& value) { value = Variant::Null(); }

std::span<const TqrSqlField<TqrSqlBooleanLiteral>> TqrSqlBooleanLiteral::Fields() {
  using N = TqrSqlBooleanLiteral;
  static const TqrSqlField<N> fields[] = {
      {"Value", [](const N& n, TqrSqlPSMWriter& w) { w.WriteByte(n.value_); },
       [](N& n, TqrSqlPSMReader& r) {
         uint8_t b = r.ReadByte();
         // Nodes before version 2 hold a plain yes/no byte: any non-zero value is folded to 1, so
         // the range check below can refuse only bytes from newer nodes.
         if (r.Version() < 2) b = b != 0;
         // The byte is checked before the cast, so value_ never takes a number above Unknown from
         // a stream.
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
  // SQL's third truth value has no boolean form, so Unknown is handed on as Null.
  value = value_ == Unknown ? Variant::Null() : Variant(value_ == True);
}

std::span<const TqrSqlField<TqrSqlIntegerLiteral>> TqrSqlIntegerLiteral::Fields() {
  static const TqrSqlField<TqrSqlIntegerLiteral> fields[] = {qrSqlInt64Field<&TqrSqlIntegerLiteral::Value>("Value")};
  return fields;
}

std::u16string TqrSqlIntegerLiteral::ToString() const { return qrSqlWiden(" " + std::to_string(Value)); }

TqrFieldType TqrSqlIntegerLiteral::GetDataType(TqrSqlContext*) {
  // The type follows the value: 2147483647 is qrtInt32 and 2147483648 is qrtInt64. The range is
  // symmetric, so -2147483648 also counts as qrtInt64.
  return Value >= -2147483647 && Value <= 2147483647 ? TqrFieldType::qrtInt32 : TqrFieldType::qrtInt64;
}

void TqrSqlIntegerLiteral::GetValue(TqrSqlContext*, Variant& value) { value = Variant(Value); }

std::u16string TqrSqlFloatLiteral::ToString() const { return qrSqlWiden(GetText()); }
std::u16string TqrSqlDateLiteral::ToString() const { return u" DATE " + qrSqlWiden(GetText()); }
std::u16string TqrSqlTimeLiteral::ToString() const { return u" TIME " + qrSqlWiden(GetText()); }
std::u16string TqrSqlTimestampLiteral::ToString() const { return u" TIMESTAMP " + qrSqlWiden(GetText()); }

std::span<const TqrSqlField<TqrSqlGuidLiteral>> TqrSqlGuidLiteral::Fields() {
  static const TqrSqlField<TqrSqlGuidLiteral> fields[] = {qrSqlTextField<&TqrSqlGuidLiteral::text_, false>("Text")};
  return fields;
}

// text_ keeps the spelling it was given. Upper case is applied on each read, so ToString and
// GetValue show the same form.
std::string TqrSqlGuidLiteral::GetText() const { return Upper(text_.Get()); }
std::u16string TqrSqlGuidLiteral::ToString() const { return qrSqlWiden(" GUID '" + GetText() + "'"); }
void TqrSqlGuidLiteral::GetValue(TqrSqlContext*, Variant& value) { value = Variant(qrSqlWiden(GetText())); }

// The first token replaces a text put in by SetText; later ones extend the literal. Clearing
// processed_ makes the next GetText rebuild from all parts, so the token lists must stay alive
// until then.
void TqrSqlStringLiteral::AddToken(TqrSqlTokenRef token) {
  if (parts_.empty()) text_.clear();
  parts_.push_back(token);
  processed_ = false;
}

// Joins the parts on first use and caches the result, so this const method can write to the node.
// Parts 'ab' and 'cd' give abcd. The returned reference shows the new text after a later SetText
// or AddToken.
const std::u16string& TqrSqlStringLiteral::GetText() const {
  if (!processed_) {
    std::u16string raw;
    for (const TqrSqlTokenRef& part : parts_) raw += part.List->UnquotedWideText(part.Index);
    text_ = Undoubled(raw);
    processed_ = true;
  }
  return text_;
}

// Dropping the parts frees the literal from its token list. Loading and copying both come through
// here, so their nodes own their text outright. The argument is taken by value, which lets a
// caller pass this node's own GetText().
void TqrSqlStringLiteral::SetText(std::u16string value) {
  parts_.clear();
  text_ = std::move(value);
  processed_ = true;
}

std::span<const TqrSqlField<TqrSqlStringLiteral>> TqrSqlStringLiteral::Fields() {
  using N = TqrSqlStringLiteral;
  // The stream holds the text with its quotes doubled, while memory holds the plain value: it's is
  // written as it''s and undoubled on loading. Save and Load have to keep this pairing, or each
  // round trip would change the quotes.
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
  // The value it's prints as 'it''s', or N'it''s' when national. Unlike the number, date and truth
  // literals, it brings no leading space.
  return (national_ ? u"N'" : u"'") + Doubled(GetText()) + u"'";
}

void TqrSqlStringLiteral::GetValue(TqrSqlContext*, Variant& value) { value = Variant(GetText()); }

namespace {

using SqlLiteralClasses = TqrSqlNodeClasses<TqrSqlNullLiteral, TqrSqlBooleanLiteral, TqrSqlIntegerLiteral,
                                            TqrSqlFloatLiteral, TqrSqlDateLiteral, TqrSqlTimeLiteral,
                                            TqrSqlTimestampLiteral, TqrSqlGuidLiteral, TqrSqlStringLiteral>;

}  // namespace

void qrRegisterSqlLiterals() { SqlLiteralClasses::Register(); }
void qrUnregisterSqlLiterals() { SqlLiteralClasses::Unregister(); }

}  // namespace qr
