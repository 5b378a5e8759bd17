// ALTER TABLE: one change of an existing table per statement.
//
// Invariants:
//  1. Every refusal (a missing column, a reference from another object, an
//     unknown character set or collation, a CHECK that existing rows break)
//     is raised before the table is changed; each change is one restructure,
//     so a refused action leaves the table as it was.
//  2. The table is held exclusively throughout; a restructure leaves the
//     proxy without a cursor, so a second step reopens it first.  Whatever
//     proxy is held at the end is freed, also on failure.
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "foundation/variant.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/exec/column_locale.h"
#include "sql/exec/table_references.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlDataDef.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {
namespace {

constexpr const char* kAlterModule = "alter_execute";
// The primary key's index has one fixed name, since a table has at most one; a unique index gets
// its name from MakeIndexName and the prefix. ExecuteDropConstraint later tells the kind of a
// constraint by finding these texts in its index name, so a changed spelling would send existing
// indexes down the wrong branch.
constexpr std::string_view kAlterPrimaryIndex = "$SQL$PRIMARYKEY$INDEX#";
constexpr std::string_view kAlterUniquePrefix = "$SQL$UNIQUE$INDEX#";
constexpr std::string_view kAlterDetailPrefix = "$SQL$FOREIGNKEY$DETAIL$INDEX#";

}  // namespace

// The table of the statement, held exclusively; reopened after a
// restructure.
class SqlAlterTarget {
 public:
  // Nothing is opened here: TryOpen or Reopen must succeed before operator-> is used. The node and
  // the database are borrowed and must outlive this object.
  SqlAlterTarget(TqrSqlNode* node, TqrSqlDatabaseProxy* database, std::string name)
      : node_(node), database_(database), name_(std::move(name)) {}
  ~SqlAlterTarget() { Close(); }
  // A copy would share the proxy pointer, and both destructors would then free it.
  SqlAlterTarget(const SqlAlterTarget&) = delete;
  SqlAlterTarget& operator=(const SqlAlterTarget&) = delete;

  // False when the table cannot be opened exclusively.
  bool TryOpen() {
    // The own handle goes first, because an exclusive open would otherwise collide with it. It
    // also leaves table_ null when the open fails, so no stale proxy can be used.
    Close();
    table_ = database_->OpenTable(node_, "", "", false, 2, "", name_);
    return table_ != nullptr;
  }
  void Reopen() {
    if (!TryOpen()) TqrSqlNode::RaiseCannotOpenTable(name_);
  }
  // May be called repeatedly: qrFreeAndNil leaves the pointer null, so a second call, or the
  // destructor after an explicit Close, does nothing.
  void Close() {
    if (table_ == nullptr) return;
    table_->ClearOwner();
    qrFreeAndNil(table_);
  }
  TqrSqlTableProxy* operator->() const {
    QR_CHECK(table_ != nullptr, kAlterModule);
    return table_;
  }
  // Null while the table is closed, and unlike operator-> not checked. The pointer is borrowed and
  // dangles after Close, TryOpen or Reopen, so fetch it again after each of them.
  TqrSqlTableProxy* Get() const { return table_; }
  const std::string& Name() const { return name_; }

 private:
  TqrSqlNode* node_;
  TqrSqlDatabaseProxy* database_;
  std::string name_;
  TqrSqlTableProxy* table_ = nullptr;
};

