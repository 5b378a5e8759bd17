// dict-write, canexpr-eval, rules-check, defaults-fill: the dictionary stream
// written for another program version, compiled filter expressions evaluated
// on one field, and the validation and default-value rules applied to one
// record.
#include "dictionary/can_expression.h"
#include "dictionary/dictionary_stream_support.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdDefaultValueEngine.h"
#include "dictionary/qrsdFilterEngineSimpleExpression.h"
#include "dictionary/qrsdValidationEngine.h"
#include "foundation/datetime.h"
#include "foundation/hex.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/value_conversion.h"
#include "qrtool.h"
#include "record_text.h"
#include "startup/engine_startup.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qrtool {
namespace {

using qr::qrOwned;
using qr::TqrCanExprBuilder;
using qr::TqrFieldType;
using qr::Variant;
using FT = qr::TqrFieldType;

// The longest line canexpr-eval reads; a comparison is a few dozen bytes.
constexpr size_t kMaxLine = 65536;

// Reads a dictionary stream (validated as a table file's would be) and
// writes it for the peer, or lets the library's refusal reach main.
int DictWrite(const Args& a) {
  // N is parsed as a long long and held to 0..2147483647 before use, so the cast to int32_t
  // further down cannot change it. The argument order is fixed: --peer, N, then the file.
  long long peer;
  if (a.size() != 3) return Usage("dict-write");
  if (a[0] != "--peer") return BadArgument("dict-write", "the first argument must be --peer, not " + Quoted(a[0]));
  if (!ParseIntIn(a[1], 0, INT32_MAX, peer))
    return BadArgument("dict-write", "N " + Quoted(a[1]) + " is not a program version 0..2147483647");
  DictionaryRegistration registration;
  std::vector<uint8_t> input;
  // Nothing is printed here when the read fails; the function just ends with exit status 1.
  if (!ReadInputFile(a[2], input)) return 1;
  qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
  // The stream is given a pointer into input, so that vector has to stay alive and unchanged while
  // the dictionary loads.
  qr::TqrStaticMemoryStream in(input.data(), static_cast<int64_t>(input.size()));
  // The catch covers the load alone. An exception from SaveToStream further down leaves this
  // function instead of being reported as a bad input stream.
  try {
    d->LoadFromStream(in, "");
  } catch (const std::exception& e) {
    return Failure(InputName(a[2]), std::string("not a valid dictionary stream: ") + Escape(e.what()));
  }
  // The result is collected in memory before a byte goes to standard output. If SaveToStream
  // throws halfway, the next program in a pipe gets nothing rather than the front half of a
  // stream.
  qrOwned<qr::TqrMemoryStream> out(qr::create<qr::TqrMemoryStream>());
  d->SaveToStream(*out, static_cast<int32_t>(peer));
  std::fwrite(out->Memory(), 1, static_cast<size_t>(out->GetSize()), stdout);
  return 0;
}

// ---- canexpr-eval ------------------------------------------------------------------------

// Words separated by blanks; "a b" is one word ("" inside stands for ").
bool Tokenize(const std::string& line, std::vector<Token>& out, std::string& error) {
  // Position of the next unread byte; each pass either skips one blank or takes one whole word. On
  // failure the words read so far stay in out, so the caller must go by the return value.
  size_t i = 0;
  while (i < line.size()) {
    // The cast is needed because isspace is undefined for negative values, and bytes of UTF-8 text
    // above 127 are negative where char is signed.
    if (std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    Token t;
    // A quote opens a quoted word only at the word's start. In ab"c it is a plain character, taken
    // by the unquoted branch below.
    if (line[i] == '"') {
      t.quoted = true;
      ++i;
      for (;;) {
        // The line ended inside the quotes. A quoted word cannot run on to the next line, since
        // the caller passes one line at a time.
        if (i >= line.size()) {
          error = "unterminated quote";
          return false;
        }
        if (line[i] == '"') {
          // Two quotes in a row stand for one and the word goes on; a single one closes it. So "a
          // ""b""" becomes a "b", while "" alone is closed at once and gives an empty word.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            t.text += '"';
            i += 2;
            continue;
          }
          // No blank is needed after the closing quote: "a"b gives the two words a and b.
          ++i;
          break;
        }
        t.text += line[i++];
      }
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) t.text += line[i++];
    }
    // Reached for an empty quoted word too, so "" counts as a value or constant. An unquoted word
    // has at least one character, because blanks were skipped before it.
    out.push_back(std::move(t));
  }
  return true;
}

