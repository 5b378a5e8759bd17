// mapper-write, mapper-read, mapper-default, mapper-cell, convert,
// map-records: mapper descriptor streams, the converter matrix and record
// mapping between two tables of the in-memory engine.
//
// Field spec: TYPE[:UNITS[:DEC]][@LCID[/CP]].  Table spec: NAME:SPEC[=DEFAULT]
// items separated by commas; NAME[...] is a nested table.  Failures of the
// library print "error=CODE TEXT" and exit 1.
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/default_value_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/extended.h"
#include "foundation/hex.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/numeric_text.h"
#include "foundation/qrllWideString.h"
#include "foundation/value_conversion.h"
#include "mapping/qrsdFieldMapper.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "mapping/qrsrRecordMapperEngine.h"
#include "mapping/register_mapping.h"
#include "memory_engine/memory_engine.h"
#include "qrtool.h"
#include "record_text.h"
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qrtool {
namespace {

using qr::qrOwned;
using qr::TqrDataLossAction;
using qr::TqrFieldType;
using qr::Variant;
using FT = qr::TqrFieldType;
using Bytes = std::vector<uint8_t>;

// The longest line mapper-write reads; a line names one table or field.
constexpr size_t kMaxMapperLine = 65536;

// Each command holds one of these as a local before it touches mapper classes or the converter
// matrix. Where an Engine is also needed, this is declared first, so it is destroyed after the
// engine.
struct MappingRegistration : qr::EngineStartup {
  MappingRegistration() : EngineStartup(qr::Subsystem::Mapping) {}
};

// A refusal of the library: "error=CODE TEXT", exit 1.
int LibraryError() {
  // To be called only from inside a catch handler: the bare throw below rethrows the exception in
  // flight, and with none it would end the program. That lets the callers share one catch (...)
  // and still have the exception sorted by type here.
  std::string text;
  int32_t code = 0;
  try {
    throw;
  } catch (const qr::EqrBaseException& e) {
    // The library's own exceptions carry code and text; this handler stands first so that they are
    // not taken by the general one below.
    code = e.ErrorCode;
    text = e.GetErrorText();
  } catch (const std::exception& e) {
    // Other standard exceptions have no library code, so one is derived from the exception still
    // being handled.
    code = qr::qrConvertException(std::current_exception());
    text = e.what();
  }
  std::printf("error=%d %s\n", code, Escape(text).c_str());
  return 1;
}

// The match is exact and in lower case. The empty result doubles as a test: mapper-write uses it
// to tell an action word from a source field name.
std::optional<TqrDataLossAction> ParseAction(const std::string& s) {
  if (s == "fail") return TqrDataLossAction::dlaFail;
  if (s == "null") return TqrDataLossAction::dlaNull;
  if (s == "bestfit") return TqrDataLossAction::dlaBestFit;
  return std::nullopt;
}

// Names arrive in UTF-8 and are kept in the ANSI code page.
std::string Ansi(const std::string& utf8) { return qr::qrWideStringToString(qr::qrUtf8ToWide(utf8)); }

// Keeps empty pieces and returns at least one: "a,,b" gives three pieces, "a," gives "a" and "",
// and "" gives one empty piece. Callers rely on this when they take the first or last piece
// without checking the size.
std::vector<std::string> SplitText(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// ---- field and table specs ---------------------------------------------------------

struct FieldShape {
  // Has no initial value; ParseFieldSpec sets it when it succeeds, so a shape is usable only after
  // that.
  FT type;
  int32_t units = 0;
  int32_t decimals = 0;
  // -1 stands for "not given", here and for the code page. Both lie outside the accepted 0..65535,
  // so 0 stays a value that can be asked for.
  long long lcid = -1;
  long long codePage = -1;
};

// Splits at the first @ and parses the two halves separately: "ShortString:10@1033/1252" gives the
// body "ShortString:10", lcid 1033 and code page 1252. On failure why holds the message and shape
// may be partly filled. The returns use the comma operator: assign the message, then yield false.
bool ParseFieldSpec(const std::string& spec, FieldShape& shape, std::string& why) {
  std::string body = spec, locale;
  if (size_t at = spec.find('@'); at != std::string::npos) {
    body = spec.substr(0, at);
    locale = spec.substr(at + 1);
  }
  if (std::count(body.begin(), body.end(), ':') > 2)
    return why = "field spec " + Quoted(spec) + " has more than TYPE:UNITS:DEC", false;
  FieldTypeSpec parsed;
  const FieldTypeSpecError e = ParseFieldTypeSpec(body, parsed);
  if (e.part == FieldTypeSpecError::kType) return why = "field type " + Quoted(e.text) + " is not a field type", false;
  if (e.part == FieldTypeSpecError::kSize) return why = "units " + Quoted(e.text) + " out of range", false;
  if (e.part == FieldTypeSpecError::kDecimals) return why = "decimals " + Quoted(e.text) + " out of range", false;
  shape.type = parsed.type;
  shape.units = parsed.units;
  shape.decimals = parsed.decimals;
  // An @ with nothing after it counts as no locale, so "Int32@" means the same as "Int32".
  if (!locale.empty()) {
    // SplitText yields at least one piece, so lp[0] exists; a second slash gives a third piece and
    // is refused.
    const auto lp = SplitText(locale, '/');
    if (lp.size() > 2 || !ParseIntIn(lp[0], 0, 0xFFFF, shape.lcid))
      return why = "locale " + Quoted(locale) + " is not LCID[/CP]", false;
    if (lp.size() == 2 && !ParseIntIn(lp[1], 0, 0xFFFF, shape.codePage))
      return why = "code page " + Quoted(lp[1]) + " is not 0..65535", false;
  }
  return true;
}

qr::TqrFieldDescriptor* AddField(qr::TqrFieldsDescriptor& fields, const std::string& name, const FieldShape& s) {
  qr::TqrFieldDescriptor* f = fields.AddField(name, "", s.type, s.units, s.decimals, false);
  // The locale descriptor is created only when an LCID was given. The code page is nested under it
  // because the spec syntax has no way to name a code page without an LCID.
  if (s.lcid >= 0) {
    qr::TqrLocaleDescriptor* l = f->CreateLocaleDescriptor();
    l->SetLocale(static_cast<uint32_t>(s.lcid));
    if (s.codePage >= 0) l->SetOverrideCodePage(static_cast<uint16_t>(s.codePage));
  }
  return f;
}

// Items at the top level of a spec: commas inside brackets do not split.
bool SplitItems(const std::string& spec, std::vector<std::string>& items, std::string& why) {
  // Counts open brackets while copying characters, and cuts at a comma only at depth 0:
  // "Id:Int32,Sub[A:Byte,B:Byte]" gives two items. The brackets stay in the item for BuildTable to
  // strip. An empty spec gives one empty item, which BuildTable refuses.
  int depth = 0;
  std::string cur;
  for (char c : spec) {
    if (c == '[') ++depth;
    // The decrement is part of the test and runs for ] alone. Refusing as soon as the depth drops
    // below zero stops "][" from balancing out to zero at the end.
    if (c == ']' && --depth < 0) return why = "unbalanced ] in " + Quoted(spec), false;
    if (c == ',' && depth == 0) {
      items.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (depth != 0) return why = "unbalanced [ in " + Quoted(spec), false;
  items.push_back(cur);
  return true;
}

// Fills the descriptor item by item and calls itself for nested tables. On failure it returns
// false with why set, and the items before the bad one have already been added, so callers drop
// the whole table. Library calls in here may throw; callers run it inside a try.
bool BuildTable(qr::TqrBaseTableDescriptor& table, const std::string& spec, std::string& why) {
  std::vector<std::string> items;
  if (!SplitItems(spec, items, why)) return false;
  for (const std::string& item : items) {
    if (item.empty()) return why = "empty item in table spec " + Quoted(spec), false;
    // A [ marks a nested table only if it comes before the first colon. "Sub[A:Byte]" has [ at 3
    // and : at 5, so it is nested; in "N:ShortString:10=[x]" the bracket belongs to the default
    // value and the item is a field.
    if (size_t open = item.find('['); open != std::string::npos && (item.find(':') == std::string::npos ||
                                                                     open < item.find(':'))) {
      if (item.back() != ']') return why = "nested table " + Quoted(item) + " must end with ]", false;
      auto* nested = table.GetTablesDescriptor()->AddTable(Ansi(item.substr(0, open)));
      // Passes on what lies between the outer brackets: for "Sub[A:Byte]", 11 characters with [ at
      // 3, that is 6 characters from position 4, "A:Byte". Deeper brackets are left for the next
      // call.
      if (!BuildTable(*nested, item.substr(open + 1, item.size() - open - 2), why)) return false;
      continue;
    }
    size_t colon = item.find(':');
    if (colon == std::string::npos) return why = "item " + Quoted(item) + " is not NAME:SPEC", false;
    std::string rest = item.substr(colon + 1);
    // An optional, so that "N:ShortString:10=" (an empty default) differs from an item without a
    // default.
    std::optional<std::string> def;
    // Cuts at the first =, so the default may itself hold = and colons: "N:ShortString:10=a:b=c"
    // has the default "a:b=c". It must be cut off before ParseFieldSpec, which counts colons. A
    // comma outside brackets cannot occur in it, since SplitItems has already split there.
    if (size_t eq = rest.find('='); eq != std::string::npos) {
      def = rest.substr(eq + 1);
      rest = rest.substr(0, eq);
    }
    FieldShape shape;
    if (!ParseFieldSpec(rest, shape, why)) return false;
    qr::TqrFieldDescriptor* f = AddField(*table.GetFieldsDescriptor(), Ansi(item.substr(0, colon)), shape);
    // The default is handed over as a string Variant whatever the field's type is.
    if (def)
      static_cast<qr::TqrConstDefaultValueDescriptor*>(
          f->CreateDefaultValueDescriptor(qr::TqrConstDefaultValueDescriptor::StaticClass()))
          ->SetValue(Variant(*def));
  }
  return true;
}

// ---- printing a mapper tree ------------------------------------------------------------

void PrintTree(const qr::TqrBaseTableMapperDescriptor& m, int indent) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  // Names are held in the ANSI code page, so they go through wide text back to UTF-8 before
  // escaping. The temporary strings behind the c_str() calls live until printf returns.
  std::printf("%s%s \"%s\" -> \"%s\"\n", pad.c_str(), std::string(m.ClassName()).c_str(),
              Escape(qr::qrWideToUtf8(qr::qrStringToWideString(m.TableName))).c_str(),
              Escape(qr::qrWideToUtf8(qr::qrStringToWideString(m.TargetTableName))).c_str());
  // A table may have no record mapping, and then no record line is printed. A mapping of another
  // class than TqrRecordMapperDescriptor leaves rm null: its class name is shown with fill=0 and
  // no field lines, which is why the loop also tests rm.
  if (auto* r = m.RecordMapping()) {
    auto* rm = r->Is<qr::TqrRecordMapperDescriptor>() ? static_cast<qr::TqrRecordMapperDescriptor*>(r) : nullptr;
    std::printf("%s  record %s fill=%d\n", pad.c_str(), std::string(r->ClassName()).c_str(),
                rm && rm->FillUnmappedFields ? 1 : 0);
    for (int32_t i = 0; rm && i < rm->Count(); ++i) {
      const qr::TqrFieldMapperDescriptor* f = rm->GetMapping(i);
      std::printf("%s    field \"%s\" <- \"%s\" %s defaults=%d\n", pad.c_str(),
                  Escape(qr::qrWideToUtf8(qr::qrStringToWideString(f->TargetFieldName))).c_str(),
                  Escape(qr::qrWideToUtf8(qr::qrStringToWideString(f->SourceFieldName))).c_str(),
                  std::string(qr::qrDataLossActionName(f->DataLossAction)).c_str(), f->UseDefaults ? 1 : 0);
    }
  }
  // Nested tables follow their parent's record lines, two columns further in.
  for (int32_t i = 0; i < m.NestedCount(); ++i) PrintTree(*m.Nested(i), indent + 2);
}

// Writes the tree in the format of the current engine version. mapper-write prints these bytes and
// mapper-read compares them with its input.
Bytes Stream(const qr::TqrBaseTableMapperDescriptor& m) {
  // The stream is declared outside the block and the writer inside it, so the writer is gone
  // before the memory is read. The result is a copy because the stream ends with this function.
  qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
  {
    qrOwned<qr::TqrWriter> w(qr::create<qr::TqrWriter>(s.get()));
    m.WriteToWriter(*w, qr::qrServerEngineVersion);
  }
  auto* p = static_cast<const uint8_t*>(s->Memory());
  return Bytes(p, p + s->GetSize());
}

// A FILE, "-" or hex:HEX argument's bytes; false after printing why.
bool ReadMapperInput(const char* command, const std::string& arg, Bytes& bytes, int& status) {
  // Searching backwards from position 0 is a plain prefix test. status is written only on failure
  // and is then the command's exit status: BadArgument's result for malformed hex, 1 for a file
  // that could not be read.
  if (arg.rfind("hex:", 0) == 0) {
    std::string raw;
    if (!qr::qrHexToBytes(arg.substr(4), raw)) {
      status = BadArgument(command, Quoted(arg) + " is not hex:HEX");
      return false;
    }
    bytes.assign(raw.begin(), raw.end());
    return true;
  }
  if (!ReadInputFile(arg, bytes)) {
    status = 1;
    return false;
  }
  return true;
}

// Reads straight from the caller's buffer without copying it, so bytes must live until this
// returns. The cast is there because the stream takes a non-const pointer. The caller owns the
// result; both callers put it into a qrOwned.
qr::TqrBaseTableMapperDescriptor* ReadMapper(const Bytes& bytes) {
  qrOwned<qr::TqrStaticMemoryStream> s(
      qr::create<qr::TqrStaticMemoryStream>(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size())));
  qrOwned<qr::TqrReader> r(qr::create<qr::TqrReader>(s.get()));
  return qr::TqrBaseTableMapperDescriptor::CreateFromReader(*r);
}

// ---- mapper-write -------------------------------------------------------------------------

int MapperWrite(const Args& a) {
  if (!a.empty()) return Usage("mapper-write");
  MappingRegistration registration;
  // root owns the whole tree, while table and record are plain pointers into it that mark where
  // the next lines apply: a table line moves table and clears record, a record line sets record,
  // and field lines add to record.
  qrOwned<qr::TqrBaseTableMapperDescriptor> root;
  qr::TqrBaseTableMapperDescriptor* table = nullptr;
  qr::TqrRecordMapperDescriptor* record = nullptr;
  // Room for the longest line, its newline and the closing NUL: 65536 + 2. A longer line makes
  // fgets stop after 65537 characters without a newline, which the length test below recognises.
  std::vector<char> buffer(kMaxMapperLine + 2);
  int lineNo = 0;
  // Captures by reference, so the message carries the number of the line being read when it is
  // called.
  auto bad = [&](const std::string& why) { return BadArgument("mapper-write", "line " + std::to_string(lineNo) + ": " + why); };
  try {
    // Lets input start without a "table ." line: the first record or nested table line creates the
    // root. A current table that is already set is kept.
    auto ensureRoot = [&](const qr::ClassInfo& cls) {
      if (!root) root.reset(static_cast<qr::TqrBaseTableMapperDescriptor*>(cls.factory()));
      table = table ? table : root.get();
    };
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), stdin)) {
      ++lineNo;
      std::string line(buffer.data());
      // A missing newline is accepted on a last line within the bound. If the length is over the
      // bound, fgets stopped in the middle of a line, and going on would read the remainder as a
      // line of its own.
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
      } else if (line.size() > kMaxMapperLine || std::strlen(buffer.data()) == 0) {
        // No newline within the bound (or a NUL byte): not a line of text.
        std::fflush(stdout);
        return Failure("standard input", "line " + std::to_string(lineNo) + " is longer than " +
                                             std::to_string(kMaxMapperLine) + " bytes or holds a NUL byte");
      }
      // Drops the carriage return of CR LF input, which would otherwise become part of the last
      // word.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::vector<std::string> w;
      // SplitText gives an empty piece between two neighbouring spaces; dropping these lets a run
      // of spaces count as one separator. It also means that names holding spaces cannot be
      // written here.
      for (const std::string& part : SplitText(line, ' '))
        if (!part.empty()) w.push_back(Ansi(part));
      // Blank lines and lines whose first word starts with # are skipped but still counted in
      // lineNo.
      if (w.empty() || w[0][0] == '#') continue;
      if (w[0] == "table") {
        if (w.size() < 2) return bad("table needs a PATH");
        // Index of the first optional word. In "table A -> B base" the arrow is at 2, so target
        // becomes B and i moves to 4, where base must be the last word. Without an arrow the
        // target stays ".".
        size_t i = 2;
        std::string target = ".";
        if (i + 1 < w.size() + 1 && i < w.size() && w[i] == "->") {
          if (i + 1 >= w.size()) return bad("-> needs a TARGET");
          target = w[i + 1];
          i += 2;
        }
        bool base = false;
        if (i < w.size()) {
          if (w[i] != "base" || i + 1 != w.size()) return bad("unexpected " + Quoted(w[i]));
          base = true;
        }
        const qr::ClassInfo& cls = base ? qr::TqrBaseTableMapperDescriptor::StaticClass()
                                        : qr::TqrTableMapperDescriptor::StaticClass();
        // The root can be made once. It also counts as made when an earlier record or nested table
        // line created it through ensureRoot, so "table ." has to come before those.
        if (w[1] == ".") {
          if (root) return bad("the root table must come first");
          root.reset(static_cast<qr::TqrBaseTableMapperDescriptor*>(cls.factory()));
          table = root.get();
        } else {
          ensureRoot(qr::TqrTableMapperDescriptor::StaticClass());
          // Paths start at the root, not at the current table. For "A:B" the loop looks up A,
          // which must have been added by an earlier line, and B is then added under it. A single
          // name skips the loop and goes directly under the root.
          const auto path = SplitText(w[1], ':');
          qr::TqrBaseTableMapperDescriptor* parent = root.get();
          for (size_t p = 0; p + 1 < path.size(); ++p) {
            int32_t at = parent->IndexOfTable(path[p]);
            if (at < 0) return bad("no table " + Quoted(path[p]) + " above " + Quoted(w[1]));
            parent = parent->Nested(at);
          }
          table = parent->AddTableMapper(path.back(), &cls);
        }
        table->TargetTableName = target;
        // The old record mapping belongs to the previous table. Clearing it makes a field line
        // without a new record line fail instead of adding to the wrong table.
        record = nullptr;
      } else if (w[0] == "record") {
        if (w.size() > 2 || (w.size() == 2 && w[1] != "nofill")) return bad("record takes only nofill");
        ensureRoot(qr::TqrTableMapperDescriptor::StaticClass());
        // The cast down matches the class that is asked for in the same call. The mapper belongs
        // to the table; record only borrows it for the field lines.
        record = static_cast<qr::TqrRecordMapperDescriptor*>(
            table->CreateRecordMapper(qr::TqrRecordMapperDescriptor::StaticClass()));
        record->FillUnmappedFields = w.size() == 1;
      } else if (w[0] == "field") {
        if (!record) return bad("field before record");
        if (w.size() < 2) return bad("field needs a TARGET");
        std::string source;
        TqrDataLossAction action = TqrDataLossAction::dlaFail;
        bool defaults = false;
        // The optional words have a fixed order and each is taken only if it fits: "field Id -
        // null defaults" gives an empty source, the action null and defaults on, and i ends at 5,
        // the word count. Whatever remains is reported as unexpected.
        size_t i = 2;
        // A word that reads as an action or as "defaults" is not taken as a source, so fields with
        // those names cannot be sources here. "-" stands for an empty source. The condition with
        // i++ is complete before either branch runs, so w[i - 1] is the word just tested.
        if (i < w.size() && !ParseAction(w[i]) && w[i] != "defaults") source = w[i++] == "-" ? "" : w[i - 1];
        if (i < w.size() && ParseAction(w[i])) action = *ParseAction(w[i++]);
        if (i < w.size() && w[i] == "defaults") defaults = true, ++i;
        if (i != w.size()) return bad("unexpected " + Quoted(w[i]));
        record->AddFieldMapping(source, w[1], action)->UseDefaults = defaults;
      } else {
        return bad("unknown line " + Quoted(w[0]) + " (table, record or field)");
      }
    }
    // Input without any table or record line still yields a stream, that of a bare root table
    // mapper.
    ensureRoot(qr::TqrTableMapperDescriptor::StaticClass());
    std::printf("%s\n", qr::qrBytesToHex(Stream(*root)).c_str());
  } catch (...) {
    return LibraryError();
  }
  return 0;
}

