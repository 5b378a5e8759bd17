// The "#" meta-tables a statement can read: each is computed when a
// statement opens it and handed over as a temporary table of its rows, so
// every reader (joins, indices, ranges, counts) sees an ordinary table that
// no other statement shares.  The rows describe the database as it was at
// the moment of opening.
#include "contract/sql_server_host.h"
#include "dictionary/default_value_descriptors.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/storage_descriptors.h"
#include "dictionary/table_names.h"
#include "dictionary/validation_descriptors.h"
#include "foundation/datetime.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdConst.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace qr {
namespace {

// In catalogue order, beside qrSqlSystemTableNames.
const char* const kMetaDescriptions[] = {"This table",
                                         "Base tables",
                                         "Fields",
                                         "Indices",
                                         "Indexes",
                                         "Index segments",
                                         "Physical files",
                                         "Virtual test table with NULL as only row/column",
                                         "User-defined functions",
                                         "Stored procedures",
                                         "Stored procedure arguments",
                                         "Triggers",
                                         "Views",
                                         "Supported collations",
                                         "Supported code pages",
                                         "Check constraints",
                                         "Referential constraints",
                                         "Stored function arguments",
                                         "Known database aliases",
                                         "Foreign Key Constraints",
                                         "Foreign Key Constraints Referencing Columns",
                                         "Foreign Key Constraints Referenced Columns"};

// Each value is the meta-table's position in qrSqlSystemTableNames: OpenSystemTable casts the
// matching position straight to a catalogue number and BuildMetaTable switches on it. The
// descriptions above follow the same order, so position 7 is both kDummy and the text about the
// virtual test table. Adding or moving an entry means changing the name list, the descriptions and
// these values together, or a name would open another table's rows.
enum MetaTable : int32_t {
  kMeta = 0, kTables = 1, kFields = 2, kIndices = 3, kIndexes = 4, kIndexFields = 5, kFiles = 6, kDummy = 7,
  kFunctions = 8, kProcedures = 9, kProcedureArguments = 10, kTriggers = 11, kViews = 12, kCollations = 13,
  kCodePages = 14, kChecks = 15, kReferences = 16, kFunctionArguments = 17, kSchemas = 18, kForeignKeys = 19,
  kReferencingColumns = 20, kReferencedColumns = 21
};

// One column of a meta-table as NewMetaTable passes it to the field definitions. The name is a
// bare pointer that nothing here copies or frees, so the text behind it has to live at least until
// NewMetaTable returns. Literals do so by themselves; names built at run time must be kept in
// named strings by the builder.
struct MetaColumn {
  const char* Name;
  TqrFieldType Type;
  int32_t Size;
};

// An empty temporary table with the meta-table's columns.
TqrSqlTableProxy* NewMetaTable(TqrSqlDatabaseProxy& database, TqrSqlNode* owner,
                               const std::vector<MetaColumn>& columns) {
  // The definitions are needed only while the temporary table is created and are freed on return.
  // The new table goes back as a raw pointer that the caller owns. The builders put it into a
  // qrOwned at once, so an exception while rows are being added frees the half-filled table, and
  // they release it only when all rows are in.
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  for (const MetaColumn& c : columns) defs->Add(c.Name, c.Type, c.Size, 0);
  TqrSqlTableProxy* table = database.CreateTempTable(owner, *defs);
  // Marks the bare row table as a meta-table too; TqrSqlDicTable sets the same flag on the table
  // that the statement finally reads.
  table->MetaTable = true;
  return table;
}

// One row; values beyond the list stay Null.
void AddRow(TqrSqlTableProxy& table, const std::vector<Variant>& values) {
  // The table has one current record that is reused for each row, so it must be reset first;
  // otherwise a column skipped below would keep the value of the row before.
  table.InitRecord();
  // Values are matched to columns purely by position, so the list must follow the column order
  // given to NewMetaTable and may not be longer than it. An empty or null Variant is skipped,
  // which leaves its column Null; builders use this by sizing a row to the full width and filling
  // only the places that apply.
  for (size_t i = 0; i < values.size(); ++i)
    if (!values[i].IsEmptyOrNull()) table.FieldAt(static_cast<int32_t>(i))->SetValue(values[i], false, false);
  table.InsertRecord();
}

// Names and descriptions are handled as UTF-8 in this code while the text columns are wide, so
// text passes through this conversion on its way into a row. It does not shorten anything; callers
// cut with WideCut where a text may exceed its column.
Variant MetaText(std::string_view text) { return Variant(qrUtf8ToWide(text)); }

// Lists the meta-tables themselves. The index written is the catalogue number, the same number
// that BuildMetaTable takes, so the row with index 2 describes the table built by MetaFields.
TqrSqlTableProxy* MetaCatalogue(TqrSqlDatabaseProxy& database, TqrSqlNode* owner) {
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(database, owner,
                                               {{"METATABLE_INDEX", TqrFieldType::qrtWord32, 4},
                                                {"METATABLE_NAME", TqrFieldType::qrtWideString, 128},
                                                {"METATABLE_DESCRIPTION", TqrFieldType::qrtWideString, 256}}));
  const std::vector<std::string>& names = qrSqlSystemTableNames();
  // Names and descriptions are two separate lists read with one index, so the name list must not
  // hold more entries than kMetaDescriptions.
  for (size_t i = 0; i < names.size(); ++i)
    AddRow(*table, {Variant(static_cast<uint32_t>(i)), MetaText(names[i]), MetaText(kMetaDescriptions[i])});
  return table.release();
}

// The database's table names, sorted and without duplicates; names holding
// "$SQL$" belong to the SQL engine itself and are never shown.
std::vector<std::string> DatabaseTableNames(TqrSqlDatabaseProxy& database) {
  // Works in a fixed order: read the names, drop the engine's own, sort by upper-cased name, then
  // remove neighbours that are equal without regard to case. The sort has to come first because
  // std::unique compares adjacent entries only. For example b, A, a sorts to the two spellings of
  // A followed by b, and one spelling of A and b remain.
  TqrStrings names;
  const int32_t r = database.Database()->TableGetList(names);
  // A failed listing is raised as an exception; returning an empty list would make the database
  // look as if it had no tables.
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
  std::erase_if(names, [](const std::string& n) { return n.find("$SQL$") != std::string::npos; });
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Compares upper-cased names so that spellings differing only in case end up side by side, as
    // the removal of duplicates below requires.
    return qrSqlUpperName(a) < qrSqlUpperName(b);
  });
  names.erase(std::unique(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
                return qrSameText(a, b);
              }), names.end());
  return names;
}

// The tables a meta-table walks: every table of the database, or the one
// its TABLE_NAME restriction names; each with its position in the full list.
struct TableList {
  // Names and Positions run in parallel: entry i of one belongs to entry i of the other. The
  // visitors receive i, the place in this list, and look up Positions[i] when they need the
  // table's number in the whole database.
  std::vector<std::string> Names;
  std::vector<uint32_t> Positions;
};

// A null name keeps every table. Otherwise names are compared without regard to case, and the
// position is still counted over the full list: with tables A, B and C and the restriction b, the
// result is the name B with position 1, not 0. A name that matches nothing gives an empty list,
// and so a meta-table without rows.
TableList ListTables(TqrSqlDatabaseProxy& database, const std::string* only) {
  TableList list;
  const std::vector<std::string> all = DatabaseTableNames(database);
  for (size_t i = 0; i < all.size(); ++i) {
    if (only && !qrSameText(all[i], *only)) continue;
    list.Names.push_back(all[i]);
    list.Positions.push_back(static_cast<uint32_t>(i));
  }
  return list;
}

// Calls Begin at construction and End at destruction: a bracket around the
// filling of one meta-table.
template <class T, void (T::*Begin)(), void (T::*End)()>
class Bracket {
 public:
  // Begin runs as part of construction and End in the destructor, so the pair stays balanced when
  // the filling throws or returns early. If Begin itself throws, the object never exists and End
  // is not called. The referenced object must outlive the bracket.
  explicit Bracket(T& object) : object_(object) { (object_.*Begin)(); }
  ~Bracket() { (object_.*End)(); }
  // A copy would run End a second time for a single Begin, so copying is ruled out.
  Bracket(const Bracket&) = delete;
  Bracket& operator=(const Bracket&) = delete;

 private:
  T& object_;
};

// A dictionary-cache nesting of the proxy.
using DictionaryScope = Bracket<TqrSqlDatabaseProxy, &TqrSqlDatabaseProxy::BeginDictionaryCache,
                                &TqrSqlDatabaseProxy::EndDictionaryCache>;

// The locale columns of a row: the locale's number and collation name at
// `id` and `id` + 1, its code page's number and name at `codePage` and
// `codePage` + 1 (unless kNoColumn), the five comparison flags from `flags`.
// Without a locale the numbers are 0 and the names "<Default>" when
// `defaults` is set; otherwise they stay Null.
constexpr size_t kNoColumn = static_cast<size_t>(-1);
// The caller passes the first position of each group of columns, so one routine serves tables with
// different layouts. MetaTables passes 19, 21 and 25: locale at 19 and 20, code page at 21 and 22,
// flags at 25 to 29. The row must already be long enough for the last of them, since it is indexed
// directly and never grown.
void LocaleColumns(std::vector<Variant>& row, TqrLocaleDescriptor* locale, size_t id, size_t codePage, size_t flags,
                   bool defaults) {
  if (!locale) {
    // Leaves the row untouched, so that its locale columns are written as Null.
    if (!defaults) return;
    row[id] = Variant(uint32_t{0});
    row[id + 1] = Variant(qrUtf8ToWide("<Default>"));
    if (codePage != kNoColumn) {
      row[codePage] = Variant(uint32_t{0});
      row[codePage + 1] = Variant(qrUtf8ToWide("<Default>"));
    }
    // The five flags are left Null here even when defaults are wanted: only the numbers and names
    // have a default form.
    return;
  }
  row[id] = Variant(locale->GetLocale());
  row[id + 1] = Variant(qrLocaleName(locale->GetLocale()));
  if (codePage != kNoColumn) {
    row[codePage] = Variant(static_cast<uint32_t>(locale->GetStorageCodePage()));
    row[codePage + 1] = Variant(qrCodePageName(locale->GetStorageCodePage()));
  }
  row[flags] = Variant(locale->GetIgnoreKanaType());
  row[flags + 1] = Variant(locale->GetIgnoreNonSpace());
  row[flags + 2] = Variant(locale->GetIgnoreSymbols());
  row[flags + 3] = Variant(locale->GetIgnoreWidth());
  row[flags + 4] = Variant(locale->GetStringSort());
}