// The constant node: "kind:text", or the kind that suits the field.
TqrCanExprBuilder::Node Constant(TqrCanExprBuilder& b, FT fieldType, const Token& c) {
  // An empty kind means that the word named none, and the field's type then decides.
  std::string kind, text = c.text;
  const size_t colon = text.find(':');
  static const char* const kinds[] = {"string", "bool",  "int16",    "int32",     "int64", "word16", "word32",
                                      "double", "extended", "date", "time", "timestamp", "bytes"};
  // A quoted word is not searched for a kind. An unquoted time such as 10:30 has a colon too, but
  // its prefix 10 is no kind name, so the text stays whole.
  if (!c.quoted && colon != std::string::npos)
    for (const char* k : kinds)
      if (SameWord(text.substr(0, colon), k)) {
        kind = k;
        text = text.substr(colon + 1);
      }
  // The field's type picks the kind. For an integer field 5 becomes an int64 constant, but 5.5 or
  // 1e3 becomes a double, because the point or the e would not parse as an integer. Types that
  // match none of the branches also end up as double.
  if (kind.empty()) {
    const bool dated = fieldType == FT::qrtDate || fieldType == FT::qrtTime || fieldType == FT::qrtDateTime ||
                       fieldType == FT::qrtInterval;
    // Quotes make a string, except where they only hold a date-time's blank.
    if (IsTextType(fieldType) || (c.quoted && !dated)) kind = "string";
    else if (fieldType == FT::qrtBoolean) kind = "bool";
    else if (fieldType == FT::qrtDate) kind = "date";
    else if (fieldType == FT::qrtTime) kind = "time";
    else if (fieldType == FT::qrtDateTime || fieldType == FT::qrtInterval) kind = "timestamp";
    else if (IsBytesType(fieldType)) kind = "bytes";
    else if (IsIntegerType(fieldType) && text.find_first_of(".eE") == std::string::npos) kind = "int64";
    else kind = "double";
  }
  // The word is UTF-8 as typed; it goes through the wide form to reach the library's own narrow
  // string.
  if (kind == "string") return b.String(qr::qrWideStringToString(qr::qrUtf8ToWide(text)));
  if (kind == "bool") {
    if (SameWord(text, "true")) return b.Boolean(true);
    if (SameWord(text, "false")) return b.Boolean(false);
    // The code relies on Fail not returning: otherwise a bad bool would fall through the tests
    // below and be parsed as hex.
    Fail(Quoted(text) + " is not true or false");
  }
  // The limits passed to ParseInteger match the target type here and in the other narrow kinds, so
  // the casts do not cut off a value.
  if (kind == "int16") return b.Int16(static_cast<int16_t>(ParseInteger(text, INT16_MIN, INT16_MAX)));
  if (kind == "int32") return b.Int32(static_cast<int32_t>(ParseInteger(text, INT32_MIN, INT32_MAX)));
  if (kind == "int64") return b.Int64(ParseInteger(text));
  if (kind == "word16") return b.Word16(static_cast<uint16_t>(ParseInteger(text, 0, UINT16_MAX)));
  if (kind == "word32") return b.Word32(static_cast<uint32_t>(ParseInteger(text, 0, UINT32_MAX)));
  if (kind == "double") return b.Double(ParseFloat(text));
  if (kind == "extended") return b.Extended(ParseFloat(text));
  // Only the date half of the time stamp goes into the constant; the time kind below takes the
  // other half, and timestamp joins both into one count of milliseconds.
  if (kind == "date") return b.Date(qr::DateTimeToTimeStamp(ParseDateTime(text, true, false)).Date);
  if (kind == "time") return b.Time(qr::DateTimeToTimeStamp(ParseDateTime(text, false, true)).Time);
  if (kind == "timestamp")
    return b.TimeStamp(qr::TimeStampToMSecs(qr::DateTimeToTimeStamp(ParseDateTime(text, true, true))));
  // What is left is bytes. On a canexpr-eval line of at most 65536 characters, two hex digits per
  // byte give at most 32768 bytes, so the length fits the 16-bit cast.
  const std::vector<uint8_t> bytes = ParseHex(text);
  return b.Constant(3, bytes.data(), static_cast<uint16_t>(bytes.size()));
}

// One comparison OP [CONSTANT] [case] [partial N] of field number n
// (0-based) as a compiled expression.
}  // namespace

