// The "#" meta-tables a statement can read: each is computed when a
// statement opens it and handed over as a temporary table of its rows, so
// every reader (joins, indices, ranges, counts) sees an ordinary table that
// no other statement shares.  The rows describe the database as it was at
// the moment of opening.
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/storage_descriptors.h"
#include "dictionary/table_names.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "sql/proxy/qrsqlProxies.h"
#include <algorithm>
#include <cstdint>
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

enum MetaTable : int32_t { kMeta = 0, kTables = 1, kDummy = 7 };

struct MetaColumn {
  const char* Name;
  TqrFieldType Type;
  int32_t Size;
};

// An empty temporary table with the meta-table's columns.
TqrSqlTableProxy* NewMetaTable(TqrSqlDatabaseProxy& database, TqrSqlNode* owner,
                               const std::vector<MetaColumn>& columns) {
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  for (const MetaColumn& c : columns) defs->Add(c.Name, c.Type, c.Size, 0);
  TqrSqlTableProxy* table = database.CreateTempTable(owner, *defs);
  table->MetaTable = true;
  return table;
}

// One row; values beyond the list stay Null.
void AddRow(TqrSqlTableProxy& table, const std::vector<Variant>& values) {
  table.InitRecord();
  for (size_t i = 0; i < values.size(); ++i)
    if (!values[i].IsEmptyOrNull()) table.FieldAt(static_cast<int32_t>(i))->SetValue(values[i], false, false);
  table.InsertRecord();
}

Variant Text(std::string_view text) { return Variant(qrUtf8ToWide(text)); }

TqrSqlTableProxy* MetaCatalogue(TqrSqlDatabaseProxy& database, TqrSqlNode* owner) {
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(database, owner,
                                               {{"METATABLE_INDEX", TqrFieldType::qrtWord32, 4},
                                                {"METATABLE_NAME", TqrFieldType::qrtWideString, 128},
                                                {"METATABLE_DESCRIPTION", TqrFieldType::qrtWideString, 256}}));
  const std::vector<std::string>& names = qrSqlSystemTableNames();
  for (size_t i = 0; i < names.size(); ++i)
    AddRow(*table, {Variant(static_cast<uint32_t>(i)), Text(names[i]), Text(kMetaDescriptions[i])});
  return table.release();
}

// The database's table names, sorted and without duplicates; names holding
// "$SQL$" belong to the SQL engine itself and are never shown.
std::vector<std::string> DatabaseTableNames(TqrSqlDatabaseProxy& database) {
  TqrStrings names;
  const int32_t r = database.Database()->TableGetList(names);
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
  std::erase_if(names, [](const std::string& n) { return n.find("$SQL$") != std::string::npos; });
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return qrSqlUpperName(a) < qrSqlUpperName(b);
  });
  names.erase(std::unique(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
                return qrSameText(a, b);
              }), names.end());
  return names;
}

// Opens a dictionary-cache nesting of the proxy for the table's filling.
class DictionaryScope {
 public:
  explicit DictionaryScope(TqrSqlDatabaseProxy& database) : database_(database) { database_.BeginDictionaryCache(); }
  ~DictionaryScope() { database_.EndDictionaryCache(); }
  DictionaryScope(const DictionaryScope&) = delete;
  DictionaryScope& operator=(const DictionaryScope&) = delete;

 private:
  TqrSqlDatabaseProxy& database_;
};

const std::string kDefaultEngine = "ux0pPdsccau";

std::string EngineText(const std::string& name) { return name.substr(0, 128); }

