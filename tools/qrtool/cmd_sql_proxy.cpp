// sql-proxy: tables made, filled, indexed and read through the SQL proxies
// (database proxy CreateTable and OpenTable, the table proxy's bulk insert,
// AddIndex, SwitchToIndex, SetRange, GotoRefNr and its moves) on the
// in-memory engine or over a folder of the embedded server engine, so the
// proxies can be checked from the shell.
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "memory_engine/memory_engine.h"
#include "qrtool.h"
#include "record_text.h"
#include "sql/eval/qrSqlRowRange.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/qrsqlViews.h"
#include "sql/tree/statement_blocks.h"
#include "sql_proxy_tables.h"
#include "startup/engine_startup.h"
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace qrtool {
namespace {

constexpr const char* kProxyName = "sql-proxy";

// Thrown for wrong command line input and not derived from std::exception, so a handler for
// std::exception does not see it. Code that can raise it needs its own catch, as SqlProxy has
// around ParseProxyArgs and around RangeValues.
struct ProxyUsage {
  std::string why;
};

// ParseIndexSpec fills the first three members by position, so table, name and fields have to stay
// in this order ahead of the flags.
struct ProxyIndexSpec {
  std::string table, name;
  std::vector<std::string> fields;
  bool unique = false, primary = false, nocase = false;
};

// Splits at each occurrence of sep and keeps empty pieces: "a++b" on "+" gives "a", "" and "b",
// which lets callers report an empty field. sep must not be empty, since start would then stop
// advancing and the loop would not end.
std::vector<std::string> SplitOn(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  size_t start = 0, at;
  while ((at = text.find(sep, start)) != std::string::npos) {
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  // The rest after the last separator is added even when it is empty, so the result has at least
  // one element and callers may read element 0 without a check.
  parts.push_back(text.substr(start));
  return parts;
}

ProxyIndexSpec ParseIndexSpec(const std::string& text) {
  std::vector<std::string> parts = SplitOn(text, ":");
  // The size test comes first so that the three element reads behind it stay within the vector.
  if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty())
    throw ProxyUsage{"--index " + Quoted(text) + " is not TABLE:NAME:FIELD[+FIELD...][:unique][:primary][:nocase]"};
  // For "t:ix:a+b:unique" this yields table t, name ix and fields a and b; the flag is left for
  // the loop below.
  ProxyIndexSpec spec{parts[0], parts[1], SplitOn(parts[2], "+")};
  // Flags may come in any order, and repeating one changes nothing.
  for (size_t i = 3; i < parts.size(); ++i) {
    if (parts[i] == "unique") spec.unique = true;
    else if (parts[i] == "primary") spec.primary = true;
    else if (parts[i] == "nocase") spec.nocase = true;
    else throw ProxyUsage{"--index " + Quoted(text) + ": unknown flag " + Quoted(parts[i])};
  }
  // "a+" or "a++b" leaves an empty piece after the split, caught here before a table is opened for
  // the index.
  for (const std::string& f : spec.fields)
    if (f.empty()) throw ProxyUsage{"--index " + Quoted(text) + " names an empty field"};
  return spec;
}

// The key values of one side of --range, typed by the current index's fields.
std::vector<qr::Variant> RangeValues(qr::TqrSqlTableProxy& t, const std::string& side, const std::string& range) {
  std::vector<qr::Variant> values;
  // An empty side becomes an empty list. Its size is the segment count SqlProxy hands to SetRange,
  // so 0 values leave that limit open.
  if (side.empty()) return values;
  qr::TqrSqlIndexDetails details;
  // The values get their types from the key fields of the index that is current now, so --order
  // must have been applied before. An index without segments, such as the one ordering by
  // reference number, has nothing to type them by.
  if (!t.GetIndexDetails(t.CurrentIndexName(), details) || details.Segments.empty())
    throw ProxyUsage{"--range " + Quoted(range) + " needs --order with an index of key fields"};
  std::vector<Token> items = SplitValues(side);
  // Fewer values than segments are fine and set a leading part of the key; more would read past
  // the end of Segments below.
  if (items.size() > details.Segments.size())
    throw ProxyUsage{"--range " + Quoted(range) + " has more values than the index has key fields"};
  for (size_t i = 0; i < items.size(); ++i) {
    qr::TqrSqlFieldProxy* f = t.FieldAt(details.Segments[i].FieldNumber);
    // An unquoted empty item becomes an Empty variant, while a quoted "" goes on to the conversion
    // as text. "1,,3" therefore gives a value, Empty and a value.
    if (items[i].text.empty() && !items[i].quoted) {
      values.emplace_back();
      continue;
    }
    try {
      values.push_back(ProxyCsvValue(f->RealType(), items[i]));
    } catch (const std::exception& e) {
      // A value that does not convert to the field's type is the caller's mistake, so it is turned
      // into a usage error naming the whole range instead of ending as a database error.
      throw ProxyUsage{"--range " + Quoted(range) + ": " + e.what()};
    }
  }
  return values;
}

// Describes the key in segment order, marking just what departs from an ascending, case-sensitive
// segment: id followed by a descending, case-ignoring name reads "id,name:desc:nocase".
std::string SegmentsText(qr::TqrSqlTableProxy& t, const qr::TqrSqlIndexDetails& d) {
  std::string text;
  for (size_t i = 0; i < d.Segments.size(); ++i) {
    const qr::TqrSqlIndexSegmentInfo& s = d.Segments[i];
    text += (i ? "," : "") + t.FieldAt(s.FieldNumber)->GetName();
    if (!s.Ascending) text += ":desc";
    if (s.IgnoreCase) text += ":nocase";
  }
  return text;
}

// A key value as the rows print it: written into the field, read back.
std::string KeyValueText(qr::TqrSqlTableProxy& t, int32_t fieldNumber, const qr::Variant& value) {
  // Returns before the record buffer is touched, since an empty key has nothing to format.
  if (value.IsEmptyOrNull()) return "NULL";
  qr::TqrSqlFieldProxy* f = t.FieldAt(fieldNumber);
  // The table's own record buffer serves as scratch space, so a caller must not rely on the
  // current record afterwards. PrintWhere prints the range line before it calls First for this
  // reason.
  t.InitRecord();
  f->SetValue(value, true, false);
  std::string text = f->IsNull() ? "NULL" : Escape(ValueText(*t.Dictionary()->GetFieldsDescriptor(), fieldNumber,
                                                                t.RecordBuffer()));
  // Initialises the record again so that the key value does not stay behind in the buffer.
  t.InitRecord();
  return text;
}

// Builds the names as one line and escapes it as a whole. The comma goes in front of a name once
// the line has text, which also separates REFNR from the first field: "REFNR,id,name".
std::string HeaderLine(qr::TqrSqlTableProxy& t, bool refnr) {
  std::string header = refnr ? "REFNR" : "";
  for (int32_t i = 0; i < t.GetFieldCount(); ++i) header += (header.empty() ? "" : ",") + t.FieldAt(i)->GetName();
  return Escape(header);
}

void PrintRow(qr::TqrSqlTableProxy& t, bool refnr) {
  // The reference number carries its own comma, so row 3 starts with "3," and lines up with the
  // REFNR column of HeaderLine.
  std::string line = refnr ? std::to_string(t.GetRefNr()) + "," : "";
  std::printf("%s%s\n", Escape(line).c_str(), ProxyRowText(t).c_str());
}

// Declared ahead because PrintWhere uses it before its definition.
std::string RangeLine(qr::TqrSqlTableProxy& t, bool ranged, const qr::TqrSqlAppliedRange& r);

// --where: the condition bound to the table's columns and reduced; its
// factors, when it is one AND term, choose the key range.
int PrintWhere(qr::TqrSqlTableProxy& t, const std::string& tableName, const std::string& where, bool refnr) {
  // The steps from here to Prepare depend on their order: the condition is parsed and reduced, the
  // table sees the select, the columns of the reduced tree are bound to the table, and then the
  // evaluator is prepared on the bound tree.
  qr::SqlRowEvaluator condition(std::u16string_view(qr::qrUtf8ToWide(where)), {});
  condition.UseRecordHooks(nullptr, nullptr, nullptr);
  condition.Reduce();
  // A meta-table narrows its rows to the one table the condition names.
  t.AnalyzeSelect(condition.Select());
  // Taken after Reduce, so that binding and the factor search below work on the reduced tree. The
  // condition keeps ownership, and the pointer must not outlive it.
  qr::TqrSqlCondExp* tree = condition.Select()->WhereCondition.get();
  qr::qrSqlBindColumns(tree, {&t}, {tableName});
  condition.Prepare();
  qr::TqrSqlAppliedRange applied;
  bool ranged = false;
  // With several terms joined by OR, a range drawn from one of them would lose rows that match
  // another: for a = 1 OR b = 2, a range on a = 1 skips the rows where just b matches.
  if (tree->GetTermCount() == 1) {
    std::vector<qr::TqrSqlCondFactor*> filters;
    // The list borrows the factors from the tree and does not own them.
    for (qr::TqrSqlCondFactor* f : tree->GetTerm(0)->Factors.Items()) filters.push_back(f);
    ranged = qr::TqrSqlRowRange::ApplyFilterRange(&condition.Context(), &t, filters, &applied);
  }
  // Without a range, the first index that has no segments is chosen. When no index qualifies, the
  // table keeps the order it already has.
  if (!ranged) {
    // Storage order: the index without key fields.
    for (int32_t i = 0; i < t.GetIndexCount(); ++i) {
      qr::TqrSqlIndexDetails d;
      const std::string name = t.GetIndexNameAt(i);
      if (t.GetIndexDetails(name, d) && d.Segments.empty()) {
        t.SwitchToIndex(name);
        break;
      }
    }
  }
  // Printed before the first record is read, because formatting the keys overwrites the table's
  // record buffer.
  std::printf("%s\n", RangeLine(t, ranged, applied).c_str());
  std::printf("%s\n", HeaderLine(t, refnr).c_str());
  // The range line and the header are out by now, so a condition that no key can match still gives
  // complete output with no rows.
  if (applied.Empty) return 0;
  const qr::SqlRowValues none;
  // The whole condition is tested on each visited row even when a range is set, so factors the
  // range does not cover still filter. Comparing with qrSqlTrue also drops rows whose result is
  // neither true nor false.
  for (bool ok = t.First(); ok; ok = t.Next())
    if (condition.Evaluate(none) == qr::qrSqlTrue) PrintRow(t, refnr);
  return 0;
}

// "range: none", "range: INDEX empty" or "range: INDEX LOW HIGH".
std::string RangeLine(qr::TqrSqlTableProxy& t, bool ranged, const qr::TqrSqlAppliedRange& r) {
  // Tested before r is looked at, since without a range it holds no index name to report.
  if (!ranged) return "range: none";
  if (r.Empty) return "range: " + Escape(r.IndexName) + " empty";
  qr::TqrSqlIndexDetails d;
  t.GetIndexDetails(r.IndexName, d);
  // Key value i belongs to segment i of the index. The checked access raises when there are more
  // keys than segments, and SqlProxy reports that as an error.
  auto values = [&](const std::vector<qr::Variant>& keys) {
    std::string text;
    for (size_t i = 0; i < keys.size(); ++i)
      text += (i ? "," : "") + KeyValueText(t, d.Segments.at(i).FieldNumber, keys[i]);
    return text;
  };
  // A count of 0 marks an open limit and prints "-". On index ix, a low key 2 inclusive and a high
  // key 3 exclusive give "range: ix [2 3)".
  const std::string low = r.LowCount == 0 ? "-" : (r.LowInclusive ? "[" : "(") + values(r.Low);
  const std::string high = r.HighCount == 0 ? "-" : values(r.High) + (r.HighInclusive ? "]" : ")");
  return "range: " + Escape(r.IndexName) + " " + low + " " + high;
}

// What --routines stores of one CREATE statement.
struct StoredRoutine {
  // RoutineOf fills the members by position, so reordering them means changing its five-part and
  // longer initialisers too. Only a trigger has a target, the table it belongs to.
  qr::TqrSqlRoutineKind kind;
  std::string name, target;
  std::u16string description, source;
  // Borrowed from the parsed batch, which has to stay alive until the node is written to the
  // dictionary.
  const qr::TqrSqlNode* node;
};

// The CREATE FUNCTION, PROCEDURE, VIEW or TRIGGER statement as the
// dictionary stores it; false for any other statement.
bool RoutineOf(const qr::TqrSqlRootNode& st, StoredRoutine& r) {
  using K = qr::TqrSqlRoutineKind;
  // The class of the node decides the kind. For a statement of another class r is left as it was
  // and the caller gets false.
  if (const auto* f = dynamic_cast<const qr::TqrSqlCREATEFUNC*>(&st)) {
    r = {K::Function, f->Name.Get(), "", f->Description, f->SourceText, &st};
  } else if (const auto* p = dynamic_cast<const qr::TqrSqlCREATEPROC*>(&st)) {
    r = {K::Procedure, p->Name.Get(), "", p->Description, p->SourceText, &st};
  } else if (const auto* v = dynamic_cast<const qr::TqrSqlCREATEVIEW*>(&st)) {
    r = {K::View, v->Name.Get(), "", v->Description, v->SourceText, &st};
  } else if (const auto* t = dynamic_cast<const qr::TqrSqlCREATETRIGGER*>(&st)) {
    r = {K::Trigger, t->Name.Get(), t->TableName.Get(), t->Description, t->SourceText, &st};
  } else {
    return false;
  }
  return true;
}

// --routines FILE: the batch's CREATE statements stored through the
// dictionary's add operations, not run.  0 done, 1 when FILE cannot be read
// (the message printed), 2 with `why` for another kind of statement; parse
// and dictionary errors raise.
int StoreRoutines(qr::TqrSqlDatabaseProxy& proxy, const std::string& file, std::string& why) {
  std::vector<uint8_t> bytes;
  if (!ReadInputFile(file, bytes)) return 1;
  // The text and the tokens are declared before the batch, so both outlive the tree parsed from
  // them.
  qr::TqrSqlSource text =
      std::make_shared<const std::u16string>(qr::qrUtf8ToWide(std::string(bytes.begin(), bytes.end())));
  std::unique_ptr<qr::TTokenList> tokens;
  qr::qrOwned<qr::TqrSqlBlock> batch = qr::qrSqlParseText(text, tokens);
  std::vector<StoredRoutine> routines;
  // The statements are checked in full before the first is stored: a SELECT in third place ends
  // with "statement 3" in the message and the dictionary untouched.
  for (int32_t i = 0; i < batch->StatementCount(); ++i) {
    StoredRoutine r{};
    if (!RoutineOf(*batch->Statement(i), r)) {
      why = "--routines " + Quoted(file) + ": statement " + std::to_string(i + 1) +
            " is not CREATE FUNCTION, PROCEDURE, VIEW or TRIGGER";
      return 2;
    }
    routines.push_back(std::move(r));
  }
  qr::TqrSqlPSMDictionary* dictionary = proxy.RoutineDictionary();
  // The lock covers the whole batch and is released on both ways out; the catch takes exceptions
  // of every type so that none leaves the dictionary locked.
  dictionary->Lock();
  try {
    for (const StoredRoutine& r : routines) {
      // Owned here while the statement tree is written, so an exception from the writer frees the
      // stream. The call to AddEnd then takes it over through release.
      qr::qrOwned<qr::TqrMemoryStream> stream(dictionary->AddBegin(r.kind, r.name));
      qr::TqrSqlPSMWriter writer(stream.get());
      writer.WriteNode(*r.node);
      dictionary->AddEnd(r.kind, r.name, r.description, stream.release(), r.source, r.target);
    }
  } catch (...) {
    dictionary->Unlock();
    throw;
  }
  dictionary->Unlock();
  return 0;
}

// What the command line asks for: the tables, indices and routines to
// make, the table to read and how.
struct ProxyRequest {
  std::vector<std::pair<std::string, std::string>> tables;
  std::vector<ProxyIndexSpec> indices;
  std::string order, range, tableName, folder, where, routines;
  // The flags are kept apart from the values because a value alone cannot tell whether the option
  // was given: --offset 0 is valid and equals the default.
  bool haveWhere = false, distinct = false, haveOffset = false, haveLimit = false, haveSort = false;
  std::string sortName;
  std::vector<std::string> sortFields;
  long long offset = 0, limit = 0;
  bool haveOrder = false, haveRange = false, haveGoto = false, refnr = false, count = false, listIndices = false;
  uint64_t gotoRef = 0;
};

// The command line into `r`; ProxyUsage for what it cannot take.
void ParseProxyArgs(const Args& a, ProxyRequest& r) {
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    // Moves i on to the option's value, so the loop skips it and a[i] in the error messages below
    // is the value, while arg still refers to the option.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= a.size()) throw ProxyUsage{arg + " needs a value"};
      return a[++i];
    };
    if (arg == "--table") {
      const std::string& v = value();
      // Splits at the first "=", so a file name may contain more of them: "t=a=b.csv" is table t
      // from file a=b.csv.
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
        throw ProxyUsage{"--table " + Quoted(v) + " is not NAME=FILE"};
      r.tables.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (arg == "--index") {
      r.indices.push_back(ParseIndexSpec(value()));
    } else if (arg == "--order") {
      r.order = value();
      r.haveOrder = true;
    } else if (arg == "--range") {
      r.range = value();
      // Just the presence of ".." is checked here. The sides are parsed in SqlProxy, once the
      // table is open and its index is known.
      if (r.range.find("..") == std::string::npos) throw ProxyUsage{"--range " + Quoted(r.range) + " is not LOW..HIGH"};
      r.haveRange = true;
    } else if (arg == "--goto") {
      long long v = 0;
      if (!ParseIntIn(value(), 1, INT64_MAX, v))
        throw ProxyUsage{"--goto " + Quoted(a[i]) + " is not a reference number"};
      r.gotoRef = static_cast<uint64_t>(v);
      r.haveGoto = true;
    } else if (arg == "--where") {
      r.where = value();
      r.haveWhere = true;
    } else if (arg == "--sort-index") {
      const std::string& v = value();
      const size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == v.size())
        throw ProxyUsage{"--sort-index " + Quoted(v) + " is not NAME:FIELD[+FIELD...]"};
      r.sortName = v.substr(0, colon);
      r.sortFields = SplitOn(v.substr(colon + 1), "+");
      for (const std::string& f : r.sortFields)
        if (f.empty()) throw ProxyUsage{"--sort-index " + Quoted(v) + " names an empty field"};
      r.haveSort = true;
    } else if (arg == "--distinct") {
      r.distinct = true;
    } else if (arg == "--offset" || arg == "--limit") {
      long long v = 0;
      if (!ParseIntIn(value(), 0, INT64_MAX, v)) throw ProxyUsage{arg + " " + Quoted(a[i]) + " is not a row count"};
      (arg == "--offset" ? r.offset : r.limit) = v;
      (arg == "--offset" ? r.haveOffset : r.haveLimit) = true;
    } else if (arg == "--refnr") {
      r.refnr = true;
    } else if (arg == "--count") {
      r.count = true;
    } else if (arg == "--indexes") {
      r.listIndices = true;
    } else if (arg == "--routines") {
      // Empty text stands for "not given", both in this test and in FillProxyDatabase, which is
      // why an empty file name is refused below.
      if (!r.routines.empty()) throw ProxyUsage{"--routines given twice"};
      r.routines = value();
      if (r.routines.empty()) throw ProxyUsage{"--routines needs a file"};
    } else if (arg == "--folder") {
      r.folder = value();
      // An empty folder selects the in-memory engine, so an empty value must not pass as if a
      // folder had been named.
      if (r.folder.empty()) throw ProxyUsage{"--folder needs a folder"};
    } else if (arg.rfind("--", 0) == 0) {
      // Reached after the known options have been tried, so a TABLE whose name starts with "--"
      // cannot be given.
      throw ProxyUsage{"unknown option " + Quoted(arg)};
    } else if (r.tableName.empty()) {
      r.tableName = arg;
    } else {
      throw ProxyUsage{"more than one TABLE given"};
    }
  }
  if (r.tableName.empty()) throw ProxyUsage{"no TABLE given"};
  // The flags add up as 0 or 1 each, so a sum above 1 means that at least two were given.
  if (r.count + r.listIndices + r.haveGoto > 1) throw ProxyUsage{"--count, --indexes and --goto exclude each other"};
  // --offset and --limit count as one choice because they may be used together.
  if (r.haveWhere + r.distinct + (r.haveOffset || r.haveLimit) + r.haveSort > 1)
    throw ProxyUsage{"--where, --distinct, --offset/--limit and --sort-index exclude each other"};
  if ((r.distinct || r.haveOffset || r.haveLimit || r.haveSort) && (r.count || r.listIndices || r.haveGoto))
    throw ProxyUsage{"--distinct, --offset, --limit and --sort-index exclude --count, --indexes and --goto"};
  if (r.haveWhere && (r.count || r.listIndices || r.haveGoto || r.haveOrder || r.haveRange))
    throw ProxyUsage{
        "--where chooses its own index and range: it excludes --order, --range, --goto, --count and "
        "--indexes"};
}