// Defined outside the unnamed namespace, so other source files can link to it. It turns the words
// after TYPE and VALUE into the byte form that CreateFromExpr reads. The field's type matters only
// for choosing the constant's kind when the word names none.
std::vector<uint8_t> ComparisonExpression(const std::vector<Token>& words, qr::TqrFieldType type, int32_t fieldNumber,
                                          const std::string& name) {
  if (words.empty()) Fail("an operator is missing");
  // The unary column says whether a constant follows. It steers both the parsing of the words and
  // the choice between Unary and Compare at the end.
  static const struct {
    const char* word;
    uint32_t op;
    bool unary;
  } ops[] = {{"=", qr::canEQ, false},  {"<>", qr::canNE, false},       {">", qr::canGT, false},
             {"<", qr::canLT, false},  {">=", qr::canGE, false},       {"<=", qr::canLE, false},
             {"like", qr::canLIKE, false}, {"isblank", qr::canIsBlank, true}, {"notblank", qr::canNotBlank, true}};
  const auto* op = std::find_if(std::begin(ops), std::end(ops), [&](const auto& o) { return SameWord(words[0].text, o.word); });
  if (op == std::end(ops)) Fail(Quoted(words[0].text) + " is not an operator (= <> > < >= <= like isblank notblank)");
  // Index of the next unread word. After "like abc case" has given up its operator and constant it
  // is 2, pointing at case.
  size_t next = 1;
  if (!op->unary && words.size() < 2) Fail("a constant is missing");
  // Points into words, which outlives its use below; null for isblank and notblank, where Constant
  // is not called.
  const Token* constant = op->unary ? nullptr : &words[next++];
  bool caseInsensitive = false;
  uint16_t partial = 0;
  // The two modifiers may come in either order, and of several partial lengths the last one
  // counts. A partial with no word after it lands in the last branch and is reported as neither.
  while (next < words.size()) {
    if (SameWord(words[next].text, "case")) {
      caseInsensitive = true;
      ++next;
    } else if (SameWord(words[next].text, "partial") && next + 1 < words.size()) {
      const int64_t n = ParseInteger(words[next + 1].text);
      // The length is stored in 16 bits; without this test 65536 would wrap to 0 in the cast.
      if (n < 0 || n > 0xFFFF) Fail("partial length out of range");
      partial = static_cast<uint16_t>(n);
      next += 2;
    } else {
      Fail(Quoted(words[next].text) + " is neither case nor partial N");
    }
  }

  TqrCanExprBuilder b;
  // Field numbers count from 0 in the callers' terms and from 1 in the expression, so field 0 is
  // written as 1.
  const TqrCanExprBuilder::Node field = b.Field(static_cast<uint16_t>(fieldNumber + 1), name);
  const TqrCanExprBuilder::Node root = op->unary ? b.Unary(op->op, field)
                                                 : b.Compare(op->op, caseInsensitive, partial, field,
                                                             Constant(b, type, *constant));
  return b.Build(root);
}

namespace {

// "Int32", "ShortString:10", "FmtBCD:10:2".
// One line: TYPE VALUE OP [CONSTANT] [case] [partial N].
bool EvaluateLine(const std::vector<Token>& words) {
  // Three words are the least, as in "Int32 5 isblank". A constant missing after another operator
  // is found later, by ComparisonExpression, which knows which operators need one.
  if (words.size() < 3) Fail("expected TYPE VALUE OP CONSTANT [case] [partial N]");
  FT type;
  int32_t units, decimals;
  ParseType(words[0].text, type, units, decimals);
  // The comparison runs against a throwaway dictionary with the single field F, so that it takes
  // the same descriptor and engine path as a filter on a real record.
  qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
  qr::TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
  fields->AddField("F", "", type, units, decimals, false);
  // The record length is asked for only after AddField, since it depends on the fields. The buffer
  // must be sized and initialized before a value is set in it.
  std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()), 0);
  fields->InitRecord(record.data());
  fields->SetFieldFromVariant(record.data(), 0, FieldValue(type, words[1]));
  // The words from the third on are operator, constant and modifiers. Number 0 and name F have to
  // agree with the field added above.
  const std::vector<uint8_t> blob = ComparisonExpression(std::vector<Token>(words.begin() + 2, words.end()), type, 0, "F");
  // The declaration order matters at the end of the function: the engine is destroyed first, then
  // the descriptor, the expression bytes, the record and the dictionary it was built on.
  qrOwned<qr::TqrSimpleExpressionFilterDescriptor> descriptor(qr::create<qr::TqrSimpleExpressionFilterDescriptor>());
  descriptor->CreateFromExpr(blob.data(), blob.size());
  qrOwned<qr::TqrBaseFilterEngine> engine(qr::TqrBaseFilterEngine::CreateForDescriptor(*descriptor, fields));
  // Activation comes before the match, and its error code is checked rather than dropped, so a
  // refused filter does not pass for a plain 0.
  qr::qrCheckErrorCode(engine->Activate(0));
  return engine->MatchRecord(record.data());
}

