// CREATE TABLE, CREATE INDEX, DROP TABLE and DROP INDEX.
//
// Invariants:
//  1. Keys, foreign keys and CHECKs find their columns by name in the final
//     field list (LIKE copies included), so a LIKE before a column cannot
//     shift the column a key covers; an unknown name is refused before
//     anything is made.
//  2. A statement that fails leaves the database as it found it: a table
//     whose reference to itself cannot be added is dropped again, an index
//     whose build fails is taken away.
#include "contract/sql_server_host.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/table_names.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/variant.h"
#include "sql/exec/column_locale.h"
#include "sql/exec/table_references.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlDataDef.h"
#include "sql/tree/qrsqlTableExp.h"
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qr {
namespace {

constexpr const char* kDdlModule = "ddl_execute";
// Marks the indices that stand behind foreign keys. After the prefix comes some text, a '$' and
// the name of the master table. DROP TABLE reads the master from it, and DROP INDEX refuses names
// that contain it.
constexpr std::string_view kForeignKeyIndexPrefix = "$SQL$FOREIGNKEY$DETAIL$INDEX#";

// The target database of a statement naming `alias` (empty: its own).
TqrSqlDatabaseProxy* TargetDatabase(TqrSqlRootNode* node, const std::string& alias) {
  TqrSqlDatabaseProxy* database = node->Database();
  QR_CHECK(database != nullptr, kDdlModule);
  return database->GetDatabase(alias);
}

// Frees a table proxy the statement opened.
struct OpenedTable {
  TqrSqlTableProxy* Table = nullptr;
  OpenedTable() = default;
  explicit OpenedTable(TqrSqlTableProxy* table) : Table(table) {}
  ~OpenedTable() { Close(); }
  OpenedTable(const OpenedTable&) = delete;
  OpenedTable& operator=(const OpenedTable&) = delete;
  void Close() {
    // Close may be called early and again by the destructor: qrFreeAndNil leaves Table null, so
    // the second call does nothing.
    if (Table == nullptr) return;
    // The proxy is detached from the node it was opened for before it is freed, since this struct
    // and not the node ends its life.
    Table->ClearOwner();
    qrFreeAndNil(Table);
  }
  void Reset(TqrSqlTableProxy* table) {
    Close();
    Table = table;
  }
};

// The condition's SQL text without its leading blank.
std::u16string ConditionText(const TqrSqlCondExp& condition) {
  std::u16string text = condition.ToString();
  // Blanks go at both ends, so "  A > 0 " becomes "A > 0". A text of blanks alone becomes empty,
  // which the check for npos covers before substr.
  const size_t first = text.find_first_not_of(u' ');
  const size_t last = text.find_last_not_of(u' ');
  return first == std::u16string::npos ? std::u16string() : text.substr(first, last - first + 1);
}

// The position of the field of that name among the definitions, or -1.
int32_t FieldPosition(TqrSqlFieldDefList& defs, const std::string& name) {
  for (int32_t i = 0; i < defs.GetCount(); ++i)
    if (qrSameText(defs.GetItem(i).Name, name)) return i;
  return -1;
}

int32_t ConstraintColumn(TqrSqlFieldDefList& defs, const std::string& rawName) {
  // Quotes are taken off first and blanks after, so blanks inside the quotes are removed as well.
  // The result is a position in the final field list; an unknown name throws, so callers need not
  // test for -1.
  std::string name = qrSqlStripQuotes(rawName);
  const size_t first = name.find_first_not_of(' ');
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
  const int32_t at = FieldPosition(defs, name);
  if (at < 0) throw Exception(Format("Unknown constraint column:\"%s\"", {name}));
  return at;
}

// A foreign key of the definition, checked against the referenced table.
struct ForeignKeyPlan {
  std::string Name;
  std::string Referenced;
  // The names may still carry their quotes, as table constraints hand them over unstripped;
  // BuildForeignKey strips them. An empty ReferencedColumns means that the statement named none.
  std::vector<std::string> Columns;
  std::vector<std::string> ReferencedColumns;
  int32_t OnUpdate = qrRefRestrict;
  int32_t OnDelete = qrRefRestrict;
};

// Fills the description of the key from the plan; `defining` is the table
// itself for a reference to itself.
qrOwned<TqrSqlForeignKeyConstraint> BuildForeignKey(TqrSqlDatabaseProxy* database, TqrSqlFieldDefList& defs,
                                                    const std::string& tableName, const ForeignKeyPlan& plan,
                                                    TqrSqlTableProxy* defining) {
  qrOwned<TqrSqlForeignKeyConstraint> fk(create<TqrSqlForeignKeyConstraint>());
  fk->Name = plan.Name;
  fk->TableName = plan.Referenced;
  fk->UpdateAction = plan.OnUpdate;
  fk->DeleteAction = plan.OnDelete;
  std::vector<std::string> referring;
  for (const std::string& column : plan.Columns) {
    const int32_t at = ConstraintColumn(defs, column);
    fk->AddColumn(at, defs.GetItem(at).Type);
    // The spelling of the definition is used, not that of the constraint, since FieldPosition
    // matches without regard to case.
    referring.push_back(defs.GetItem(at).Name);
  }
  for (const std::string& column : plan.ReferencedColumns) fk->AddReferencedColumn(qrSqlStripQuotes(column));
  std::vector<std::string> referenced = fk->ReferencedColumns;
  // The database finds the key of the referenced table that this foreign key rests on, and its
  // answer becomes the index name. `defining` is null for a reference to another table.
  fk->IndexName = database->ResolveReferencedKey(plan.Referenced, tableName, referring, *fk, defining, referenced);
  return fk;
}

// Block sizes in kilobytes and the dictionary's codes for them.
int32_t BlockSizeCode(int32_t kilobytes) {
  // The code counts doublings from 4 KB: 4 gives 0, 16 gives 2 and 64 gives 4. There is no
  // fallback, so the node must hold one of these five sizes even when the statement names none.
  switch (kilobytes) {
    case 4: return 0;
    case 8: return 1;
    case 16: return 2;
    case 32: return 3;
    case 64: return 4;
    default: throw Exception("Invalid block size specified for CREATE TABLE");
  }
}

// Over all LIKE sources one auto-increment and one record-revision column
// keep their type; each further one becomes a plain counter.
TqrFieldType LikeType(TqrFieldType type, bool& autoIncTaken, bool& recRevTaken) {
  // The flags belong to the caller and span all its sources. Whichever column is seen first keeps
  // the type, and as the sources are walked from the last to the first, with LIKE A and LIKE B it
  // is B's auto-increment column that stays, while A's becomes qrtWord32.
  if (type == TqrFieldType::qrtAutoInc) {
    if (autoIncTaken) return TqrFieldType::qrtWord32;
    autoIncTaken = true;
  } else if (type == TqrFieldType::qrtRecRev) {
    if (recRevTaken) return TqrFieldType::qrtWord32;
    recRevTaken = true;
  }
  return type;
}

TqrNullBehaviour NullBehaviourOf(int32_t ordering) {
  switch (ordering) {
    // The last two cases leave records out of the index instead of placing them: qrNoNulls filters
    // out the nulls, and qrNullsOnly filters out everything else. An ordering not listed puts
    // nulls on top.
    case qrNullsAtBottom: return TqrNullBehaviour::nbBottom;
    case qrNullsAsAscend: return TqrNullBehaviour::nbAsAscend;
    case qrNoNulls: return TqrNullBehaviour::nbFilterNull;
    case qrNullsOnly: return TqrNullBehaviour::nbFilterNonNull;
    default: return TqrNullBehaviour::nbTop;
  }
}

// Runs a query and answers its result as a proxy over the handed cursor
// (freed with `rows`).
TqrSqlTableProxy* RunQuery(TqrSqlRootNode* owner, TqrSqlRootNode* query, TqrSqlContext* context,
                           TqrAbstractCursor*& rows) {
  query->SetDatabase(owner->Database());
  bool live = false;
  TqrServerBaseCursor* handed = nullptr;
  int32_t read = 0, affected = 0;
  // A result other than 0 is an error code and is raised as it is; the counts of records read and
  // affected are not passed on.
  if (const int32_t r = query->Execute(context, live, handed, read, affected)) throw EqrSqlException(r);
  if (handed == nullptr) TqrSqlNode::RaiseStatementError("The query gave no result");
  SqlHostDatabase* host = qrSqlHostOf(owner->Database()->Database());
  // The query hands over a server cursor, but the proxy reads a contract cursor, so the host
  // converts it. Without a host there is nothing to convert with, and the statement is refused
  // below.
  rows = host ? host->HostContractCursor(handed) : nullptr;
  if (rows == nullptr) TqrSqlNode::RaiseStatementError("The result cannot be read by this engine");
  TqrSqlTableProxy* proxy = nullptr;
  try {
    proxy = create<TqrSqlTableProxy>(owner, "", "", rows, owner->Database());
  } catch (...) {
    TqrAbstractServerObject::SafeFree(rows);
    // `rows` is the caller's variable, which the caller frees on its way out. Setting it to null
    // here keeps the cursor from being freed twice.
    rows = nullptr;
    throw;
  }
  // The caller frees the cursor through `rows`, so the proxy must not treat it as its own.
  proxy->BorrowedCursor = true;
  return proxy;
}

}  // namespace

// ---------------------------------------------------------------------------
// CREATE TABLE

void TqrSqlCREATETABLE::Unbind() {
  if (Query) Query->Unbind();
}

namespace {

// CREATE TABLE ... AS query: the table made from the query's result.
int32_t CreateTableFromQuery(TqrSqlCREATETABLE& node, TqrSqlContext* context, TqrSqlDatabaseProxy* database,
                             const std::string& tableName, const std::string& position) {
  // Tested before the query runs, so a name already taken costs no query.
  if (database->TableExists(tableName))
    throw Exception(
        Format("Error %s: A table named \"%s\" already exists in the target database", {position, tableName}));
  // Stays empty when the statement gives no column list.
  std::vector<std::string> names;
  for (int32_t i = 0; node.ColumnNames && i < node.ColumnNames->GetCount(); ++i)
    names.push_back(
        qrSqlStripQuotes(static_cast<TqrSqlInsertItem*>(node.ColumnNames->GetItem(i))->GetColumnName()));
  // The proxy goes before the cursor it reads.
  struct FreeRows {
    TqrAbstractCursor* Cursor = nullptr;
    ~FreeRows() { TqrAbstractServerObject::SafeFree(Cursor); }
  } freeRows;
  // Declared after freeRows on purpose: locals are destroyed in reverse order, so the proxy is
  // gone before its cursor is freed, also when CreateTableFrom throws.
  qrOwned<TqrSqlTableProxy> result(RunQuery(&node, node.Query.get(), context, freeRows.Cursor));
  result->CreateTableFrom(qrSqlStripQuotes(node.DatabaseName.Get()), tableName, !node.WithNoData, names, true);
  return 0;
}

// The table's own options: storage, encryption, description and the
// default locale of its text columns.
void CreateTableOptions(TqrSqlCREATETABLE& node, TqrSqlDatabaseProxy::CreateTableArgs& args) {
  args.BlockSizeCode = BlockSizeCode(node.BlockSize);
  args.InitialSize = node.InitialSize;
  args.GrowSize = node.GrowSize;
  args.Description = qrWideToUtf8(node.Description);
  args.RecordEngine = qrSqlStripQuotes(node.StorageEngine.Get());
  args.EncryptionEngine = qrSqlStripQuotes(node.EncryptionEngine.Get());
  args.Password = qrSqlStripQuotes(node.EncryptionPassword.Get());
  args.LocaleId = static_cast<uint32_t>(node.DefaultLocale);
  args.CodePage = node.DefaultCodePage;
  // A character set or collation given by name replaces the number set just above; an unknown name
  // throws before any table is made.
  if (!node.DefaultCharacterSet.Get().empty())
    args.CodePage = qrSqlCodePageNamed(qrSqlStripQuotes(node.DefaultCharacterSet.Get()));
  if (!node.DefaultCollation.Get().empty())
    args.LocaleId = static_cast<uint32_t>(qrSqlLocaleNamed(qrSqlStripQuotes(node.DefaultCollation.Get())));
  if (node.CompareFlags) {
    args.LocaleFlags[0] = node.CompareFlags->IgnoreSymbols;
    args.LocaleFlags[1] = node.CompareFlags->IgnoreNonSpace;
    args.LocaleFlags[2] = node.CompareFlags->IgnoreWidth;
    args.LocaleFlags[3] = node.CompareFlags->IgnoreKanaType;
    args.LocaleFlags[4] = node.CompareFlags->UseStringSort;
  }
}

// The column definitions, in order; each column's own locale goes to
// `locales`, which must live until the table is made from `defs`.
void CreateTableColumns(TqrSqlCREATETABLE& node, TqrSqlContext* context, TqrSqlFieldDefList& defs,
                        std::vector<qrOwned<TqrLocaleDescriptor>>& locales) {
  for (TqrSqlTableElement* e : node.Elements.Items()) {
    const int32_t codePage =
        e->CharacterSet.Get().empty() ? e->CodePage : qrSqlCodePageNamed(qrSqlStripQuotes(e->CharacterSet.Get()));
    const int32_t locale =
        e->Collation.Get().empty() ? e->Locale : qrSqlLocaleNamed(qrSqlStripQuotes(e->Collation.Get()));
    // One entry is added for each column, null or not, so back() below is this column's own. The
    // field list gets only the plain pointer; growing the vector moves the owners but not the
    // descriptors.
    locales.push_back(qrSqlColumnLocale(locale, codePage, e->CompareFlags.get()));
    Variant value = Variant::Null();
    // Only a literal default has a value now. For the other kinds the value stays Null and
    // DefaultKind alone tells the field list what the default is.
    if (e->DefaultKind == qrDefaultLiteral && e->Default) e->Default->GetValue(context, value);
    // A column declared PRIMARY KEY becomes required even without NOT NULL. For keys given as
    // table constraints, Execute sets the flag later.
    defs.AddField(qrSqlStripQuotes(e->Column->GetColumnName()), qrWideToUtf8(e->Description), nullptr,
                  locales.back().get(), false, value, e->DefaultKind, e->NotNull || e->PrimaryKey, e->AutoIncStart,
                  e->AutoIncStep, e->Decimals, e->Size, static_cast<TqrFieldType>(e->DataType));
  }
}

// LIKE sources, the last first, each inserted where it stood; they stay
// open in `sources` until the table is made (their locales are read from
// them).
void CreateTableLikeColumns(TqrSqlCREATETABLE& node, TqrSqlFieldDefList& defs,
                            std::vector<qrOwned<TqrSqlTableProxy>>& sources) {
  bool autoIncTaken = false, recRevTaken = false;
  std::vector<TqrSqlCloneName*> clones = node.CloneNames.Items();
  // Going backwards keeps the earlier positions valid. For "a, LIKE T, b, LIKE U" with positions 1
  // and 2, U is inserted at 2 to give a, b, U's fields, and then T at 1 to give a, T's fields, b,
  // U's fields. Going forwards, T's fields would push b and the place for U along.
  for (auto it = clones.rbegin(); it != clones.rend(); ++it) {
    TqrSqlCloneName* clone = *it;
    const std::string sourceName = qrSqlStripQuotes(clone->TableName.Get());
    TqrSqlDatabaseProxy* sourceDatabase = TargetDatabase(&node, qrSqlStripQuotes(clone->DatabaseName.Get()));
    TqrSqlTableProxy* source = sourceDatabase->OpenTable(&node, "", "", false, 0, "", sourceName);
    if (source == nullptr) TqrSqlNode::RaiseCannotOpenTable(sourceName);
    // `sources` owns the proxy from here on, so it is detached from the node first.
    source->ClearOwner();
    sources.emplace_back(source);
    const int32_t at = std::clamp<int32_t>(clone->Position, 0, defs.GetCount());
    // Each field goes in at the same position, so they are taken last to first: with fields x and
    // y, y is inserted at `at` and then x before it, which gives x, y again.
    for (int32_t f = source->GetFieldCount() - 1; f >= 0; --f) {
      TqrSqlFieldProxy* field = source->FieldAt(f);
      const TqrFieldType type = LikeType(field->RealType(), autoIncTaken, recRevTaken);
      const bool required = field->Descriptor() != nullptr && field->Descriptor()->fdRequired;
      // Name, type, size, decimals, locale and the required flag are taken over. The description
      // and the default are not, and an auto-increment column begins at 1 with step 1 whatever the
      // source has.
      defs.InsertField(at, field->GetName(), "", nullptr, field->GetLocale(), false, Variant::Null(), 0, required, 1,
                       1, field->GetDecimals(), field->GetUnits(), type);
    }
  }
}

// References of the table to itself need the table: added once it is made,
// and the table goes again when one cannot be.  Without referenced columns
// such a reference is to the primary key, as a reference to another table
// is.
void CreateTableSelfReferences(TqrSqlCREATETABLE& node, TqrSqlDatabaseProxy* database,
                               TqrSqlFieldDefList& defs, const std::string& tableName,
                               const std::vector<ForeignKeyPlan>& plans) {
  try {
    for (const ForeignKeyPlan& plan : plans) {
      // The table is opened anew for each key and closed at the end of the round. When something
      // throws, the unwinding closes it before the handler runs, so the statement's own proxy is
      // not still open when the table is dropped.
      OpenedTable table(database->OpenTable(&node, "", "", false, 2, "", tableName));
      if (table.Table == nullptr) TqrSqlNode::RaiseCannotOpenTable(tableName);
      qrOwned<TqrSqlForeignKeyConstraint> fk = BuildForeignKey(database, defs, tableName, plan, table.Table);
      table.Table->AddForeignKey(*fk, nullptr);
    }
  } catch (...) {
    (void)database->TryDropTable(tableName);
    // The result of the drop is ignored, so the caller gets the error that stopped the key.
    throw;
  }
}

}  // namespace

int32_t TqrSqlCREATETABLE::Execute(TqrSqlContext* context, bool&, TqrServerBaseCursor*& cursor, int32_t&,
                                   int32_t&) {
  cursor = nullptr;
  CheckDDLAllowed();
  const std::string tableName = qrSqlStripQuotes(TableName.Get());
  const std::string position = TableName.Token().PositionText();
  TqrSqlDatabaseProxy* database = TargetDatabase(this, qrSqlStripQuotes(DatabaseName.Get()));
  {
    // The block ends the dictionary lock right after the test, so it is not held while the query
    // runs or the table is made. A disabled dictionary is not asked for views.
    TqrSqlPSMDictionary* routines = database->RoutineDictionary();
    TqrSqlPSMDictionaryLock lock(routines);
    if (routines->Mode() != dmDisabled && routines->Exists(TqrSqlRoutineKind::View, tableName))
      throw Exception(Format("Error %s: A table (view) named \"%s\" already exists in the target database",
                             {position, tableName}));
  }

  // The query form takes its columns from the result, so it branches off before the field list and
  // the keys are built. The view test above holds for it as well.
  if (Query) return CreateTableFromQuery(*this, context, database, tableName, position);

  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = tableName;
  CreateTableOptions(*this, args);

  int32_t primaryKeys = 0;
  // Both places are counted together, so a PRIMARY KEY on a column plus one as a table constraint
  // makes 2 and is refused.
  for (TqrSqlTableElement* e : Elements.Items()) primaryKeys += e->PrimaryKey ? 1 : 0;
  for (TqrSqlTableConstraint* c : Constraints.Items()) primaryKeys += c->PrimaryKey ? 1 : 0;
  if (primaryKeys > 1) throw Exception("Only one primary key definition may exist per table");

  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  // The columns' own locales live until the table is made from `defs`.
  std::vector<qrOwned<TqrLocaleDescriptor>> columnLocales;
  CreateTableColumns(*this, context, *defs, columnLocales);
  std::vector<qrOwned<TqrSqlTableProxy>> likeSources;
  CreateTableLikeColumns(*this, *defs, likeSources);

  // Keys: kind 2, primary flag, name position, (field, descending)... -1.
  std::vector<std::vector<int32_t>> keyColumns;
  size_t columnKeys = 0;  // the keys of column definitions come first
  auto addKey = [&](bool primary, const std::string& name, const std::vector<int32_t>& columns) {
    // A first, primary key on fields 0 and 2 is written as 2, 1, 0, 0, 0, 2, 0, -1; a unique key
    // on field 3 after it as 2, 0, 1, 3, 0, -1. The name position is the size of the name list
    // before the name is added, so this must run before the push_back of the name below.
    args.Keys.insert(args.Keys.end(), {2, primary ? 1 : 0, static_cast<int32_t>(args.IndexConstraintNames.size())});
    for (int32_t c : columns) args.Keys.insert(args.Keys.end(), {c, 0});
    args.Keys.push_back(-1);
    args.IndexConstraintNames.push_back(name.substr(0, 255));
    // Kept beside the flat list so that later keys can be compared with earlier ones without
    // decoding args.Keys.
    keyColumns.push_back(columns);
  };
  std::vector<ForeignKeyPlan> foreignKeys, selfReferences;
  for (TqrSqlTableElement* e : Elements.Items()) {
    const std::string column = qrSqlStripQuotes(e->Column->GetColumnName());
    // A column marked both PRIMARY KEY and UNIQUE gets one key only, the primary one, under the
    // primary key's name.
    if (e->PrimaryKey || e->Unique) {
      const int32_t at = FieldPosition(*defs, column);
      for (const auto& earlier : keyColumns)
        if (!earlier.empty() && earlier.front() == at)
          throw Exception(Format("Multiple unique constraints defined for columns %s", {column}));
      addKey(e->PrimaryKey, qrSqlStripQuotes(e->PrimaryKey ? e->PrimaryKeyName.Get() : e->UniqueName.Get()), {at});
      // Counts the keys at the front of keyColumns that come from column definitions; the test for
      // compound keys below looks at just these.
      ++columnKeys;
    }
    if (e->Check) {
      args.Checks.push_back({qrSqlStripQuotes(e->CheckName.Get()), ConditionText(*e->Check)});
    }
    if (e->References) {
      ForeignKeyPlan plan;
      plan.Name = qrSqlStripQuotes(e->ForeignKeyName.Get());
      plan.Referenced = qrSqlStripQuotes(e->ReferencedTable.Get());
      plan.Columns = {column};
      // Without a referenced column the list stays empty, and the choice of the key is left to
      // ResolveReferencedKey.
      if (e->ReferencedColumn) plan.ReferencedColumns = {e->ReferencedColumn->GetColumnName()};
      plan.OnUpdate = e->OnUpdate;
      plan.OnDelete = e->OnDelete;
      // Names are compared without regard to case. A reference to the table itself cannot be
      // resolved before the table exists, so it is set aside until after CreateTable.
      if (qrSameText(plan.Referenced, tableName)) {
        selfReferences.push_back(plan);
      } else {
        foreignKeys.push_back(plan);
      }
    }
  }
  for (TqrSqlTableConstraint* c : Constraints.Items()) {
    // The constraints are walked twice: keys here, CHECKs and foreign keys in the next loop. All
    // keys are thus known and compared before the first foreign key is planned.
    if (!c->PrimaryKey && !c->Unique) continue;
    std::vector<int32_t> columns;
    for (TqrSqlColumn* column : c->Columns.Items()) {
      const int32_t at = ConstraintColumn(*defs, column->GetColumnName());
      if (std::find(columns.begin(), columns.end(), at) != columns.end())
        throw Exception("Compound constraints may refer to the same column only once");
      columns.push_back(at);
    }
    if (c->PrimaryKey)
      for (int32_t at : columns) defs->GetItem(at).Required = true;
    // A column's own key already makes its values unique: a compound key
    // leading with it would be a second key on the same values.
    for (size_t k = 0; k < columnKeys && !columns.empty(); ++k)
      if (keyColumns[k].front() == columns.front() && columns.size() > 1)
        throw Exception(Format("Multiple unique constraints defined for columns %s", {defs->GetItem(columns.front()).Name}));
    // This also catches a column declared UNIQUE and named again in a one-column UNIQUE
    // constraint: the test above looks only at compound keys, but here {0} equals {0}.
    for (const auto& earlier : keyColumns)
      if (earlier == columns) throw Exception("Multiple unique constraints defined for the same set of columns");
    addKey(c->PrimaryKey, qrSqlStripQuotes(c->Name.Get()), columns);
  }
  for (TqrSqlTableConstraint* c : Constraints.Items()) {
    if (c->Check) {
      args.Checks.push_back({qrSqlStripQuotes(c->Name.Get()), ConditionText(*c->Check)});
      continue;
    }
    // Keys were handled in the loop before and CHECKs just above, so what is left is a foreign
    // key.
    if (c->PrimaryKey || c->Unique) continue;
    ForeignKeyPlan plan;
    plan.Name = qrSqlStripQuotes(c->Name.Get());
    plan.Referenced = qrSqlStripQuotes(c->ReferencedTable.Get());
    for (TqrSqlColumn* column : c->Columns.Items()) plan.Columns.push_back(column->GetColumnName());
    for (TqrSqlColumn* column : c->ReferencedColumns.Items()) plan.ReferencedColumns.push_back(column->GetColumnName());
    plan.OnUpdate = c->OnUpdate;
    plan.OnDelete = c->OnDelete;
    // Only the check matters here, not the position. A reference to the table itself is built
    // after the table is made, so a wrong name has to be found now to be refused while nothing
    // exists yet.
    for (const std::string& column : plan.Columns) (void)ConstraintColumn(*defs, column);
    if (qrSameText(plan.Referenced, tableName)) {
      // The referenced columns of such a key lie in this same definition, so they can be checked
      // against it too. Those of another table are left to BuildForeignKey.
      for (const std::string& column : plan.ReferencedColumns) (void)ConstraintColumn(*defs, column);
      selfReferences.push_back(plan);
    } else {
      foreignKeys.push_back(plan);
    }
  }
  // Owns the key descriptions while args.ForeignKeys holds plain pointers to them, so it must
  // outlive the call of CreateTable.
  std::vector<qrOwned<TqrSqlForeignKeyConstraint>> built;
  for (const ForeignKeyPlan& plan : foreignKeys) {
    built.push_back(BuildForeignKey(database, *defs, tableName, plan, nullptr));
    args.ForeignKeys.push_back(built.back().get());
  }
  args.Fields = defs.get();
  database->CreateTable(args);
  // Closes the LIKE sources once the table is made. The locales of the copied fields were read
  // from these proxies, so from here on only names, types and the like may be used from `defs`,
  // which is all BuildForeignKey does.
  likeSources.clear();
  if (!selfReferences.empty()) CreateTableSelfReferences(*this, database, *defs, tableName, selfReferences);
  return 0;
}

// ---------------------------------------------------------------------------
// CREATE INDEX

int32_t TqrSqlCREATEINDEX::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*& cursor, int32_t&, int32_t&) {
  cursor = nullptr;
  CheckDDLAllowed();
  const std::string tableName = qrSqlStripQuotes(TableName.Get());
  const std::string indexName = qrSqlStripQuotes(IndexName.Get());
  TqrSqlDatabaseProxy* database = TargetDatabase(this, qrSqlStripQuotes(DatabaseName.Get()));
  OpenedTable table(database->OpenTable(this, "", "", false, 2, "", tableName));
  if (table.Table == nullptr) RaiseCannotOpenTable(tableName);
  if (qrIsLocalTempTableName(tableName) && !qrIsGlobalTempTableName(tableName) &&
      tableName.rfind("##", 0) != 0 && table.Table->GetRecordCount() > 0)
    throw Exception("You cannot add an index to a non-empty # table. Use a ## or ### table instead");
  std::vector<TqrIndexFieldDef> segments;
  std::vector<std::string> names;
  for (TqrSqlIndexElement* e : Elements.Items()) {
    const std::string column = qrSqlStripQuotes(e->Column->GetColumnName());
    TqrSqlFieldProxy* field = table.Table->FieldByName(column);
    if (field == nullptr)
      throw Exception(Format("Column %s referenced in CREATE INDEX not found in table %s", {column, tableName}));
    TqrIndexFieldDef def;
    // The position comes from the opened table, not from the order in the statement, so an index
    // on (b, a) of a table (a, b) has field numbers 1 and 0.
    def.FieldNumber = field->FieldIndex();
    def.Descending = e->Descending;
    def.IgnoreCase = e->IgnoreCase;
    def.LocaleId = static_cast<uint32_t>(
        e->Collation.Get().empty() ? e->Locale : qrSqlLocaleNamed(qrSqlStripQuotes(e->Collation.Get())));
    def.NullBehaviour = NullBehaviourOf(e->NullOrdering);
    if (e->CompareFlags) {
      def.IgnoreSymbols = e->CompareFlags->IgnoreSymbols;
      def.IgnoreNonSpace = e->CompareFlags->IgnoreNonSpace;
      def.IgnoreWidth = e->CompareFlags->IgnoreWidth;
      def.IgnoreKanaType = e->CompareFlags->IgnoreKanaType;
      def.UseStringSort = e->CompareFlags->UseStringSort;
    }
    segments.push_back(def);
    // Keeps the table's own spelling; for a primary key these columns are made required further
    // down.
    names.push_back(field->GetName());
  }
  try {
    table.Table->CreateIndex(indexName, Unique || Primary ? 1 : 2, Primary, segments, "");
  } catch (const EqrBaseException& e) {
    // A half-added index goes again, unless the name was another index's.
    if (e.ErrorCode != qrErrIndexExists && table.Table->HasCursor() && table.Table->IndexExists(indexName)) {
      // An error of the clean-up is swallowed, so the `throw` below passes on the one that stopped
      // the build.
      try {
        table.Table->DropIndex(indexName);
      } catch (...) {
        (void)qrConvertException();
      }
    }
    throw;
  }
  if (Primary) {
    // A restructure needs the table unshared: the proxy reopens it.
    table.Close();
    OpenedTable again(database->OpenTable(this, "", "", false, 2, "", tableName));
    if (again.Table == nullptr) RaiseCannotOpenTable(tableName);
    // Primary key columns may not be null. This comes as a second step on the reopened table,
    // after the index is built, and a result other than 0 is raised as the proxy's error.
    if (const int32_t r = again.Table->SetColumnsRequired(names)) throw EqrSqlTableProxyException(r);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// DROP TABLE

int32_t TqrSqlDROPTABLE::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*& cursor, int32_t&, int32_t&) {
  cursor = nullptr;
  CheckDDLAllowed();
  const std::string tableName = qrSqlStripQuotes(TableName.Get());
  const std::string alias = qrSqlStripQuotes(DatabaseName.Get());
  const std::string position = TableName.Token().PositionText();
  TqrSqlDatabaseProxy* database = TargetDatabase(this, alias);
  // With IF EXISTS a missing table ends the statement quietly, before references are looked for or
  // anything is opened.
  if (IfExists && !database->TableExists(tableName)) return 0;
  // Tables whose name begins with '#' skip the search for references here and the removal of
  // triggers below.
  if (tableName.empty() || tableName[0] != '#') {
    qrSqlRefuseReferencedTable(database, tableName, "dropped");
  }
  // Decides only the wording: a table of another database is named together with its alias in the
  // error.
  const bool own = database == Database();
  OpenedTable table(database->OpenTable(this, "", "", false, 2, "", tableName));
  if (table.Table == nullptr) {
    // Asked only after the open failed, to tell a table that is in use from one that is not there.
    const bool exists = database->TableExists(tableName);
    const char* what = exists ? "Unable to open table for exclusive use" : "No such table";
    if (own) throw Exception(Format("Can't DROP table. %s:\"%s\" %s", {std::string(what), tableName, position}));
    throw Exception(
        Format("Can't DROP table. %s:\"%s\".\"%s\" %s", {std::string(what), alias, tableName, position}));
  }
  // The masters of this table's foreign keys forget it.
  std::vector<std::string> detailIndices;
  // The names are collected first because dropping a foreign key changes the index list this loop
  // walks by position.
  for (int32_t i = 0; i < table.Table->GetIndexCount(); ++i) {
    const std::string name = table.Table->GetIndexNameAt(i);
    if (name.find(kForeignKeyIndexPrefix) != std::string::npos) detailIndices.push_back(name);
  }
  for (const std::string& index : detailIndices) {
    // For "$SQL$FOREIGNKEY$DETAIL$INDEX#7$Customer" the search starts at the 7, finds the '$'
    // after it and takes "Customer" as the master. It must start behind the prefix, which contains
    // '$' itself.
    const size_t at = index.find(kForeignKeyIndexPrefix) + kForeignKeyIndexPrefix.size();
    const size_t dollar = index.find('$', at);
    if (dollar == std::string::npos) continue;
    const std::string master = index.substr(dollar + 1);
    // The table is its own master, so the key is dropped through the proxy already open. Opening
    // the table a second time, as for another master, would meet that proxy.
    if (qrSameText(master, tableName)) {
      table.Table->DropForeignKey(tableName, index, index);
      // The table is opened again after its key is gone, so the next round works on its new state.
      table.Reset(database->OpenTable(this, "", "", false, 2, "", tableName));
      if (table.Table == nullptr) RaiseCannotOpenTable(tableName);
      continue;
    }
    {
      // The inner block closes the master before it is opened again for the check.
      OpenedTable other(database->OpenTable(this, "", "", false, 2, "", master));
      if (other.Table == nullptr) RaiseCannotOpenTable(master);
      other.Table->DropForeignKey(tableName, index, index);
    }
    // Nothing is read from the master here. The open only proves that it can still be opened
    // without the key; if not, the statement stops before this table is dropped.
    OpenedTable check(database->OpenTable(this, "", "", false, 2, "", master));
    if (check.Table == nullptr) RaiseCannotOpenTable(master);
  }
  // The statement's own proxy has to be closed before the table can be dropped.
  table.Close();
  if (tableName.empty() || tableName[0] != '#') {
    TqrSqlPSMDictionary* routines = database->RoutineDictionary();
    if (routines->Mode() != dmDisabled) {
      TqrSqlPSMDictionaryLock lock(routines);
      // Triggers belong to their table and go with it; left behind, they would name a target that
      // no longer exists.
      for (const std::string& trigger : routines->TriggerGetNamesForTarget(tableName))
        routines->Drop(TqrSqlRoutineKind::Trigger, trigger);
    }
  }
  database->DropTable(tableName);
  return 0;
}

// ---------------------------------------------------------------------------
// DROP INDEX

int32_t TqrSqlDROPINDEX::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*& cursor, int32_t&, int32_t&) {
  cursor = nullptr;
  CheckDDLAllowed();
  const std::string tableName = qrSqlStripQuotes(TableName.Get());
  const std::string indexName = qrSqlStripQuotes(IndexName.Get());
  TqrSqlDatabaseProxy* database = TargetDatabase(this, qrSqlStripQuotes(DatabaseName.Get()));
  // Such an index is half of a foreign key, so the name alone refuses it, before the table is
  // opened and whether or not the index exists.
  if (indexName.find(kForeignKeyIndexPrefix) != std::string::npos)
    throw Exception(
        "Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP CONSTRAINT instead");
  OpenedTable table(database->OpenTable(this, "", "", false, 2, "", tableName));
  if (table.Table == nullptr) RaiseCannotOpenTable(tableName);
  // IF EXISTS covers only the index: a missing table has already raised an error above.
  if (IfExists && !table.Table->IndexExists(indexName)) return 0;
  std::string referencing;
  // An index that a foreign key of another table rests on must stay; the call also fills in the
  // name of that table for the message.
  if (table.Table->IsIndexReferenced(indexName, referencing))
    throw Exception(Format("Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"",
                           {tableName, indexName, referencing}));
  table.Table->DropIndex(indexName);
  return 0;
}