// The tables loaded, the indices made and the routines stored; a status
// other than 0 to end the command with.
int FillProxyDatabase(const ProxyRequest& r, ProxyDatabase& database) {
  // Tables come before indices and routines, since an --index may name a table made here. Status 2
  // carries its reason in why and is reported as a wrong argument; another nonzero status ends the
  // command as it is.
  for (const auto& [name, file] : r.tables) {
    std::string why;
    int status = database.LoadTable(name, file, why);
    if (status == 2) return BadArgument(kProxyName, why);
    if (status != 0) return status;
  }
  for (const ProxyIndexSpec& spec : r.indices) {
    // The table is opened for this one index and released at the end of the pass, before SqlProxy
    // opens the table to read.
    qr::qrOwned<qr::TqrSqlTableProxy> t(database.Proxy().OpenTable(nullptr, "", "", true, 1, "", spec.table));
    if (!t)
      throw qr::EqrSqlDatabaseProxyException(qr::qrErrNoSuchTable, "Table \"%s\" could not be opened", {spec.table});
    // The third argument is the duplicates mode, 1 for unique and 2 otherwise.
    t->AddIndex(spec.name, spec.fields, spec.unique ? 1 : 2, spec.primary, spec.nocase);
  }
  if (!r.routines.empty()) {
    std::string why;
    const int status = StoreRoutines(database.Proxy(), r.routines, why);
    if (status == 2) return BadArgument(kProxyName, why);
    if (status != 0) return status;
  }
  return 0;
}