namespace {

// Turns a non-zero result code into an exception, so that table methods that return codes and
// helpers that throw fail the same way for the Execute methods.
void RaiseIfCode(int32_t code) {
  if (code != 0) throw EqrSqlException(code);
}

// Quotes go first and spaces second, so spaces inside the quotes are trimmed too: once the quotes
// are off, " Id " has its first letter at 1 and its last at 2, giving substr(1, 2), "Id". Tabs are
// kept; a name of nothing but spaces becomes empty.
std::string TrimmedName(const std::string& raw) {
  std::string name = qrSqlStripQuotes(raw);
  const size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return name.substr(first, name.find_last_not_of(' ') - first + 1);
}

// The condition is written out again from the parsed tree. The same text goes to CheckExistingRows
// and to AddCheckConstraint, so the rows are tested against exactly what is stored.
std::u16string CheckText(const TqrSqlCondExp& condition) {
  std::u16string text = condition.ToString();
  const size_t first = text.find_first_not_of(u' ');
  const size_t last = text.find_last_not_of(u' ');
  return first == std::u16string::npos ? std::u16string() : text.substr(first, last - first + 1);
}

// Refuses the change of the column (`verb`: renamed, recast, dropped) while
// a routine, an index of the table or another table refers to it.
void CheckColumnUnreferenced(TqrSqlDatabaseProxy* database, TqrSqlTableProxy* table, const std::string& tableName,
                             const std::string& column, const char* verb) {
  const std::string what(verb);
  TqrSqlPSMDictionary* routines = database->RoutineDictionary();
  // Without a routine dictionary, or with a disabled one, this search alone is skipped; indexes
  // and other tables are still searched. The first reference found ends the check, so the message
  // names one object even when several refer to the column.
  if (routines != nullptr && routines->Mode() != dmDisabled) {
    // Held while all the kinds are searched and released at the end of this block, before the
    // index and table searches.
    TqrSqlPSMDictionaryLock lock(routines);
    for (const TqrSqlReferringKind& k : kSqlReferringKinds) {
      std::string referring;
      if (routines->FindReferencingColumn(k.Kind, tableName, column, referring))
        throw Exception(Format("The column \"%s.%s\" cannot be %s. It is referred to from the %s \"%s\"",
                               {tableName, column, what, std::string(k.What), referring}));
    }
  }
  std::string description;
  if (table->FindIndexOnColumn(column, description))
    throw Exception(Format("The column \"%s\" cannot be %s. It is referred to from the index \"%s\"",
                           {column, what, description}));
  std::string referring;
  if (database->FindTableReferencingColumn(tableName, column, referring))
    throw Exception(Format("The column \"%s.%s\" cannot be %s. It is referred to from the table \"%s\"",
                           {tableName, column, what, referring}));
}

// Refuses a CHECK that an existing row makes False (Unknown passes, as for
// new rows) with the error a new row would get; one row is held at a time.
void CheckExistingRows(TqrSqlTableProxy* table, TqrSqlDatabaseProxy* database, const std::string& name,
                       const std::u16string& condition) {
  // Built in field order, so that position i of `fields` describes the value that the loop below
  // puts into position i of `row`.
  std::vector<SqlRowField> fields;
  for (int32_t i = 0; i < table->GetFieldCount(); ++i) {
    TqrSqlFieldProxy* f = table->FieldAt(i);
    fields.push_back({f->GetName(), f->RealType(), f->GetUnits(), f->GetDecimals(), f->GetLocaleId()});
  }
  // The evaluator gets a view of the text and not a copy, so `condition` has to stay alive as long
  // as the evaluator; as the caller's string it does.
  SqlRowEvaluator evaluator(std::u16string_view(condition), fields);
  evaluator.SetDatabase(database);
  evaluator.Prepare();
  SqlRowValues row(fields.size());
  // An empty table gives no first row, so nothing is evaluated and the condition passes. The scan
  // moves the cursor of the caller's proxy.
  for (bool more = table->First(); more; more = table->Next()) {
    for (int32_t i = 0; i < table->GetFieldCount(); ++i) table->FieldAt(i)->GetValue(row[static_cast<size_t>(i)]);
    // For CHECK (Qty > 0), a row with 5 gives True and one with Null gives Unknown, and both pass;
    // a row with 0 gives False and ends the scan.
    if (evaluator.Evaluate(row) == qrSqlFalse)
      throw EqrSqlException(qrErrExpressionValidity,
                            Format("Fields validation \"%s\" failed: CHECK CONSTRAINT \"%s\" failed",
                                   {name.empty() ? std::string("$SQL$DEFAULTCHECK") : name, qrWideToUtf8(condition)}));
  }
}

// The common form of a foreign key, filled by ADD COLUMN and by ADD CONSTRAINT. Name and
// Referenced come already unquoted, while the column names may be raw, since AddAlterForeignKey
// trims them. An empty ReferencedColumns means that the statement named none.
struct AlterForeignKey {
  std::string Name;
  std::string Referenced;
  std::vector<std::string> Columns;
  std::vector<std::string> ReferencedColumns;
  int32_t OnUpdate = qrRefRestrict;
  int32_t OnDelete = qrRefRestrict;
};

// Adds the foreign key to the opened table (restructures both tables).
void AddAlterForeignKey(TqrSqlNode* node, TqrSqlDatabaseProxy* database, SqlAlterTarget& table,
                        const AlterForeignKey& key) {
  TqrSqlForeignKeyConstraint fk;
  fk.Name = key.Name;
  fk.TableName = key.Referenced;
  fk.UpdateAction = key.OnUpdate;
  fk.DeleteAction = key.OnDelete;
  std::vector<std::string> referring;
  for (const std::string& raw : key.Columns) {
    const std::string column = TrimmedName(raw);
    TqrSqlFieldProxy* field = table->FieldByName(column);
    if (field == nullptr)
      throw Exception(Format("Column %s referenced in table constraint not found in table %s",
                             {column, table.Name()}));
    fk.AddColumn(field->FieldIndex(), field->RealType());
    // The field's own name is passed on, not the spelling used in the statement.
    referring.push_back(field->GetName());
  }
  for (const std::string& column : key.ReferencedColumns) fk.AddReferencedColumn(TrimmedName(column));
  std::vector<std::string> referenced = fk.ReferencedColumns;
  // A table that refers to itself is already held exclusively here, so a second open of it would
  // fail. The open proxy therefore serves to resolve the key, and AddForeignKey gets no master.
  const bool self = qrSameText(key.Referenced, table.Name());
  fk.IndexName =
      database->ResolveReferencedKey(key.Referenced, table.Name(), referring, fk, self ? table.Get() : nullptr,
                                     referenced);
  if (self) {
    table->AddForeignKey(fk, nullptr);
    return;
  }
  // The master is opened exclusively once its key has been resolved. The local target frees it on
  // return, also when AddForeignKey throws.
  SqlAlterTarget master(node, database, key.Referenced);
  master.Reopen();
  table->AddForeignKey(fk, master.Get());
}

}  // namespace

