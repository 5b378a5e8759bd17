// dict-write, canexpr-eval: the dictionary stream written for another
// program version, and compiled filter expressions evaluated on one field.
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
#include <string>
#include <vector>

#include "dictionary/can_expression.h"
#include "dictionary/dictionary_stream_support.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdFilterEngineSimpleExpression.h"
#include "foundation/datetime.h"
#include "foundation/hex.h"
#include "foundation/qrllWideString.h"
#include "qrtool.h"

namespace qrtool {
namespace {

using qr::qrOwned;
using qr::TqrCanExprBuilder;
using qr::TqrFieldType;
using qr::Variant;
using FT = TqrFieldType;

// The longest line canexpr-eval reads; a comparison is a few dozen bytes.
constexpr size_t kMaxLine = 65536;

struct DictionaryRegistration {
  DictionaryRegistration() { qr::qrRegisterDictionary(); }
  ~DictionaryRegistration() { qr::qrUnregisterDictionary(); }
};

// Reads a dictionary stream (validated as a table file's would be) and
// writes it for the peer, or lets the library's refusal reach main.
int DictWrite(const Args& a) {
  long long peer;
  if (a.size() != 3) return Usage("dict-write");
  if (a[0] != "--peer") return BadArgument("dict-write", "the first argument must be --peer, not " + Quoted(a[0]));
  if (!ParseIntIn(a[1], 0, INT32_MAX, peer))
    return BadArgument("dict-write", "N " + Quoted(a[1]) + " is not a program version 0..2147483647");
  DictionaryRegistration registration;
  std::vector<uint8_t> input;
  if (!ReadInputFile(a[2], input)) return 1;
  qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
  qr::TqrStaticMemoryStream in(input.data(), static_cast<int64_t>(input.size()));
  try {
    d->LoadFromStream(in, "");
  } catch (const std::exception& e) {
    return Failure(InputName(a[2]), std::string("not a valid dictionary stream: ") + Escape(e.what()));
  }
  qrOwned<qr::TqrMemoryStream> out(qr::create<qr::TqrMemoryStream>());
  d->SaveToStream(*out, static_cast<int32_t>(peer));
  std::fwrite(out->Memory(), 1, static_cast<size_t>(out->GetSize()), stdout);
  return 0;
}

// ---- canexpr-eval ------------------------------------------------------------------------

struct Token {
  std::string text;
  bool quoted = false;
};

// Words separated by blanks; "a b" is one word ("" inside stands for ").
bool Tokenize(const std::string& line, std::vector<Token>& out, std::string& error) {
  size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    Token t;
    if (line[i] == '"') {
      t.quoted = true;
      ++i;
      for (;;) {
        if (i >= line.size()) {
          error = "unterminated quote";
          return false;
        }
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            t.text += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        t.text += line[i++];
      }
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) t.text += line[i++];
    }
    out.push_back(std::move(t));
  }
  return true;
}

[[noreturn]] void Fail(const std::string& why) { throw qr::EConvertError(why); }

bool SameWord(const std::string& a, const char* b) { return qr::qrSameText(a, b); }

int64_t ParseInteger(const std::string& text, long long low = INT64_MIN, long long high = INT64_MAX) {
  long long v;
  if (!ParseInt(text, v)) Fail(Quoted(text) + " is not an integer");
  if (v < low || v > high) Fail(Quoted(text) + " is outside " + std::to_string(low) + ".." + std::to_string(high));
  return v;
}

double ParseFloat(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || !end || *end) Fail(Quoted(text) + " is not a number");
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

bool IsTextType(FT t) {
  return t == FT::qrtChar || t == FT::qrtWideChar || t == FT::qrtShortString || t == FT::qrtNullString ||
         t == FT::qrtWideString || t == FT::qrtGuid;
}
bool IsIntegerType(FT t) {
  return t == FT::qrtByte || t == FT::qrtWord16 || t == FT::qrtWord32 || t == FT::qrtInt8 || t == FT::qrtInt16 ||
         t == FT::qrtInt32 || t == FT::qrtInt64 || t == FT::qrtAutoInc || t == FT::qrtRecRev;
}
bool IsBytesType(FT t) { return t == FT::qrtByteArray || qr::qrIsBlobFieldType(t); }

