// sql-eval: conditions and value expressions evaluated against records
// given on the command line, through the engine's SqlRowEvaluator, so the
// SQL evaluation rules (types, three-valued logic, errors with positions)
// can be checked from the shell.
#include "foundation/datetime.h"
#include "foundation/hex.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include "qrtool.h"
#include "record_text.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/lex/qrSQLTok.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlContext.h"
#include "sql_proxy_tables.h"
#include "startup/engine_startup.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qrtool {
namespace {

constexpr const char* kEvalName = "sql-eval";

// Carries a usage message out of the parsing helpers. It is not derived from std::exception, so a
// handler for that type does not catch it; SqlEval has a separate handler for it at each step that
// can throw it.
struct EvalUsage {
  std::string why;
};

// Options given with --opt, answered to the statement as its option chain.
class EvalOptions : public qr::TqrSqlOptionSource {
 public:
  bool GetOption(std::string_view name, std::string& value) const override {
    // The pairs are walked one by one because SameWord decides whether a name matches, not the
    // map's exact order. A name that is not found leaves value untouched.
    for (const auto& [k, v] : values)
      if (SameWord(k, std::string(name).c_str())) {
        value = v;
        return true;
      }
    return false;
  }
  // Filled from --opt. Giving the same spelling twice keeps the later value.
  std::map<std::string, std::string> values;
};

// TYPE[:SIZE[:DECIMALS]][@LCID] after a name.
qr::SqlRowField ParseEvalType(const std::string& name, const std::string& text, const std::string& what) {
  qr::SqlRowField f;
  f.Name = name;
  std::string typeText = text;
  // The locale is cut off before the type is parsed. "ShortString:20@0x0409" gives the type text
  // "ShortString:20" and the locale text "0x0409", which is stored as 1033.
  size_t at = text.find('@');
  if (at != std::string::npos) {
    typeText = text.substr(0, at);
    std::string lcid = text.substr(at + 1);
    char* end = nullptr;
    // Base 0 lets the prefix choose the number system: 0x0409 is hexadecimal and 1033 decimal. A
    // leading 0 alone means octal, so "0409" stops at the 9 and is refused because text is left
    // over. Zero is refused as well, which leaves 0 in Locale to mean that none was given.
    unsigned long v = std::strtoul(lcid.c_str(), &end, 0);
    if (lcid.empty() || *end || v == 0 || v > 0xFFFF) throw EvalUsage{"the locale of " + what + " is not an LCID: " + Quoted(lcid)};
    f.Locale = uint32_t(v);
  }
  FieldTypeSpec spec;
  // The error object tests true when something is wrong, and its part says which piece of the text
  // to name. Size and decimals share one message with the allowed range.
  if (FieldTypeSpecError e = ParseFieldTypeSpec(typeText, spec)) {
    if (e.part == FieldTypeSpecError::kType) throw EvalUsage{"unknown type " + Quoted(e.text) + " in " + what};
    throw EvalUsage{"the " + std::string(e.part == FieldTypeSpecError::kSize ? "size" : "decimals") + " " +
                    Quoted(e.text) + " of " + what + " must be " + std::to_string(e.low) + ".." +
                    std::to_string(e.high)};
  }
  f.Type = spec.type;
  f.Size = spec.units;
  f.Decimals = spec.decimals;
  return f;
}

// The value a field of that type holds, read from a VALUES item.
qr::Variant EvalValue(const qr::SqlRowField& f, const Token& token, const std::string& what) {
  using FT = qr::TqrFieldType;
  try {
    // Only the bare word is a Null; "NULL" in quotes is a text of four letters.
    if (!token.quoted && token.text == "NULL") return qr::Variant::Null();
    Token t = token;
    if (IsBytesType(f.Type)) {
      // Byte fields insist on the prefix, so ordinary text is not taken for bytes by mistake.
      // hex:0A1B passes 0A1B on to FieldValue, without its first four characters.
      if (t.quoted || t.text.rfind("hex:", 0) != 0) Fail(Quoted(t.text) + " is not hex:HEX");
      t.text = t.text.substr(4);
    }
    qr::Variant v = FieldValue(f.Type, t);
    // FieldValue checks and reads the item; this switch then gives the variant the exact kind that
    // belongs to the field type, so that evaluation starts from the same kind of value as a field
    // of that type.
    switch (f.Type) {
      case FT::qrtInt8: return qr::Variant(v.AsShortInt());
      case FT::qrtInt16: return qr::Variant(v.AsSmallint());
      case FT::qrtInt32:
      case FT::qrtAutoInc: return qr::Variant(v.AsInteger());
      case FT::qrtByte: return qr::Variant(v.AsByte());
      case FT::qrtWord16: return qr::Variant(v.AsWord());
      case FT::qrtWord32: return qr::Variant(v.AsLongWord());
      case FT::qrtSingle: return qr::Variant(v.AsSingle());
      // Currency and the BCD types are converted from the written text rather than from v, so the
      // digits do not pass through whatever kind FieldValue chose. FieldValue has still run
      // before, so what it refuses stays refused.
      case FT::qrtCurrency: return qr::Variant(qr::Variant(t.text).AsCurrency());
      case FT::qrtBCD:
      case FT::qrtFmtBCD: return qr::Variant(qr::Variant(t.text).AsBcd());
      default: break;
    }
    if (IsTextType(f.Type) && f.Type != FT::qrtGuid) {
      std::u16string w = v.AsWideString();
      // The limit counts UTF-16 units, and a size of 0 means no limit. With size 3, "abcd" is
      // refused rather than cut.
      if (f.Size > 0 && w.size() > size_t(f.Size))
        Fail(Quoted(t.text) + " is longer than " + std::to_string(f.Size) + " characters");
      if (qr::qrFieldTypeTraits(f.Type).wide) return qr::Variant(w);
      // 8-bit text: the value must survive the default code page.
      std::string bytes = v.AsString();
      // Converting to 8-bit text and back must give the same characters. One that the code page
      // lacks comes back changed, and is reported instead of being silently replaced.
      if (qr::Variant(bytes).AsWideString() != w) Fail(Quoted(t.text) + " does not fit 8-bit text");
      return qr::Variant(bytes);
    }
    return v;
  } catch (const EvalUsage&) {
    throw;
  } catch (const std::exception& e) {
    // Conversion errors do not know which item they belong to, so the field or option is put in
    // front and they go on as usage errors.
    throw EvalUsage{what + ": " + e.what()};
  }
}

std::string FloatText(double d) {
  char buf[64];
  // Fifteen significant digits hide the last binary rounding: 0.1 + 0.2 prints as 0.3.
  std::snprintf(buf, sizeof buf, "%.15G", d);
  std::string s = buf;
  size_t e = s.find('E');
  // C writes the exponent with a sign and at least two digits. The rest of the function drops the
  // plus and the leading zeros: 1E+20 becomes 1E20 and 1E-07 becomes 1E-7. Text without an E is
  // returned unchanged.
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e), exp = s.substr(e + 1);
  std::string sign;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    if (exp[0] == '-') sign = "-";
    exp = exp.substr(1);
  }
  size_t nz = exp.find_first_not_of('0');
  exp = nz == std::string::npos ? "0" : exp.substr(nz);
  return mantissa + "E" + sign + exp;
}