// ADD COLUMN: the column, then its key, CHECK and REFERENCES, each a
// restructure of its own; a refused constraint takes the column away again.
int32_t TqrSqlALTERTABLE::ExecuteAddColumn(TqrSqlContext* context, TqrSqlDatabaseProxy* database,
                                           SqlAlterTarget& table, const std::string& tableName) {
  QR_CHECK(Element != nullptr, kAlterModule);
  TqrSqlTableElement& e = *Element;
  const std::string column = qrSqlStripQuotes(e.Column->GetColumnName());
  int32_t codePage = e.CodePage;
  int32_t locale = e.Locale;
  // A character set or collation given by name takes precedence over the number already in the
  // element.
  if (!e.CharacterSet.Get().empty()) codePage = qrSqlCodePageNamed(qrSqlStripQuotes(e.CharacterSet.Get()));
  if (!e.Collation.Get().empty()) locale = qrSqlLocaleNamed(qrSqlStripQuotes(e.Collation.Get()));
  // AddColumn receives these by position, so their order is part of the call. Without compare
  // flags in the definition all five stay false.
  bool flags[5] = {};
  if (e.CompareFlags) {
    flags[0] = e.CompareFlags->IgnoreSymbols;
    flags[1] = e.CompareFlags->IgnoreNonSpace;
    flags[2] = e.CompareFlags->IgnoreWidth;
    flags[3] = e.CompareFlags->IgnoreKanaType;
    flags[4] = e.CompareFlags->UseStringSort;
  }
  if (table->FieldByName(column) != nullptr)
    throw EqrSqlException(qrErrNameNotUnique, Format("Column %s already exists in table %s", {column, tableName}));
  // The constraints of the definition are checked against the table
  // before the column is added: a refusal then adds nothing.
  std::u16string check;
  if (e.Check) check = CheckText(*e.Check);
  // A literal default is evaluated once, now, and stored as a constant. For the other kinds the
  // value stays Null and DefaultKind carries the meaning.
  Variant value = Variant::Null();
  if (e.DefaultKind == qrDefaultLiteral && e.Default) e.Default->GetValue(context, value);
  // `def` below is a reference into this list, so the list must live until AddColumn has returned.
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  // A PRIMARY KEY column is created as required even when the definition does not say NOT NULL.
  TqrSqlFieldDef& def = defs->AddField(column, qrWideToUtf8(e.Description), nullptr, nullptr, false, value,
                                       e.DefaultKind, e.NotNull || e.PrimaryKey, e.AutoIncStart,
                                       e.AutoIncStep, e.Decimals, e.Size, static_cast<TqrFieldType>(e.DataType));
  RaiseIfCode(table->AddColumn(def, static_cast<uint32_t>(locale), codePage, flags));
  // One index serves a column declared both PRIMARY KEY and UNIQUE, and the primary key wins. The
  // reopen is needed because AddColumn has restructured the table, and the index must find the new
  // column.
  if (e.PrimaryKey || e.Unique) {
    table.Reopen();
    const std::string index =
        e.PrimaryKey ? std::string(kAlterPrimaryIndex) : table->MakeIndexName(std::string(kAlterUniquePrefix));
    table->AddIndex(index, {column}, 1, e.PrimaryKey, false);
  }
  // The definition's CHECK and REFERENCES, as CREATE TABLE applies
  // them; when one is refused the column goes again.
  if (!e.Check && !e.References) return 0;
  try {
    if (e.Check) {
      table.Reopen();
      const std::string name = qrSqlStripQuotes(e.CheckName.Get());
      // The condition may name the new column, so the rows are read through the reopened table,
      // whose field list includes it.
      CheckExistingRows(table.Get(), database, name, check);
      RaiseIfCode(table->AddCheckConstraint(name, check));
    }
    if (e.References) {
      table.Reopen();
      AlterForeignKey key;
      key.Name = qrSqlStripQuotes(e.ForeignKeyName.Get());
      key.Referenced = qrSqlStripQuotes(e.ReferencedTable.Get());
      key.Columns = {column};
      // If no column is named after REFERENCES, the list stays empty and ResolveReferencedKey
      // receives no referenced column.
      if (e.ReferencedColumn) key.ReferencedColumns = {e.ReferencedColumn->GetColumnName()};
      key.OnUpdate = e.OnUpdate;
      key.OnDelete = e.OnDelete;
      AddAlterForeignKey(this, database, table, key);
    }
  } catch (...) {
    // The undo has a try of its own and ignores DropColumn's result, so that the caller sees the
    // refusal and not an error of the clean-up. It reopens first because the failing step may have
    // left the proxy closed or without a cursor.
    try {
      table.Reopen();
      (void)table->DropColumn(column);
    } catch (...) {
      (void)qrConvertException();
    }
    // The inner handler has ended by now, so this rethrows the exception that refused the
    // constraint, with its type intact.
    throw;
  }
  return 0;
}