// Calls visit(position in the list, name, dictionary) for each listed table
// whose dictionary can be read, inside one dictionary-cache nesting.
template <class Visit>
void ForEachDictionary(TqrSqlDatabaseProxy& database, const TableList& list, Visit visit) {
  // Held for the whole walk, so the dictionaries handed to the visitor, and those a visitor
  // fetches itself through GetCachedDictionary, are obtained within one nesting. The foreign key
  // builders rely on this when they look up the detail table's dictionary while the master's is
  // still in use.
  DictionaryScope scope(database);
  // A table whose dictionary comes back null is passed over without an error, so it has no rows in
  // the meta-tables built on this walk. The index i still counts it, which keeps i valid for both
  // Names and Positions.
  for (size_t i = 0; i < list.Names.size(); ++i)
    if (TqrDataDictionary* d = database.GetCachedDictionary(list.Names[i])) visit(i, list.Names[i], d);
}

// The columns of a meta-table with a row per index of the listed tables:
// the table's and the index's number and name, then `more`.
std::vector<MetaColumn> IndexMetaColumns(std::initializer_list<MetaColumn> more) {
  // These four columns take positions 0 to 3, so the first column passed in `more` is position 4.
  // MetaIndexFields depends on that when it fills its row by number.
  std::vector<MetaColumn> columns{{"TABLE_INDEX", TqrFieldType::qrtWord32, 4},
                                  {"TABLE_NAME", TqrFieldType::qrtWideString, 128},
                                  {"INDEX_INDEX", TqrFieldType::qrtWord32, 4},
                                  {"INDEX_NAME", TqrFieldType::qrtWideString, 128}};
  columns.insert(columns.end(), more);
  return columns;
}

// Each index of each listed table, with the table's place in the list.
template <class F>
void ForEachIndex(TqrSqlDatabaseProxy& database, const TableList& list, F&& visit) {
  // Built on the dictionary walk, so an unreadable dictionary or a table without an index
  // descriptor contributes no index and no error. The whole descriptor is handed along with each
  // index because the default index is known there and not in the index itself.
  ForEachDictionary(database, list, [&](size_t i, const std::string&, TqrDataDictionary* d) {
    TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
    if (!indices) return;
    for (int32_t n = 0; n < indices->Count(); ++n) visit(i, *indices, indices->GetIndex(n));
  });
}

// Stands in where a dictionary has no stream, record or indices descriptor to ask for its engine.
// MetaTables also compares a table's record engine with it and shows "Static" in place of the name
// when they are equal.
const std::string kDefaultEngine = "ux0pPdsccau";

// Declared ahead because EngineText calls it before its definition further down.
std::string WideCut(const std::string& text, size_t n);
// The limit is the declared width of the engine columns, 128 characters.
std::string EngineText(const std::string& name) { return WideCut(name, 128); }

// Unlike the other table walkers this one does not use ForEachDictionary, since a table with an
// unreadable dictionary must still be listed. It opens the dictionary scope itself, starts each
// row with the position and name, and fills the remaining places by number in the order of the
// columns below.
TqrSqlTableProxy* MetaTables(TqrSqlDatabaseProxy& database, TqrSqlNode* owner, const TableList& list) {
  using T = TqrFieldType;
  const std::vector<std::string>& names = list.Names;
  // The name column is made as wide as the longest listed name, counted in UTF-16 units because
  // that is how the column stores it. Starting at 1 keeps the width positive when the list is
  // empty.
  int32_t longest = 1;
  for (const std::string& n : names) longest = std::max(longest, static_cast<int32_t>(qrUtf8ToWide(n).size()));
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(
      database, owner,
      {{"TABLE_INDEX", T::qrtWord32, 4},           {"TABLE_NAME", T::qrtWideString, longest},
       {"RECORD_LENGTH", T::qrtWord32, 4},         {"FILES", T::qrtWord32, 4},
       {"COLUMNS", T::qrtWord32, 4},               {"INDICES", T::qrtWord32, 4},
       {"ENCRYPTION_ENGINE", T::qrtWideString, 128}, {"STREAM_ENGINE", T::qrtWideString, 128},
       {"AUTOINC_ENGINE", T::qrtWideString, 128},  {"RECORD_ENGINE", T::qrtWideString, 128},
       {"INDEX_ENGINE", T::qrtWideString, 128},    {"TABLE_DESCRIPTION", T::qrtWideString, 128},
       {"TABLE_SCHEMA", T::qrtWideString, 128},    {"TABLE_TYPE", T::qrtWideString, 20},
       {"IS_INSERTABLE_INTO", T::qrtWideString, 5}, {"COMMIT_ACTION", T::qrtWideString, 10},
       {"BLOCK_SIZE", T::qrtWord32, 4},            {"INITIAL_SIZE", T::qrtWord32, 4},
       {"GROW_SIZE", T::qrtWord32, 4},             {"DEFAULT_LOCALE", T::qrtWord32, 4},
       {"DEFAULT_COLLATION", T::qrtWideString, 128}, {"DEFAULT_CODEPAGE", T::qrtWord32, 4},
       {"DEFAULT_CHARACTERSET", T::qrtWideString, 128}, {"AUTOINC_STARTING_VALUE", T::qrtWord32, 4},
       {"AUTOINC_INCREMENT_VALUE", T::qrtWord32, 4}, {"IGNORE_KANA_TYPE", T::qrtBoolean, 1},
       {"IGNORE_NONSPACE", T::qrtBoolean, 1},      {"IGNORE_SYMBOLS", T::qrtBoolean, 1},
       {"IGNORE_WIDTH", T::qrtBoolean, 1},         {"USE_STRING_SORT", T::qrtBoolean, 1}}));
  const std::string alias = database.Host().HostAliasName();
  DictionaryScope scope(database);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // One place for each of the 30 columns. Whatever is not assigned below stays empty and is
    // written as Null.
    std::vector<Variant> row(30);
    row[0] = Variant(list.Positions[i]);
    row[1] = MetaText(name);
    TqrDataDictionary* d = database.GetCachedDictionary(name);
    if (!d) {
      // Without a dictionary the row shows just the table's number and name, with Null in the
      // other 28 columns.
      AddRow(*table, row);
      continue;
    }
    TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
    TqrFilesDescriptor* files = d->GetFilesDescriptor();
    TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
    TqrBaseAutoIncDescriptor* autoInc = d->GetAutoIncDescriptor();
    // File 0 is the table's main file and supplies the description and the sizes. When there is no
    // file descriptor, or it is empty, columns 11 and 16 to 18 stay Null while FILES shows 0 or
    // the count.
    TqrFileDescriptor* main = files && files->Count() > 0 ? files->GetFile(0) : nullptr;
    row[2] = Variant(static_cast<uint32_t>(fields->GetRecordLength()));
    row[3] = Variant(static_cast<uint32_t>(files ? files->Count() : 0));
    row[4] = Variant(static_cast<uint32_t>(fields->Count()));
    row[5] = Variant(static_cast<uint32_t>(indices ? indices->Count() : 0));
    row[6] = MetaText(EngineText(d->GetEncryptionEngine()));
    row[7] = MetaText(EngineText(d->GetStreamDescriptor() ? d->GetStreamDescriptor()->GetStreamEngine() : kDefaultEngine));
    // A table without an auto-increment descriptor keeps Null here, as do its starting value and
    // increment further down; there is no default engine name for this column.
    if (autoInc) row[8] = MetaText(EngineText(autoInc->GetAutoIncEngine()));
    const std::string record = d->GetRecordDescriptor() ? d->GetRecordDescriptor()->GetRecordEngine() : kDefaultEngine;
    // The comparison is made on the full engine name, before it is cut to the column's width.
    row[9] = MetaText(record == kDefaultEngine ? std::string("Static") : EngineText(record));
    row[10] = MetaText(EngineText(indices ? indices->GetIndicesEngine() : kDefaultEngine));
    if (main) row[11] = MetaText(WideCut(main->GetDescription(), 128));
    row[12] = MetaText(alias);
    // A leading "#" marks a temporary table. The same test decides the table type and the commit
    // action: a permanent table is a BASE TABLE with a Null commit action, a temporary one is
    // GLOBAL or LOCAL TEMPORARY and shows PRESERVE.
    const bool temporary = !name.empty() && name[0] == '#';
    row[13] = MetaText(!temporary ? "BASE TABLE"
                   : qrIsGlobalTempTableName(name) ? "GLOBAL TEMPORARY"
                                                   : "LOCAL TEMPORARY");
    row[14] = MetaText("YES");
    if (temporary) row[15] = MetaText("PRESERVE");
    if (main) {
      // The initial and grow sizes are held as a number of blocks and are shown in bytes. With a
      // block of 4096 bytes and a grow size of 4, GROW_SIZE shows 16384.
      const uint32_t block = static_cast<uint32_t>(main->GetBlockSizeBytes());
      row[16] = Variant(block);
      row[17] = Variant(static_cast<uint32_t>(main->GetInitialSize()) * block);
      row[18] = Variant(static_cast<uint32_t>(main->GetGrowSize()) * block);
    }
    LocaleColumns(row, d->GetLocaleDescriptor(), 19, 21, 25, true);
    if (autoInc) {
      // Only the advanced descriptor carries a starting value and a step. For a plain
      // auto-increment descriptor the cast gives null and both columns show 1.
      auto* advanced = dynamic_cast<TqrAdvAutoIncDescriptor*>(autoInc);
      row[23] = Variant(static_cast<uint32_t>(advanced ? advanced->GetStartValue() : 1));
      row[24] = Variant(static_cast<uint32_t>(advanced ? advanced->GetIncrement() : 1));
    }
    AddRow(*table, row);
  }
  return table.release();
}