// The field's value as the line spells it.
Variant FieldValue(FT type, const Token& v) {
  if (!v.quoted && SameWord(v.text, "null")) return Variant::Null();
  switch (type) {
    case FT::qrtBoolean:
      if (SameWord(v.text, "true")) return Variant(true);
      if (SameWord(v.text, "false")) return Variant(false);
      Fail(Quoted(v.text) + " is not true or false");
    case FT::qrtDate: return Variant::FromDateTime(ParseDateTime(v.text, true, false));
    case FT::qrtTime: return Variant::FromDateTime(ParseDateTime(v.text, false, true));
    case FT::qrtDateTime: case FT::qrtInterval: return Variant::FromDateTime(ParseDateTime(v.text, true, true));
    case FT::qrtBCD: case FT::qrtFmtBCD: return Variant(v.text);
    default: break;
  }
  if (IsIntegerType(type)) return Variant(ParseInteger(v.text));
  if (IsBytesType(type)) return Variant::FromBytes(ParseHex(v.text));
  if (IsTextType(type)) return Variant(qr::qrUtf8ToWide(v.text));
  return Variant(ParseFloat(v.text));
}

// The constant node: "kind:text", or the kind that suits the field.
TqrCanExprBuilder::Node Constant(TqrCanExprBuilder& b, FT fieldType, const Token& c) {
  std::string kind, text = c.text;
  const size_t colon = text.find(':');
  static const char* const kinds[] = {"string", "bool",  "int16",    "int32",     "int64", "word16", "word32",
                                      "double", "extended", "date", "time", "timestamp", "bytes"};
  if (!c.quoted && colon != std::string::npos)
    for (const char* k : kinds)
      if (SameWord(text.substr(0, colon), k)) {
        kind = k;
        text = text.substr(colon + 1);
      }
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
  if (kind == "string") return b.String(qr::qrWideStringToString(qr::qrUtf8ToWide(text)));
  if (kind == "bool") {
    if (SameWord(text, "true")) return b.Boolean(true);
    if (SameWord(text, "false")) return b.Boolean(false);
    Fail(Quoted(text) + " is not true or false");
  }
  if (kind == "int16") return b.Int16(static_cast<int16_t>(ParseInteger(text, INT16_MIN, INT16_MAX)));
  if (kind == "int32") return b.Int32(static_cast<int32_t>(ParseInteger(text, INT32_MIN, INT32_MAX)));
  if (kind == "int64") return b.Int64(ParseInteger(text));
  if (kind == "word16") return b.Word16(static_cast<uint16_t>(ParseInteger(text, 0, UINT16_MAX)));
  if (kind == "word32") return b.Word32(static_cast<uint32_t>(ParseInteger(text, 0, UINT32_MAX)));
  if (kind == "double") return b.Double(ParseFloat(text));
  if (kind == "extended") return b.Extended(ParseFloat(text));
  if (kind == "date") return b.Date(qr::DateTimeToTimeStamp(ParseDateTime(text, true, false)).Date);
  if (kind == "time") return b.Time(qr::DateTimeToTimeStamp(ParseDateTime(text, false, true)).Time);
  if (kind == "timestamp")
    return b.TimeStamp(qr::TimeStampToMSecs(qr::DateTimeToTimeStamp(ParseDateTime(text, true, true))));
  const std::vector<uint8_t> bytes = ParseHex(text);
  return b.Constant(3, bytes.data(), static_cast<uint16_t>(bytes.size()));
}

// "Int32", "ShortString:10", "FmtBCD:10:2".
void ParseType(const std::string& spec, FT& type, int32_t& units, int32_t& decimals) {
  const size_t c1 = spec.find(':');
  std::optional<FT> t = ParseFieldType(spec.substr(0, c1));
  if (!t) Fail(Quoted(spec.substr(0, c1)) + " is not a field type");
  type = *t;
  units = decimals = 0;
  if (c1 == std::string::npos) return;
  const size_t c2 = spec.find(':', c1 + 1);
  units = static_cast<int32_t>(ParseInteger(spec.substr(c1 + 1, c2 - c1 - 1), 0, MaxFieldUnits(type)));
  if (c2 != std::string::npos) decimals = static_cast<int32_t>(ParseInteger(spec.substr(c2 + 1), 0, 64));
}

