/*
 * Turns filter text into an expression blob in one pass, with a recursive-descent parser that
 * reads one token ahead. Run loads the first token, the methods for OR, AND, NOT and comparisons
 * call each other from loosest to tightest binding, and each returns the number of a node made in
 * a shared builder, which Build finally serializes from the root. A literal has no type until it
 * meets a field: the comparison step hands it to qrFilterConstant, which picks the constant node
 * from the field's category. Syntax errors are thrown with their position, while conversion
 * failures come back as false with a reason that the parser turns into such an error.
 */
#include "client/filter_text.h"
#include "client/platform_dataset.h"
#include "dictionary/can_expression.h"
#include "foundation/datetime.h"
#include "foundation/format.h"
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace qr {
namespace {



// Compares ASCII words without regard to case, as keywords need. The casts to unsigned char
// matter, because tolower is undefined for negative char values, which bytes above 127 can be.
bool FilterSameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// 'yyyy-mm-dd', 'yyyy-mm-dd hh:nn[:ss]' or 'hh:nn[:ss]' (with date or time
// parts as asked); false for anything else.
bool ParseFilterDateTime(std::string_view text, bool wantDate, bool wantTime, TDateTime& out) {
  // The lambdas below share the read position "at" and move it forward on success, so the
  // conditions that chain them with || must keep their left-to-right order.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  size_t at = 0;
  // Reads at most digitsMax digits and succeeds if it found at least digitsMin. For '20245-01-01'
  // the year takes 2024 and stops, and the following expect('-') then fails on the 5.
  auto number = [&](int digitsMin, int digitsMax, int& value) {
    size_t start = at;
    value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) &&
           static_cast<int>(at - start) < digitsMax)
      value = value * 10 + (text[at++] - '0');
    return static_cast<int>(at - start) >= digitsMin;
  };
  auto expect = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  TDateTime date = 0, time = 0;
  bool haveDate = false;
  if (wantDate) {
    if (!number(4, 4, y) || !expect('-') || !number(1, 2, mo) || !expect('-') || !number(1, 2, d)) return false;
    // The digit counts alone would let '2024-02-30' through; the encoder rejects dates that do not
    // exist.
    if (!TryEncodeDate(y, mo, d, date)) return false;
    haveDate = true;
    // A date alone is enough even where a time is also wanted, so a date-time field accepts
    // '2024-03-05' and gets a time part of zero.
    if (at == text.size()) {
      out = date;
      return true;
    }
    if (!wantTime || !expect(' ')) return false;
  }
  if (!wantTime) return false;
  if (!number(1, 2, h) || !expect(':') || !number(2, 2, mi)) return false;
  // After the minutes the text must either end or go on with ':ss'. '9:05' gives 09:05:00, while
  // '9:5' already failed above because minutes need two digits.
  if (at < text.size() && (!expect(':') || !number(2, 2, sec))) return false;
  // Trailing characters are refused here, so '10:30:00x' is not taken as a time.
  if (at != text.size() || !TryEncodeTime(h, mi, sec, 0, time)) return false;
  out = haveDate ? qrComposeDateTime(date, time) : time;
  return true;
}

// The text as a number: an integer when it has no fraction or exponent.
bool ParseFilterNumber(std::string_view text, bool& integral, int64_t& i, double& d) {
  std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // The spelling decides the type: '10' is tried as an integer, '10.0' and '1e1' go straight to
  // double.
  integral = s.find_first_of(".eE") == std::string::npos;
  if (integral) {
    i = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0 && end == s.c_str() + s.size()) return true;
    // An integer too large for 64 bits falls through to the double conversion:
    // 99999999999999999999 sets errno to ERANGE in strtoll and comes back as about 1e20 with
    // integral false. Text with trailing letters, such as '12abc', also gets here but fails below,
    // since strtod does not reach its end either.
    integral = false;
  }
  errno = 0;
  d = std::strtod(s.c_str(), &end);
  return errno == 0 && end == s.c_str() + s.size() && std::isfinite(d);
}

}  // namespace