// Units of 10^-scale as a decimal without trailing zeros.
std::string ScaledText(__int128 units, int scale) {
  bool negative = units < 0;
  // The sign is removed in unsigned arithmetic, because negating the lowest signed value would
  // overflow.
  unsigned __int128 u = negative ? -(unsigned __int128)units : (unsigned __int128)units;
  std::string digits;
  // Runs at least once, so 0 gives the digit "0" and not an empty text.
  do {
    digits.insert(digits.begin(), char('0' + int(u % 10)));
    u /= 10;
  } while (u);
  while (int(digits.size()) <= scale) digits.insert(digits.begin(), '0');
  // The padding above leaves at least one digit before the point. For -50 with scale 4, "50"
  // becomes "00050", is split into "0" and "0050", and prints as -0.005. When the whole fraction
  // is zero the point goes too: 120000 prints as 12.
  std::string intPart = digits.substr(0, digits.size() - scale), frac = digits.substr(digits.size() - scale);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return (negative ? "-" : "") + intPart + (frac.empty() ? "" : "." + frac);
}

std::string DateText(double d) {
  int y, m, day;
  qr::DecodeDate(d, y, m, day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, day);
  return buf;
}

std::string TimeText(double d) {
  int h, mi, s, ms;
  qr::DecodeTime(d, h, mi, s, ms);
  char buf[32];
  // Fixed widths keep lines comparable: a quarter second after five past nine prints as
  // 09:05:00.250.
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", h, mi, s, ms);
  return buf;
}