// The records of the sort index the request names, in its order.
int PrintSorted(const ProxyRequest& r, qr::TqrSqlTableProxy& t) {
  // A refusal is an ordinary result here, not an exception, so it gets its own message and exit
  // status 1.
  if (!t.AddSortIndex(r.sortName, r.sortFields)) {
    std::fprintf(stderr, "no sort index made: an index already leads with %s, or more than 3 fields\n",
                 Escape(r.sortFields[0]).c_str());
    return 1;
  }
  t.SwitchToIndex(r.sortName);
  std::printf("%s\n", HeaderLine(t, r.refnr).c_str());
  // The iteration takes a plain function and an untyped pointer, so the table and the flag travel
  // in this local object, which lives until IterateRecords returns.
  struct Rows {
    qr::TqrSqlTableProxy* t;
    bool refnr;
    static bool Print(void* self, void*) {
      auto* rows = static_cast<Rows*>(self);
      PrintRow(*rows->t, rows->refnr);
      return true;
    }
  } rows{&t, r.refnr};
  t.IterateRecords(nullptr, false, true, &Rows::Print, &rows);
  return 0;
}

// The table read as the request says, after its order and range are set.
int PrintProxyTable(const ProxyRequest& r, qr::TqrSqlTableProxy& t) {
  if (r.count) {
    std::printf("%lld\n", static_cast<long long>(t.GetRecordCount()));
    return 0;
  }
  if (r.listIndices) {
    for (int32_t i = 0; i < t.GetIndexCount(); ++i) {
      qr::TqrSqlIndexDetails d;
      const std::string name = t.GetIndexNameAt(i);
      // The index of references orders records by number and has no key fields to show.
      if (!t.GetIndexDetails(name, d) || d.Segments.empty()) continue;
      std::printf("%s mode=%d segments=%s\n", Escape(name).c_str(), d.Duplicates, SegmentsText(t, d).c_str());
    }
    return 0;
  }
  if (r.haveWhere) return PrintWhere(t, r.tableName, r.where, r.refnr);
  if (r.haveSort) return PrintSorted(r, t);
  if (r.distinct || r.haveOffset || r.haveLimit) {
    // CopyRange takes the limit before the offset: --offset 2 --limit 3 passes 3, then 2, and
    // yields rows 3 to 5. A missing limit becomes INT64_MAX.
    qr::qrOwned<qr::TqrSqlTableProxy> copy(
        r.distinct ? t.Materialize(nullptr, false, false, false, true, true)
                   : t.CopyRange(nullptr, r.haveLimit ? static_cast<int64_t>(r.limit) : INT64_MAX,
                                 static_cast<int64_t>(r.offset), true, false));
    std::printf("%s\n", HeaderLine(*copy, r.refnr).c_str());
    // Rows are read from the copy, so REFNR shows the copy's reference numbers, not those of the
    // table it came from.
    for (bool ok = copy->First(); ok; ok = copy->Next()) PrintRow(*copy, r.refnr);
    return 0;
  }
  // Done before the header is printed, so a reference number that raises an error leaves no
  // partial output.
  if (r.haveGoto) t.GotoRefNr(r.gotoRef);
  std::string header = r.refnr ? "REFNR" : "";
  for (int32_t i = 0; i < t.GetFieldCount(); ++i) header += (header.empty() ? "" : ",") + t.FieldAt(i)->GetName();
  std::printf("%s\n", Escape(header).c_str());
  auto print = [&] {
    std::string line = r.refnr ? std::to_string(t.GetRefNr()) + "," : "";
    std::printf("%s%s\n", Escape(line).c_str(), ProxyRowText(t).c_str());
  };
  if (r.haveGoto) {
    print();
    return 0;
  }
  // When First finds no record, the header stands alone.
  for (bool ok = t.First(); ok; ok = t.Next()) print();
  return 0;
}