// ---- mapper-read, mapper-default ---------------------------------------------------------

int MapperRead(const Args& a) {
  if (a.size() != 1) return Usage("mapper-read");
  Bytes bytes;
  int status = 0;
  if (!ReadMapperInput("mapper-read", a[0], bytes, status)) return status;
  MappingRegistration registration;
  try {
    qrOwned<qr::TqrBaseTableMapperDescriptor> m(ReadMapper(bytes));
    PrintTree(*m, 0);
    // The tree is written again in the current engine version's format and compared byte for byte.
    // "different" is a result, not a failure: the stream was read, and the exit status stays 0.
    std::printf("rewrite=%s\n", Stream(*m) == bytes ? "identical" : "different");
  } catch (...) {
    return LibraryError();
  }
  return 0;
}

// Parses [--action A] at the front of the arguments.
bool TakeAction(const char* command, const Args& a, size_t& from, TqrDataLossAction& action, int& status) {
  // Looks only at position from. If --action is not there, it returns true and leaves the caller's
  // default in place. If it is, from moves past both words. On false, status holds the exit status
  // to return.
  if (from < a.size() && a[from] == "--action") {
    if (from + 1 >= a.size()) return status = Usage(command), false;
    auto parsed = ParseAction(a[from + 1]);
    if (!parsed) return status = BadArgument(command, "action " + Quoted(a[from + 1]) + " is not fail, null or bestfit"), false;
    action = *parsed;
    from += 2;
  }
  return true;
}