std::string ResultText(qr::TqrFieldType type, const qr::Variant& v) {
  using FT = qr::TqrFieldType;
  // Booleans come before the general Null test because a missing truth value is printed as
  // UNKNOWN, not NULL. Empty and Null count alike here but are told apart for the other types.
  if (type == FT::qrtBoolean) {
    if (v.IsEmptyOrNull()) return "UNKNOWN";
    return v.AsBoolean() ? "TRUE" : "FALSE";
  }
  if (v.IsNull()) return "NULL";
  if (v.IsEmpty()) return "EMPTY";
  if (v.IsArray()) return "hex:" + qr::qrBytesToHex(v.Bytes());
  // Dates and times are chosen by the result type, since the variant alone does not say whether a
  // number of days is meant as a date, a time or both.
  switch (type) {
    case FT::qrtDate: return DateText(v.AsDateTime());
    case FT::qrtTime: return TimeText(v.AsDateTime());
    case FT::qrtDateTime: return DateText(v.AsDateTime()) + " " + TimeText(v.AsDateTime());
    default: break;
  }
  // Text is put in quotes, so a text NULL or 12 differs from a Null or a number in the output.
  if (v.IsText()) return "\"" + qr::qrSqlEscapedText(v.AsWideString()) + "\"";
  switch (v.VarType()) {
    // Currency is held in units of 1/10000, hence the scale of 4: 12500 prints as 1.25.
    case qr::varCurrency: return ScaledText(v.AsCurrency().Value, 4);
    // A BCD value is taken through currency, so at most four decimals are printed.
    case qr::varFMTBcd: return ScaledText(qr::Variant(v).AsCurrency().Value, 4);
    case qr::varSingle:
    case qr::varDouble: return FloatText(v.AsDouble());
    // Reached when the variant is a date but the result type is not; it then prints as its plain
    // day number.
    case qr::varDate: return FloatText(v.AsDouble());
    case qr::varBoolean: return v.AsBoolean() ? "TRUE" : "FALSE";
    // Unsigned 64-bit values have their own case because the upper half of their range does not
    // fit the signed conversion used for the remaining kinds.
    case qr::varUInt64: return std::to_string(v.AsUInt64());
    default: return std::to_string(v.AsInt64());
  }
}

// The error's own text: no product prefix, no code suffix.
std::string EvalErrorText(const std::exception& e) {
  std::string text = e.what();
  if (const auto* engine = dynamic_cast<const qr::EqrBaseException*>(&e)) text = engine->GetErrorText();
  // The prefix is nine characters long with its blank; the number has to follow the literal if
  // that changes.
  if (text.rfind("QuarlDB: ", 0) == 0) text = text.substr(9);
  // The last " [$" is taken, and only when the text also ends in a bracket: "Bad value [$2A01]"
  // becomes "Bad value". A bracketed part in the middle of a message stays.
  size_t code = text.rfind(" [$");
  if (code != std::string::npos && text.back() == ']') text.erase(code);
  // Escaping keeps a message with line breaks on one output line, which scripts counting lines
  // rely on.
  return qr::qrSqlEscapedText(qr::qrUtf8ToWide(text));
}

struct VarSpec {
  qr::SqlRowField field;
  qr::Variant value;
};

// What the command line asks for: the record layout and its rows, the
// parameters and variables, the options, the clock, the tables of the
// sub-queries and the expressions.
struct EvalRequest {
  std::vector<qr::SqlRowField> fields;
  // Kept as written, because --fields may come after --row on the command line; ReadEvalInputs
  // splits and converts them once the layout is known.
  std::vector<std::string> rows;
  std::vector<std::pair<qr::SqlRowField, Token>> params;
  std::vector<std::pair<qr::SqlRowField, Token>> vars;
  EvalOptions options;
  uint32_t locale = 0;
  qr::TDateTime now = 0;
  // Tells a given time stamp from a missing one, so that a day number of 0 stays a valid --now.
  bool haveNow = false;
  bool agg = false, reduce = false;
  std::vector<std::string> exprs;
  std::vector<std::pair<std::string, std::string>> tableFiles;
};

