// Literal nodes: the constants written in SQL text.  This first set holds
// NULL, the truth values, integers, decimal numbers, dates, times, time
// stamps and GUIDs with their fields, copies, comparison, stream and SQL
// text; conversion of their texts to values comes with evaluation.
//
// Owns: nothing but its text; a literal parsed from a token reads its text
// from the token until a copy, the stream or a setter stores a string.
// Invariants:
//  1. Every literal writes stream version 1, except a truth value UNKNOWN,
//     which version 1 cannot hold: it writes version 2 (a byte 0 FALSE,
//     1 TRUE, 2 UNKNOWN).
//  2. ToString writes text the scanner reads back as the same literal.
#pragma once

#include "sql/tree/node_fields.h"
#include "sql/tree/qrsqlBase.h"
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qr {

class TqrSqlLiteral : public TqrSqlNode {
  QR_CLASS(TqrSqlLiteral, TqrSqlNode)
 public:
  explicit TqrSqlLiteral(TqrSqlNode* parent) : TqrSqlNode(parent) {}

  // Slots added after the node base's.
  virtual void Prepare() {}
  // Date-time arithmetic of intervals; other literals raise the statement
  // error "Internal error: Type Mismatch".
  virtual double AddToDateTime(double dateTime);
  virtual void GetValue(TqrSqlContext* context, Variant& value);
  virtual const void* GetLocale(TqrSqlContext* /*context*/) { return nullptr; }
  // Statement error "Type mismatch" unless the literal can stand for a
  // value of the type; the base accepts every type.
  virtual void CheckType(TqrSqlContext* context, TqrFieldType type);
  virtual double SubtractFromDateTime(double dateTime);
  // Callback for the literal itself.
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;
};

// NULL.
class TqrSqlNullLiteral : public TqrSqlFieldNode<TqrSqlNullLiteral, TqrSqlLiteral> {
  QR_SQL_NODE(TqrSqlNullLiteral, TqrSqlLiteral)
 public:
  explicit TqrSqlNullLiteral(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlNullLiteral>> Fields() { return {}; }
  // "NULL".
  std::u16string ToString() const override;
  // The NULL literal is not reported.
  void Iterate(TqrSqlIterateProc, void*, void*, bool) override {}
  void GetValue(TqrSqlContext* context, Variant& value) override;
};

// TRUE, FALSE or UNKNOWN.
class TqrSqlBooleanLiteral : public TqrSqlFieldNode<TqrSqlBooleanLiteral, TqrSqlLiteral> {
  QR_SQL_NODE(TqrSqlBooleanLiteral, TqrSqlLiteral)
 public:
  enum TTruth : uint8_t { False = 0, True = 1, Unknown = 2 };
  explicit TqrSqlBooleanLiteral(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // The value as a byte: version 1 reads any non-zero byte as TRUE,
  // version 2 (written for UNKNOWN) takes 0, 1 or 2.
  static std::span<const TqrSqlField<TqrSqlBooleanLiteral>> Fields();
  int32_t GetStreamVersion() const override { return value_ == Unknown ? 2 : 1; }
  // " TRUE", " FALSE", " UNKNOWN".
  std::u16string ToString() const override;
  TqrFieldType GetDataType(TqrSqlContext*) override { return TqrFieldType::qrtBoolean; }
  void GetValue(TqrSqlContext* context, Variant& value) override;

  TTruth Value() const { return value_; }
  void SetValue(TTruth value) { value_ = value; }

 private:
  TTruth value_ = False;
};

class TqrSqlIntegerLiteral : public TqrSqlFieldNode<TqrSqlIntegerLiteral, TqrSqlLiteral> {
  QR_SQL_NODE(TqrSqlIntegerLiteral, TqrSqlLiteral)
 public:
  explicit TqrSqlIntegerLiteral(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // Value as Int64.
  static std::span<const TqrSqlField<TqrSqlIntegerLiteral>> Fields();
  // " " and the decimal digits, a minus first when negative.
  std::u16string ToString() const override;
  // qrtInt32 within -2147483647..2147483647, else qrtInt64.
  TqrFieldType GetDataType(TqrSqlContext*) override;
  void GetValue(TqrSqlContext* context, Variant& value) override;

  int64_t Value = 0;
};

// The literals that keep their text as written: a decimal number, DATE,
// TIME and TIMESTAMP.  Text compares without regard to case; the
// stream holds the text as written.
class TqrSqlTextLiteral : public TqrSqlLiteral {
  QR_CLASS(TqrSqlTextLiteral, TqrSqlLiteral)
 public:
  explicit TqrSqlTextLiteral(TqrSqlNode* parent) : TqrSqlLiteral(parent) {}
  std::string GetText() const { return text_.Get(); }
  void SetText(std::string_view text) { text_.Set(text); }
  void SetToken(TqrSqlTokenRef token) { text_.SetToken(token); }
  const TqrSqlTokenRef& Token() const { return text_.Token(); }

 protected:
  template <class Self>
  static std::span<const TqrSqlField<Self>> TextFields() {
    static const TqrSqlField<Self> fields[] = {qrSqlTextField<&TqrSqlTextLiteral::text_, false, Self>("Text")};
    return fields;
  }
  TqrSqlTokenText text_;
};

// A number with a decimal point or exponent: the text exactly as written.
class TqrSqlFloatLiteral : public TqrSqlFieldNode<TqrSqlFloatLiteral, TqrSqlTextLiteral> {
  QR_SQL_NODE(TqrSqlFloatLiteral, TqrSqlTextLiteral)
 public:
  explicit TqrSqlFloatLiteral(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlFloatLiteral>> Fields() { return TextFields<TqrSqlFloatLiteral>(); }
  std::u16string ToString() const override;
  TqrFieldType GetDataType(TqrSqlContext*) override { return TqrFieldType::qrtDouble; }
  // The text read with "." as the decimal separator.
  void GetValue(TqrSqlContext* context, Variant& value) override;
  int32_t GetDecimals(TqrSqlContext*) override { return 4; }
  int32_t GetUnits(TqrSqlContext*) override { return 4; }
};

// DATE, TIME and TIMESTAMP: the keyword and the quoted text as written.
class TqrSqlDateLiteral : public TqrSqlFieldNode<TqrSqlDateLiteral, TqrSqlTextLiteral> {
  QR_SQL_NODE(TqrSqlDateLiteral, TqrSqlTextLiteral)
 public:
  explicit TqrSqlDateLiteral(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlDateLiteral>> Fields() { return TextFields<TqrSqlDateLiteral>(); }
  std::u16string ToString() const override;
  TqrFieldType GetDataType(TqrSqlContext*) override { return TqrFieldType::qrtDate; }
  // The ISO text as a date-time; bad text is the statement error "Syntax
  // error in date/time/time stamp literal" (the date one with its position).
  void GetValue(TqrSqlContext* context, Variant& value) override;
};

class TqrSqlTimeLiteral : public TqrSqlFieldNode<TqrSqlTimeLiteral, TqrSqlTextLiteral> {
  QR_SQL_NODE(TqrSqlTimeLiteral, TqrSqlTextLiteral)
 public:
  explicit TqrSqlTimeLiteral(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlTimeLiteral>> Fields() { return TextFields<TqrSqlTimeLiteral>(); }
  std::u16string ToString() const override;
  TqrFieldType GetDataType(TqrSqlContext*) override { return TqrFieldType::qrtTime; }
  // The ISO text as a date-time; bad text is the statement error "Syntax
  // error in date/time/time stamp literal" (the date one with its position).
  void GetValue(TqrSqlContext* context, Variant& value) override;
};

class TqrSqlTimestampLiteral : public TqrSqlFieldNode<TqrSqlTimestampLiteral, TqrSqlTextLiteral> {
  QR_SQL_NODE(TqrSqlTimestampLiteral, TqrSqlTextLiteral)
 public:
  explicit TqrSqlTimestampLiteral(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlTimestampLiteral>> Fields() {
    return TextFields<TqrSqlTimestampLiteral>();
  }
  std::u16string ToString() const override;
  TqrFieldType GetDataType(TqrSqlContext*) override { return TqrFieldType::qrtDateTime; }
  // The ISO text as a date-time; bad text is the statement error "Syntax
  // error in date/time/time stamp literal" (the date one with its position).
  void GetValue(TqrSqlContext* context, Variant& value) override;
};

// GUID '{...}': the text without its quotes, written and valued in upper
// case.
class TqrSqlGuidLiteral : public TqrSqlFieldNode<TqrSqlGuidLiteral, TqrSqlLiteral> {
  QR_SQL_NODE(TqrSqlGuidLiteral, TqrSqlLiteral)
 public:
  explicit TqrSqlGuidLiteral(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // The text as AnsiString, compared without regard to case.
  static std::span<const TqrSqlField<TqrSqlGuidLiteral>> Fields();
  // " GUID " and the quoted text.
  std::u16string ToString() const override;
  TqrFieldType GetDataType(TqrSqlContext*) override { return TqrFieldType::qrtGuid; }
  void GetValue(TqrSqlContext* context, Variant& value) override;

  // Upper case.
  std::string GetText() const;
  void SetText(std::string_view text) { text_.Set(text); }
  void SetToken(TqrSqlTokenRef token) { text_.SetToken(token); }

 private:
  TqrSqlName text_;
};

// One or more quoted strings, optionally national (N'...').  The value is
// the parts' texts joined, each "''" read as one "'"; that processing runs
// once, on UTF-16.  The stream holds the text as written between the quotes
// (quotes doubled), so a reader processes it exactly once.
class TqrSqlStringLiteral : public TqrSqlFieldNode<TqrSqlStringLiteral, TqrSqlLiteral> {
  QR_SQL_NODE(TqrSqlStringLiteral, TqrSqlLiteral)
 public:
  explicit TqrSqlStringLiteral(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // Text as WideString (quotes doubled), IsNational as Boolean; both
  // compared exactly.
  static std::span<const TqrSqlField<TqrSqlStringLiteral>> Fields();
  // The value quoted, "N" first when national.
  std::u16string ToString() const override;
  TqrFieldType GetDataType(TqrSqlContext*) override {
    return national_ ? TqrFieldType::qrtWideString : TqrFieldType::qrtNullString;
  }
  void GetValue(TqrSqlContext* context, Variant& value) override;

  // Appends one quoted part read from the source.
  void AddToken(TqrSqlTokenRef token);
  int32_t PartCount() const { return static_cast<int32_t>(parts_.size()); }
  // The first part's " at line %d, pos %d"; empty for a literal not parsed.
  std::string PositionText() const { return parts_.empty() ? std::string() : parts_.front().PositionText(); }
  // The value: the parts joined, quotes undoubled.
  const std::u16string& GetText() const;
  // Stores the value and drops the parts.
  void SetText(std::u16string value);
  bool IsNational() const { return national_; }
  void SetNational(bool national) { national_ = national; }

 private:
  std::vector<TqrSqlTokenRef> parts_;
  mutable std::u16string text_;
  mutable bool processed_ = true;  // text_ holds the value
  bool national_ = false;
};

// U&'...' [UESCAPE 'c']: a Unicode string whose escapes (c and four hex
// digits, c+ and six, cc for c itself) are processed once, on UTF-16, when
// the value is first asked.  The stream and Equals use the text as written
// between the quotes (quotes doubled) and the escape character, compared
// exactly.
class TqrSqlUnicodeLiteral : public TqrSqlFieldNode<TqrSqlUnicodeLiteral, TqrSqlLiteral> {
  QR_SQL_NODE(TqrSqlUnicodeLiteral, TqrSqlLiteral)
 public:
  explicit TqrSqlUnicodeLiteral(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // Text as WideString, then the escape character as WideString.
  static std::span<const TqrSqlField<TqrSqlUnicodeLiteral>> Fields();
  // " U&'text'", then " UESCAPE 'c'" unless c is the backslash.
  std::u16string ToString() const override;
  TqrFieldType GetDataType(TqrSqlContext*) override { return TqrFieldType::qrtWideString; }
  void GetValue(TqrSqlContext* context, Variant& value) override;

  // Appends one quoted part read from the source.
  void AddToken(TqrSqlTokenRef token);
  // The first part's " at line %d, pos %d"; empty for a literal not parsed.
  std::string PositionText() const { return parts_.empty() ? std::string() : parts_.front().PositionText(); }
  void SetEscapeToken(TqrSqlTokenRef token) {
    escapeToken_ = token;
    escape_.clear();
    processed_ = false;
  }
  // The parts joined as written (quotes doubled, escapes unprocessed).
  std::u16string GetRawText() const;
  void SetRawText(std::u16string text);
  // The stored escape, else the escape token's text, else a backslash.
  std::u16string GetEscape() const;
  void SetEscape(std::u16string escape);
  // The value: escapes processed and quotes undoubled, once.  Raises
  // EqrSqlException for a bad escape character or sequence.
  const std::u16string& GetText() const;

 private:
  std::vector<TqrSqlTokenRef> parts_;
  std::u16string raw_;
  TqrSqlTokenRef escapeToken_;
  std::u16string escape_;
  mutable std::u16string value_;
  mutable bool processed_ = false;
};

// X'hex' ... or [hex]: bytes.  The stream and Equals use the quoted text as
// written (quotes included) and the bracketed text.
class TqrSqlBlobLiteral : public TqrSqlFieldNode<TqrSqlBlobLiteral, TqrSqlLiteral> {
  QR_SQL_NODE(TqrSqlBlobLiteral, TqrSqlLiteral)
 public:
  explicit TqrSqlBlobLiteral(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // QuotedText, then BracketText, as AnsiString.
  static std::span<const TqrSqlField<TqrSqlBlobLiteral>> Fields();
  // The form it was written in: " X'...'" or " [...]".
  std::u16string ToString() const override;
  TqrFieldType GetDataType(TqrSqlContext*) override { return TqrFieldType::qrtBlob; }
  // Its bytes, as a BLOB field's value holds them.
  void GetValue(TqrSqlContext* context, Variant& value) override;

  // Appends one quoted part read from the source.
  void AddToken(TqrSqlTokenRef token);
  void SetBracketToken(TqrSqlTokenRef token) { bracket_.SetToken(token); }
  std::string GetQuotedText() const;
  void SetQuotedText(std::string_view text);
  std::string GetBracketText() const { return bracket_.Get(); }
  void SetBracketText(std::string_view text) { bracket_.Set(text); }
  // The bytes of the hexadecimal digits (of every quoted part, without its
  // quotes, or between the brackets); converted once.  Raises "Invalid
  // character in BLOB literal:%s".
  const std::vector<uint8_t>& GetBytes() const;

 private:
  std::vector<TqrSqlTokenRef> parts_;
  std::string quoted_;
  TqrSqlTokenText bracket_;
  mutable std::vector<uint8_t> bytes_;
  mutable bool parsed_ = false;
};

// INTERVAL [-] 'text' field [TO field]: the text as written (quotes
// included), start and end field codes 1 YEAR .. 6 SECOND (end 0: none).
class TqrSqlIntervalLiteral : public TqrSqlFieldNode<TqrSqlIntervalLiteral, TqrSqlTextLiteral> {
  QR_SQL_NODE(TqrSqlIntervalLiteral, TqrSqlTextLiteral)
 public:
  explicit TqrSqlIntervalLiteral(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // EndField and StartField as Integer, the text, Negative.
  static std::span<const TqrSqlField<TqrSqlIntervalLiteral>> Fields();
  std::u16string ToString() const override;
  TqrFieldType GetDataType(TqrSqlContext*) override { return TqrFieldType::qrtInterval; }

  uint8_t StartField = 1;
  uint8_t EndField = 0;
  bool Negative = false;

  // Intervals have no value of their own: the empty text.
  void GetValue(TqrSqlContext* context, Variant& value) override;
  // The date-time moved by the interval (months keep the day unless the
  // target month is shorter); a Negative interval moves the other way.
  // The text is read on first use: "Invalid character in interval
  // literal%s:%s", "Syntax error in interval literal" with the separator
  // expected.
  double AddToDateTime(double dateTime) override;
  double SubtractFromDateTime(double dateTime) override;

 private:
  // The amounts read from the text; not copied, not streamed.
  void Parse();
  double Shift(double dateTime, int sign);
  bool parsed_ = false;
  int32_t years_ = 0, monthsOrMinutes_ = 0, days_ = 0, hours_ = 0, seconds_ = 0;
};

// T moved by hours, minutes and seconds (negative amounts move back), each
// carry applied once; a time still out of range raises the time-encoding
// error.
double qrSqlAddTimeToDateTime(double dateTime, int32_t hours, int32_t minutes, int32_t seconds);

// The literal classes of this module, in their stream order.
void qrRegisterSqlLiterals();
void qrUnregisterSqlLiterals();

}  // namespace qr