int MapperDefault(const Args& a) {
  size_t from = 0;
  TqrDataLossAction action = TqrDataLossAction::dlaFail;
  int status = 0;
  if (!TakeAction("mapper-default", a, from, action, status)) return status;
  // Counted after the option was consumed, so exactly SRC and DST must remain.
  if (a.size() - from != 2) return Usage("mapper-default");
  MappingRegistration registration;
  qrOwned<qr::TqrDataDictionary> src(qr::qrNewDataDictionary()), dst(qr::qrNewDataDictionary());
  std::string why;
  try {
    // The second spec is not parsed if the first one fails, so why describes the first spec that
    // is wrong.
    if (!BuildTable(*src, a[from], why) || !BuildTable(*dst, a[from + 1], why)) return BadArgument("mapper-default", why);
    qrOwned<qr::TqrTableMapperDescriptor> m(qr::create<qr::TqrTableMapperDescriptor>());
    m->BuildDefaultMapping(*src, *dst, action);
    PrintTree(*m, 0);
  } catch (...) {
    return LibraryError();
  }
  return 0;
}

// ---- mapper-cell ----------------------------------------------------------------------

int MapperCell(const Args& a) {
  // Registration comes before both uses below, the count as well as the lookup.
  MappingRegistration registration;
  if (a.size() == 1 && a[0] == "--count") {
    std::printf("%d\n", qr::qrFieldMapperCellCount());
    return 0;
  }
  if (a.size() != 2) return Usage("mapper-cell");
  auto s = ParseFieldType(a[0]), t = ParseFieldType(a[1]);
  if (!s) return BadArgument("mapper-cell", Quoted(a[0]) + " is not a field type");
  if (!t) return BadArgument("mapper-cell", Quoted(a[1]) + " is not a field type");
  // One pair of types can hold several converters, or none. Their class names are printed in the
  // cell's order with single spaces between them.
  const auto& cell = qr::qrFieldMapperCell(*s, *t);
  std::string out;
  for (const auto& c : cell) out += (out.empty() ? "" : " ") + std::string(c.Class->Name());
  std::printf("%s\n", out.empty() ? "none" : out.c_str());
  return 0;
}