// The command line into `r`; EvalUsage (or a parse error) for what it
// cannot take.
void ParseEvalArgs(const Args& a, EvalRequest& r) {
  // Moves the caller's index on to the value, so the loop does not read it again as an argument.
  // The next word is taken whatever it looks like, even with leading dashes.
  auto value = [&](size_t& i) -> const std::string& {
    if (i + 1 >= a.size()) throw EvalUsage{a[i] + " needs a value"};
    return a[++i];
  };
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    if (arg == "--fields") {
      // A later --fields replaces the earlier layout, whereas --row, --param, --var and --table
      // add up.
      r.fields.clear();
      for (const Token& item : SplitValues(value(i))) {
        size_t colon = item.text.find(':');
        if (colon == std::string::npos || colon == 0)
          throw EvalUsage{"field " + Quoted(item.text) + " is not NAME:TYPE"};
        r.fields.push_back(ParseEvalType(item.text.substr(0, colon), item.text.substr(colon + 1),
                                         "field " + Quoted(item.text.substr(0, colon))));
      }
    } else if (arg == "--row") {
      r.rows.push_back(value(i));
    } else if (arg == "--param") {
      const std::string& p = value(i);
      // The first equals sign separates type and value, so the value itself may contain more of
      // them. A value with a comma has to be quoted, or it is split into two items and refused.
      size_t eq = p.find('=');
      if (eq == std::string::npos) throw EvalUsage{"--param " + Quoted(p) + " is not TYPE=VALUE"};
      std::vector<Token> items = SplitValues(p.substr(eq + 1));
      if (items.size() != 1) throw EvalUsage{"--param " + Quoted(p) + " holds more than one value"};
      // A parameter has no name, so "?" stands in for it; parameters are matched by their order.
      r.params.emplace_back(ParseEvalType("?", p.substr(0, eq), "--param " + Quoted(p)), items[0]);
    } else if (arg == "--var") {
      const std::string& p = value(i);
      size_t eq = p.find('='), colon = p.find(':');
      // The colon must come before the equals sign, or it belongs to the value: "v=12:30" is
      // refused. In "d:Date=2020-01-31" the colon is at 1 and the sign at 6, so the type is the 4
      // characters from 2 on.
      if (eq == std::string::npos || colon == std::string::npos || colon == 0 || colon > eq)
        throw EvalUsage{"--var " + Quoted(p) + " is not NAME:TYPE=VALUE"};
      std::vector<Token> items = SplitValues(p.substr(eq + 1));
      if (items.size() != 1) throw EvalUsage{"--var " + Quoted(p) + " holds more than one value"};
      r.vars.emplace_back(ParseEvalType(p.substr(0, colon), p.substr(colon + 1, eq - colon - 1), "--var " + Quoted(p)),
                          items[0]);
    } else if (arg == "--opt") {
      const std::string& p = value(i);
      size_t eq = p.find('=');
      if (eq == std::string::npos || eq == 0) throw EvalUsage{"--opt " + Quoted(p) + " is not NAME=VALUE"};
      r.options.values[p.substr(0, eq)] = p.substr(eq + 1);
    } else if (arg == "--locale") {
      const std::string& l = value(i);
      char* end = nullptr;
      unsigned long v = std::strtoul(l.c_str(), &end, 0);
      if (l.empty() || *end || v == 0 || v > 0xFFFF) throw EvalUsage{"--locale " + Quoted(l) + " is not an LCID"};
      r.locale = uint32_t(v);
    } else if (arg == "--now") {
      const std::string& n = value(i);
      try {
        // The parser's own exception is replaced, so that the message shows the expected form.
        r.now = ParseDateTime(n, true, true);
      } catch (const std::exception&) {
        throw EvalUsage{"--now " + Quoted(n) + " is not YYYY-MM-DD hh:mm:ss[.zzz]"};
      }
      r.haveNow = true;
    } else if (arg == "--table") {
      const std::string& t = value(i);
      size_t eq = t.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == t.size())
        throw EvalUsage{"--table " + Quoted(t) + " is not NAME=FILE"};
      r.tableFiles.emplace_back(t.substr(0, eq), t.substr(eq + 1));
    } else if (arg == "--agg") {
      r.agg = true;
    } else if (arg == "--reduce") {
      r.reduce = true;
    } else if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
      // A single dash does not lead here, so "-a" is an expression. Words longer than two
      // characters that begin with two dashes count as options and are refused when unknown.
      throw EvalUsage{"unknown option " + Quoted(arg)};
    } else if (arg == "-") {
      std::string line;
      // The lines join the list at the place of the "-", between expressions given before and
      // after it. A carriage return from a Windows text is removed; blank lines are kept as
      // expressions.
      while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        r.exprs.push_back(line);
      }
    } else {
      r.exprs.push_back(arg);
    }
  }
  // These checks wait for the end of the loop, since options and expressions may come in any
  // order.
  if (r.exprs.empty()) throw EvalUsage{"no expression given"};
  if (r.agg && r.reduce) throw EvalUsage{"--agg and --reduce exclude each other"};
}