TqrSqlTableProxy* MetaTables(TqrSqlDatabaseProxy& database, TqrSqlNode* owner) {
  using T = TqrFieldType;
  const std::vector<std::string> names = DatabaseTableNames(database);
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
  DictionaryScope scope(database);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    std::vector<Variant> row(30);
    row[0] = Variant(static_cast<uint32_t>(i));
    row[1] = Text(name);
    TqrDataDictionary* d = database.GetCachedDictionary(name);
    if (!d) {
      AddRow(*table, row);
      continue;
    }
    TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
    TqrFilesDescriptor* files = d->GetFilesDescriptor();
    TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
    TqrBaseAutoIncDescriptor* autoInc = d->GetAutoIncDescriptor();
    TqrFileDescriptor* main = files && files->Count() > 0 ? files->GetFile(0) : nullptr;
    row[2] = Variant(static_cast<uint32_t>(fields->GetRecordLength()));
    row[3] = Variant(static_cast<uint32_t>(files ? files->Count() : 0));
    row[4] = Variant(static_cast<uint32_t>(fields->Count()));
    row[5] = Variant(static_cast<uint32_t>(indices ? indices->Count() : 0));
    row[6] = Text(EngineText(d->GetEncryptionEngine()));
    row[7] = Text(EngineText(d->GetStreamDescriptor() ? d->GetStreamDescriptor()->GetStreamEngine() : kDefaultEngine));
    if (autoInc) row[8] = Text(EngineText(autoInc->GetAutoIncEngine()));
    const std::string record = d->GetRecordDescriptor() ? d->GetRecordDescriptor()->GetRecordEngine() : kDefaultEngine;
    row[9] = Text(record == kDefaultEngine ? std::string("Static") : EngineText(record));
    row[10] = Text(EngineText(indices ? indices->GetIndicesEngine() : kDefaultEngine));
    if (main) row[11] = Text(main->GetDescription().substr(0, 128));
    const bool temporary = !name.empty() && name[0] == '#';
    row[13] = Text(!temporary ? "BASE TABLE"
                   : qrIsGlobalTempTableName(name) ? "GLOBAL TEMPORARY"
                                                   : "LOCAL TEMPORARY");
    row[14] = Text("YES");
    if (temporary) row[15] = Text("PRESERVE");
    if (main) {
      const uint32_t block = static_cast<uint32_t>(main->GetBlockSizeBytes());
      row[16] = Variant(block);
      row[17] = Variant(static_cast<uint32_t>(main->GetInitialSize()) * block);
      row[18] = Variant(static_cast<uint32_t>(main->GetGrowSize()) * block);
    }
    if (TqrLocaleDescriptor* locale = d->GetLocaleDescriptor()) {
      row[19] = Variant(locale->GetLocale());
      row[20] = Variant(qrLocaleName(locale->GetLocale()));
      row[21] = Variant(static_cast<uint32_t>(locale->GetStorageCodePage()));
      row[22] = Variant(qrCodePageName(locale->GetStorageCodePage()));
      row[25] = Variant(locale->GetIgnoreKanaType());
      row[26] = Variant(locale->GetIgnoreNonSpace());
      row[27] = Variant(locale->GetIgnoreSymbols());
      row[28] = Variant(locale->GetIgnoreWidth());
      row[29] = Variant(locale->GetStringSort());
    } else {
      row[19] = Variant(uint32_t{0});
      row[20] = Text("<Default>");
      row[21] = Variant(uint32_t{0});
      row[22] = Text("<Default>");
    }
    if (autoInc) {
      auto* advanced = dynamic_cast<TqrAdvAutoIncDescriptor*>(autoInc);
      row[23] = Variant(static_cast<uint32_t>(advanced ? advanced->GetStartValue() : 1));
      row[24] = Variant(static_cast<uint32_t>(advanced ? advanced->GetIncrement() : 1));
    }
    AddRow(*table, row);
  }
  return table.release();
}

TqrSqlTableProxy* MetaDummy(TqrSqlDatabaseProxy& database, TqrSqlNode* owner) {
  qrOwned<TqrSqlTableProxy> table(NewMetaTable(database, owner, {{"#DUMMY", TqrFieldType::qrtBoolean, 1}}));
  AddRow(*table, {});
  return table.release();
}

}  // namespace

TqrSqlTableProxy* TqrSqlDatabaseProxy::OpenSystemTable(TqrSqlNode* owner, const std::string& name) {
  static_assert(sizeof(kMetaDescriptions) / sizeof(kMetaDescriptions[0]) == 22);
  const std::vector<std::string>& names = qrSqlSystemTableNames();
  for (size_t i = 0; i < names.size(); ++i) {
    if (!qrSameText(names[i], name)) continue;
    switch (static_cast<int32_t>(i)) {
      case kMeta: return MetaCatalogue(*this, owner);
      case kTables: return MetaTables(*this, owner);
      case kDummy: return MetaDummy(*this, owner);
      default: return nullptr;
    }
  }
  return nullptr;
}

}  // namespace qr