// ---- tables on the in-memory engine ---------------------------------------------------------

// A started in-memory engine with one database.
struct Engine {
  qrOwned<qr::memory_engine::TqrMemoryServerEngine> engine{qr::create<qr::memory_engine::TqrMemoryServerEngine>()};
  qr::TqrAbstractDatabase* db = nullptr;
  // Timeout handling is started before the engine is activated, and the destructor undoes the two
  // in reverse order. The database then stays open for the lifetime of this object.
  Engine() {
    qr::qrStartTimeoutHandling();
    engine->SetActive(true);
    qr::TqrAbstractSession* s = nullptr;
    qr::qrCheckErrorCode(engine->SessionOpen(s, "", "", "", 0));
    qr::qrCheckErrorCode(s->DatabaseOpen(db, "Path", "/mem/qrtool", nullptr, qr::omReadWrite, qr::smShared, 0));
  }
  ~Engine() {
    // Reset by hand because members are destroyed only after the destructor's body; left to that,
    // the engine would go away after timeout handling had stopped.
    engine.reset();
    qr::qrStopTimeoutHandling();
  }
  // Builds the table from the dictionary and opens a cursor on it. The callers keep the cursor as
  // a plain pointer, use it while the Engine lives and do not free it.
  qr::TqrAbstractCursor* Table(const std::string& name, qr::TqrDataDictionary& dict) {
    qr::qrCheckErrorCode(db->TableBuild(true, name, "", &dict, qr::tsPersistent, false));
    qr::TqrAbstractCursor* c = nullptr;
    qr::qrCheckErrorCode(db->CursorOpen(c, name, "", qr::omReadWrite, qr::smShared, 0, false));
    return c;
  }
};

// Gives the field layout of the opened table rather than of the dictionary it was built from;
// record lengths and field offsets are taken from here.
qr::TqrFieldsDescriptor& FieldsOf(qr::TqrAbstractCursor* c) { return *c->GetTableDescriptor()->GetFieldsDescriptor(); }