// A number as a float literal: 15 significant digits, the mantissa without
// trailing zeros or a bare point, the exponent without sign "+" or leading
// zeros (2.5 gives 2.5E0, 100 gives 1E2).
std::string FloatLiteral(double value) {
  char buffer[64];
  // The format gives one digit before the point and 14 after it, then a signed exponent of at
  // least two digits. 0.00125 becomes 1.25000000000000E-03, which the steps below shorten to
  // 1.25E-3.
  std::snprintf(buffer, sizeof buffer, "%.14E", value);
  std::string text(buffer);
  const size_t e = text.find('E');
  if (e == std::string::npos) return text;  // inf or nan: nothing to shorten
  std::string mantissa = text.substr(0, e), exponent = text.substr(e + 1);
  while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
  // The point goes only after the zeros behind it are gone, and no zeros are stripped after that.
  // So 0 shrinks from 0.00000000000000 to "0." and then to "0", giving 0E0, and the digit before
  // the point is never lost.
  if (!mantissa.empty() && mantissa.back() == '.') mantissa.pop_back();
  std::string sign;
  // The sign is taken off first so that the leading zeros of the exponent become reachable: -03
  // turns into sign "-" and digits 03, then 3. The loop that strips them keeps the last digit, so
  // an exponent of 00 ends as 0 and not as nothing.
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "E" + sign + exponent;
}

// Doubles each quote inside the text so that the result reads back as one SQL string literal:
// O'Neil becomes 'O''Neil'. An empty text gives two quotes.
std::string MetaQuoted(const std::string& text) {
  std::string r = "'";
  for (char c : text) r += c == '\'' ? std::string("''") : std::string(1, c);
  return r + "'";
}

// Pads with a zero to at least two digits, so 7 gives 07; a larger number is not cut.
std::string MetaTwoDigits(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", n);
  return b;
}

// A field's default as SQL text; Null without a default.
Variant MetaDefaultText(TqrFieldDescriptor& field) {
  using T = TqrFieldType;
  // Two cases look alike but differ in the result. A field with no default descriptor returns a
  // Null value, while a constant default that is itself null returns the text NULL.
  // FIELD_HASDEFAULT in MetaFields is true for the second and false for the first.
  TqrBaseDefaultValueDescriptor* d = field.GetDefaultValueDescriptor();
  if (!d) return Variant::Null();
  const T type = field.FieldType();
  if (auto* c = dynamic_cast<TqrConstDefaultValueDescriptor*>(d)) {
    const Variant v = c->GetValue();
    if (v.IsEmptyOrNull()) return MetaText("NULL");
    // The literal's form follows the field's type, not the type of the stored Variant, so the same
    // value is written as a quoted text, a whole number or a float according to the field it
    // belongs to.
    switch (type) {
      case T::qrtBoolean: return MetaText(v.AsBoolean() ? "TRUE" : "FALSE");
      case T::qrtChar: case T::qrtWideChar: case T::qrtShortString: case T::qrtNullString: case T::qrtWideString:
        return MetaText(MetaQuoted(v.AsString()));
      case T::qrtByte: case T::qrtWord16: case T::qrtWord32: case T::qrtInt8: case T::qrtInt16: case T::qrtInt32:
      case T::qrtAutoInc: case T::qrtRecRev:
        return MetaText(std::to_string(v.AsInt64()));
      case T::qrtSingle: case T::qrtDouble: case T::qrtExtended: case T::qrtCurrency: case T::qrtBCD:
      case T::qrtFmtBCD:
        return MetaText(FloatLiteral(v.AsDouble()));
      case T::qrtDate: case T::qrtTime: case T::qrtDateTime: {
        // The parts are padded so that the literals have fixed positions. A value of 5 March 2024,
        // 07:05:09 and 30 milliseconds gives DATE'2024-03-05', TIME'07:05:09.030' or
        // TIMESTAMP'2024-03-05 07:05:09'. Only the TIME form carries the milliseconds.
        int y = 0, mo = 0, dd = 0, h = 0, mi = 0, se = 0, ms = 0;
        DecodeDate(v.AsDateTime(), y, mo, dd);
        DecodeTime(v.AsDateTime(), h, mi, se, ms);
        char year[16], milli[16];
        std::snprintf(year, sizeof year, "%04d", y);
        std::snprintf(milli, sizeof milli, "%03d", ms);
        const std::string date = std::string(year) + "-" + MetaTwoDigits(mo) + "-" + MetaTwoDigits(dd);
        const std::string time = MetaTwoDigits(h) + ":" + MetaTwoDigits(mi) + ":" + MetaTwoDigits(se);
        if (type == T::qrtDate) return MetaText("DATE'" + date + "'");
        if (type == T::qrtTime) return MetaText("TIME'" + time + "." + milli + "'");
        return MetaText("TIMESTAMP'" + date + " " + time + "'");
      }
      case T::qrtGuid: return MetaText("GUID'" + v.AsString() + "'");
      // Types without a literal form of their own pass their value on unchanged, and the text
      // column's SetValue receives it as it is.
      default: return v;
    }
  }
  // A current date and time default has one descriptor class for three field types, so the field's
  // type selects the keyword. On a field of another type there is no keyword and the result is
  // Null.
  if (dynamic_cast<TqrCurrentDateTimeDefaultValueDescriptor*>(d)) {
    if (type == T::qrtDate) return MetaText("CURRENT_DATE");
    if (type == T::qrtTime) return MetaText("CURRENT_TIME");
    if (type == T::qrtDateTime) return MetaText("CURRENT_TIMESTAMP");
    return Variant::Null();
  }
  if (dynamic_cast<TqrAutoGuidDefaultValueDescriptor*>(d)) return MetaText("NEWGUID");
  if (dynamic_cast<TqrEmptyDefaultValueDescriptor*>(d)) return MetaText("EMPTY");
  if (dynamic_cast<TqrCurrentUserDefaultValueDescriptor*>(d)) return MetaText("CURRENT_USER");
  // Reached by a default descriptor of a class not tested above. The field does have a default, so
  // the text says so and does not pass for a field without one.
  return MetaText("<Unknown>");
}

// The SQL name of a type; text types of decimals 0 in their varying form.
std::string SqlTypeName(TqrFieldType t, int32_t decimals) {
  // The table of type names holds a fixed and a varying name for a type. ShortString, NullString
  // and WideString take the varying name when decimals is 0 and the fixed one otherwise; for all
  // other types decimals plays no part. MetaArguments uses this overload directly, because a
  // parameter has a type number and decimals but no field descriptor.
  const TqrFieldTypeNames& n = qrFieldTypeNames(t);
  const bool varying = (t == TqrFieldType::qrtShortString || t == TqrFieldType::qrtNullString ||
                        t == TqrFieldType::qrtWideString) && decimals == 0;
  return std::string(varying ? n.sqlVaryingName : n.sqlName);
}

std::string SqlTypeName(TqrFieldDescriptor& field) { return SqlTypeName(field.FieldType(), field.fdDecPl); }

// The cut is counted in UTF-16 units, matching the widths of the wide columns, and not in UTF-8
// bytes. That is why the text is converted to wide form and back: 128 accented letters take 256
// bytes in UTF-8 and still pass uncut through a limit of 128.
std::string WideCut(const std::string& text, size_t n) {
  std::u16string w = qrUtf8ToWide(text);
  if (w.size() > n) w.resize(n);
  return qrWideToUtf8(w);
}