// Throws when something still refers to the table, and returns without effect otherwise. The
// objects in the routine dictionary are searched first, kind by kind, and then the foreign keys of
// other tables. `verb` completes the message, as in "cannot be dropped", so other statements can
// use the same test.
void qrSqlRefuseReferencedTable(TqrSqlDatabaseProxy* database, const std::string& tableName, const char* verb) {
  TqrSqlPSMDictionary* routines = database->RoutineDictionary();
  // Without a dictionary, or with a disabled one, only the tables are searched.
  if (routines != nullptr && routines->Mode() != dmDisabled) {
    TqrSqlPSMDictionaryLock lock(routines);
    for (const TqrSqlReferringKind& k : kSqlReferringKinds) {
      std::string referring;
      if (routines->FindReferencingObject(k.Kind, tableName, referring))
        throw Exception(Format("The table \"%s\" cannot be %s. It is referred to from the %s \"%s\"",
                               {tableName, std::string(verb), std::string(k.What), referring}));
    }
  }
  // The comparison keeps a table's reference to itself from blocking the statement, since that
  // reference goes with the table.
  std::string referring;
  if (database->FindTableReferencing(tableName, referring) && !qrSameText(referring, tableName))
    throw Exception(Format("The table \"%s\" cannot be %s. It is referred to from the table \"%s\"",
                           {tableName, std::string(verb), referring}));
}

}  // namespace qr