// The stored bytes of a literal of the floating-point, currency, date, time
// and GUID types: decimal text (also nan, inf, -inf for floats), YYYY-MM-DD,
// hh:mm:ss[.zzz], YYYY-MM-DD hh:mm:ss[.zzz], a braced GUID.  False when the
// type takes its literals through a variant; why is set when the literal is
// not one of its type.
bool TypedLiteral(FT type, const std::string& value, Bytes& bytes, std::string& why) {
  // Copies the value's memory as it stands and sizes the buffer by the argument's type, so the
  // type of the expression passed decides how many bytes the field gets.
  auto put = [&bytes](const auto& v) {
    bytes.resize(sizeof v);
    std::memcpy(bytes.data(), &v, sizeof v);
  };
  // Returns true with why set, so there are three outcomes: false (not handled here), true with
  // why empty (bytes are valid) and true with why set (bad literal). The caller must therefore
  // pass in an empty why.
  auto bad = [&](const char* what) { return why = Quoted(value) + " is not " + what, true; };
  switch (type) {
    case FT::qrtSingle:
    case FT::qrtDouble:
    case FT::qrtExtended: {
      std::string lower = value;
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF. The lowered copy serves only to recognise nan and inf; numbers are parsed from
      // the original text.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      double d = 0;
      if (lower == "nan")
        d = std::numeric_limits<double>::quiet_NaN();
      else if (lower == "inf" || lower == "-inf")
        d = lower[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      else if (!qr::TryStrToFloat(value, d))
        return bad("a decimal number, nan or inf");
      // All three floating-point types are parsed as double first. A Single is then narrowed, and
      // an Extended is widened from the double, so it holds no more than double precision.
      if (type == FT::qrtSingle) {
        put(static_cast<float>(d));
      } else if (type == FT::qrtDouble) {
        put(d);
      } else {
        bytes.resize(qr::qrExtendedSize);
        qr::qrDoubleToExtended(d, bytes.data());
      }
      return true;
    }
    case FT::qrtCurrency:
    case FT::qrtBCD: {
      qr::Currency c;
      // Currency and BCD share this route: both get the raw Value of a Currency, so a BCD literal
      // is held to the currency range too.
      if (!qr::TryStrToCurr(value, c)) return bad("a decimal number in the currency range");
      put(c.Value);
      return true;
    }
    case FT::qrtDate:
      if (!qr::qrIsIsoDate(value)) return bad("a date YYYY-MM-DD");
      // A time stamp has a date part and a time part. Date stores the first, Time below stores the
      // second, and DateTime joins both into a single count of milliseconds.
      put(qr::DateTimeToTimeStamp(qr::qrIsoToDate(value)).Date);
      return true;
    case FT::qrtTime:
      if (!qr::qrIsIsoTime(value)) return bad("a time hh:mm:ss[.zzz]");
      put(qr::DateTimeToTimeStamp(qr::qrIsoToTime(value)).Time);
      return true;
    case FT::qrtDateTime:
      if (!qr::qrIsIsoTimeStamp(value)) return bad("a date and time YYYY-MM-DD hh:mm:ss[.zzz]");
      put(qr::TimeStampToMSecs(qr::DateTimeToTimeStamp(qr::qrIsoToTimeStamp(value))));
      return true;
    case FT::qrtGuid:
      // Sized before the call because the parser writes its 16 bytes directly into the buffer.
      bytes.resize(16);
      if (!qr::qrTryTextToGuid(value, bytes.data())) return bad("a braced GUID");
      return true;
    default: return false;
  }
}

// Puts a value argument (null, hex:BYTES or a literal) into a record's field.
bool PutValue(qr::TqrFieldsDescriptor& fields, int32_t n, uint8_t* record, const std::string& value, std::string& why) {
  // "null" is tested before the field's type is looked at, so for a text field it means null and
  // not the word.
  if (value == "null") {
    fields.SetFieldNull(n, record, true);
    return true;
  }
  if (value.rfind("hex:", 0) == 0) {
    std::string raw;
    const int32_t length = fields.GetField(n)->fdLength;
    // Bytes beyond the field's length are refused, and fewer are padded with zeros at the end: for
    // a 4-byte field, hex:2C01 becomes 2C 01 00 00. The padding ensures that SetFieldValue is
    // given a whole field.
    if (!qr::qrHexToBytes(value.substr(4), raw) || raw.size() > static_cast<size_t>(length))
      return why = Quoted(value) + " is not hex:BYTES of at most " + std::to_string(length) + " bytes", false;
    raw.resize(static_cast<size_t>(length), '\0');
    fields.SetFieldValue(n, record, raw.data());
    return true;
  }
  Bytes bytes;
  if (TypedLiteral(fields.GetField(n)->FieldType(), value, bytes, why)) {
    // TypedLiteral returns true for a bad literal as well; why tells the two apart.
    if (!why.empty()) return false;
    fields.SetFieldValue(n, record, bytes.data());
    return true;
  }
  // The remaining types are converted from text by the field itself. This may throw, so callers
  // that pass a user's literal wrap the call in a try.
  fields.SetFieldFromVariant(record, n, Variant(value));
  return true;
}

// Character data: a literal is stored as text in the field's code page.  (A
// GUID's value is text too, but its literal goes through the field's own
// conversion and the field shows as its 16 bytes.)
bool IsCharacterData(FT t) {
  return qr::qrFieldCategory(t) == qr::TqrFieldCategory::Character || qr::qrIsStringFieldType(t);
}

std::string ShowValue(qr::TqrFieldsDescriptor& fields, int32_t n, const uint8_t* record) {
  if (fields.IsFieldNull(n, record)) return "null";
  qr::TqrFieldDescriptor* f = fields.GetField(n);
  // Integers print as decimal numbers and character data as quoted UTF-8. The remaining types
  // print as the hex of their stored bytes, taken at the field's offset in the record.
  if (IsIntegerType(f->FieldType()) || IsCharacterData(f->FieldType())) {
    Variant v;
    fields.GetFieldAsVariant(record, n, v);
    if (IsIntegerType(f->FieldType())) return std::to_string(v.AsInt64());
    return "\"" + Escape(qr::qrWideToUtf8(v.AsWideString())) + "\"";
  }
  return qr::qrBytesToHex(record + f->fdOffset, static_cast<size_t>(f->fdLength));
}

// ---- convert -------------------------------------------------------------------------------

std::string WideBytes(const std::u16string& w) {
  // Writes the low byte of each unit first, whatever the machine's byte order: "A" becomes 41 00.
  // No terminator is added, and a character outside the basic plane takes four bytes.
  std::string b;
  for (char16_t u : w) b += static_cast<char>(u & 0xFF), b += static_cast<char>(u >> 8);
  return b;
}

// The source value of convert: a text literal (UTF-8) in the source field's
// code page, or a BLOB of the source table whose content is the literal,
// hex:BYTES, or blob:0 for no BLOB; anything else as PutValue takes it.
bool PutSourceValue(qr::TqrAbstractCursor* cursor, const std::string& value, uint8_t* record, std::string& why) {
  qr::TqrFieldsDescriptor& fields = FieldsOf(cursor);
  qr::TqrFieldDescriptor* f = fields.GetField(0);
  const FT type = f->FieldType();
  const bool blob = qr::qrIsBlobFieldType(type);
  // Null, hex bytes for a field that is not a BLOB, and literals that are neither BLOB nor text go
  // to PutValue. What passes this line is a BLOB value of any form or a text literal.
  if (value == "null" || (!blob && value.rfind("hex:", 0) == 0) || (!blob && !IsCharacterData(type)))
    return PutValue(fields, 0, record, value, why);
  const uint32_t codePage = f->GetStorageCodePage();
  std::string raw;
  if (blob) {
    std::string content;
    // Stays 0 for blob:0, and BlobContent reads 0 as "no BLOB". "hex:" with nothing after it is
    // different: it creates a BLOB whose length is 0.
    uint64_t number = 0;
    if (value != "blob:0") {
      if (value.rfind("hex:", 0) == 0) {
        if (!qr::qrHexToBytes(value.substr(4), content)) return why = Quoted(value) + " is not hex:BYTES", false;
      } else if (type == FT::qrtBlobMemo) {
        content = qr::qrWideStringToString(qr::qrUtf8ToWide(value), codePage);
      } else if (type == FT::qrtBlobWideMemo) {
        content = WideBytes(qr::qrUtf8ToWide(value));
      } else {
        // Other BLOB types take the argument's bytes as they are, without a change of code page.
        content = value;
      }
      qr::qrCheckErrorCode(cursor->BlobCreate(0, number));
      if (!content.empty())
        qr::qrCheckErrorCode(cursor->BlobWrite(0, number, 0, static_cast<int32_t>(content.size()), content.data()));
    }
    raw.resize(8);
    // A BLOB field stores the BLOB's number as 8 little-endian bytes, not its content; BlobContent
    // reads it back the same way.
    qr::qrPutLE64(reinterpret_cast<uint8_t*>(raw.data()), number);
  } else {
    const size_t length = static_cast<size_t>(f->fdLength);
    if (type == FT::qrtWideString || type == FT::qrtWideChar) {
      raw = WideBytes(qr::qrUtf8ToWide(value));
      // The terminator is added before the length test below, so it has to fit in the field
      // together with the text.
      if (type == FT::qrtWideString) raw += std::string(2, '\0');
    } else {
      raw = qr::qrWideStringToString(qr::qrUtf8ToWide(value), codePage);
      // The length byte is worked out before the insertion: "abc" becomes 03 61 62 63. A text of
      // 300 bytes would get 300 & 0xFF = 44, which is why the test below refuses more than 255
      // characters even if the field had room.
      if (type == FT::qrtShortString) raw.insert(raw.begin(), static_cast<char>(raw.size() & 0xFF));
      if (type == FT::qrtNullString) raw += '\0';
    }
    if (raw.size() > length || (type == FT::qrtShortString && raw.size() - 1 > 255))
      return why = "VALUE " + Quoted(value) + " does not fit the source field", false;
    // A single-character field must be filled exactly. Without this test an empty VALUE would pass
    // and be padded to a zero character.
    if ((type == FT::qrtChar || type == FT::qrtWideChar) && raw.size() != length)
      return why = "VALUE " + Quoted(value) + " is not one character of the source field", false;
    raw.resize(length, '\0');
  }
  fields.SetFieldValue(0, record, raw.data());
  return true;
}

// The content of the BLOB a BLOB field holds, as HEX (empty for none).
std::string BlobContent(qr::TqrAbstractCursor* cursor, const uint8_t* field) {
  const uint64_t number = qr::qrGetLE64(field);
  // No BLOB and a BLOB of length 0 both come out as an empty string.
  if (number == 0) return "";
  int64_t length = 0;
  qr::qrCheckErrorCode(cursor->BlobGetLength(0, number, length, false));
  qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
  // The read is skipped for an empty BLOB, and the stream then stays empty.
  if (length > 0) qr::qrCheckErrorCode(cursor->BlobRead(0, number, 0, static_cast<int32_t>(length), s.get(), false));
  return qr::qrBytesToHex(static_cast<const uint8_t*>(s->Memory()), static_cast<size_t>(s->GetSize()));
}

int Convert(const Args& a) {
  std::string onLoss = "fail";
  std::optional<std::string> init;
  size_t i = 0;
  // Options end at the first argument that does not start with "--". A VALUE such as -5 or even
  // --x is therefore taken as it stands once SRC and DST have been seen.
  while (i < a.size() && a[i].rfind("--", 0) == 0) {
    if (i + 1 >= a.size()) return Usage("convert");
    if (a[i] == "--on-loss") {
      onLoss = a[i + 1];
      // "none" is not an action but selects the route without a descriptor, so it is let through
      // separately. Later code can dereference ParseAction(onLoss) because of this check.
      if (onLoss != "none" && !ParseAction(onLoss))
        return BadArgument("convert", "--on-loss " + Quoted(onLoss) + " is not fail, null, bestfit or none");
    } else if (a[i] == "--target-init") {
      init = a[i + 1];
    } else {
      return BadArgument("convert", "unknown option " + Quoted(a[i]));
    }
    i += 2;
  }
  if (a.size() - i != 3) return Usage("convert");
  FieldShape ss, ts;
  std::string why;
  if (!ParseFieldSpec(a[i], ss, why) || !ParseFieldSpec(a[i + 1], ts, why)) return BadArgument("convert", why);
  MappingRegistration registration;
  Engine engine;
  qrOwned<qr::TqrDataDictionary> sd(qr::qrNewDataDictionary()), td(qr::qrNewDataDictionary());
  try {
    // Both fields are named V, which is what the field mapping further down refers to.
    AddField(*sd->GetFieldsDescriptor(), "V", ss);
    AddField(*td->GetFieldsDescriptor(), "V", ts);
  } catch (...) {
    return LibraryError();
  }
  qr::TqrAbstractCursor* sc = engine.Table("S", *sd);
  qr::TqrAbstractCursor* tc = engine.Table("T", *td);
  qr::TqrFieldsDescriptor& sf = FieldsOf(sc);
  qr::TqrFieldsDescriptor& tf = FieldsOf(tc);
  // One record buffer for each table, sized and initialised from the opened table's own layout.
  Bytes src(static_cast<size_t>(sf.GetRecordLength())), dst(static_cast<size_t>(tf.GetRecordLength()));
  sf.InitRecord(src.data());
  tf.InitRecord(dst.data());
  // Prefixing "hex:" forces the byte route of PutValue, so "null" or a literal is refused here.
  // The bytes set now remain visible in the output if the conversion does not write to the target.
  if (init && !PutValue(tf, 0, dst.data(), "hex:" + *init, why)) return BadArgument("convert", "--target-init: " + why);
  try {
    // Exceptions from turning VALUE into field bytes are reported as a bad argument, which keeps
    // them apart from errors of the conversion being shown.
    if (!PutSourceValue(sc, a[i + 2], src.data(), why)) return BadArgument("convert", why);
  } catch (const std::exception& e) {
    return BadArgument("convert", "VALUE " + Quoted(a[i + 2]) + ": " + Escape(e.what()));
  }
  int32_t code = 0;
  // Moved to "map" once the converter or engine exists, so the error line can tell a refused pair
  // of types from a failure while converting.
  const char* stage = "build";
  try {
    if (onLoss == "none") {
      qr::TqrFieldMapMethod method;
      // Calls the converter routine with no record mapper engine around it. The mapper object is
      // owned in this scope, so it outlives the call of method. An empty method means the pair of
      // types has no converter and is raised as a library error.
      qrOwned<qr::TqrBaseFieldMapper> converter(
          qr::qrCreateFieldMapper(*sf.GetField(0), sc, *tf.GetField(0), tc, nullptr, method));
      if (!method) throw qr::EqrFieldMapperEngineException(qr::qrErrInvalidFieldTransformation);
      stage = "map";
      // The routine sees only the field's bytes and no null flags, so both are handled here. A
      // null source skips the call and leaves the target as initialised with code 0, and the
      // target's null flag is cleared only after a successful conversion.
      if (!sf.IsFieldNull(0, src.data())) {
        code = method(src.data() + sf.GetField(0)->fdOffset, dst.data() + tf.GetField(0)->fdOffset);
        if (code == 0) tf.SetFieldNull(0, dst.data(), false);
      }
    } else {
      // The usual route: a descriptor with the single mapping V to V, run by a record mapper
      // engine on whole records, so that null flags and the loss action are left to the engine.
      qrOwned<qr::TqrRecordMapperDescriptor> d(qr::create<qr::TqrRecordMapperDescriptor>());
      d->AddFieldMapping("V", "V", *ParseAction(onLoss));
      d->FillUnmappedFields = false;
      qrOwned<qr::TqrBaseRecordMapperEngine> e(qr::TqrBaseRecordMapperEngine::CreateForDescriptor(d.get(), sc, tc));
      stage = "map";
      e->BeginMapping();
      code = e->MapRecord(src.data(), dst.data());
      e->EndMapping();
    }
  } catch (...) {
    // Prints the stage in place of the error text that LibraryError would give.
    int32_t c = qr::qrConvertException(std::current_exception());
    std::printf("error=%d at=%s\n", c, stage);
    return 1;
  }
  const qr::TqrFieldDescriptor* t = tf.GetField(0);
  std::string blob;
  try {
    if (qr::qrIsBlobFieldType(t->FieldType()))
      blob = " blob=" + (tf.IsFieldNull(0, dst.data()) ? std::string() : BlobContent(tc, dst.data() + t->fdOffset));
  } catch (...) {
    return LibraryError();
  }
  // The bytes are printed for a nonzero code too, and the exit status is still 0. Scripts have to
  // read code= to learn whether the value was converted.
  std::printf("code=%d null=%d bytes=%s%s\n", code, tf.IsFieldNull(0, dst.data()) ? 1 : 0,
              qr::qrBytesToHex(dst.data() + t->fdOffset, static_cast<size_t>(t->fdLength)).c_str(), blob.c_str());
  return 0;
}

// ---- map-records -----------------------------------------------------------------------------

int MapRecords(const Args& a) {
  size_t i = 0;
  TqrDataLossAction action = TqrDataLossAction::dlaFail;
  std::optional<std::string> mapper;
  // -1 means the option was not given and the table's counter is left alone; 0 is a value that can
  // be set.
  long long counter = -1;
  int status = 0;
  while (i < a.size() && a[i].rfind("--", 0) == 0) {
    if (a[i] == "--action") {
      // TakeAction moves i past both words itself, hence the continue, which skips the step of 2
      // at the end of the loop.
      if (!TakeAction("map-records", a, i, action, status)) return status;
      continue;
    }
    if (i + 1 >= a.size()) return Usage("map-records");
    if (a[i] == "--mapper") {
      mapper = a[i + 1];
    } else if (a[i] == "--source-counter") {
      if (!ParseIntIn(a[i + 1], 0, 0xFFFFFFFFLL, counter))
        return BadArgument("map-records", "--source-counter " + Quoted(a[i + 1]) + " is not 0..4294967295");
    } else {
      return BadArgument("map-records", "unknown option " + Quoted(a[i]));
    }
    i += 2;
  }
  // SRC and DST are required, but the records may be missing; then only the counter line is
  // printed.
  if (a.size() - i < 2) return Usage("map-records");
  Bytes mapperBytes;
  if (mapper && !ReadMapperInput("map-records", *mapper, mapperBytes, status)) return status;
  MappingRegistration registration;
  qrOwned<qr::TqrDataDictionary> sd(qr::qrNewDataDictionary()), td(qr::qrNewDataDictionary());
  std::string why;
  try {
    if (!BuildTable(*sd, a[i], why) || !BuildTable(*td, a[i + 1], why)) return BadArgument("map-records", why);
  } catch (...) {
    return LibraryError();
  }
  Engine engine;
  qr::TqrAbstractCursor* sc = engine.Table("S", *sd);
  qr::TqrAbstractCursor* tc = engine.Table("T", *td);
  // The counter has to be in place before BeginMapping below, so that the mapping starts from it.
  if (counter >= 0) qr::qrCheckErrorCode(sc->AutoIncSet(counter));
  qr::TqrFieldsDescriptor& sf = FieldsOf(sc);
  qr::TqrFieldsDescriptor& tf = FieldsOf(tc);
  qrOwned<qr::TqrBaseTableMapperDescriptor> m;
  // Declared after the descriptor it is built from and after the Engine whose cursors it uses, so
  // it is destroyed before both.
  qrOwned<qr::TqrBaseRecordMapperEngine> e;
  try {
    if (mapper) {
      m.reset(ReadMapper(mapperBytes));
    } else {
      // Kept under its own type because BuildDefaultMapping is called on the table mapper class. m
      // takes ownership before that call, so the object is freed if it throws.
      auto* t = qr::create<qr::TqrTableMapperDescriptor>();
      m.reset(t);
      t->BuildDefaultMapping(*sd, *td, action);
    }
    // A mapper without a record line, such as a bare root from mapper-write, has nothing to run.
    // This is reported with code 0 because no library error is involved.
    if (!m->RecordMapping()) {
      std::printf("error=0 the mapping copies no records\n");
      return 1;
    }
    // One engine serves all records, between a single BeginMapping and a single EndMapping after
    // the loop, so state such as the counter carries on from record to record.
    e.reset(qr::TqrBaseRecordMapperEngine::CreateForDescriptor(m->RecordMapping(), sc, tc));
    e->BeginMapping();
  } catch (...) {
    return LibraryError();
  }
  for (size_t r = i + 2; r < a.size(); ++r) {
    // Fresh buffers for each record, so that no value of the previous record shows up in fields
    // this one leaves unset.
    Bytes src(static_cast<size_t>(sf.GetRecordLength())), dst(static_cast<size_t>(tf.GetRecordLength()));
    sf.InitRecord(src.data());
    tf.InitRecord(dst.data());
    // SplitText would turn an empty argument into one empty value, so it is mapped to no values
    // here. "5,300" fills fields 0 and 1; source fields without a value stay as InitRecord left
    // them. Values are split at each comma and so cannot contain one.
    const auto values = a[r].empty() ? std::vector<std::string>{} : SplitText(a[r], ',');
    if (static_cast<int32_t>(values.size()) > sf.Count())
      return BadArgument("map-records", "record " + Quoted(a[r]) + " has more values than the source has fields");
    try {
      for (size_t v = 0; v < values.size(); ++v)
        if (!PutValue(sf, static_cast<int32_t>(v), src.data(), values[v], why)) return BadArgument("map-records", why);
    } catch (const std::exception& ex) {
      // A literal that cannot be stored ends the whole command, whereas an error raised by the
      // mapping itself is printed and the loop goes on.
      return BadArgument("map-records", "record " + Quoted(a[r]) + ": " + Escape(ex.what()));
    }
    int32_t code = 0;
    try {
      code = e->MapRecord(src.data(), dst.data());
    } catch (...) {
      // An exception becomes the record's code, just like a code returned by MapRecord, and the
      // next record is still mapped.
      code = qr::qrConvertException(std::current_exception());
    }
    std::string line = "code=" + std::to_string(code);
    // After a failure the target record may be incomplete, so its fields are printed only for code
    // 0.
    if (code == 0)
      for (int32_t f = 0; f < tf.Count(); ++f)
        line += " " + tf.GetField(f)->GetName() + "=" + ShowValue(tf, f, dst.data());
    std::printf("%s\n", line.c_str());
  }
  try {
    e->EndMapping();
  } catch (...) {
    return LibraryError();
  }
  // Read from the target table after EndMapping, so it shows the counter once the mapping is
  // finished.
  int64_t value = 0;
  qr::qrCheckErrorCode(tc->AutoIncGet(value));
  std::printf("counter=%lld\n", static_cast<long long>(value));
  return 0;
}

// Shared by convert, mapper-default and map-records, which append it to their own help text.
const char kFieldSpecHelp[] =
    "  field spec: TYPE[:UNITS[:DEC]][@LCID[/CP]]  (TYPE as layout takes it; a text\n"
    "              field is fixed-length, its trailing blanks dropped from variable\n"
    "              sources, with DEC above 0)\n"
    "  table spec: NAME:FIELDSPEC[=DEFAULT],... ; NAME[...] is a nested table\n";

}  // namespace