// Errors of single lines go to standard output in place of the 1 or 0, which keeps the answers in
// step with the comparisons. The exit status tells afterwards whether there were any.
int CanExprEval(const Args& a) {
  if (!a.empty()) return BadArgument("canexpr-eval", "takes no arguments: the comparisons come on standard input");
  DictionaryRegistration registration;
  bool anyError = false;
  std::string line;
  // Counts blank and comment lines too, so the number in the message is the line's place in the
  // input.
  size_t number = 0;
  // Lines are bounded: a stream without newlines (/dev/zero) ends in an
  // error instead of filling memory.
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    line.clear();
    ++number;
    // The outer loop has already read the first character. End of input closes a line as a newline
    // does, so a last line without one is still evaluated.
    for (; c != EOF && c != '\n'; c = std::getchar()) {
      // Tested before the append: a line of exactly 65536 bytes passes, and the next byte ends the
      // command. The flush puts out the answers of earlier lines before the failure is reported.
      if (line.size() == kMaxLine) {
        std::fflush(stdout);
        return Failure("standard input", "line " + std::to_string(number) + " is longer than " +
                                             std::to_string(kMaxLine) + " bytes");
      }
      line += static_cast<char>(c);
    }
    // Lets input with CR LF line ends work; otherwise the CR would count towards the line's text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<Token> words;
    std::string error;
    if (!Tokenize(line, words, error)) {
      std::printf("error: %s\n", error.c_str());
      anyError = true;
      continue;
    }
    // A first word in quotes is not a comment even if it starts with #. Reading its first
    // character is in order, because an unquoted word is not empty.
    if (words.empty() || (!words[0].quoted && words[0].text[0] == '#')) continue;
    try {
      // EvaluateLine finishes before printf writes, so a line that throws prints its error only.
      // The loop then goes on with the next line.
      std::printf("%d\n", EvaluateLine(words) ? 1 : 0);
    } catch (const std::exception& e) {
      std::printf("error: %s\n", Escape(e.what()).c_str());
      anyError = true;
    }
  }
  return anyError ? 1 : 0;
}


// ---- rules-check, defaults-fill ----------------------------------------------------------

qr::TqrFieldDescriptor& SchemaField(qr::TqrFieldsDescriptor& fields, const std::string& name, const std::string& arg) {
  // A negative index means that the name is unknown. The whole argument is passed in just for the
  // message, so the user sees which rule or default was meant.
  const int32_t n = fields.FieldIndex(name);
  if (n < 0) Fail(Quoted(arg) + " names no field of the schema");
  return *fields.GetField(n);
}

// Options and positional arguments; an option's value is the next argument.
struct Parsed {
  std::vector<std::string> positional;
  // Pairs of the option, dashes included, and its value, in command-line order. Repeats are kept,
  // which is what lets --rule and --default be given several times.
  std::vector<std::pair<std::string, std::string>> options;
};
Parsed ParseArgs(const Args& a, std::initializer_list<const char*> known) {
  Parsed p;
  for (size_t i = 0; i < a.size(); ++i) {
    // A lone - or -- is positional, so - can stand for a missing record. A record starting with a
    // negative number, such as -5,Ann, has a single dash and is positional too.
    if (a[i].size() > 2 && a[i].compare(0, 2, "--") == 0) {
      if (std::find_if(known.begin(), known.end(), [&](const char* k) { return a[i] == k; }) == known.end())
        Fail("unknown option " + Quoted(a[i]));
      if (i + 1 >= a.size()) Fail(a[i] + " needs a value");
      // The next argument is taken as the value whatever it looks like, even if it starts with --;
      // the extra step keeps it from being read again.
      p.options.emplace_back(a[i], a[i + 1]);
      ++i;
    } else {
      p.positional.push_back(a[i]);
    }
  }
  return p;
}