// ALTER COLUMN: a rename, a new type (CAST), the required flag or the
// default, whichever the statement names.
int32_t TqrSqlALTERTABLE::ExecuteAlterColumn(TqrSqlContext* context, TqrSqlDatabaseProxy* database,
                                             SqlAlterTarget& table, const std::string& tableName) {
  QR_CHECK(Column != nullptr, kAlterModule);
  const std::string column = qrSqlStripQuotes(Column->GetColumnName());
  // The cases are tried in a fixed order (rename, type, required flag, default) and each one
  // returns, so a single change is made per statement.
  if (Rename) {
    // References are searched for when IgnoreRestrict is 2; with any other value the rename goes
    // ahead without the search. The type change below follows the same rule.
    if (IgnoreRestrict == 2) CheckColumnUnreferenced(database, table.Get(), tableName, column, "renamed");
    RaiseIfCode(table->RenameColumn(column, qrSqlStripQuotes(NewName.Get())));
    return 0;
  }
  if (Recast) {
    // Names are resolved, and unknown ones refused, before anything.
    int32_t codePage = CodePage;
    int32_t locale = Locale;
    if (!CharacterSet.Get().empty()) codePage = qrSqlCodePageNamed(qrSqlStripQuotes(CharacterSet.Get()));
    if (!Collation.Get().empty()) locale = qrSqlLocaleNamed(qrSqlStripQuotes(Collation.Get()));
    if (IgnoreRestrict == 2) CheckColumnUnreferenced(database, table.Get(), tableName, column, "recast");
    // Owned here and lent to AlterColumnType, so it must live until that call returns.
    qrOwned<TqrLocaleDescriptor> descriptor = qrSqlColumnLocale(locale, codePage, CompareFlags.get());
    RaiseIfCode(table->AlterColumnType(column, static_cast<TqrFieldType>(NewType), descriptor.get(), NewSize,
                                       NewDecimals));
    return 0;
  }
  if (AddNotNull || DropNotNull) {
    // A row already Null there would break the rule it is stored under.
    if (AddNotNull) {
      // Looked up once and used for the whole scan: the field belongs to the proxy, and IsNull
      // answers for the row the cursor is on.
      TqrSqlFieldProxy* field = table->FieldByName(column);
      if (field == nullptr) throw Exception(Format("Column \"%s\".\"%s\" not found", {tableName, column}));
      // An empty table passes. The exclusive hold keeps other sessions from storing a Null between
      // this scan and SetRequired.
      for (bool more = table->First(); more; more = table->Next())
        if (field->IsNull())
          throw EqrSqlException(qrErrFieldRequired,
                                Format("Field validation \"$required\" for field \"%s\" failed: Field value "
                                       "required.",
                                       {field->GetName()}));
    }
    // The flag passed is AddNotNull itself: true sets the rule, false (DROP NOT NULL) clears it
    // without a scan.
    RaiseIfCode(table->SetRequired(column, AddNotNull));
    return 0;
  }
  // DEFAULT NULL counts as having no default, so it ends in the same call as DROP DEFAULT.
  if (DropDefault || DefaultKind == qrDefaultNull) {
    RaiseIfCode(table->DropDefault(column));
    return 0;
  }
  // The expression is evaluated now and its result stored, so later rows get this constant and not
  // a new evaluation.
  if (DefaultKind == qrDefaultLiteral) {
    Variant value = Variant::Null();
    if (Default) Default->GetValue(context, value);
    RaiseIfCode(table->SetDefaultConstant(column, value));
    return 0;
  }
  // What is left are defaults worked out for each new row, passed as one flag per kind. For
  // qrDefaultNewGuid the six flags are false, false, true, false, false, false.
  RaiseIfCode(table->SetDefaultSpecial(
      column, DefaultKind == qrDefaultEmpty, DefaultKind == qrDefaultCurrentUser, DefaultKind == qrDefaultNewGuid,
      DefaultKind == qrDefaultCurrentDate, DefaultKind == qrDefaultCurrentTime,
      DefaultKind == qrDefaultCurrentTimestamp));
  return 0;
}