// Arguments are parsed before an engine starts, so usage errors cost nothing. Then the database is
// filled, TABLE opened, the order and the range applied, and the rows printed. Wrong arguments
// leave through BadArgument, exceptions from the engine through the last handler with status 1.
int SqlProxy(const Args& a) {
  ProxyRequest r;
  try {
    ParseProxyArgs(a, r);
  } catch (const ProxyUsage& u) {
    return BadArgument(kProxyName, u.why);
  }

  // Declared outside the try block and before the database, so the engine is still up while the
  // table and the database are destroyed, also when an exception unwinds them.
  qr::EngineStartup startup{r.folder.empty() ? qr::Subsystem::Sql : qr::Subsystem::Server};
  try {
    std::unique_ptr<ProxyDatabase> made =
        r.folder.empty() ? std::make_unique<ProxyDatabase>() : std::make_unique<ProxyDatabase>(r.folder);
    ProxyDatabase& database = *made;
    if (const int status = FillProxyDatabase(r, database)) return status;
    qr::qrOwned<qr::TqrSqlTableProxy> t(database.Proxy().OpenTable(nullptr, "", "", true, 1, "", r.tableName));
    if (!t)
      throw qr::EqrSqlDatabaseProxyException(qr::qrErrNoSuchTable, "Table \"%s\" could not be opened", {r.tableName});
    // Has to precede the range, whose values are typed by the current index.
    if (r.haveOrder) t->SwitchToIndex(r.order);
    if (r.haveRange) {
      // ParseProxyArgs has made sure that ".." is there. The first one splits: "2..3" gives "2"
      // and "3", and "2.." gives an empty high side.
      const size_t dots = r.range.find("..");
      std::vector<qr::Variant> low, high;
      try {
        low = RangeValues(*t, r.range.substr(0, dots), r.range);
        high = RangeValues(*t, r.range.substr(dots + 2), r.range);
      } catch (const ProxyUsage& u) {
        return BadArgument(kProxyName, u.why);
      }
      // The two lists go low first, but the two counts at the end go high first. For "1,5..1" the
      // counts are 1 and then 2.
      t->SetRange(low, high, 0, true, true, static_cast<int32_t>(high.size()), static_cast<int32_t>(low.size()));
    }
    return PrintProxyTable(r, *t);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error %d: %s\n", ProxyErrorCode(e), ProxyErrorText(e).c_str());
    return 1;
  }
}

}  // namespace