// The rows, parameters and variables in their fields' types.
struct EvalInputs {
  std::vector<qr::SqlRowValues> records;
  std::vector<qr::TqrSqlParamValue> paramValues;
  // The definitions are held by pointer, so the addresses handed to each evaluator stay the same
  // while the vector grows. This struct keeps owning them.
  std::vector<std::unique_ptr<qr::TqrSqlParmDef>> varDefs;
  // Entry i belongs to varDefs[i].
  std::vector<qr::Variant> varValues;
};

// Read before anything is evaluated: a value its field cannot hold is a
// usage error (EvalUsage or the conversion's exception).
void ReadEvalInputs(const EvalRequest& r, EvalInputs& in) {
  for (const std::string& row : r.rows) {
    std::vector<Token> items = SplitValues(row);
    // A row must fill the layout exactly, which makes the shared index of items and fields below
    // valid.
    if (items.size() != r.fields.size())
      throw EvalUsage{"--row " + Quoted(row) + " has " + std::to_string(items.size()) + " values for " +
                      std::to_string(r.fields.size()) + " fields"};
    qr::SqlRowValues record;
    for (size_t i = 0; i < items.size(); ++i)
      record.push_back(EvalValue(r.fields[i], items[i], "field " + Quoted(r.fields[i].Name)));
    in.records.push_back(std::move(record));
  }
  for (auto& [f, t] : r.params) {
    qr::TqrSqlParamValue p;
    // Parameters carry type and locale along with the value, because no field is there to supply
    // them.
    p.Value = EvalValue(f, t, "--param");
    p.DataType = f.Type;
    p.Locale = f.Locale;
    in.paramValues.push_back(std::move(p));
  }
  for (auto& [f, t] : r.vars) {
    auto def = std::make_unique<qr::TqrSqlParmDef>();
    def->Name = f.Name;
    def->DataType = uint8_t(f.Type);
    def->Size = f.Size;
    def->Decimals = f.Decimals;
    def->Locale = int32_t(f.Locale);
    // Value and definition are added together in each round, which keeps both lists the same
    // length. The conversion comes first, so a refused value adds neither.
    in.varValues.push_back(EvalValue(f, t, "--var " + Quoted(f.Name)));
    in.varDefs.push_back(std::move(def));
  }
}