// One line: TYPE VALUE OP [CONSTANT] [case] [partial N].
bool EvaluateLine(const std::vector<Token>& words) {
  if (words.size() < 3) Fail("expected TYPE VALUE OP CONSTANT [case] [partial N]");
  FT type;
  int32_t units, decimals;
  ParseType(words[0].text, type, units, decimals);
  static const struct {
    const char* word;
    uint32_t op;
    bool unary;
  } ops[] = {{"=", qr::canEQ, false},  {"<>", qr::canNE, false},       {">", qr::canGT, false},
             {"<", qr::canLT, false},  {">=", qr::canGE, false},       {"<=", qr::canLE, false},
             {"like", qr::canLIKE, false}, {"isblank", qr::canIsBlank, true}, {"notblank", qr::canNotBlank, true}};
  const auto* op = std::find_if(std::begin(ops), std::end(ops), [&](const auto& o) { return SameWord(words[2].text, o.word); });
  if (op == std::end(ops)) Fail(Quoted(words[2].text) + " is not an operator (= <> > < >= <= like isblank notblank)");
  size_t next = 3;
  if (!op->unary && words.size() < 4) Fail("a constant is missing");
  const Token* constant = op->unary ? nullptr : &words[next++];
  bool caseInsensitive = false;
  uint16_t partial = 0;
  while (next < words.size()) {
    if (SameWord(words[next].text, "case")) {
      caseInsensitive = true;
      ++next;
    } else if (SameWord(words[next].text, "partial") && next + 1 < words.size()) {
      const int64_t n = ParseInteger(words[next + 1].text);
      if (n < 0 || n > 0xFFFF) Fail("partial length out of range");
      partial = static_cast<uint16_t>(n);
      next += 2;
    } else {
      Fail(Quoted(words[next].text) + " is neither case nor partial N");
    }
  }

  qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
  qr::TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
  fields->AddField("F", "", type, units, decimals, false);
  std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()), 0);
  fields->InitRecord(record.data());
  fields->SetFieldFromVariant(record.data(), 0, FieldValue(type, words[1]));

  TqrCanExprBuilder b;
  const TqrCanExprBuilder::Node field = b.Field(1, "F");
  const TqrCanExprBuilder::Node root = op->unary ? b.Unary(op->op, field)
                                                 : b.Compare(op->op, caseInsensitive, partial, field,
                                                             Constant(b, type, *constant));
  const std::vector<uint8_t> blob = b.Build(root);
  qrOwned<qr::TqrSimpleExpressionFilterDescriptor> descriptor(qr::create<qr::TqrSimpleExpressionFilterDescriptor>());
  descriptor->CreateFromExpr(blob.data(), blob.size());
  qrOwned<qr::TqrBaseFilterEngine> engine(qr::TqrBaseFilterEngine::CreateForDescriptor(*descriptor, fields));
  engine->Activate(0);
  return engine->MatchRecord(record.data());
}

int CanExprEval(const Args& a) {
  if (!a.empty()) return BadArgument("canexpr-eval", "takes no arguments: the comparisons come on standard input");
  DictionaryRegistration registration;
  bool anyError = false;
  std::string line;
  size_t number = 0;
  // Lines are bounded: a stream without newlines (/dev/zero) ends in an
  // error instead of filling memory.
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    line.clear();
    ++number;
    for (; c != EOF && c != '\n'; c = std::getchar()) {
      if (line.size() == kMaxLine) {
        std::fflush(stdout);
        return Failure("standard input", "line " + std::to_string(number) + " is longer than " +
                                             std::to_string(kMaxLine) + " bytes");
      }
      line += static_cast<char>(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<Token> words;
    std::string error;
    if (!Tokenize(line, words, error)) {
      std::printf("error: %s\n", error.c_str());
      anyError = true;
      continue;
    }
    if (words.empty() || (!words[0].quoted && words[0].text[0] == '#')) continue;
    try {
      std::printf("%d\n", EvaluateLine(words) ? 1 : 0);
    } catch (const std::exception& e) {
      std::printf("error: %s\n", Escape(e.what()).c_str());
      anyError = true;
    }
  }
  return anyError ? 1 : 0;
}

}  // namespace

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
  };
  return commands;
}

}  // namespace qrtool