// The field's category chooses the node kind, and the value's own type only decides how it is
// converted. On false, why holds the reason and node must not be used.
bool qrFilterConstant(TqrCanExprBuilder& b, const TqrFilterField& field, const Variant& value, uint32_t& node,
                      std::string& why) {
  const TqrFieldCategory category = qrFieldCategory(field.Type);
  const bool text = value.IsText();
  const std::string shown = text ? value.AsString() : std::string();
  try {
    switch (category) {
      case TqrFieldCategory::Character:
      case TqrFieldCategory::String:
      case TqrFieldCategory::Guid:
        node = b.String(value.AsString());
        return true;
      case TqrFieldCategory::Boolean:
        // Text must spell true or false; a number written in the filter arrives as text too, so
        // '1' is refused for a Boolean field.
        if (text) {
          if (FilterSameWord(shown, "true") || FilterSameWord(shown, "false")) {
            node = b.Boolean(FilterSameWord(shown, "true"));
            return true;
          }
          why = "'" + shown + "' is not a Boolean value";
          return false;
        }
        node = b.Boolean(value.AsBoolean());
        return true;
      case TqrFieldCategory::Integer:
      case TqrFieldCategory::Float:
      case TqrFieldCategory::Decimal: {
        bool integral = false;
        int64_t i = 0;
        double d = 0;
        if (text) {
          if (!ParseFilterNumber(shown, integral, i, d)) {
            why = "'" + shown + "' is not a number";
            return false;
          }
        } else if (value.IsOrdinal() && value.VarType() != varBoolean) {
          // Ordinals keep their full 64-bit precision, which a double would lose above 2^53.
          // Booleans are kept out of this branch and converted through AsDouble.
          integral = true;
          i = value.AsInt64();
        } else {
          d = value.AsDouble();
        }
        // The node kind follows the constant and not the field, so an integer field compared with
        // 1.5 gets a Double node and the fraction is not cut off.
        node = integral ? b.Int64(i) : b.Double(d);
        return true;
      }
      case TqrFieldCategory::Temporal: {
        // Date and time fields each switch off the other part; a date-time field leaves both on.
        const bool wantDate = field.Type != TqrFieldType::qrtTime;
        const bool wantTime = field.Type != TqrFieldType::qrtDate;
        TDateTime v = 0;
        if (text) {
          if (!ParseFilterDateTime(shown, wantDate, wantTime, v)) {
            why = "'" + shown + "' is not a " +
                  (field.Type == TqrFieldType::qrtDate ? "date (yyyy-mm-dd)"
                                             : field.Type == TqrFieldType::qrtTime ? "time (hh:nn[:ss])"
                                                                         : "date-time (yyyy-mm-dd[ hh:nn[:ss]])");
            return false;
          }
        } else {
          v = value.AsDateTime();
        }
        TTimeStamp ts;
        if (!TryDateTimeToTimeStamp(v, ts)) {
          why = "the date is out of range";
          return false;
        }
        // Only the part the field stores goes into the node, so a full date-time value given for a
        // date field loses its time, and one given for a time field loses its date.
        if (field.Type == TqrFieldType::qrtDate) node = b.Date(ts.Date);
        else if (field.Type == TqrFieldType::qrtTime) node = b.Time(ts.Time);
        else node = b.TimeStamp(TimeStampToMSecs(ts));
        return true;
      }
      default:
        why = "field '" + field.Name + "' cannot be compared";
        return false;
    }
  } catch (const Exception& e) {
    // Conversions in Variant and the builder may throw; catching them here lets the parser add the
    // literal's position to the message.
    why = e.Message();
    return false;
  }
}