const std::vector<Command>& MappingCommands() {
  // The help texts are static and come before the command table, which keeps pointers into them
  // taken with c_str(). Making them plain locals would leave those pointers dangling after the
  // first call. This one is a std::string so that literals can be joined to it with +.
  static const std::string tableHelp = kFieldSpecHelp;
  static const std::string convertHelp =
      "  --on-loss A       fail (default), null, bestfit, or none: the converter routine\n"
      "                    alone, without a mapping descriptor\n"
      "  --target-init HEX the target field's bytes before the conversion (else zero, null)\n"
      "  SRC DST           field specs of the source and target fields\n"
      "  VALUE             null, hex:BYTES (the source field's bytes) or a literal:\n"
      "                    Single, Double, Extended: decimal text, nan, inf, -inf;\n"
      "                    Currency, BCD: decimal text; Date YYYY-MM-DD; Time\n"
      "                    hh:mm:ss[.zzz]; DateTime YYYY-MM-DD hh:mm:ss[.zzz]; Guid {...};\n"
      "                    a text literal (UTF-8) goes into a text field in the field's\n"
      "                    code page; for a BLOB field the BLOB's content: the literal (a\n"
      "                    memo in its code page, a wide memo in UTF-16), hex:BYTES, or\n"
      "                    blob:0 for none\n"
      "Prints code=N null=0|1 bytes=HEX of the target field (a BLOB target adds blob=HEX,\n"
      "its content), or error=CODE at=build|map.\n" +
      tableHelp;
  static const std::string defaultHelp =
      "  --action A  fail (default), null or bestfit\n  SRC DST     table specs\n" + tableHelp;
  static const std::string recordsHelp =
      "  --action A            fail (default), null or bestfit, for the default mapping\n"
      "  --mapper FILE|hex:HEX a table mapper stream whose record mapping is used instead\n"
      "  --source-counter N    the source table's AutoInc counter\n"
      "  SRC DST               table specs\n"
      "  RECORD                the source values in field order, separated by commas:\n"
      "                        null, hex:BYTES or a literal; missing values are null\n"
      "Prints code=N per record (on 0 with NAME=VALUE per target field), then counter=N.\n" +
      tableHelp;
  // Built on the first call and returned by reference from then on. An entry holds the name, a
  // summary, an example, the arguments, the help text and the function to run, in this order.
  static const std::vector<Command> commands = {
      {"mapper-write", "builds a table mapper from lines on standard input and prints its stream as HEX",
       "printf 'table .\\nrecord\\nfield Id Id\\n' | qrtool mapper-write", "< LINES",
       "  standard input, one per line:\n"
       "    table PATH [-> TARGET] [base]   PATH . (the root) or A:B (nested); base makes a\n"
       "                                    TqrBaseTableMapperDescriptor\n"
       "    record [nofill]                 the current table's record mapping\n"
       "    field TARGET [SOURCE|-] [fail|null|bestfit] [defaults]\n"
       "  Failures print error=CODE TEXT and exit 1.\n",
       MapperWrite},
      {"mapper-read", "prints the tree of a table mapper stream and whether it writes back the same",
       "qrtool mapper-read hex:07185471725461626C654D617070657244657363726970746F72020106012E06012E0802000201",
       "FILE|-|hex:HEX",
       "  FILE, - (standard input) or hex:HEX  a table mapper stream\n"
       "Prints CLASS \"NAME\" -> \"TARGET\", record CLASS fill=0|1 and\n"
       "field \"TARGET\" <- \"SOURCE\" ACTION defaults=0|1, each two spaces below its owner,\n"
       "then rewrite=identical|different.  Failures print error=CODE TEXT and exit 1.\n",
       MapperRead},
      {"mapper-default", "the default mapping of two table specs, as mapper-read prints it",
       "qrtool mapper-default 'Id:Int32,Name:ShortString:10' 'ID:Int64,Extra:Byte'", "[--action A] SRC DST",
       defaultHelp.c_str(), MapperDefault},
      {"mapper-cell", "the converter classes registered for a pair of field types",
       "qrtool mapper-cell Int16 Byte", "SRC DST | --count",
       "  SRC DST  field types; prints the class names or none\n"
       "  --count  prints the number of cells that hold a converter\n",
       MapperCell},
      {"convert", "converts one value between two field types through the converter matrix",
       "qrtool convert --on-loss bestfit Int16 Byte 300", "[--on-loss A] [--target-init HEX] SRC DST VALUE",
       convertHelp.c_str(), Convert},
      {"map-records", "maps records between two tables of the in-memory engine",
       "qrtool map-records 'Id:AutoInc,N:Int32' 'Id:AutoInc,N:Int16' 5,300 null,7",
       "[--action A] [--mapper FILE|hex:HEX] [--source-counter N] SRC DST RECORD...", recordsHelp.c_str(),
       MapRecords},
  };
  return commands;
}

}  // namespace qrtool