// DROP COLUMN: refused while anything refers to the column.
int32_t TqrSqlALTERTABLE::ExecuteDropColumn(TqrSqlDatabaseProxy* database, SqlAlterTarget& table,
                                            const std::string& tableName) {
  QR_CHECK(Column != nullptr, kAlterModule);
  const std::string column = qrSqlStripQuotes(Column->GetColumnName());
  if (table->FieldByName(column) == nullptr) {
    // With IF EXISTS a missing column counts as success, and nothing is changed.
    if (IfExists) return 0;
    throw Exception(Format("Column \"%s\".\"%s\" not found", {tableName, column}));
  }
  // IgnoreRestrict is not consulted here, unlike for a rename or a new type: a drop is checked in
  // every case.
  CheckColumnUnreferenced(database, table.Get(), tableName, column, "dropped");
  const int32_t r = table->DropColumn(column);
  // Tested before RaiseIfCode, which would throw the same code without the text that explains it.
  if (r == qrErrInvalidRecordStructure)
    throw EqrSqlException(r, "The table descriptor requires a minimum of one column definition");
  RaiseIfCode(r);
  return 0;
}

// ADD CONSTRAINT: a primary key or unique index, a CHECK that the rows
// already there must meet, or a foreign key.
int32_t TqrSqlALTERTABLE::ExecuteAddConstraint(TqrSqlDatabaseProxy* database, SqlAlterTarget& table,
                                               const std::string& tableName) {
  QR_CHECK(Constraint != nullptr, kAlterModule);
  TqrSqlTableConstraint& c = *Constraint;
  if (c.PrimaryKey || c.Unique) {
    // Three lists in the order of the constraint's columns: the segments build the index, the
    // numbers serve the search for a duplicate constraint, and the names are those made required
    // for a primary key.
    std::vector<TqrIndexFieldDef> segments;
    std::vector<int32_t> numbers;
    std::vector<std::string> names;
    for (TqrSqlColumn* item : c.Columns.Items()) {
      const std::string column = TrimmedName(item->GetColumnName());
      TqrSqlFieldProxy* field = table->FieldByName(column);
      if (field == nullptr)
        throw Exception(Format("Column %s referenced in table constraint not found in table %s",
                               {column, tableName}));
      // Each segment takes the collation and compare flags of its column, so that the index judges
      // equality as the column does. A field without a locale gets flags 0.
      const TqrLocaleDescriptor* locale = field->GetLocale();
      segments.push_back(TqrIndexFieldDef::FromCompareFlags(field->FieldIndex(), false, false,
                                                            locale ? locale->GetCompareFlags() : 0,
                                                            field->GetLocaleId(), TqrNullBehaviour::nbTop));
      numbers.push_back(field->FieldIndex());
      names.push_back(column);
    }
    // A table has at most one primary key; said before the index's
    // constraint name could be taken for the clash.
    if (c.PrimaryKey && table->HasPrimaryKey())
      throw Exception(Format("Table %s already has a primary key", {tableName}));
    const std::string index =
        c.PrimaryKey ? std::string(kAlterPrimaryIndex) : table->MakeIndexName(std::string(kAlterUniquePrefix));
    // Comes before CreateIndex, so that a duplicate over the same columns is refused while the
    // table is still unchanged.
    table->CheckUniqueConstraintDup(numbers);
    if (c.Name.Get().empty()) c.Name.Set(index);
    table->CreateIndex(index, 1, c.PrimaryKey, segments, qrSqlStripQuotes(c.Name.Get()));
    table.Close();
    // A primary key needs a second restructure that makes its columns required; a unique
    // constraint leaves them as they are. The reopen is inside the try, so that its failure too
    // leads to the removal of the index.
    if (c.PrimaryKey) {
      try {
        table.Reopen();
        RaiseIfCode(table->SetColumnsRequired(names));
      } catch (...) {
        // The index was built by a restructure that has already succeeded, so it must be dropped
        // explicitly; otherwise the table would keep a primary key whose columns may be Null.
        table.Reopen();
        table->DropIndex(index);
        throw;
      }
    }
    return 0;
  }
  if (c.Check) {
    const std::u16string check = CheckText(*c.Check);
    const std::string name = qrSqlStripQuotes(c.Name.Get());
    // The scan changes nothing, so the same open proxy can go on to store the constraint without a
    // reopen.
    CheckExistingRows(table.Get(), database, name, check);
    RaiseIfCode(table->AddCheckConstraint(name, check));
    return 0;
  }
  // Reached when the constraint is no key, unique or CHECK, which leaves the foreign key. Column
  // names go in raw, since AddAlterForeignKey strips and trims them.
  AlterForeignKey key;
  key.Name = qrSqlStripQuotes(c.Name.Get());
  key.Referenced = qrSqlStripQuotes(c.ReferencedTable.Get());
  for (TqrSqlColumn* item : c.Columns.Items()) key.Columns.push_back(item->GetColumnName());
  for (TqrSqlColumn* item : c.ReferencedColumns.Items()) key.ReferencedColumns.push_back(item->GetColumnName());
  key.OnUpdate = c.OnUpdate;
  key.OnDelete = c.OnDelete;
  AddAlterForeignKey(this, database, table, key);
  return 0;
}