namespace {

struct FilterToken {
  enum Kind { End, Name, Text, Number, Op, LParen, RParen } kind = End;
  std::string text;
  size_t pos = 0;  // from 1
};

// Serves one compilation: the read position, current token and builder are never reset. It keeps a
// view of the text and a reference to the lookup, so both must outlive it.
class FilterParser {
 public:
  FilterParser(std::string_view text, const TqrFilterFieldLookup& fields, TqrFilterOptions options)
      : text_(text), fields_(fields), options_(options) {}

  std::vector<uint8_t> Run() {
    Next();
    if (token_.kind == FilterToken::End) return {};
    const uint32_t root = Or(0);
    // Or stops at the first token it cannot use, so leftovers such as the second name in "A = 1 B
    // = 2" have to be caught here or they would be ignored silently.
    if (token_.kind != FilterToken::End) Fail(token_.pos, "unexpected '" + token_.text + "'");
    return builder_.Build(root);
  }

 private:
  // Operands are either a field or a literal; literals take their type from
  // the field they meet.
  struct FilterOperand {
    bool isField = false;
    TqrFilterField field;
    FilterToken literal;
  };
  // Caps the recursion of Not, so long chains of NOT or '(' end in an error instead of exhausting
  // the stack. Two hundred levels pass, the next one fails.
  static constexpr int kMaxDepth = 200;

  [[noreturn]] void Fail(size_t pos, const std::string& what) const {
    throw EDatabaseError(Format("Filter expression error at position %d: %s", {static_cast<int>(pos), what}));
  }