// One row per field, in the order the fields descriptor holds them, for each table with a readable
// dictionary. Rows are filled by position, so the numbers used below must be kept in step with the
// column list.
TqrSqlTableProxy* MetaFields(TqrSqlDatabaseProxy& database, TqrSqlNode* owner, const TableList& list) {
  using T = TqrFieldType;
  const std::vector<std::string>& names = list.Names;
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(
      database, owner,
      {{"TABLE_INDEX", T::qrtWord32, 4},          {"TABLE_NAME", T::qrtWideString, 128},
       {"FIELD_INDEX", T::qrtWord32, 4},          {"FIELD_NAME", T::qrtWideString, 128},
       {"FIELD_TYPE_SQL", T::qrtWideString, 64},  {"FIELD_TYPE_QUARL", T::qrtWideString, 64},
       {"FIELD_LENGTH", T::qrtWord32, 4},         {"FIELD_UNITS", T::qrtWord32, 4},
       {"FIELD_DECIMALS", T::qrtWord32, 4},       {"FIELD_OFFSET", T::qrtWord32, 4},
       {"FIELD_REQUIRED", T::qrtBoolean, 1},      {"FIELD_DESC", T::qrtWideString, 128},
       {"FIELD_HASDEFAULT", T::qrtBoolean, 1},    {"FIELD_LOCALE", T::qrtWord32, 4},
       {"FIELD_COLLATION", T::qrtWideString, 128}, {"FIELD_CODEPAGE", T::qrtWord32, 4},
       {"FIELD_CHARACTERSET", T::qrtWideString, 128}, {"FIELD_DATABASEALIAS", T::qrtWideString, 128},
       {"FIELD_DEFAULTVALUE", T::qrtWideString, 128}, {"IGNORE_KANA_TYPE", T::qrtBoolean, 1},
       {"IGNORE_NONSPACE", T::qrtBoolean, 1},     {"IGNORE_SYMBOLS", T::qrtBoolean, 1},
       {"IGNORE_WIDTH", T::qrtBoolean, 1},        {"USE_STRING_SORT", T::qrtBoolean, 1},
       {"LOCALE_DEFINED_AT", T::qrtWideString, 6}}));
  const std::string alias = database.Host().HostAliasName();
  ForEachDictionary(database, list, [&](size_t i, const std::string&, TqrDataDictionary* d) {
    TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
    for (int32_t f = 0; f < fields->Count(); ++f) {
      TqrFieldDescriptor* field = fields->GetField(f);
      std::vector<Variant> row(25);
      row[0] = Variant(list.Positions[i]);
      row[1] = MetaText(names[i]);
      row[2] = Variant(static_cast<uint32_t>(field->GetNumber()));
      row[3] = MetaText(field->GetName());
      row[4] = MetaText(SqlTypeName(*field));
      row[5] = MetaText(qrFieldTypeNames(field->FieldType()).constantName);
      row[6] = Variant(static_cast<uint32_t>(field->fdLength));
      row[7] = Variant(static_cast<uint32_t>(field->fdUnits));
      row[8] = Variant(static_cast<uint32_t>(field->fdDecPl));
      row[9] = Variant(static_cast<uint32_t>(field->fdOffset));
      row[10] = Variant(field->fdRequired);
      row[11] = MetaText(WideCut(field->GetDescription(), 128));
      row[12] = Variant(field->GetDefaultValueDescriptor() != nullptr);
      // Asks for the locale in effect for the field, which may come from the table. The last
      // column then tells where it was defined: COLUMN when the field has a locale of its own,
      // TABLE otherwise, including when the columns show "<Default>".
      LocaleColumns(row, field->GetLocaleDescriptor(), 13, 15, 19, true);
      row[17] = MetaText(alias);
      row[18] = MetaDefaultText(*field);
      row[24] = MetaText(field->GetOwnLocaleDescriptor() ? "COLUMN" : "TABLE");
      AddRow(*table, row);
    }
  });
  return table.release();
}

// One row per physical file of a table, numbered from 0. The main file's extension is taken from
// the host and not from its file descriptor; the other files show the extension stored for them.
TqrSqlTableProxy* MetaFiles(TqrSqlDatabaseProxy& database, TqrSqlNode* owner, const TableList& list) {
  using T = TqrFieldType;
  const std::vector<std::string>& names = list.Names;
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(database, owner,
                                               {{"TABLE_INDEX", T::qrtWord32, 4},
                                                {"TABLE_NAME", T::qrtWideString, 128},
                                                {"FILE_INDEX", T::qrtWord32, 4},
                                                {"FILE_EXTENSION", T::qrtWideString, 3},
                                                {"FILE_BLOCKSIZE", T::qrtWord32, 4}}));
  const std::string extension = database.Host().HostTableExtension();
  ForEachDictionary(database, list, [&](size_t i, const std::string&, TqrDataDictionary* d) {
    TqrFilesDescriptor* files = d->GetFilesDescriptor();
    if (!files) return;
    for (int32_t f = 0; f < files->Count(); ++f) {
      TqrFileDescriptor* file = files->GetFile(f);
      AddRow(*table, {Variant(list.Positions[i]), MetaText(names[i]), Variant(static_cast<uint32_t>(f)),
                      MetaText(f == 0 ? extension : file->GetExtension()),
                      Variant(static_cast<uint32_t>(file->GetBlockSizeBytes()))});
    }
  });
  return table.release();
}

// Installed locales or code pages: number and name.
TqrSqlTableProxy* MetaNameNumbers(TqrSqlDatabaseProxy& database, TqrSqlNode* owner, const char* id,
                                  const char* name, const std::vector<TqrNameNumber>& list) {
  // Serves both the collations and the code pages, which differ only in column names and in the
  // list passed in. It reads nothing from the database's tables, so no table list and no
  // dictionary scope are needed.
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(
      database, owner, {{id, TqrFieldType::qrtWord32, 4}, {name, TqrFieldType::qrtWideString, 128}}));
  for (const TqrNameNumber& e : list)
    AddRow(*table, {Variant(static_cast<uint32_t>(e.Number)), MetaText(WideCut(e.Name, 128))});
  return table.release();
}

// Reads the aliases from the session behind the database, so the rows cover the aliases the
// session reports and not just the one in use. A failed listing throws, as it does for the table
// names.
TqrSqlTableProxy* MetaSchemas(TqrSqlDatabaseProxy& database, TqrSqlNode* owner) {
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(database, owner,
                                               {{"SCHEMA_NAME", TqrFieldType::qrtWideString, 128},
                                                {"SCHEMA_PATH", TqrFieldType::qrtWideString, 260}}));
  TqrAliasList aliases;
  TqrAbstractSession* session = database.Database()->GetSession();
  const int32_t r = session->AliasGetList(aliases);
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
  // A client of a restricted server knows its folders by alias only.
  const bool paths = !session->GetPathsRestricted();
  // When paths are restricted the row is still written and only SCHEMA_PATH is Null, so a reader
  // can count and join on the names either way.
  for (const TqrAliasDescriptor& a : aliases)
    AddRow(*table, {MetaText(a.Name), paths ? MetaText(a.Path) : Variant::Null()});
  return table.release();
}

TqrSqlTableProxy* MetaIndices(TqrSqlDatabaseProxy& database, TqrSqlNode* owner, const TableList& list) {
  using T = TqrFieldType;
  const std::vector<std::string>& names = list.Names;
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(
      database, owner,
      IndexMetaColumns({{"INDEX_ALLOWSDUPS", T::qrtWideString, 20},
                        {"INDEX_FILENUMBER", T::qrtWord32, 4},
                        {"INDEX_ENGINE", T::qrtWideString, 128},
                        {"INDEX_KEYDESCRIPTOR", T::qrtWideString, 128},
                        {"INDEX_DATABASEALIAS", T::qrtWideString, 128},
                        {"INDEX_ISDEFAULT", T::qrtBoolean, 1},
                        {"CONSTRAINT_NAME", T::qrtWideString, 128}})));
  // Indexed by the duplicates setting of an index: 0 allows none, 1 allows none but ignores nulls,
  // 2 allows them. ReferredKey uses the same meaning when it passes over indexes whose setting is
  // 2. A number above 2 gives Null, as the list ends there.
  static const char* const kDuplicates[] = {"NO", "NO (NULLS IGNORED)", "YES"};
  const std::string alias = database.Host().HostAliasName();
  ForEachIndex(database, list, [&](size_t i, TqrMainIndicesDescriptor& indices, TqrIndexDescriptor* index) {
    const uint8_t dups = index->GetDuplicates();
    // An index need not have a key descriptor; INDEX_KEYDESCRIPTOR is then Null, while for the
    // others it shows the descriptor's class name.
    TqrBaseKeyDescriptor* key = index->GetKeyDescriptor();
    AddRow(*table, {Variant(static_cast<uint32_t>(i)), MetaText(names[i]), Variant(static_cast<uint32_t>(index->GetNumber())),
                    MetaText(WideCut(index->GetName(), 128)), dups <= 2 ? MetaText(kDuplicates[dups]) : Variant::Null(),
                    Variant(static_cast<uint32_t>(index->GetFileNumber())),
                    MetaText(EngineText(index->GetIndexEngine())),
                    key ? MetaText(std::string(key->ClassName())) : Variant::Null(), MetaText(alias),
                    Variant(indices.GetDefaultIndex() == index->GetNumber()),
                    MetaText(WideCut(index->GetConstraintName(), 128))});
  });
  return table.release();
}

// One row per segment of each composite key. SEGMENT_INDEX is the segment's place within the key,
// so ordering by index and segment number gives the key as it is built.
TqrSqlTableProxy* MetaIndexFields(TqrSqlDatabaseProxy& database, TqrSqlNode* owner, const TableList& list) {
  using T = TqrFieldType;
  const std::vector<std::string>& names = list.Names;
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(
      database, owner,
      IndexMetaColumns({{"SEGMENT_INDEX", T::qrtWord32, 4},         {"SEGMENT_FIELD", T::qrtWideString, 128},
                        {"SEGMENT_ASCENDING", T::qrtBoolean, 1},    {"SEGMENT_NULLBEHAVIOR", T::qrtWideString, 24},
                        {"SEGMENT_IGNORECASE", T::qrtBoolean, 1},   {"LOCALE", T::qrtWord32, 4},
                        {"COLLATION", T::qrtWideString, 128},       {"IGNORE_KANA_TYPE", T::qrtBoolean, 1},
                        {"IGNORE_NONSPACE", T::qrtBoolean, 1},      {"IGNORE_SYMBOLS", T::qrtBoolean, 1},
                        {"IGNORE_WIDTH", T::qrtBoolean, 1},         {"USE_STRING_SORT", T::qrtBoolean, 1},
                        {"LOCALE_DEFINED_AT", T::qrtWideString, 12}})));
  static const char* const kNulls[] = {"NULLS AT TOP", "NULLS AT BOTTOM", "NULLS AS ASCEND", "FILTER NULLS",
                                       "FILTER NON-NULLS"};
  ForEachIndex(database, list, [&](size_t i, TqrMainIndicesDescriptor&, TqrIndexDescriptor* index) {
    // Only composite keys have segments to list. For another kind of key, or none, the cast gives
    // null and the index has no rows here, although MetaIndices still shows it.
    auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    if (!key) return;
    for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
      TqrKeyFieldDescriptor* segment = key->GetKeyField(k);
      TqrFieldDescriptor* field = segment->GetFieldDescriptor();
      auto* text = dynamic_cast<TqrTextKeyFieldDescriptor*>(segment);
      // Converted to an unsigned number so that the one test against 5 below covers both ends: a
      // negative setting turns into a huge number and also leaves the column Null.
      const auto nulls = static_cast<size_t>(segment->GetNullBehaviour());
      std::vector<Variant> row(17);
      row[0] = Variant(list.Positions[i]);
      row[1] = MetaText(names[i]);
      row[2] = Variant(static_cast<uint32_t>(index->GetNumber()));
      row[3] = MetaText(WideCut(index->GetName(), 128));
      row[4] = Variant(static_cast<uint32_t>(k));
      if (field) row[5] = MetaText(WideCut(field->GetName(), 128));
      row[6] = Variant(segment->GetAscending());
      if (nulls < 5) row[7] = MetaText(kNulls[nulls]);
      row[8] = Variant(text ? text->GetIgnoreCase() : false);
      if (TqrLocaleDescriptor* locale = segment->GetLocaleDescriptor()) {
        // An index has no code page columns, so kNoColumn is passed and that pair is skipped:
        // locale and collation go to 9 and 10, the flags to 11 to 15. Without a locale this call
        // is not made and columns 9 to 16 are all Null.
        LocaleColumns(row, locale, 9, kNoColumn, 11, false);
        // INDEXSEGMENT needs both a text segment and a locale of its own that is the very one in
        // effect, compared by pointer. Any other origin is shown as OTHER.
        row[16] = MetaText(text && segment->GetOwnLocaleDescriptor() == locale ? "INDEXSEGMENT" : "OTHER");
      }
      AddRow(*table, row);
    }
  });
  return table.release();
}