// "Salary:min=0": adds the rule to the field's (or, for *, the record's) list.
void AddRule(qr::TqrFieldsDescriptor& fields, const std::string& arg) {
  // The first colon ends the field name and the first = after it ends the kind. In Salary:min=0
  // they are at 6 and 10, which leaves the 3 characters min. Later ones belong to the value:
  // ID:check=ID=5 has the condition ID=5.
  const size_t colon = arg.find(':');
  if (colon == std::string::npos) Fail("rule " + Quoted(arg) + " is not FIELD:KIND[=VALUE]");
  const std::string name = arg.substr(0, colon);
  const size_t eq = arg.find('=', colon);
  const std::string kind = arg.substr(colon + 1, eq == std::string::npos ? std::string::npos : eq - colon - 1);
  const bool hasValue = eq != std::string::npos;
  const std::string value = hasValue ? arg.substr(eq + 1) : std::string();
  const bool bound = kind == "min" || kind == "max";
  if (!bound && kind != "required" && kind != "nochange" && kind != "check")
    Fail("rule " + Quoted(arg) + ": " + Quoted(kind) + " is not min, max, required, nochange or check");
  // Both sides are yes-or-no, so they differ in exactly two cases: min, max or check without a
  // value, and required or nochange with one. An = with nothing after it counts as a value.
  if ((bound || kind == "check") != hasValue)
    Fail("rule " + Quoted(arg) + (hasValue ? ": " + kind + " takes no value" : ": " + kind + " needs =VALUE"));
  // Only check can apply to the whole record. With another kind, * is looked up as a field name
  // below.
  if (kind == "check" && name == "*") {
    if (!fields.GetValidationsDescriptor())
      fields.CreateValidationsDescriptor(qr::TqrFieldsValidationsDescriptor::StaticClass());
    auto* list = fields.GetValidationsDescriptor();
    // The count is read before the new rule is in the list, so record rules become check1, check2
    // and so on. The cast holds because the class passed here is the one cast to.
    auto* rule = static_cast<qr::TqrSqlCheckValidationDescriptor*>(list->AddValidation(
        "check" + std::to_string(list->Count() + 1), &qr::TqrSqlCheckValidationDescriptor::StaticClass()));
    rule->SetCheckCondition(qr::qrUtf8ToWide(value));
    return;
  }
  qr::TqrFieldDescriptor& field = SchemaField(fields, name, arg);
  // Required is a flag on the field itself, not an entry in its validation list, so giving it
  // twice changes nothing.
  if (kind == "required") {
    field.fdRequired = true;
    return;
  }
  const qr::ClassInfo* cls = bound              ? &qr::TqrMinMaxValidationDescriptor::StaticClass()
                             : kind == "nochange" ? &qr::TqrNoChangeValidationDescriptor::StaticClass()
                                                  : &qr::TqrSqlCheckValidationDescriptor::StaticClass();
  // The list is made for the field's first rule only; later rules are added to the same one.
  if (!field.GetValidationsDescriptor())
    field.CreateValidationsDescriptor(qr::TqrFieldValidationsDescriptor::StaticClass());
  auto* list = field.GetValidationsDescriptor();
  // Rules are named after their kind; a second rule of a kind gets a number.
  std::string ruleName = kind;
  // Three min rules on one field are named min, min2 and min3. A negative result from
  // FindValidation means that the name is free.
  for (int n = 2; list->FindValidation(ruleName) >= 0; ++n) ruleName = kind + std::to_string(n);
  qr::TqrBaseFieldValidationDescriptor* rule = list->AddValidation(ruleName, cls);
  // The casts in these branches rely on cls having been chosen from the same kind above; a new
  // kind needs a change in both places.
  if (bound) {
    auto* minMax = static_cast<qr::TqrMinMaxValidationDescriptor*>(rule);
    minMax->CreateKeyField();
    try {
      // The bound is read as a value of the field's own type. Each rule sets one end, so a range
      // takes a min rule and a max rule.
      const Variant v = FieldValue(field.FieldType(), Token{value, false});
      kind == "min" ? minMax->SetMinimumValue(v) : minMax->SetMaximumValue(v);
    } catch (const std::exception& e) {
      Fail("rule " + Quoted(arg) + ": " + e.what());
    }
  } else if (kind == "nochange") {
    static_cast<qr::TqrNoChangeValidationDescriptor*>(rule)->CreateKeyField();
  } else {
    static_cast<qr::TqrSqlCheckValidationDescriptor*>(rule)->SetCheckCondition(qr::qrUtf8ToWide(value));
  }
}