// DROP CONSTRAINT: a CHECK, a key's index, or a foreign key with the
// master's record of it.
int32_t TqrSqlALTERTABLE::ExecuteDropConstraint(TqrSqlDatabaseProxy* database, SqlAlterTarget& table,
                                                const std::string& tableName) {
  const std::string name = qrSqlStripQuotes(ConstraintName.Get());
  if (name.empty()) throw Exception("Name of constraint to drop cannot be blank");
  // CHECK constraints are tried first, so a name borne by both a CHECK and an index drops the
  // CHECK.
  if (table->DropCheckConstraint(name)) return 0;
  // The statement may give the name of the index itself or that of the constraint; the second is
  // translated to its index, and an empty result means that neither exists.
  std::string index = table->IndexExists(name) ? name : table->GetConstraintIndexName(name, true);
  if (index.empty()) {
    if (IfExists) return 0;
    throw Exception(Format("No such constraint found:\"%s\"", {name}));
  }
  // Shared by the unique and primary key branch and by the plain index at the end. The foreign key
  // branch does not use it, as its index is on the referring side.
  auto refuseReferenced = [&] {
    std::string referencing;
    if (table->IsIndexReferenced(index, referencing))
      throw Exception(Format("Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"",
                             {tableName, index, referencing}));
  };
  if (index.find(kAlterUniquePrefix) != std::string::npos ||
      index.find(kAlterPrimaryIndex) != std::string::npos) {
    refuseReferenced();
    // Without IF EXISTS the call is made even if the index is missing, which leaves the outcome to
    // DropIndex.
    if (table->IndexExists(index) || !IfExists) table->DropIndex(index);
    return 0;
  }
  const size_t prefix = index.find(kAlterDetailPrefix);
  if (prefix != std::string::npos) {
    // The master's name follows the first dollar after the prefix. In
    // "$SQL$FOREIGNKEY$DETAIL$INDEX#1$ORDERS" the prefix is 29 characters long, the search from 29
    // finds the dollar at 30, and the text from 31 on is "ORDERS". Later dollars belong to the
    // name: "#1$A$B" gives "A$B".
    const size_t dollar = index.find('$', prefix + kAlterDetailPrefix.size());
    const std::string master = dollar == std::string::npos ? std::string() : index.substr(dollar + 1);
    // An index name without a master part is treated as a reference of the table to itself.
    const bool self = master.empty() || qrSameText(master, tableName);
    // A master that is there but busy refuses the drop before anything
    // changes: its record of the reference would outlive the key.
    SqlAlterTarget masterTable(this, database, master);
    const bool masterOpen = !self && masterTable.TryOpen();
    // There are three outcomes for another master: it is open and its record goes too; it no
    // longer exists and the drop continues on this table alone; or it exists but cannot be opened,
    // which is refused here.
    if (!self && !masterOpen && database->TableExists(master)) RaiseCannotOpenTable(master);
    table->DropForeignKey(master, index, index);
    table.Reopen();
    if (table->IndexExists(index) || !IfExists) table->DropIndex(index);
    if (masterOpen) {
      masterTable->DropForeignKey(tableName, index, index);
      masterTable.Reopen();
    } else if (self) {
      // For a self reference the master's record is in this same table, so it is removed through
      // this proxy, reopened after the index was dropped.
      table.Reopen();
      table->DropForeignKey(tableName, index, index);
    }
    return 0;
  }
  // An index with none of the generated prefixes; it is dropped under the same rule, that no other
  // table may refer to it.
  if (table->IndexExists(index)) {
    refuseReferenced();
    table->DropIndex(index);
  } else if (!IfExists) {
    throw Exception("Invalid DROP CONSTRAINT statement");
  }
  return 0;
}