// One expression on every row (on none: once on a row of Nulls), or once
// over all rows with --agg: a line per result, "error: TEXT" for a failure.
// Answers the number of failures.
int EvaluateExpression(const std::string& expr, EvalRequest& r, const EvalInputs& in, ProxyDatabase* tables) {
  int errors = 0;
  // Failures go to stdout, in the place where the result would stand, so line n of the output
  // still belongs to result n.
  auto printError = [&](const std::exception& e) {
    std::printf("error: %s\n", EvalErrorText(e).c_str());
    ++errors;
  };
  std::unique_ptr<qr::SqlRowEvaluator> evaluator;
  qr::TqrFieldType type{};
  try {
    // Each expression gets an evaluator of its own, so nothing set for one reaches the next. The
    // wide text is a temporary that ends with this statement. --agg asks for a select item, the
    // only kind here that is evaluated over a group.
    evaluator =
        std::make_unique<qr::SqlRowEvaluator>(std::u16string_view(qr::qrUtf8ToWide(expr)), r.fields, r.locale, r.now,
                                              r.agg ? qr::SqlEvalKind::SelectItem : qr::SqlEvalKind::Condition);
    evaluator->SetOptions(&r.options);
    if (tables) evaluator->SetDatabase(&tables->Proxy());
    // With fewer values than question marks, all of them are handed over and the shortage is left
    // to the evaluator; taking ParamCount elements would run past the end of the list. Otherwise
    // the first ParamCount are passed: with three --param and one "?", just the first.
    if (evaluator->ParamCount() > int32_t(in.paramValues.size())) {
      std::vector<qr::TqrSqlParamValue> some(in.paramValues);
      evaluator->SetParams(std::move(some));
    } else {
      evaluator->SetParams(
          std::vector<qr::TqrSqlParamValue>(in.paramValues.begin(), in.paramValues.begin() + evaluator->ParamCount()));
    }
    if (r.reduce) {
      // Runs after options, tables and parameters are set, and changes the evaluator itself: the
      // value lines that follow come from the reduced expression.
      evaluator->Reduce();
      std::printf("reduced: %s\n", qr::qrWideToUtf8(evaluator->ConditionText()).c_str());
    }
    std::vector<qr::TqrSqlParmDef*> defs;
    for (auto& d : in.varDefs) defs.push_back(d.get());
    evaluator->DeclareVariables(defs);
    // Values are set by name once the variables are declared. Each expression starts again from
    // the values on the command line.
    for (size_t i = 0; i < defs.size(); ++i) evaluator->Context().SetValue(defs[i]->Name, in.varValues[i]);
    // Asked last, when parameters and variables have their types. One type serves all result lines
    // of the expression.
    type = evaluator->DataType();
  } catch (const std::exception& e) {
    // One line per row the expression would have had.
    for (size_t n = 0; n < (r.agg ? 1 : std::max<size_t>(in.records.size(), 1)); ++n) printError(e);
    return errors;
  }
  auto print = [&](const qr::Variant& v) {
    std::printf("%s %s\n", std::string(qr::qrFieldTypeEnumName(type)).c_str(), ResultText(type, v).c_str());
  };
  if (r.agg) {
    try {
      qr::Variant v;
      evaluator->GetGroupValue(in.records, v);
      print(v);
    } catch (const std::exception& e) {
      printError(e);
    }
    return errors;
  }
  // Each row has its own try block, so a failing row prints its error and the next one is still
  // evaluated.
  auto once = [&](const qr::SqlRowValues& record) {
    try {
      qr::Variant v;
      evaluator->GetValue(record, v);
      print(v);
    } catch (const std::exception& e) {
      printError(e);
    }
  };
  // Without rows one record is made with a Null for each field; with no fields either, it is an
  // empty record, which is enough for an expression of constants.
  if (in.records.empty())
    once(qr::SqlRowValues(r.fields.size(), qr::Variant::Null()));
  else
    for (const auto& record : in.records) once(record);
  return errors;
}