// Works in two stages with separate reports: bad arguments end in BadArgument, while a record that
// breaks a rule gives its code and message on standard output and exit status 1.
int RulesCheck(const Args& a) {
  // Up to the SQL module: it installs the statement CHECK rules run on.
  qr::EngineStartup registration(qr::Subsystem::Sql);
  qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
  qr::TqrFieldsDescriptor& fields = *d->GetFieldsDescriptor();
  std::vector<uint8_t> oldRecord, newRecord;
  try {
    const Parsed p = ParseArgs(a, {"--rule"});
    // At least one FIELD plus OLD and NEW; the last two positional arguments are the records and
    // all before them describe the schema.
    if (p.positional.size() < 3) return Usage("rules-check");
    AddSchemaFields(fields, std::vector<std::string>(p.positional.begin(), p.positional.end() - 2));
    // Rules are added once the whole schema exists, because AddRule looks up field names. A --rule
    // may therefore stand before the fields on the command line.
    for (const auto& option : p.options) AddRule(fields, option.second);
    const std::string& oldText = p.positional[p.positional.size() - 2];
    const std::string& newText = p.positional.back();
    if (newText == "-") Fail("NEW must be a record: - stands for no record only in OLD");
    // With - the vector stays empty, which later becomes a null old record. Records are made last,
    // when the fields they are laid out by are known.
    if (oldText != "-") oldRecord = MakeRecord(fields, oldText, "OLD");
    newRecord = MakeRecord(fields, newText, "NEW");
  } catch (const qr::EConvertError& e) {
    return BadArgument("rules-check", e.what());
  }
  // No handler comes back when there is nothing to check on the server side; the record then
  // counts as valid and ok is printed.
  qrOwned<qr::TqrValidationsHandler> handler(
      qr::TqrValidationsHandler::CreateIfNeeded(fields, qr::TqrRuleSide::Server, nullptr));
  try {
    // A null old record is how the handler is told of an insert. The first failing rule throws, so
    // rules after it do not run.
    if (handler) handler->ValidateRecord(oldRecord.empty() ? nullptr : oldRecord.data(), newRecord.data());
  } catch (const qr::EqrBaseException& e) {
    std::printf("%d %s\n", e.ErrorCode, Escape(e.GetErrorText()).c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

// The session and clock the defaults see: the user a default names, the
// time of QR_NOW or the machine's.
struct ToolCursor : qr::IqrRuleCursor {
  // One name for the whole run, shared by the fields that have a user default.
  std::string user;
  // Without a value the system clock is read again at each call; with one, the calls agree and the
  // output can be repeated.
  std::optional<qr::TDateTime> now;
  std::string GetRuleUserName() override { return user; }
  qr::TDateTime GetRuleNow() override { return now ? *now : qr::qrSystemNow(); }
};

// "Day:now+modify", "Status:const:new", "Owner:user:alice".
void AddDefault(qr::TqrFieldsDescriptor& fields, const std::string& arg, ToolCursor& cursor) {
  // The first colon ends the field and the second one ends the kind with its flags; the rest is
  // the value, colons included. In T:const:10:30 the value is 10:30.
  const size_t colon = arg.find(':');
  if (colon == std::string::npos) Fail("default " + Quoted(arg) + " is not FIELD:KIND[:VALUE]");
  qr::TqrFieldDescriptor& field = SchemaField(fields, arg.substr(0, colon), arg);
  const size_t colon2 = arg.find(':', colon + 1);
  const bool hasValue = colon2 != std::string::npos;
  const std::string value = hasValue ? arg.substr(colon2 + 1) : std::string();
  // Holds only the kind and its flags. For Day:now+modify that is now+modify: the first getline
  // takes now as the kind, and the loop below takes modify as a flag.
  std::istringstream parts(arg.substr(colon + 1, hasValue ? colon2 - colon - 1 : std::string::npos));
  std::string kind, flag;
  std::getline(parts, kind, '+');
  static const std::pair<const char*, const qr::ClassInfo*> kinds[] = {
      {"const", &qr::TqrConstDefaultValueDescriptor::StaticClass()},
      {"now", &qr::TqrCurrentDateTimeDefaultValueDescriptor::StaticClass()},
      {"user", &qr::TqrCurrentUserDefaultValueDescriptor::StaticClass()},
      {"guid", &qr::TqrAutoGuidDefaultValueDescriptor::StaticClass()},
      {"empty", &qr::TqrEmptyDefaultValueDescriptor::StaticClass()}};
  const auto* k = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& e) { return kind == e.first; });
  if (k == std::end(kinds)) Fail("default " + Quoted(arg) + ": " + Quoted(kind) + " is not const, now, user, guid or empty");
  // Const must have a value; now, guid and empty must not; user may come with or without one.
  if ((kind == "const") != hasValue && kind != "user")
    Fail("default " + Quoted(arg) + (hasValue ? ": " + kind + " takes no value" : ": const needs :VALUE"));
  bool insert = false, modify = false, always = false;
  qr::TqrApplyAt at = 0;
  // Flags can come in any order and may repeat. An empty one, as in now++modify, reaches the last
  // branch and is refused.
  while (std::getline(parts, flag, '+')) {
    if (flag == "insert") insert = true;
    else if (flag == "modify") modify = true;
    else if (flag == "always") always = true;
    else if (flag == "server") at |= qr::qrApplyAtServer;
    else if (flag == "client") at |= qr::qrApplyAtClient;
    else Fail("default " + Quoted(arg) + ": " + Quoted(flag) + " is not insert, modify, always, server or client");
  }
  qr::TqrBaseDefaultValueDescriptor* descriptor;
  try {
    descriptor = field.CreateDefaultValueDescriptor(*k->second);
    descriptor->Validate();
  } catch (const qr::EqrBaseException& e) {
    Fail("default " + Quoted(arg) + ": " + e.GetErrorText());
  }
  // With neither flag the default applies on insert only. With modify alone it does not apply on
  // insert, and naming both turns on both.
  descriptor->SetApplyOnInsert(insert || !modify);
  descriptor->SetApplyOnModify(modify);
  descriptor->SetOverwriteNonNull(always);
  // Zero means that no side was named, and the default then applies at both.
  descriptor->SetApplyAt(at ? at : qr::qrApplyAtBoth);
  if (kind == "user") {
    // The name is kept in the cursor, not in the descriptor. There is one session, so the last
    // user default on the command line sets the name for all of them.
    cursor.user = value;
  } else if (kind == "const") {
    try {
      static_cast<qr::TqrConstDefaultValueDescriptor*>(descriptor)->SetValue(
          FieldValue(field.FieldType(), Token{value, false}));
    } catch (const std::exception& e) {
      Fail("default " + Quoted(arg) + ": " + e.what());
    }
  }
}

int DefaultsFill(const Args& a) {
  DictionaryRegistration registration;
  qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
  qr::TqrFieldsDescriptor& fields = *d->GetFieldsDescriptor();
  // Lives outside the try blocks because the handler gets its address; the handler, local to the
  // second block, is gone before it.
  ToolCursor cursor;
  std::vector<uint8_t> record;
  bool insert = true;
  qr::TqrRuleSide side = qr::TqrRuleSide::Server;
  try {
    const Parsed p = ParseArgs(a, {"--default", "--when", "--side", "--record"});
    if (p.positional.empty()) return Usage("defaults-fill");
    // The fields come from the positional arguments and are added before the options are walked,
    // so AddDefault can look them up wherever --default stands.
    AddSchemaFields(fields, p.positional);
    std::optional<std::string> when, recordText;
    // Options run in command-line order: each --default adds one, while of several --when, --side
    // or --record the last one counts.
    for (const auto& [option, value] : p.options) {
      if (option == "--default") {
        AddDefault(fields, value, cursor);
      } else if (option == "--when") {
        if (value != "insert" && value != "modify") Fail("--when " + Quoted(value) + " is neither insert nor modify");
        when = value;
      } else if (option == "--side") {
        if (value != "server" && value != "client") Fail("--side " + Quoted(value) + " is neither server nor client");
        side = value == "server" ? qr::TqrRuleSide::Server : qr::TqrRuleSide::Client;
      } else {
        // Only --record can get here, as ParseArgs has refused options outside the four listed.
        recordText = value;
      }
    }
    if (!when) Fail("--when insert|modify is missing");
    insert = *when == "insert";
    if (const char* now = std::getenv("QR_NOW")) {
      // Tried with a time first, then as a date alone, so both 2026-12-12T10:30 and 2026-12-12 are
      // accepted. A value that fits neither is an error; it does not fall back to the machine's
      // clock.
      cursor.now = ParseIsoDateTime(now, true, true);
      if (!cursor.now) cursor.now = ParseIsoDateTime(now, true, false);
      if (!cursor.now) Fail("QR_NOW " + Quoted(now) + " is not YYYY-MM-DD[ hh:mm[:ss[.zzz]]]");
    }
    if (recordText) {
      record = MakeRecord(fields, *recordText, "--record");
    } else {
      // The length is taken after the whole schema is in place, and InitRecord then sets up the
      // empty record that the defaults fill.
      record.assign(static_cast<size_t>(fields.GetRecordLength()), 0);
      fields.InitRecord(record.data());
    }
  } catch (const qr::EConvertError& e) {
    return BadArgument("defaults-fill", e.what());
  }
  try {
    qrOwned<qr::TqrDefaultValueHandler> handler(qr::TqrDefaultValueHandler::CreateIfNeeded(fields, side, &cursor));
    // Without a handler no default applies on this side, and the record is printed as it was
    // given.
    if (handler) insert ? handler->ApplyInsertDefaults(record.data()) : handler->ApplyModifyDefaults(record.data());
  } catch (const qr::EqrBaseException& e) {
    return Failure("defaults-fill", std::to_string(e.ErrorCode) + " " + Escape(e.GetErrorText()));
  }
  std::string header, line;
  // One loop builds both lines, so names and values stay in the same order and number. Nothing is
  // printed until the defaults have been applied without an error.
  for (int32_t i = 0; i < fields.Count(); ++i) {
    header += (i ? "," : "") + fields.GetField(i)->GetName();
    line += (i ? "," : "") + ValueText(fields, i, record.data());
  }
  std::printf("%s\n%s\n", header.c_str(), line.c_str());
  return 0;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The help texts repeat limits that the code above checks, such as 0..65535 for partial
// and 0..2147483647 for --peer, as well as the names of kinds and flags; a change in one place
// needs the same change in the other.
const std::vector<Command>& RuleCommands() {
  static const std::vector<Command> commands = {
      {"dict-write", "a dictionary stream rewritten for another program version",
       "qrtool dict-sample legacy | qrtool dict-write --peer 19999 - | qrtool dict-dump -", "--peer N FILE|-",
       "  --peer N  the program version that will read the stream (0..2147483647); versions\n"
       "            below 20000 read the legacy form, and when the dictionary holds what that\n"
       "            form has no place for, the reason is printed and the exit status is 1\n"
       "  FILE      a dictionary stream (as dict-sample writes), or - for standard input;\n"
       "            it must pass the dictionary's own check\n"
       "The stream is binary: redirect it to a file or pipe it into dict-dump.\n",
       DictWrite},
      {"canexpr-eval", "filter comparisons on one field, read from standard input: 1, 0 or the error",
       "echo 'ShortString:10 Abc = abc case' | qrtool canexpr-eval", "< LINES",
       "One comparison per line on standard input; blank lines and lines starting with # are\n"
       "skipped. Prints 1 (match), 0 (no match) or `error: reason` per line; exits 1 when\n"
       "any line failed. A line:\n"
       "  TYPE[:UNITS[:DECIMALS]] VALUE OP [CONSTANT] [case] [partial N]\n"
       "  TYPE      a field type (Int32, ShortString, Date, FmtBCD, ...); UNITS its size\n"
       "            (as layout takes it), DECIMALS its scale (0..64)\n"
       "  VALUE     the field's value; null for a null field; dates YYYY-MM-DD, times hh:mm:ss,\n"
       "            date-times \"YYYY-MM-DD hh:mm:ss\" (quoted, or joined with T); bytes in hex\n"
       "  OP        = <> > < >= <= like isblank notblank (isblank and notblank take no constant)\n"
       "  CONSTANT  the value compared with, as the field's kind, or KIND:TEXT with KIND one of\n"
       "            string bool int16 int32 int64 word16 word32 double extended date time\n"
       "            timestamp bytes; words with blanks in double quotes (\"\" for a quote)\n"
       "  case      compare text without regard to case\n"
       "  partial N compare only the first N characters (0..65535)\n"
       "like: text fields only; matches when the field's text contains the constant anywhere\n"
       "(a substring search, no wildcards: % and _ are plain characters), case ignored with\n"
       "case, within the first N characters with partial N.\n",
       CanExprEval},
      {"rules-check", "validates a record against field rules: ok, or the failing rule's code and message",
       "qrtool rules-check 'ID:Int32 Name:ShortString:20 Salary:Currency' --rule Salary:min=0 --rule ID:nochange "
       "1,Ann,100 1,Ann,250",
       "FIELD... [--rule RULE]... OLD NEW",
       "  FIELD     NAME:TYPE[:SIZE[:DECIMALS]] (types as layout takes them); several fields may\n"
       "            share one argument, separated by blanks\n"
       "  --rule    FIELD:min=VALUE, FIELD:max=VALUE, FIELD:required, FIELD:nochange,\n"
       "            FIELD:check=CONDITION, or *:check=CONDITION for the whole record; rules are\n"
       "            named after their kind (min, max, nochange, check; a repeat gets a number)\n"
       "  OLD       the stored record for a modify, or - for an insert\n"
       "  NEW       the record to store\n"
       "Records are comma-separated values, one per field: null for a null field, \"...\" for a\n"
       "value with commas (\"\" for a quote); dates YYYY-MM-DD, times hh:mm[:ss], bytes in hex.\n"
       "The server's rules run in their order; prints ok, or CODE MESSAGE of the first rule that\n"
       "fails and exits 1. A check rule runs without a database: a sub-query or a stored function\n"
       "in it fails.\n",
       RulesCheck},
      {"defaults-fill", "fills a record's default values and prints it as CSV",
       "QR_NOW=2026-12-12T10:30 qrtool defaults-fill 'ID:Int32 Status:ShortString:8 Day:Date' "
       "--default Status:const:new --default Day:now --when insert",
       "FIELD... --default FIELD:KIND[+FLAG...][:VALUE]... --when insert|modify [--side server|client] "
       "[--record VALUES]",
       "  FIELD     NAME:TYPE[:SIZE[:DECIMALS]] as for rules-check\n"
       "  --default one field's default; KIND is const (VALUE required), now (date, time or\n"
       "            date-time fields), user (VALUE is the session's user name), guid or empty;\n"
       "            FLAGs: insert, modify (when it applies; insert only without either), always\n"
       "            (overwrite a value that is there; else only null fields are filled),\n"
       "            server, client (the sides it applies at; both without either)\n"
       "  --when    fill as for an insert or for a modify\n"
       "  --side    the side whose defaults apply (server without the option)\n"
       "  --record  the record before filling, as rules-check takes records (all null without)\n"
       "Prints the field names and the filled record as CSV. The clock is the machine's, or\n"
       "QR_NOW=YYYY-MM-DD[Thh:mm[:ss[.zzz]]] when set.\n",
       DefaultsFill},
  };
  return commands;
}

}  // namespace qrtool