// Lists the validations that are SQL check conditions, one row each. The clause goes into a memo
// column, so unlike the names it is not cut to 128 characters.
TqrSqlTableProxy* MetaChecks(TqrSqlDatabaseProxy& database, TqrSqlNode* owner, const TableList& list) {
  using T = TqrFieldType;
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(database, owner,
                                               {{"CHECK_CONSTRAINT_NAME", T::qrtWideString, 128},
                                                {"CHECK_CONSTRAINT_TABLE_NAME", T::qrtWideString, 128},
                                                {"CHECK_CONSTRAINT_CHECK_CLAUSE", T::qrtBlobWideMemo, 0},
                                                {"CHECK_CONSTRAINT_DATABASEALIAS", T::qrtWideString, 128}}));
  const std::string alias = database.Host().HostAliasName();
  ForEachDictionary(database, list, [&](size_t, const std::string& name, TqrDataDictionary* d) {
    TqrFieldsValidationsDescriptor* validations = d->GetFieldsDescriptor()->GetValidationsDescriptor();
    if (!validations) return;
    for (int32_t v = 0; v < validations->Count(); ++v) {
      auto* check = dynamic_cast<TqrSqlCheckValidationDescriptor*>(validations->GetValidation(v));
      // The validations descriptor can hold other kinds of validation too, which have no SQL
      // condition to show.
      if (!check) continue;
      // Blanks around the condition are how it was written, not part of it.
      std::u16string clause = check->GetCheckCondition();
      while (!clause.empty() && clause.back() <= u' ') clause.pop_back();
      // The end is trimmed before the start is searched. A clause of two blanks, A > 0 and a line
      // break loses the line break first, then starts at 2 and gives A > 0. A clause of blanks
      // alone is already empty by now, so start stays 0 and the substring is valid and empty.
      size_t start = 0;
      while (start < clause.size() && clause[start] <= u' ') ++start;
      AddRow(*table, {MetaText(WideCut(check->GetName(), 128)), MetaText(name), Variant(clause.substr(start)), MetaText(alias)});
    }
  });
  return table.release();
}

// A table gives a row only when its custom descriptors include one for referential integrity, and
// the count is the number of references in it. Such a descriptor with no references still gives a
// row, with a count of 0.
TqrSqlTableProxy* MetaReferences(TqrSqlDatabaseProxy& database, TqrSqlNode* owner, const TableList& list) {
  using T = TqrFieldType;
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(database, owner,
                                               {{"REFERENCING_TABLE", T::qrtWideString, 128},
                                                {"REFERENCE_COUNT", T::qrtInt32, 4},
                                                {"TABLE_SCHEMA", T::qrtWideString, 128}}));
  const std::string alias = database.Host().HostAliasName();
  ForEachDictionary(database, list, [&](size_t, const std::string& name, TqrDataDictionary* d) {
    TqrCustomDescsDescriptor* customs = d->GetCustomDescriptors();
    if (!customs) return;
    for (int32_t c = 0; c < customs->Count(); ++c)
      if (auto* refs = dynamic_cast<TqrRefIntegrityDescriptor*>(customs->GetCustom(c)))
        AddRow(*table, {MetaText(name), Variant(refs->Count()), MetaText(alias)});
  });
  return table.release();
}

// The four rule kinds, cascade, clear, set default and block, exist as separate classes for
// updates and for deletes, and `modify` selects which side is tested. Other actions of a reference
// are not rules. A new kind must be added here and in RuleText together, or RuleText would show it
// as RESTRICT.
bool IsRuleAction(TqrBaseActionDescriptor* a, bool modify) {
  if (modify)
    return a->Is<TqrCascadeModifyActionDescriptor>() || a->Is<TqrClearModifyActionDescriptor>() ||
           a->Is<TqrSetDefaultModifyActionDescriptor>() || a->Is<TqrBlockModifyActionDescriptor>();
  return a->Is<TqrCascadeDeleteActionDescriptor>() || a->Is<TqrClearDeleteActionDescriptor>() ||
         a->Is<TqrSetDefaultDeleteActionDescriptor>() || a->Is<TqrBlockDeleteActionDescriptor>();
}

// The text of the reference's first update (or delete) rule; Null without one.
Variant RuleText(TqrReferenceDescriptor& ref, bool modify) {
  // Stops at the first rule of the wanted side; later ones do not affect the text. The tests below
  // may name both the update and the delete class, because IsRuleAction has already refused every
  // action of the other side.
  for (int32_t i = 0; i < ref.ActionCount(); ++i) {
    TqrBaseActionDescriptor* a = ref.GetAction(i);
    if (!IsRuleAction(a, modify)) continue;
    if (a->Is<TqrCascadeModifyActionDescriptor>() || a->Is<TqrCascadeDeleteActionDescriptor>()) return MetaText("CASCADE");
    if (a->Is<TqrClearModifyActionDescriptor>() || a->Is<TqrClearDeleteActionDescriptor>()) return MetaText("SET NULL");
    if (a->Is<TqrSetDefaultModifyActionDescriptor>() || a->Is<TqrSetDefaultDeleteActionDescriptor>())
      return MetaText("SET DEFAULT");
    // Only the blocking action is left at this point, the other three kinds having returned above.
    return MetaText("RESTRICT");
  }
  return Variant::Null();
}

// An index made without a constraint name is shown under its own name, so a foreign key column is
// Null only when no index was found at all.
Variant IndexConstraintName(TqrIndexDescriptor* index) {
  if (!index) return Variant::Null();
  return MetaText(WideCut(index->GetConstraintName().empty() ? index->GetName() : index->GetConstraintName(), 128));
}

// Accepts a null dictionary, which lets callers pass on the result of a failed lookup. A missing
// descriptor and an unknown name both end as a negative number, and so as null.
TqrIndexDescriptor* IndexNamed(TqrDataDictionary* d, const std::string& name) {
  TqrMainIndicesDescriptor* indices = d ? d->GetIndicesDescriptor() : nullptr;
  const int32_t n = indices ? indices->GetIndexNumber(name) : -1;
  return n >= 0 ? indices->GetIndex(n) : nullptr;
}

// The unique composite key of the master whose segments are the reference's
// field sources in order.
TqrIndexDescriptor* ReferredKey(TqrDataDictionary& master, TqrReferenceDescriptor& ref) {
  // Finds which key of the master a reference points to by comparing field numbers, as the
  // reference names its source fields and not an index. The first index that fits is returned.
  // Sources 3, 1 match a key on fields 3, 1 but not one on 1, 3, because the order counts.
  TqrMainIndicesDescriptor* indices = master.GetIndicesDescriptor();
  if (!indices) return nullptr;
  for (int32_t n = 0; n < indices->Count(); ++n) {
    TqrIndexDescriptor* index = indices->GetIndex(n);
    auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    // Indexes that allow duplicates (setting 2) cannot identify one master row and are passed
    // over, as are keys that are not composite. The equal count is also what makes GetSource(k)
    // valid for each segment in the loop below.
    if (index->GetDuplicates() == 2 || !key || key->GetKeyFieldCount() != ref.SourceCount()) continue;
    bool same = true;
    for (int32_t k = 0; same && k < key->GetKeyFieldCount(); ++k) {
      auto* source = dynamic_cast<TqrFieldSourceDescriptor*>(ref.GetSource(k));
      // A source that is not a plain field, a constant for instance, has no field number to
      // compare and rules the whole index out.
      same = source && source->GetFieldNumber() == key->GetKeyField(k)->GetFieldNumber();
    }
    if (same) return index;
  }
  return nullptr;
}

// Every reference of every master table that carries a rule action, with its
// master's name and dictionary.
template <typename Visit>
void ForEachForeignKey(TqrSqlDatabaseProxy& database, const TableList& list, Visit visit) {
  // The walk goes over the masters, since the reference descriptors are stored with them; the
  // detail table is known only from the reference's target cursor. A restriction on the table list
  // therefore narrows the masters, not the details.
  ForEachDictionary(database, list, [&](size_t, const std::string& name, TqrDataDictionary* d) {
    TqrRefIntegrityDescriptor* refs = qrFindRefIntegrityDescriptor(*d);
    if (!refs) return;
    for (int32_t r = 0; r < refs->Count(); ++r) {
      TqrReferenceDescriptor* ref = refs->GetReference(r);
      // Looks for one rule of either side and stops when it has it. A reference with no rule
      // action is not reported as a foreign key, although MetaReferences still counts it.
      bool rules = false;
      for (int32_t a = 0; !rules && a < ref->ActionCount(); ++a)
        rules = IsRuleAction(ref->GetAction(a), false) || IsRuleAction(ref->GetAction(a), true);
      if (rules) visit(name, *d, *ref);
    }
  });
}