const std::vector<Command>& SqlProxyCommands() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<Command> commands = {
      {"sql-proxy", "tables made, indexed and read through the SQL proxies (in memory or in a server folder)",
       "printf 'id:Int32,name:WideString:10\\n3,c\\n1,a\\n2,NULL\\n' > t.csv && "
       "qrtool sql-proxy --table t=t.csv --index t:ix:id --order ix --range 2..3 --refnr t",
       "[--table NAME=FILE]... [--index TABLE:NAME:FIELD[+FIELD...][:unique][:primary][:nocase]]...\n"
       "    [--order INDEX] [--range LOW..HIGH] [--goto REFNR] [--refnr] [--count] [--indexes] [--folder DIR]\n"
       "    [--routines FILE]\n"
       "    [--where CONDITION | --distinct | [--offset N] [--limit N] | --sort-index NAME:FIELD[+FIELD...]] TABLE",
       "Makes each --table with the database proxy's CreateTable (no index) on an in-memory database and\n"
       "fills it through the table proxy's bulk insert, adds each --index with the table proxy's AddIndex,\n"
       "opens TABLE read-write and prints its records from First/Next as CSV, field names first.\n"
       "  --table NAME=FILE  FILE is CSV: a first line NAME:TYPE[:SIZE[:DECIMALS]][@LCID],... (TYPE as\n"
       "                     layout takes it), then one record per line: NULL, TRUE/FALSE, YYYY-MM-DD,\n"
       "                     hex:HEX, \"...\" quotes\n"
       "  --index SPEC       duplicates mode 1 with :unique, else 2; :primary makes it the primary key;\n"
       "                     :nocase ignores case on text keys\n"
       "  --order INDEX      SwitchToIndex\n"
       "  --range LOW..HIGH  SetRange, both bounds inclusive; each side a CSV list of key values (fewer\n"
       "                     values set fewer segments, an empty side leaves its limit open, an empty\n"
       "                     value is Empty)\n"
       "  --goto REFNR       GotoRefNr, then that record alone\n"
       "  --refnr            a first column REFNR (GetRefNr)\n"
       "  --count            GetRecordCount alone\n"
       "  --indexes          one line per index of key fields instead of rows:\n"
       "                     NAME mode=M segments=FIELD[:desc][:nocase],...\n"
       "  --where CONDITION  CONDITION bound to TABLE's columns (plain or qualified by TABLE) and reduced;\n"
       "                     when it is one AND term its factors choose an index and key range. First line\n"
       "                     \"range: none\", \"range: INDEX empty\" (no key can match, nothing is read) or\n"
       "                     \"range: INDEX LOW HIGH\": LOW is [ (inclusive) or ( and the low key's values\n"
       "                     joined by \",\", or - when open; HIGH the high key's values and ] or ), or -.\n"
       "                     Then the rows visited for which CONDITION is true, in the index's order\n"
       "                     (storage order without range); a meta-table that walks the tables reads only\n"
       "                     the one that a single TABLE_NAME = constant factor names\n"
       "  --distinct         the rows of a DISTINCT copy (case-sensitive; two Nulls are one value)\n"
       "  --offset N, --limit N  a copy of rows N+1 .. N+limit of the table as opened (after --order,\n"
       "                     --range); no --limit means no limit. --where, --distinct and --offset/--limit\n"
       "                     exclude each other and --count, --indexes, --goto; --where also --order, --range\n"
       "  --sort-index NAME:FIELD[+FIELD...]  a private sort index over the fields (a temporary table of\n"
       "                     their values and each record's reference number), then the rows through it\n"
       "                     (--refnr shows the table's reference numbers); when an index already leads\n"
       "                     with the first field, or for 4 or more fields, none is made: exit 1\n"
       "  --folder DIR       the same over the folder DIR served by the embedded server engine; what that\n"
       "                     engine's reference numbers are its own; a --table whose fill fails is\n"
       "                     deleted again\n"
       "  --routines FILE    FILE is SQL text parsed as one batch: each CREATE FUNCTION, CREATE PROCEDURE,\n"
       "                     CREATE VIEW and CREATE TRIGGER is stored (not run) in the database's routine\n"
       "                     tables with its statement tree, description and source text; any other\n"
       "                     statement exits 2; a name already stored (in any letter case) fails\n"
       "TABLE may name one of the \"#\" meta-tables (any letter case, \"#META\" lists them): its rows as\n"
       "computed when it is opened, values as rows print them.\n"
       "A failure prints \"error CODE: MESSAGE\" on stderr and exits 1; wrong arguments or a FILE that\n"
       "cannot be read as described exit 2.\n",
       SqlProxy},
  };
  return commands;
}

}  // namespace qrtool