  // Replaces token_ with the next token and leaves at_ just behind it. At the end of the text the
  // kind stays End, with a position one past the last character.
  void Next() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    token_ = FilterToken{};
    token_.pos = at_ + 1;
    if (at_ >= text_.size()) return;
    const char c = text_[at_];
    if (c == '(' || c == ')') {
      token_.kind = c == '(' ? FilterToken::LParen : FilterToken::RParen;
      token_.text = c;
      ++at_;
    } else if (c == '=' || c == '<' || c == '>') {
      token_.kind = FilterToken::Op;
      token_.text = c;
      ++at_;
      // Takes the longest operator, so '<=' is one token and not '<' followed by '='. Only <>, <=
      // and >= are joined.
      if (at_ < text_.size() && ((c == '<' && (text_[at_] == '>' || text_[at_] == '=')) ||
                                 (c == '>' && text_[at_] == '=')))
        token_.text += text_[at_++];
    } else if (c == '\'') {
      token_.kind = FilterToken::Text;
      ++at_;
      for (;;) {
        if (at_ >= text_.size()) Fail(token_.pos, "unterminated text literal");
        if (text_[at_] == '\'') {
          // A doubled quote stands for one quote inside the literal: 'O''Brien' yields O'Brien. A
          // single quote ends it.
          if (at_ + 1 < text_.size() && text_[at_ + 1] == '\'') {
            token_.text += '\'';
            at_ += 2;
            continue;
          }
          ++at_;
          break;
        }
        token_.text += text_[at_++];
      }
    } else if (c == '[') {
      token_.kind = FilterToken::Name;
      const size_t close = text_.find(']', at_);
      if (close == std::string_view::npos) Fail(token_.pos, "unterminated field name");
      token_.text = std::string(text_.substr(at_ + 1, close - at_ - 1));
      at_ = close + 1;
      // Marks a bracketed name so that IsWord never takes it for a keyword, which makes a field
      // called [and] or [true] usable. The early return skips the reset at the end of the method.
      quotedName_ = true;
      return;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               ((c == '-' || c == '+' || c == '.') && at_ + 1 < text_.size() &&
                (std::isdigit(static_cast<unsigned char>(text_[at_ + 1])) || text_[at_ + 1] == '.'))) {
      token_.kind = FilterToken::Number;
      size_t end = at_ + 1;
      // Letters are swallowed along with digits, so '12abc' becomes one token that later fails as
      // a number. A sign continues the number only after e or E: '1e-5' is one token, '2-1' is
      // two.
      while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '.' ||
                                    ((text_[end] == '-' || text_[end] == '+') &&
                                     (text_[end - 1] == 'e' || text_[end - 1] == 'E'))))
        ++end;
      token_.text = std::string(text_.substr(at_, end - at_));
      at_ = end;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      token_.kind = FilterToken::Name;
      size_t end = at_ + 1;
      while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_')) ++end;
      token_.text = std::string(text_.substr(at_, end - at_));
      at_ = end;
    } else {
      Fail(token_.pos, std::string("unexpected character '") + c + "'");
    }
    quotedName_ = false;
  }
  bool IsWord(const char* word) const {
    return token_.kind == FilterToken::Name && !quotedName_ && FilterSameWord(token_.text, word);
  }

  // Lowest precedence: "A = 1 or B = 2 and C = 3" groups as A = 1 or (B = 2 and C = 3), because
  // each side is read by And. Repeated ORs group from the left.
  uint32_t Or(int depth) {
    uint32_t left = And(depth);
    while (IsWord("or")) {
      Next();
      left = builder_.Binary(canOR, left, And(depth));
    }
    return left;
  }
  uint32_t And(int depth) {
    uint32_t left = Not(depth);
    while (IsWord("and")) {
      Next();
      left = builder_.Binary(canAND, left, Not(depth));
    }
    return left;
  }
  uint32_t Not(int depth) {
    if (depth > kMaxDepth) Fail(token_.pos, "the expression is nested too deeply");
    if (IsWord("not")) {
      Next();
      // NOT applies to the next NOT, parenthesis or comparison, so "not A = 1 and B = 2" negates
      // just the first comparison. The depth grows here as well, since this is recursion.
      return builder_.Unary(canNOT, Not(depth + 1));
    }
    if (token_.kind == FilterToken::LParen) {
      Next();
      const uint32_t inner = Or(depth + 1);
      if (token_.kind != FilterToken::RParen) Fail(token_.pos, "')' expected");
      Next();
      return inner;
    }
    return Comparison();
  }

  // Reads one side of a comparison and moves past it. Unquoted true and false are literals here
  // even if a field has that name; brackets are needed to reach such a field.
  FilterOperand ReadOperand() {
    FilterOperand o;
    if (token_.kind == FilterToken::Name && !quotedName_ &&
        (FilterSameWord(token_.text, "true") || FilterSameWord(token_.text, "false"))) {
      o.literal = token_;
    } else if (token_.kind == FilterToken::Name) {
      // Catches a keyword in an operand's place, as in "A = and", before the lookup would report
      // it as an unknown field.
      if (!quotedName_ && (IsWord("and") || IsWord("or") || IsWord("not") || IsWord("is") || IsWord("null")))
        Fail(token_.pos, "a field or a value expected, not '" + token_.text + "'");
      if (!fields_ || !fields_(token_.text, o.field)) Fail(token_.pos, "unknown field '" + token_.text + "'");
      o.isField = true;
    } else if (token_.kind == FilterToken::Text || token_.kind == FilterToken::Number) {
      o.literal = token_;
    } else {
      Fail(token_.pos, token_.kind == FilterToken::End ? "a field or a value expected at the end"
                                                 : "a field or a value expected, not '" + token_.text + "'");
    }
    Next();
    return o;
  }

  // Reads "F is [not] null" or "operand operator operand". Since a literal takes its type from the
  // field, at least one side must be a field.
  uint32_t Comparison() {
    const size_t start = token_.pos;
    FilterOperand left = ReadOperand();
    if (IsWord("is")) {
      if (!left.isField) Fail(start, "IS NULL needs a field");
      Next();
      bool negated = false;
      if (IsWord("not")) {
        negated = true;
        Next();
      }
      if (!IsWord("null")) Fail(token_.pos, "NULL expected");
      Next();
      return builder_.Unary(negated ? canNotBlank : canIsBlank, FieldNode(left.field));
    }
    if (token_.kind != FilterToken::Op) Fail(token_.pos, "a comparison operator expected");
    const std::string op = token_.text;
    const size_t opPos = token_.pos;
    Next();
    FilterOperand right = ReadOperand();
    // Next produces only six operator spellings, so what is left after the five tests is '>='.
    uint32_t code = op == "=" ? canEQ : op == "<>" ? canNE : op == "<" ? canLT : op == ">" ? canGT
                  : op == "<=" ? canLE : canGE;
    if (!left.isField && !right.isField) Fail(start, "a comparison needs a field");
    const bool ci = (options_ & qrFilterOption(foCaseInsensitive)) != 0;
    if (left.isField && right.isField)
      return builder_.Compare(code, ci, 0, FieldNode(left.field), FieldNode(right.field));
    // The field's side stays where it was written.
    const bool fieldLeft = left.isField;
    const TqrFilterField& field = fieldLeft ? left.field : right.field;
    FilterToken literal = fieldLeft ? right.literal : left.literal;
    uint16_t partial = 0;
    const TqrFieldCategory category = qrFieldCategory(field.Type);
    const bool textField = category == TqrFieldCategory::String || category == TqrFieldCategory::Character ||
                           category == TqrFieldCategory::Guid;
    // 'Smi*' with '=' becomes the text Smi with a partial length of 3. The star stays an ordinary
    // character for other operators, for fields that are not text, and when the options ask for
    // whole values.
    if (textField && literal.kind == FilterToken::Text && code == canEQ && !literal.text.empty() &&
        literal.text.back() == '*' && (options_ & qrFilterOption(foNoPartialCompare)) == 0) {
      literal.text.pop_back();
      if (literal.text.empty()) return builder_.Unary(canNotBlank, FieldNode(field));  // '*' alone: any value
      partial = static_cast<uint16_t>(std::min<size_t>(literal.text.size(), 0xFFFF));
    }
    Variant value;
    // Only true and false arrive as a Name literal, so this gives a real Boolean. Numbers stay
    // text: a text field then compares with the digits as written, and a numeric field has them
    // parsed in qrFilterConstant.
    if (literal.kind == FilterToken::Name) value = Variant(FilterSameWord(literal.text, "true"));
    else if (literal.kind == FilterToken::Number && !textField) value = Variant(literal.text);
    else value = Variant(literal.text);
    if (literal.kind == FilterToken::Name && qrFieldCategory(field.Type) != TqrFieldCategory::Boolean)
      Fail(literal.pos, "'" + literal.text + "' compared with field '" + field.Name + "' which is not Boolean");
    // Checked before the conversion so that an unquoted 2024 gets a hint about the quoted form
    // instead of a general message.
    if (literal.kind == FilterToken::Number && category == TqrFieldCategory::Temporal)
      Fail(literal.pos, "a number compared with the date field '" + field.Name + "'; write 'yyyy-mm-dd'");
    uint32_t constant = 0;
    std::string why;
    if (!qrFilterConstant(builder_, field, value, constant, why)) Fail(literal.pos, why);
    const uint32_t f = FieldNode(field);
    (void)opPos;
    // Operands keep the order in which they were written, because the operator is not mirrored: "5
    // < Qty" has to stay constant, less-than, field.
    return fieldLeft ? builder_.Compare(code, ci, partial, f, constant)
                     : builder_.Compare(code, ci, partial, constant, f);
  }

  uint32_t FieldNode(const TqrFilterField& field) { return builder_.Field(field.Number, field.Name); }

  std::string_view text_;
  const TqrFilterFieldLookup& fields_;
  TqrFilterOptions options_;
  TqrCanExprBuilder builder_;
  FilterToken token_;
  size_t at_ = 0;
  bool quotedName_ = false;
};

}  // namespace

// The parser is a temporary that lives until Run has returned, so its view and reference to the
// arguments hold for the whole compilation.
std::vector<uint8_t> qrCompileFilterText(std::string_view text, const TqrFilterFieldLookup& fields,
                                         TqrFilterOptions options) {
  return FilterParser(text, fields, options).Run();
}

}  // namespace qr