// One row per foreign key, joined from two dictionaries: the detail side gives the table and the
// constraint's name through the target index, and the master side gives the referred table and the
// key that ReferredKey finds. The two rule columns are Null when the reference has no rule of that
// side.
TqrSqlTableProxy* MetaForeignKeys(TqrSqlDatabaseProxy& database, TqrSqlNode* owner, const TableList& list) {
  using T = TqrFieldType;
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(database, owner,
                                               {{"FK_CONSTRAINT_TABLE_NAME", T::qrtWideString, 128},
                                                {"FK_CONSTRAINT_NAME", T::qrtWideString, 128},
                                                {"FK_CONSTRAINT_REFERENCES_TABLE_NAME", T::qrtWideString, 128},
                                                {"FK_CONSTRAINT_REFERENCES_CONSTRAINT_NAME", T::qrtWideString, 128},
                                                {"FK_CONSTRAINT_UPDATE_RULE", T::qrtWideString, 128},
                                                {"FK_CONSTRAINT_DELETE_RULE", T::qrtWideString, 128}}));
  ForEachForeignKey(database, list, [&](const std::string& master, TqrDataDictionary& d, TqrReferenceDescriptor& ref) {
    const std::string detail = ref.GetTargetCursor() ? ref.GetTargetCursor()->GetTargetTableName() : std::string();
    // A reference without a target table is not looked up. In that case, or when the detail's
    // dictionary cannot be read, IndexNamed gets null and the constraint name is Null, but the row
    // is still written with what the master knows.
    TqrDataDictionary* detailDictionary = detail.empty() ? nullptr : database.GetCachedDictionary(detail);
    AddRow(*table, {MetaText(WideCut(detail, 128)), IndexConstraintName(IndexNamed(detailDictionary, ref.GetTargetIndexName())),
                    MetaText(master), IndexConstraintName(ReferredKey(d, ref)), RuleText(ref, true), RuleText(ref, false)});
  });
  return table.release();
}

// The column names of each foreign key: the detail index's key fields
// (referencing) or the master's source fields (referenced).  A reference
// without columns gives no row; the walk goes on with the next reference.
TqrSqlTableProxy* MetaForeignKeyColumns(TqrSqlDatabaseProxy& database, TqrSqlNode* owner, const TableList& list,
                                        bool referencing) {
  using T = TqrFieldType;
  const std::string prefix =
      referencing ? "FK_CONSTRAINT_REFERENCING_COLUMNS" : "FK_CONSTRAINT_REFERENCED_COLUMNS";
  // These must be named strings: the column list below keeps only their c_str pointers, and
  // NewMetaTable reads them after this statement has ended.
  const std::string indexColumn = prefix + "_INDEX", nameColumn = prefix + "_NAME";
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(database, owner,
                                               {{"FK_CONSTRAINT_TABLE_NAME", T::qrtWideString, 128},
                                                {"FK_CONSTRAINT_NAME", T::qrtWideString, 128},
                                                {indexColumn.c_str(), T::qrtInt32, 0},
                                                {nameColumn.c_str(), T::qrtWideString, 128}}));
  ForEachForeignKey(database, list, [&](const std::string&, TqrDataDictionary& d, TqrReferenceDescriptor& ref) {
    const std::string detail = ref.GetTargetCursor() ? ref.GetTargetCursor()->GetTargetTableName() : std::string();
    TqrDataDictionary* detailDictionary = detail.empty() ? nullptr : database.GetCachedDictionary(detail);
    TqrIndexDescriptor* detailIndex = IndexNamed(detailDictionary, ref.GetTargetIndexName());
    std::vector<std::string> columns;
    if (referencing) {
      auto* key = detailIndex ? dynamic_cast<TqrCompKeyDescriptor*>(detailIndex->GetKeyDescriptor()) : nullptr;
      for (int32_t k = 0; key && k < key->GetKeyFieldCount(); ++k) {
        TqrFieldDescriptor* f = key->GetKeyField(k)->GetFieldDescriptor();
        // A column whose name cannot be resolved is added as an empty text and not skipped. The
        // place in this list becomes the column's index in the rows, so leaving one out would
        // shift the later ones and pair the wrong referencing and referenced columns.
        columns.push_back(f ? f->GetName() : std::string());
      }
    } else {
      TqrFieldsDescriptor* fields = d.GetFieldsDescriptor();
      for (int32_t k = 0; k < ref.SourceCount(); ++k) {
        auto* source = dynamic_cast<TqrFieldSourceDescriptor*>(ref.GetSource(k));
        const int32_t n = source ? source->GetFieldNumber() : -1;
        // The field number is checked against the master's field count before it is used; a source
        // that is not a field arrives here as -1 and also gives an empty name.
        columns.push_back(n >= 0 && n < fields->Count() ? fields->GetField(n)->GetName() : std::string());
      }
    }
    // The constraint is named after the detail's index in both variants, so rows of the
    // referencing and the referenced table with the same table, constraint and index describe the
    // two ends of one column pair.
    const Variant constraint = IndexConstraintName(detailIndex);
    for (size_t c = 0; c < columns.size(); ++c)
      AddRow(*table, {MetaText(WideCut(detail, 128)), constraint, Variant(static_cast<int32_t>(c)),
                      MetaText(WideCut(columns[c], 128))});
  });
  return table.release();
}

// ---------------------------------------------------------------------------
// Stored routines, triggers and views: rows from the routine dictionary's
// name lists, its info operation and the stored statement trees.

using RoutineKind = TqrSqlRoutineKind;

// The routine dictionary's lock.
using RoutineLock = Bracket<TqrSqlPSMDictionary, &TqrSqlPSMDictionary::Lock, &TqrSqlPSMDictionary::Unlock>;

// Works on text that is already wide and cuts it directly, where WideCut would need a round trip
// through UTF-8. A shorter text is returned whole.
Variant WideText(const std::u16string& text, size_t n) { return Variant(text.substr(0, std::min(n, text.size()))); }

// Removes blanks, tabs and line breaks at both ends and leaves those inside. Text of blanks alone
// gives an empty string and not Null, so in a trigger's row a clause that exists can be told from
// one that is absent.
Variant TrimmedText(const std::u16string& text) {
  const size_t first = text.find_first_not_of(u" \t\r\n");
  if (first == std::u16string::npos) return Variant(std::u16string());
  const size_t last = text.find_last_not_of(u" \t\r\n");
  return Variant(text.substr(first, last - first + 1));
}

// The stored CREATE node of a routine, read back from its "Code".
template <class Node>
qrOwned<Node> LoadRoutineNode(TqrSqlPSMDictionary& dictionary, RoutineKind kind, const std::string& name) {
  // The stream from Load stays owned here while the node is read and is then handed back through
  // LoadEnd, which ends the load. The node is made without an owner and belongs to the caller.
  // Both callers hold the dictionary's lock around this, so the entry cannot change between
  // listing the names and reading the code.
  qrOwned<TqrMemoryStream> stream(dictionary.Load(kind, name));
  TqrSqlPSMReader reader(stream.get());
  qrOwned<Node> node = reader.ReadNodeOf<Node>(nullptr);
  dictionary.LoadEnd(kind, stream.release());
  return node;
}

// "#FUNCTIONS", "#PROCEDURES" and "#VIEWS": position, name, description and
// source of each entry; views add the database's alias.
TqrSqlTableProxy* MetaRoutines(TqrSqlDatabaseProxy& database, TqrSqlNode* owner, RoutineKind kind,
                               const std::string& prefix) {
  using T = TqrFieldType;
  const std::string index = prefix + "_INDEX", name = prefix + "_NAME", description = prefix + "_DESCRIPTION",
                    source = prefix + "_SOURCE";
  std::vector<MetaColumn> columns = {{index.c_str(), T::qrtWord32, 4},
                                     {name.c_str(), T::qrtWideString, 128},
                                     {description.c_str(), T::qrtWideString, 128},
                                     {source.c_str(), T::qrtBlobWideMemo, 0}};
  // Only views get a fifth column. The rows below are sized from this list, so place 4 exists
  // exactly when the kind is View, and it is written under the same condition.
  if (kind == RoutineKind::View) columns.push_back({"TABLE_SCHEMA", T::qrtWideString, 128});
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(database, owner, columns));
  TqrSqlPSMDictionary& routines = *database.RoutineDictionary();
  // Held from reading the names to the last row, so that the list and the details looked up by
  // name agree with each other.
  RoutineLock lock(routines);
  const std::vector<std::string> names = routines.GetNames(kind);
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<Variant> row(columns.size());
    row[0] = Variant(static_cast<uint32_t>(i));
    row[1] = MetaText(WideCut(names[i], 128));
    std::u16string text, code;
    if (routines.GetInfo(kind, names[i], text, code)) {
      row[2] = WideText(text, 128);
      row[3] = Variant(code);
    } else {
      // When no information is found the entry is still listed, with an empty description and a
      // Null source.
      row[2] = Variant(std::u16string());
    }
    if (kind == RoutineKind::View) row[4] = MetaText(database.Host().HostAliasName());
    AddRow(*table, row);
  }
  return table.release();
}