// Arguments are parsed first, then values converted, then tables loaded, and expressions evaluated
// last. A usage error in the first two steps therefore ends the command before a result line is
// printed.
int SqlEval(const Args& a) {
  EvalRequest r;
  try {
    ParseEvalArgs(a, r);
  } catch (const EvalUsage& u) {
    return BadArgument(kEvalName, u.why);
  } catch (const std::exception& e) {
    return BadArgument(kEvalName, e.what());
  }
  // The clock is read once, so all expressions and rows see the same time stamp.
  if (!r.haveNow) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    // Milliseconds become days and a fraction: 43200000 ms after the epoch is 25569.5. No time
    // zone is applied.
    r.now = 25569.0 + double(ms) / 86400000.0;  // the Unix epoch is day 25569
  }

  // Created before values are converted and declared before the tables, so it is destroyed after
  // them.
  qr::EngineStartup startup(qr::Subsystem::Sql);
  EvalInputs in;
  try {
    ReadEvalInputs(r, in);
  } catch (const EvalUsage& u) {
    return BadArgument(kEvalName, u.why);
  } catch (const std::exception& e) {
    return BadArgument(kEvalName, e.what());
  }

  // Tables for sub-queries: an in-memory database behind a database proxy.
  std::unique_ptr<ProxyDatabase> tables;
  if (!r.tableFiles.empty()) {
    try {
      tables = std::make_unique<ProxyDatabase>();
      for (const auto& [name, file] : r.tableFiles) {
        std::string why;
        // 0 means loaded. 2 is a usage error whose reason is in why and still has to be printed;
        // other codes are passed on as the exit code.
        const int loaded = tables->LoadTable(name, file, why);
        if (loaded == 2) return BadArgument(kEvalName, why);
        if (loaded != 0) return loaded;
      }
    } catch (const std::exception& e) {
      // A table that throws while loading ends the command with one error line, before an
      // expression is tried.
      std::printf("error: %s\n", EvalErrorText(e).c_str());
      return 1;
    }
  }

  int errors = 0;
  // Without --table the pointer is null, and EvaluateExpression then sets no database.
  for (const std::string& expr : r.exprs) errors += EvaluateExpression(expr, r, in, tables.get());
  // The lines say what went wrong; stderr says that something did.
  if (errors) std::fprintf(stderr, "qrtool sql-eval: %d evaluation(s) gave an error\n", errors);
  // The count is reduced to 1, since an exit code of 2 means a usage error.
  return errors ? 1 : 0;
}

}  // namespace

const std::vector<Command>& SqlEvalCommands() {
  // Built once and kept for the life of the program, so the returned reference stays valid.
  static const std::vector<Command> commands = {
      {kEvalName, "SQL conditions and expressions evaluated against records",
       "qrtool sql-eval --fields 'a:Int32,b:Double' --row '3,0.5' 'a * 2 + b' 'a = 3 AND b > 1'",
       "[--agg | --reduce] [--fields SPEC] [--row VALUES]... [--param TYPE=VALUE]... [--var NAME:TYPE[:SIZE[:DECIMALS]]=VALUE]...\n"
       "                [--opt NAME=VALUE]... [--locale LCID] [--now 'YYYY-MM-DD hh:mm:ss[.zzz]'] [--table NAME=FILE]...\n"
       "                EXPR...",
       "Wraps each EXPR as a record filter does, binds its names to the fields (the columns of x)\n"
       "and evaluates it once per --row (once, with every field Null, without rows).  \"-\" reads one\n"
       "EXPR per line from standard input.\n"
       "  --agg           each EXPR is one select item over all rows as one group (SELECT EXPR FROM x),\n"
       "                  aggregates allowed; one line per EXPR\n"
       "  --reduce        each EXPR is first rewritten as a statement rewrites its condition, until\n"
       "                  nothing changes; \"reduced: TEXT\" (its SQL text) comes before its value lines\n"
       "  --fields SPEC   comma-separated NAME:TYPE[:SIZE[:DECIMALS]][@LCID], TYPE as layout takes it\n"
       "                  (NullString:5:1 is a fixed CHAR(5))\n"
       "  --row VALUES    one CSV line in field order: values as written, \"...\" quotes, NULL,\n"
       "                  TRUE/FALSE, YYYY-MM-DD, hh:mm:ss[.zzz], YYYY-MM-DD hh:mm:ss[.zzz], hex:HEX\n"
       "  --param T=V     the values of \"?\" in order;  --var N:T=V  a local variable\n"
       "  --opt N=V       a statement option (NONSTRICTASSIGNMENT, EXTENDED_DATETIME_COMPATIBLE)\n"
       "  --locale LCID   the SQL default locale (0x0409); --now  the statement's time stamp\n"
       "  --table N=FILE  a table of an in-memory database the statement's database proxy reaches\n"
       "                  (for sub-queries), FILE as sql-proxy --table reads it\n"
       "Prints, EXPR by EXPR, one line per row: \"TYPE VALUE\" (TYPE as qrtInt64; a qrtBoolean prints\n"
       "TRUE, FALSE or UNKNOWN; VALUE NULL, EMPTY, a number, a date or time, a \"text\" escaped as\n"
       "sql-tokens escapes it, hex:BYTES), or \"error: MESSAGE\" and goes on.  Exit 1 after an error\n"
       "line, 2 for a usage error (a row value its field cannot hold is one).\n",
       SqlEval},
  };
  return commands;
}

}  // namespace qrtool