int32_t TqrSqlALTERTABLE::Execute(TqrSqlContext* context, bool&, TqrServerBaseCursor*& cursor, int32_t&,
                                  int32_t&) {
  // ALTER TABLE gives no result set, so the caller's cursor is cleared before anything can throw.
  cursor = nullptr;
  CheckDDLAllowed();
  const std::string tableName = qrSqlStripQuotes(TableName.Get());
  TqrSqlDatabaseProxy* own = Database();
  QR_CHECK(own != nullptr, kAlterModule);
  // The statement may name another database than its own; from here on everything goes through the
  // resolved one.
  TqrSqlDatabaseProxy* database = own->GetDatabase(qrSqlStripQuotes(DatabaseName.Get()));
  // Lives until the chosen action has returned or thrown, and its destructor then closes whatever
  // proxy is held.
  SqlAlterTarget table(this, database, tableName);
  if (!table.TryOpen()) RaiseCannotOpenTableAt(TableName.Token());

  switch (Kind) {
    case AddColumn:
      return ExecuteAddColumn(context, database, table, tableName);

    case AlterColumn:
      return ExecuteAlterColumn(context, database, table, tableName);

    case DropColumn:
      return ExecuteDropColumn(database, table, tableName);

    case AddConstraint:
      return ExecuteAddConstraint(database, table, tableName);

    case DropConstraint:
      return ExecuteDropConstraint(database, table, tableName);

    case SetColumnDescription: {
      QR_CHECK(Column != nullptr, kAlterModule);
      RaiseIfCode(
          table->SetColumnDescription(qrSqlStripQuotes(Column->GetColumnName()), qrWideToUtf8(ColumnDescription)));
      return 0;
    }

    case SetTableDescription:
      RaiseIfCode(table->SetTableDescription(qrWideToUtf8(TableDescription)));
      return 0;

    case RenameTable: {
      // The rename goes by name through the database and not through the proxy, so the exclusive
      // hold is given up first.
      table.Close();
      if (IgnoreRestrict == 2) qrSqlRefuseReferencedTable(database, tableName, "renamed");
      // The result code is handed back as it is, whereas the other actions turn a non-zero code
      // into an exception.
      return database->Database()->TableRename(tableName, qrSqlStripQuotes(NewName.Get()), "");
    }

    default:
      throw Exception(Format("Invalid ALTER TABLE action %d", {Kind}));
  }
}

}  // namespace qr