// Combines two sources for each trigger: the stored tree gives the condition, columns, timing,
// events and aliases, while GetInfo gives the target table, description and source text. Both are
// read under one lock.
TqrSqlTableProxy* MetaTriggers(TqrSqlDatabaseProxy& database, TqrSqlNode* owner) {
  using T = TqrFieldType;
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(
      database, owner,
      {{"TRIGGER_INDEX", T::qrtWord32, 4},             {"TRIGGER_NAME", T::qrtWideString, 128},
       {"TRIGGER_TARGET", T::qrtWideString, 128},      {"TRIGGER_DESCRIPTION", T::qrtWideString, 128},
       {"TRIGGER_DATABASEALIAS", T::qrtWideString, 128}, {"TRIGGER_SOURCE", T::qrtBlobWideMemo, 0},
       {"TRIGGER_CONDITION", T::qrtWideString, 0},     {"TRIGGER_FOR_UPDATE_OF_COLUMN_LIST", T::qrtWideString, 0},
       {"TRIGGER_TIMING", T::qrtWideString, 128},      {"TRIGGER_EVENTS", T::qrtWideString, 128},
       {"TRIGGER_NEW_REF", T::qrtWideString, 128},     {"TRIGGER_OLD_REF", T::qrtWideString, 128},
       {"TRIGGER_FOR_EACH", T::qrtWideString, 128}}));
  const std::string alias = database.Host().HostAliasName();
  TqrSqlPSMDictionary& routines = *database.RoutineDictionary();
  RoutineLock lock(routines);
  const std::vector<std::string> names = routines.GetNames(RoutineKind::Trigger);
  for (size_t i = 0; i < names.size(); ++i) {
    qrOwned<TqrSqlCREATETRIGGER> node = LoadRoutineNode<TqrSqlCREATETRIGGER>(routines, RoutineKind::Trigger, names[i]);
    std::vector<Variant> row(13);
    row[0] = Variant(static_cast<uint32_t>(i));
    row[1] = MetaText(WideCut(names[i], 128));
    std::u16string description, source;
    std::string target;
    const bool found = routines.GetInfo(RoutineKind::Trigger, names[i], description, source, &target);
    row[2] = MetaText(WideCut(target, 128));
    row[3] = WideText(description, 128);
    row[4] = MetaText(alias);
    if (found) row[5] = Variant(source);
    // The condition and the column list are optional parts of a trigger and stay Null when it has
    // none. They are written out again from the stored tree, so they show its form and not
    // necessarily the typing of the original statement.
    if (node->When) row[6] = TrimmedText(node->When->ToString());
    if (node->UpdateColumns) row[7] = TrimmedText(node->UpdateColumns->ToString());
    row[8] = MetaText(node->Timing == TqrSqlCREATETRIGGER::Before ? "BEFORE" : "AFTER");
    std::string events;
    // Events are bits and a trigger can have several. Each adds its word and a blank in this fixed
    // order, so a trigger for insert and delete shows "INSERT DELETE " with the blank at the end.
    if (node->Events & TqrSqlCREATETRIGGER::OnInsert) events += "INSERT ";
    if (node->Events & TqrSqlCREATETRIGGER::OnUpdate) events += "UPDATE ";
    if (node->Events & TqrSqlCREATETRIGGER::OnDelete) events += "DELETE ";
    row[9] = MetaText(events);
    row[10] = MetaText(node->GetNewAlias());
    row[11] = MetaText(node->GetOldAlias());
    row[12] = MetaText("ROW");
    AddRow(*table, row);
  }
  return table.release();
}

// "#PROCEDURE_ARGUMENTS" and "#FUNCTION_ARGUMENTS": one row per parameter,
// each function's result row first.  Each routine's node comes from its own
// kind's table, so a procedure and a function of one name keep their own
// parameters.
TqrSqlTableProxy* MetaArguments(TqrSqlDatabaseProxy& database, TqrSqlNode* owner, RoutineKind kind) {
  using T = TqrFieldType;
  const std::string p = kind == RoutineKind::Function ? "FUNCTION" : "PROCEDURE";
  // Kept in named strings for the whole function, as the column list holds only pointers to their
  // characters.
  const std::string c0 = p + "_INDEX", c1 = p + "_NAME", c2 = p + "_ARGUMENT_INDEX", c3 = p + "_ARGUMENT_NAME",
                    c4 = p + "_ARGUMENT_TYPE", c5 = p + "_ARGUMENT_KIND", c6 = p + "_ARGUMENT_UNITS",
                    c7 = p + "_ARGUMENT_DECIMALS";
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(
      database, owner,
      {{c0.c_str(), T::qrtWord32, 4}, {c1.c_str(), T::qrtWideString, 128}, {c2.c_str(), T::qrtWord32, 4},
       {c3.c_str(), T::qrtWideString, 128}, {c4.c_str(), T::qrtWideString, 128}, {c5.c_str(), T::qrtWideString, 128},
       {c6.c_str(), T::qrtWord32, 4}, {c7.c_str(), T::qrtWord32, 4}}));
  static const char* const kModes[] = {"IN", "OUT", "INOUT"};
  TqrSqlPSMDictionary& routines = *database.RoutineDictionary();
  RoutineLock lock(routines);
  const std::vector<std::string> names = routines.GetNames(kind);
  // Shared by procedures and functions. The rows carry the routine's place i and the parameter's
  // own place n, both counted from 0, and a mode outside the three known ones gives Null.
  auto parameterRows = [&](size_t i, const TqrSqlParmDefs& parameters) {
    for (size_t n = 0; n < parameters.size(); ++n) {
      const TqrSqlParmDef& d = *parameters[n];
      AddRow(*table, {Variant(static_cast<uint32_t>(i)), MetaText(WideCut(names[i], 128)),
                      Variant(static_cast<uint32_t>(n)), MetaText(WideCut(d.Name, 128)),
                      MetaText(SqlTypeName(static_cast<TqrFieldType>(d.DataType), d.Decimals)),
                      d.Mode <= 2 ? MetaText(kModes[d.Mode]) : Variant::Null(), Variant(static_cast<uint32_t>(d.Size)),
                      Variant(static_cast<uint32_t>(d.Decimals))});
    }
  };
  for (size_t i = 0; i < names.size(); ++i) {
    if (kind == RoutineKind::Procedure) {
      // The loaded node is a temporary that lives until the end of this full expression, so its
      // parameter list stays valid for the whole call. Storing a reference to Parameters in a
      // statement of its own would leave it dangling.
      parameterRows(i, LoadRoutineNode<TqrSqlCREATEPROC>(routines, kind, names[i])->Parameters);
      continue;
    }
    qrOwned<TqrSqlCREATEFUNC> node = LoadRoutineNode<TqrSqlCREATEFUNC>(routines, kind, names[i]);
    // A function that returns a table has a marker in place of a field type, which must be tested
    // before the number is treated as a type and looked up by name.
    const std::string result = node->ResultType == kSqlResultTypeTable
                                   ? std::string("<TABLE>")
                                   : SqlTypeName(static_cast<TqrFieldType>(node->ResultType), node->ResultDecimals);
    // The result row has a Null argument index and name and the kind RESULT, so it cannot be
    // confused with parameter 0, which follows it.
    AddRow(*table, {Variant(static_cast<uint32_t>(i)), MetaText(WideCut(names[i], 128)), Variant::Null(), Variant::Null(),
                    MetaText(result), MetaText("RESULT"), Variant(static_cast<uint32_t>(node->ResultSize)),
                    Variant(static_cast<uint32_t>(node->ResultDecimals))});
    parameterRows(i, node->Parameters);
  }
  return table.release();
}

TqrSqlTableProxy* MetaDummy(TqrSqlDatabaseProxy& database, TqrSqlNode* owner) {
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(database, owner, {{"#DUMMY", TqrFieldType::qrtBoolean, 1}}));
  // An empty value list still inserts a record, so the table has exactly one row and its only
  // column is Null.
  AddRow(*table, {});
  return table.release();
}

// The rows of a meta-table in a new temporary table; `only` narrows the
// walking meta-tables to one table name.
TqrSqlTableProxy* BuildMetaTable(int32_t catalogue, TqrSqlDatabaseProxy& database, TqrSqlNode* owner,
                                 const std::string* only) {
  // A function and not a value, so that the database's table names are read only by the cases that
  // need them; opening the dummy table or the code pages does not list any tables. The cases that
  // call it must be the ones WalksTables accepts, or a restriction would be worked out for a table
  // that ignores it.
  auto list = [&] { return ListTables(database, only); };
  switch (catalogue) {
    case kMeta: return MetaCatalogue(database, owner);
    case kTables: return MetaTables(database, owner, list());
    case kFields: return MetaFields(database, owner, list());
    // Two names for the same rows: both spellings are built by one function.
    case kIndices:
    case kIndexes: return MetaIndices(database, owner, list());
    case kIndexFields: return MetaIndexFields(database, owner, list());
    case kFiles: return MetaFiles(database, owner, list());
    case kCollations: return MetaNameNumbers(database, owner, "COLLATION_ID", "COLLATION_NAME", qrLocaleList());
    case kCodePages: return MetaNameNumbers(database, owner, "CODEPAGE_ID", "CODEPAGE_NAME", qrCodePageList());
    case kChecks: return MetaChecks(database, owner, list());
    case kReferences: return MetaReferences(database, owner, list());
    case kForeignKeys: return MetaForeignKeys(database, owner, list());
    case kReferencingColumns: return MetaForeignKeyColumns(database, owner, list(), true);
    case kReferencedColumns: return MetaForeignKeyColumns(database, owner, list(), false);
    case kSchemas: return MetaSchemas(database, owner);
    case kDummy: return MetaDummy(database, owner);
    case kFunctions: return MetaRoutines(database, owner, RoutineKind::Function, "FUNCTION");
    case kProcedures: return MetaRoutines(database, owner, RoutineKind::Procedure, "PROCEDURE");
    case kViews: return MetaRoutines(database, owner, RoutineKind::View, "VIEW");
    case kTriggers: return MetaTriggers(database, owner);
    case kProcedureArguments: return MetaArguments(database, owner, RoutineKind::Procedure);
    case kFunctionArguments: return MetaArguments(database, owner, RoutineKind::Function);
    // A number without a builder gives null, which OpenSystemTable passes on to its caller.
    default: return nullptr;
  }
}

// The meta-tables that walk the database's tables and can be narrowed to
// one of them.
bool WalksTables(int32_t catalogue) {
  switch (catalogue) {
    case kTables: case kFields: case kFiles: case kIndices: case kIndexes: case kIndexFields: case kChecks:
    case kReferences: case kForeignKeys: case kReferencingColumns: case kReferencedColumns: return true;
    default: return false;
  }
}

// The column a comparison side names: a plain column reference, or the
// column inside UPPER(...) or LOWER(...); empty for anything else.  A
// reference qualified by another table's name or alias names none of this
// table's columns.
std::string ComparedColumn(TqrSqlSimpleExpression* side, const std::string& tableName, const std::string& alias) {
  // Accepts a side only when it is a single factor holding a column with no sign and no operator.
  // An expression such as TABLE_NAME || 'x' fails here, since its value is not the table's name
  // and must not be taken as a restriction.
  auto reference = [](TqrSqlSimpleExpression* e) -> TqrSqlFieldRef* {
    TqrSqlFac* fac = e ? e->SingleFactor() : nullptr;
    auto* column = fac ? dynamic_cast<TqrSqlFacColumn*>(fac) : nullptr;
    return column && !column->Negated && column->Operator == 0 ? column->Node.get() : nullptr;
  };
  TqrSqlFieldRef* ref = reference(side);
  if (!ref) return {};
  // Function calls share the node type with column references and are told apart by having
  // arguments. The inner reference may have none, so UPPER(TABLE_NAME) is accepted and
  // UPPER(LOWER(TABLE_NAME)) is not. Dropping the case function does no harm because ListTables
  // compares names without regard to case.
  if (ref->GetArgumentCount() > 0) {
    const std::string function = qrSqlUpperName(ref->GetFieldName());
    if (function != "UPPER" && function != "LOWER") return {};
    ref = reference(ref->GetArgument(0));
    if (!ref || ref->GetArgumentCount() > 0) return {};
  }
  const std::string qualifier = ref->GetTableName();
  // With #TABLES opened under the alias T, both T.TABLE_NAME and #TABLES.TABLE_NAME pass, as does
  // the bare name, while X.TABLE_NAME belongs to another table of the query and gives an empty
  // result.
  if (!qualifier.empty() && !qrSameText(qualifier, tableName) && !qrSameText(qualifier, alias)) return {};
  return qrSqlUpperName(ref->GetFieldName());
}

// A side that reads no row, parameter or routine; its value is computed once.
bool ConstantSide(TqrSqlSimpleExpression* side) {
  // Row independence alone is not enough: a parameter does not depend on a row either, but its
  // value is unknown in the empty context that AnalyzeSelect evaluates with. The tree is therefore
  // walked a second time to look for parameter nodes.
  if (!side || !side->IsRowIndependentWithoutContext()) return false;
  bool parameter = false;
  side->Iterate([](void* user, TqrSqlNode* node, void*) {
    if (node->Is<TqrSqlFacParm>()) *static_cast<bool*>(user) = true;
  }, &parameter, nullptr, false);
  return !parameter;
}

// A meta-table as a statement reads it: a temporary table of its rows,
// computed at open and computed again for the one table a WHERE clause of
// the form TABLE_NAME = constant names.  Read forward only; rows have no
// identity of their own.
class TqrSqlDicTable : public TqrSqlTableProxy {
  QR_CLASS(TqrSqlDicTable, TqrSqlTableProxy)
 public:
  TqrSqlDicTable(TqrSqlNode* owner, TqrSqlDatabaseProxy* database, int32_t catalogue, TqrSqlTableProxy* rows)
      : TqrSqlTableProxy(owner, "", "", rows->GetCursor(), database), catalogue_(catalogue) {
    // This table reads through the same cursor as `rows`, which OpenSystemTable destroys as soon
    // as it returns. The cursor is marked as borrowed there and as owned here, so that it outlives
    // `rows` and has one owner. The flags are set only once the base class is constructed; until
    // then `rows` still owns it.
    rows->BorrowedCursor = true;
    OwnsTable = true;
    MetaTable = true;
  }

  // The restriction: the "=" factors of a WHERE clause of one OR term that
  // compare TABLE_NAME (plain, or inside UPPER or LOWER) with a constant.
  // When exactly one name is asked for and it holds no "%", the rows are
  // computed again for that table alone; otherwise they stay as they are and
  // the query filters them.  A negated factor asks for every other table
  // and is passed over.
  void AnalyzeSelect(const void* select) override {
    if (!select || !WalksTables(catalogue_)) return;
    const TqrSqlCondExp* where = static_cast<const TqrSqlSELECT*>(select)->WhereCondition.get();
    // The factors of one term are joined by AND, so any of them may narrow the rows without losing
    // a match. With a second OR term, as in TABLE_NAME = 'A' OR TABLE_INDEX = 3, rows of other
    // tables can qualify and all of them must stay.
    if (!where || where->GetTermCount() != 1) return;
    const std::string name = qrSqlSystemTableNames()[static_cast<size_t>(catalogue_)];
    TqrSqlCondTerm* term = where->GetTerm(0);
    for (int32_t i = 0; i < term->GetFactorCount(); ++i) {
      TqrSqlCondFactor* factor = term->GetFactor(i);
      auto* cp = factor && !factor->Negated ? dynamic_cast<TqrSqlCPSimple*>(factor->Predicate.get()) : nullptr;
      // Only a plain "=" names a single table. A comparison with ALL or ANY of a subquery uses the
      // same predicate class and is refused here.
      if (!cp || cp->Operator != qrCmpEqual || cp->AllOrAny) continue;
      TqrSqlSimpleExpression *column = nullptr, *value = nullptr;
      // Handles both ways of writing the comparison, TABLE_NAME = 'A' and 'A' = TABLE_NAME. If
      // neither side is constant, value stays null and the factor is skipped; if both are,
      // ComparedColumn finds no column in the other side and it is skipped as well.
      if (ConstantSide(cp->Right.get())) column = cp->Left.get(), value = cp->Right.get();
      if (ConstantSide(cp->Left.get())) column = cp->Right.get(), value = cp->Left.get();
      if (!value || ComparedColumn(column, name, Alias()) != "TABLE_NAME") continue;
      Variant constant;
      try {
        // A fresh context with the database's locale is enough, because ConstantSide has refused
        // anything that would need a row or a parameter.
        TqrSqlContext context(DatabaseProxy()->Locale(), 0);
        value->GetValue(&context, constant);
      } catch (const EqrBaseException&) {
        continue;  // the statement reports it when it evaluates the condition
      }
      const std::string text = constant.IsEmptyOrNull() ? std::string() : constant.AsString();
      // The same name asked for twice counts once. TABLE_NAME = 'A' AND TABLE_NAME = 'a' leaves
      // the count at 1 and narrows the rows; 'A' and 'B' bring it to 2, and the rows are not
      // rebuilt.
      if (restrictions_ > 0 && qrSqlUpperName(text) == qrSqlUpperName(restriction_)) continue;
      restriction_ = text;
      ++restrictions_;
    }
    if (restrictions_ != 1 || restriction_.find('%') != std::string::npos) return;
    // Builds the rows again for the one table and switches this table over to them. The result
    // cannot be null here, since WalksTables has accepted the catalogue and BuildMetaTable has a
    // case for each number it accepts. The condition itself is left in the statement, so this only
    // reduces the rows it is tested on.
    AdoptCursor(BuildMetaTable(catalogue_, *DatabaseProxy(), OwnerNode(), &restriction_));
  }

  [[nodiscard]] int32_t GetRecordByID(TqrLockType, uint64_t) override {
    throw EqrSqlTableProxyException("GetRecordByID is not supported on virtual meta-tables");
  }

  void IterateRecords(void* data, bool backward, bool readRecords, TqrSqlIterateCallback callback,
                      void* object) override {
    // Refused before the base class is called, so no callback runs and the position is not moved.
    if (backward) throw EqrSqlTableProxyException(qrErrNotSupported);
    TqrSqlTableProxy::IterateRecords(data, backward, readRecords, callback, object);
  }

 private:
  // The catalogue number is kept so that the rows can be built again after opening. The name and
  // the count below belong together: the name means something only when the count is above 0, and
  // it is used only when the count is exactly 1.
  int32_t catalogue_;
  std::string restriction_;
  int32_t restrictions_ = 0;
};

}  // namespace

// Looks the name up without regard to case and builds all rows at once, unrestricted; a WHERE
// clause can narrow them later through AnalyzeSelect. The result is null for a name that is no
// meta-table. Each call computes a new table, so two openings in one statement do not share rows
// or a cursor.
TqrSqlTableProxy* TqrSqlDatabaseProxy::OpenSystemTable(TqrSqlNode* owner, const std::string& name) {
  // Stops the build when a description is added or removed without adjusting the number here, a
  // reminder that the enum and the name list have to change with it. It checks only the
  // descriptions, not the length of the name list.
  static_assert(sizeof(kMetaDescriptions) / sizeof(kMetaDescriptions[0]) == 22);
  const std::vector<std::string>& names = qrSqlSystemTableNames();
  for (size_t i = 0; i < names.size(); ++i) {
    if (!qrSameText(names[i], name)) continue;
    const auto catalogue = static_cast<int32_t>(i);
    qrOwned<TqrSqlTableProxy> rows(BuildMetaTable(catalogue, *this, owner, nullptr));
    if (!rows) return nullptr;
    // Still owned by `rows` during this call, so a failure to create the wrapper frees the built
    // table. Once the constructor has taken over the cursor, only the outer proxy object is
    // destroyed on return.
    return create<TqrSqlDicTable>(owner, this, catalogue, rows.get());
  }
  return nullptr;
}

}  // namespace qr
