// INSERT, UPDATE and DELETE, and the explicit transaction statements.
//
// Every data-changing statement runs in a transaction level of its own
// (see TqrSqlDatabaseProxy::StartStatementLevel): committed when the
// statement succeeds, rolled back before its error is reported otherwise,
// so a failing statement leaves neither half of itself nor anything of the
// statements before it undone.  UPDATE and DELETE first collect the
// reference numbers of the matching records, then change them one by one,
// so the scan never meets its own changes.
#include "contract/sql_server_host.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrsdConst.h"
#include "foundation/thread_deadline.h"
#include "foundation/variant.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrSqlDataManip.h"
#include "sql/tree/qrsqlTableExp.h"
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qr {
namespace {

constexpr const char* kDmlModule = "dml_execute";

// Holds one use of a statement node for a scope.
class UseHold {
 public:
  // The destructor ends the use on a return and on an exception alike, so BeginUse and EndUse stay
  // paired. Copying is deleted because a copy would end the same use a second time.
  explicit UseHold(TqrSqlLockNode* node) : node_(node) { node_->BeginUse(); }
  ~UseHold() { node_->EndUse(); }
  UseHold(const UseHold&) = delete;
  UseHold& operator=(const UseHold&) = delete;

 private:
  TqrSqlLockNode* node_;
};

// The statement's transaction level: rolled back unless committed.
class StatementLevel {
 public:
  explicit StatementLevel(TqrSqlDatabaseProxy* database) : database_(database) {}
  // Catches the ways out that call neither Commit nor Rollback: when an expression, a stored value
  // or the time check throws, unwinding finds the level still open and takes it back here.
  ~StatementLevel() {
    if (open_) database_->RollbackStatementLevel(depth_);
  }
  StatementLevel(const StatementLevel&) = delete;
  StatementLevel& operator=(const StatementLevel&) = delete;

  // The level counts as open only if the start returned 0, so after a failed start the destructor
  // has nothing to roll back and the caller can simply return the code.
  [[nodiscard]] int32_t Start(TqrSqlTableProxy* table) {
    const int32_t r = database_->StartStatementLevel({table}, depth_);
    open_ = r == 0;
    return r;
  }
  // open_ is cleared only after the commit has returned. If the commit throws, the level is rolled
  // back first and the same exception goes on; the destructor then finds open_ false and does not
  // roll back again.
  void Commit() {
    try {
      database_->CommitStatementLevel();
    } catch (...) {
      Rollback();
      throw;
    }
    open_ = false;
  }
  void Rollback() {
    if (!open_) return;
    // Cleared before the call, so that a rollback that throws is not tried again by the
    // destructor.
    open_ = false;
    database_->RollbackStatementLevel(depth_);
  }

 private:
  TqrSqlDatabaseProxy* database_;
  int32_t depth_ = 0;
  bool open_ = false;
};

// Families used to judge assignments. Under the strict rule two different types are compatible
// when they share a family, except in Exact, whose members go only with their own type.
enum class TypeClass { Numeric, Binary, Text, Exact };

// Works on the numeric values of TqrFieldType, so a change to that enumeration has to be carried
// over here. A number not listed falls into Exact: 14 is Numeric, 15 is Exact.
TypeClass ClassOf(TqrFieldType type) {
  const int t = static_cast<int>(type);
  if ((t >= 3 && t <= 14) || t == 26 || t == 28 || t == 30) return TypeClass::Numeric;
  if (t == 19 || t == 21 || t == 22) return TypeClass::Binary;
  if (t == 1 || t == 2 || t == 20 || (t >= 23 && t <= 25) || t == 29) return TypeClass::Text;
  return TypeClass::Exact;
}

// The SQL name of a type: its varying form without decimals.
std::string AssignmentTypeName(TqrFieldType type, int32_t decimals) {
  const TqrFieldTypeNames& names = qrFieldTypeNames(type);
  return std::string(decimals == 0 ? names.sqlVaryingName : names.sqlName);
}

// Whether a value of the expression may be stored in a column of type
// `target`; raises the assignment message when not.
void CheckAssignment(TqrSqlContext* context, TqrSqlSimpleExpression* expression, TqrFieldType target,
                     int32_t targetDecimals, const std::string& columnName, bool nonStrict) {
  const TqrFieldType source = expression->GetDataType(context);
  const TypeClass s = ClassOf(source), t = ClassOf(target);
  const int ti = static_cast<int>(target);
  bool accepted;
  if (nonStrict) {
    // The loose rule still refuses some pairs. A binary source goes only into types 1, 2 and 19 to
    // 25, and a memo source only into the Text family. Any other source passes here, and whether
    // its value fits is settled when StoreValue sets the field.
    if (s == TypeClass::Binary)
      accepted = (ti >= 1 && ti <= 2) || (ti >= 19 && ti <= 25);
    else if (source == TqrFieldType::qrtBlobMemo || source == TqrFieldType::qrtBlobWideMemo)
      accepted = t == TypeClass::Text;
    else
      accepted = true;
  } else {
    // The strict rule takes the same type or the same family. Type 5 into type 12 passes because
    // both are Numeric; type 15 into type 16 does not, since both are Exact and differ.
    accepted = source == target || (t != TypeClass::Exact && s == t);
    // A parameter gets more room than other expressions: a date-time one may fill a date or time
    // column, a text one a GUID column. For any other pair the outcome rests on HasNullFactor.
    if (!accepted && expression->IsParameter()) {
      if ((target == TqrFieldType::qrtDate || target == TqrFieldType::qrtTime ||
           target == TqrFieldType::qrtDateTime) &&
          source == TqrFieldType::qrtDateTime)
        accepted = true;
      else if (target == TqrFieldType::qrtGuid && s == TypeClass::Text)
        accepted = true;
      else
        accepted = expression->HasNullFactor(context);
    }
  }
  if (accepted) return;
  throw Exception(
      Format("Type mismatch: The source value type (%s) and the target site type (column: %s, [%s]) are not "
             "assignment compatible",
             {AssignmentTypeName(source, expression->GetDecimals(context)), columnName,
              AssignmentTypeName(target, targetDecimals)}));
}

// Column references of the subtree that name a column of the table (no
// qualifier, or the table's name or alias) read that column; a name that is
// no column is a local variable or unresolved.  References inside a
// sub-query belong to it.
void BindColumns(TqrSqlContext* context, TqrSqlNode* subtree, TqrSqlTableProxy* table) {
  if (subtree == nullptr) return;
  struct Walk {
    TqrSqlContext* Context;
    TqrSqlTableProxy* Table;
    static void Visit(void* self, TqrSqlNode* node, void*) {
      if (!node->Is<TqrSqlFieldRef>()) return;
      auto* w = static_cast<Walk*>(self);
      auto* ref = static_cast<TqrSqlFieldRef*>(node);
      // Passed over without an error: a reference with no name, one that has arguments, and one
      // that already belongs to a SELECT.
      if (ref->GetFieldName().empty() || ref->GetArgumentCount() > 0 || ref->GetOwnerSelect() != nullptr) return;
      const std::string qualifier = qrSqlStripQuotes(ref->GetTableName());
      // Either the table's name or its alias will do as qualifier. There is only one table in
      // scope here, so any other qualifier is an error at once, even if the column name exists.
      if (!qualifier.empty() && !qrSameText(qualifier, w->Table->TableName()) &&
          !qrSameText(qualifier, w->Table->Alias()))
        TqrSqlNode::RaiseUnresolvedIdentifier(ref->GetTableName(), ref->GetFieldName(), ref->GetPositionText());
      const std::string name = qrSqlStripQuotes(ref->GetFieldName());
      TqrSqlFieldProxy* field = w->Table->FieldByName(name);
      if (field == nullptr) {
        // The table is asked first, so a column hides a variable of the same name. A variable's
        // reference is left with no field, and a qualified name is never taken for a variable.
        if (qualifier.empty() && w->Context != nullptr && w->Context->FindVariable(name) != nullptr) return;
        TqrSqlNode::RaiseUnresolvedIdentifier(ref->GetTableName(), ref->GetFieldName(), ref->GetPositionText());
      }
      // The reference now points at a field of the opened target and carries a copy of its type
      // details. The pointer lasts only as long as the table, which is why both Unbind methods
      // call ForgetColumns before they release the target.
      ref->Field = field;
      ref->Binding = TqrSqlFieldRef::OuterColumn;
      ref->BoundIndex = field->FieldIndex();
      ref->BoundType = field->FieldType();
      ref->BoundUnits = field->GetUnits();
      ref->BoundDecimals = field->GetDecimals();
      ref->BoundLocale = field->GetLocaleId();
    }
  } walk{context, table};
  subtree->Iterate(&Walk::Visit, &walk, nullptr, false);
}

// The target's field a sub-query's name reaches; null when none.
TqrSqlFieldProxy* TargetField(TqrSqlTableProxy* table, std::string_view qualifier, std::string_view column) {
  // Without an opened target, before Bind or after Unbind, no name is found. Unlike BindColumns, a
  // foreign qualifier gives null instead of an error, and names are compared as passed, with no
  // quotes stripped here.
  if (table == nullptr) return nullptr;
  if (!qualifier.empty() && !qrSameText(qualifier, table->TableName()) && !qrSameText(qualifier, table->Alias()))
    return nullptr;
  return table->FieldByName(column);
}

// Sub-queries bound to the target's fields let go of them.
void UnbindQueries(TqrSqlNode* subtree) {
  if (subtree == nullptr) return;
  struct Walk {
    static void Visit(void*, TqrSqlNode* node, void*) {
      if (node->Is<TqrSqlSELECT>()) static_cast<TqrSqlSELECT*>(node)->Unbind();
    }
  };
  subtree->Iterate(&Walk::Visit, nullptr, nullptr, true);
}

// The references bound by BindColumns forget their fields.
void ForgetColumns(TqrSqlNode* subtree) {
  if (subtree == nullptr) return;
  struct Forget {
    static void Visit(void*, TqrSqlNode* node, void*) {
      if (!node->Is<TqrSqlFieldRef>()) return;
      auto* ref = static_cast<TqrSqlFieldRef*>(node);
      // A reference without a field was not bound to a column, for example because it names a
      // local variable, so its binding is left as it is.
      if (ref->Field == nullptr) return;
      ref->Field = nullptr;
      ref->ResetBinding();
    }
  };
  subtree->Iterate(&Forget::Visit, nullptr, nullptr, false);
}

// Stores the value (Null or Empty: a null field); a text too long for the
// field fails rather than losing its end.  A value the field cannot take is
// a statement error, told by its message alone.
void StoreValue(TqrSqlFieldProxy* field, const Variant& value) {
  if (value.IsEmpty() || value.IsNull()) {
    field->SetNull();
    return;
  }
  try {
    field->SetValue(value, false, true);
  } catch (const EqrBaseException& e) {
    // Only an error with code 0 and a message is replaced by a plain Exception. One that carries a
    // code keeps its type and code, because callers could not recover them from the text.
    if (e.ErrorCode != 0 || !e.HasErrorMsg) throw;
    throw Exception(e.ErrorMsg);
  }
}

// Inserts the proxy's record as built: the defaults were applied to it
// already, so a NULL given for a column with a default stays NULL.
int32_t InsertBuilt(TqrSqlTableProxy* table) {
  (void)table->GetCursor()->OptionStore(qrOptionInsertSetDefault, "False");
  return table->InsertRecordPrepared();
}

// The target of UPDATE or DELETE, opened read-write.
TqrSqlTableProxy* OpenTarget(TqrSqlRootNode* node, TqrSqlTableRef* ref) {
  QR_CHECK(ref != nullptr, kDmlModule);
  // Refused before anything is opened: a nested query or a table function cannot be the target of
  // a change.
  if (ref->Nested || !ref->FunctionName.Get().empty()) TqrSqlNode::RaiseNotImplemented("changing a derived table");
  TqrSqlDatabaseProxy* database = node->Database();
  if (database == nullptr) TqrSqlNode::RaiseCannotOpenTable(ref->GetDisplayName());
  // The alias is passed along because BindColumns and TargetField compare qualifiers with the
  // opened table's Alias as well as its name.
  TqrSqlTableProxy* table = database->OpenTable(node, qrSqlStripQuotes(ref->DatabaseName.Get()), "", false, 1,
                                                qrSqlStripQuotes(ref->Alias.Get()),
                                                qrSqlStripQuotes(ref->TableName.Get()));
  if (table == nullptr) TqrSqlNode::RaiseCannotOpenTable(ref->GetDisplayName());
  return table;
}

// Positions the table on a collected record and locks it for the change.
// A record another transaction deleted since it was collected ends the
// statement with `qrErrRecordDeleted` (8708): skipping it would change
// fewer rows than matched.
int32_t LockCollected(TqrSqlTableProxy* table, uint64_t ref) {
  // Reading and locking are one step, and the table stays on the record for the change that
  // follows. Only the not-found code is translated; 0 and other errors are returned as they came.
  const int32_t r = table->GetRecordByID(qrltWriteLock, ref);
  return r == qrErrRecordNotFound ? EqrBaseException::ReturnPendingError(qrErrRecordDeleted, {}) : r;
}

// The reference numbers of the records that satisfy the condition.
std::vector<uint64_t> CollectRows(TqrSqlContext* context, TqrSqlTableProxy* table, TqrSqlCondExp* where,
                                  int32_t& rowsRead) {
  std::vector<uint64_t> refs;
  rowsRead = 0;
  for (bool more = table->First(); more; more = table->Next()) {
    // The count rises before the condition is tested, so rowsRead tells the records examined, not
    // those that matched. The time limit is checked at records 256, 512 and so on, which keeps a
    // long scan without matches interruptible.
    if ((++rowsRead & 255) == 0) qrCheckTimeout();
    // A condition that comes out unknown, as a comparison with NULL does, is not qrSqlTrue and
    // leaves the record out just as false does. With no condition every record is taken.
    if (where && where->Evaluate(context) != qrSqlTrue) continue;
    refs.push_back(table->GetRefNr());
  }
  return refs;
}

// Whether a column reference in any of the subtrees (each may be null)
// names the column.
bool AnyReferencesColumn(std::initializer_list<TqrSqlNode*> subtrees, std::string_view tableName,
                         std::string_view columnName) {
  struct Find {
    std::string_view Table, Column;
    bool Found = false;
    static void Visit(void* self, TqrSqlNode* node, void*) {
      auto* f = static_cast<Find*>(self);
      if (node->Is<TqrSqlFieldRef>() && static_cast<TqrSqlFieldRef*>(node)->ReferencesColumn(f->Table, f->Column))
        f->Found = true;
    }
  } find{tableName, columnName};
  for (TqrSqlNode* subtree : subtrees)
    if (subtree != nullptr) subtree->Iterate(&Find::Visit, &find, nullptr, false);
  return find.Found;
}

// Frees the statement's opened target, first handing back the ownership the
// statement took of it.
void ReleaseTarget(TqrSqlRootNode* node, TqrSqlTableProxy*& target) {
  // The target is passed by reference and set to null when freed, so calling Unbind again, as the
  // destructors do, finds nothing left to free.
  if (target == nullptr) return;
  if (target->OwnerNode() == node) target->ClearOwner();
  qrFreeAndNil(target);
}

}  // namespace

// ---------------------------------------------------------------------------
// Transaction statements

int32_t TqrSqlBeginTransaction::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*&, int32_t&, int32_t&) {
  TqrSqlDatabaseProxy* database = Database();
  QR_CHECK(database != nullptr, kDmlModule);
  if (database->GetInTransaction())
    throw Exception("Explicit transaction already in progress - nested transactions are not supported");
  const int32_t r = database->StartTransaction(Snapshot, false);
  // The flag is raised only once the start has returned 0; a failed start hands back its code and
  // leaves the flag untouched.
  if (r == 0) database->InTransaction = true;
  return r;
}

int32_t TqrSqlCommitTransaction::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*&, int32_t&, int32_t&) {
  TqrSqlDatabaseProxy* database = Database();
  QR_CHECK(database != nullptr, kDmlModule);
  if (!database->GetInTransaction()) throw Exception("No explicit transaction is currently in progress");
  // If the commit throws, the next line is not reached and the flag stays set, leaving the
  // explicit transaction marked as in progress.
  database->Commit();
  database->InTransaction = false;
  return 0;
}

int32_t TqrSqlRollbackTransaction::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*&, int32_t&, int32_t&) {
  TqrSqlDatabaseProxy* database = Database();
  QR_CHECK(database != nullptr, kDmlModule);
  if (!database->GetInTransaction()) throw Exception("No explicit transaction is currently in progress");
  database->Rollback();
  database->InTransaction = false;
  return 0;
}

// ---------------------------------------------------------------------------
// INSERT

TqrSqlINSERT::~TqrSqlINSERT() { Unbind(); }

void TqrSqlINSERT::Bind(bool preparing, TqrSqlContext*) {
  // Preparing opens no table. Execute binds on demand, so a statement that was only prepared gets
  // its target at its first run, and a bound one keeps it until Unbind.
  if (preparing || bound_) return;
  UseHold use(this);
  // An earlier Bind may have thrown halfway, for instance on an unknown column, leaving the target
  // open while bound_ is still false. Starting from Unbind frees it before another is opened.
  Unbind();
  TqrSqlDatabaseProxy* database = Database();
  const std::string tableName = qrSqlStripQuotes(TableName.Get());
  TqrSqlTableProxy* table =
      database ? database->OpenTable(this, qrSqlStripQuotes(DatabaseName.Get()), "", false, 1, "", tableName)
               : nullptr;
  if (table == nullptr) {
    if (TableName.Token().Valid()) RaiseCannotOpenTableAt(TableName.Token());
    RaiseCannotOpenTable(tableName);
  }
  // Stored before the columns are looked up, so that Unbind can release the table if one of them
  // raises.
  target_ = table;
  // The qualified call reaches the base class's list. Plain Columns in this method is the
  // statement's own member, null when the INSERT names no columns.
  TqrSqlColumnListOwner::Columns().Clear();
  fields_.clear();
  if (Columns) {
    for (int32_t i = 0; i < Columns->GetCount(); ++i)
      static_cast<TqrSqlColumnDefiner*>(Columns->GetItem(i))->DefineColumn(*this);
    // The column list and fields_ run in step: entry i of both describes the same target column.
    // Insert relies on this when it pairs the i-th value with its field and with the name used in
    // messages.
    for (int32_t i = 0; i < TqrSqlColumnListOwner::Columns().GetCount(); ++i) {
      TqrColumn& column = TqrSqlColumnListOwner::Columns().GetColumn(i);
      TqrSqlFieldProxy* field = table->FieldByName(qrSqlStripQuotes(column.GetName()));
      if (field == nullptr) RaiseUnknownQualifiedColumn(tableName, column.GetName());
      fields_.push_back(field);
    }
  } else {
    // With no columns named, the target's fields are taken in table order, so values are matched
    // to them by position.
    for (int32_t f = 0; f < table->GetFieldCount(); ++f) {
      TqrSqlColumnListOwner::Columns().Add(table->FieldAt(f)->GetName(), nullptr);
      fields_.push_back(table->FieldAt(f));
    }
  }
  bound_ = true;
}

void TqrSqlINSERT::Unbind() {
  ReleaseTarget(this, target_);
  // These pointers lead into the table just released, so they must go with it.
  fields_.clear();
  if (Query) Query->Unbind();
  bound_ = false;
}

bool TqrSqlINSERT::ReferencesTable(std::string_view tableName) {
  if (qrSameText(qrSqlStripQuotes(TableName.Get()), tableName)) return true;
  struct Find {
    std::string_view Name;
    bool Found = false;
    static void Visit(void* self, TqrSqlNode* node, void*) {
      auto* f = static_cast<Find*>(self);
      if (node->Is<TqrSqlFieldRef>() && static_cast<TqrSqlFieldRef*>(node)->ReferencesTableName(f->Name))
        f->Found = true;
    }
  } find{tableName};
  if (Rows) Rows->Iterate(&Find::Visit, &find, nullptr, false);
  return find.Found;
}

bool TqrSqlINSERT::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return AnyReferencesColumn({Rows.get()}, tableName, columnName);
}

int32_t TqrSqlINSERT::Execute(TqrSqlContext* context, bool&, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                              int32_t& rowsAffected) {
  UseHold use(this);
  cursor = nullptr;
  rowsAffected = 0;
  rowsRead = 0;
  // Binding has to come first, because the transaction level is started on the opened target.
  if (!bound_) Bind(false, context);
  StatementLevel level(Database());
  if (const int32_t r = level.Start(target_)) return r;
  int32_t inserted = 0;
  const int32_t r = Insert(context, inserted);
  // Failure arrives in two ways. A returned code is handled here, rolling back before it is passed
  // on; an exception skips this and is rolled back by the destructor of level.
  if (r != 0) {
    level.Rollback();
    return r;
  }
  level.Commit();
  // Set only after the commit, so a statement that fails reports 0 rows even if some had been
  // inserted before the failure.
  rowsAffected = inserted;
  return 0;
}

// Takes the rows from one of three sources: DEFAULT VALUES, the VALUES rows or the query. Must run
// inside the level opened by Execute, since on an error it leaves the rows already inserted for
// the caller to undo; inserted then holds a partial count.
int32_t TqrSqlINSERT::Insert(TqrSqlContext* context, int32_t& inserted) {
  TqrSqlTableProxy* table = target_;
  const int32_t n = static_cast<int32_t>(fields_.size());
  if (DefaultValues) {
    table->InitRecord();
    table->ApplyDefaults();
    const int32_t r = InsertBuilt(table);
    if (r == 0) inserted = 1;
    return r;
  }
  if (Rows) {
    const bool nonStrict = table->IsNonStrictAssignment();
    for (int32_t row = 0; row < Rows->GetCount(); ++row) {
      auto* values = static_cast<TqrSqlValueList*>(Rows->GetItem(row));
      const int32_t c = values->GetCount();
      // Too many values are always an error, too few only when no columns were named. With three
      // named columns and two values the third column keeps its default; without a column list the
      // count must equal the table's field count.
      if (c > n)
        throw Exception(Format("Column number mismatch. Source has more columns than target (%d vs %d)", {c, n}));
      if (!Columns && c != n)
        throw Exception(
            "Error in INSERT statement:Source table expression's column count does not match target table");
      // Each row starts from a fresh record with the defaults applied before the values. A DEFAULT
      // item and a column outside the list then need no work of their own: they keep what is
      // already there.
      table->InitRecord();
      table->ApplyDefaults();
      for (int32_t i = 0; i < c; ++i) {
        auto* item = static_cast<TqrSqlValueItem*>(values->GetItem(i));
        if (item->IsDefault) continue;
        TqrSqlFieldProxy* field = fields_[static_cast<size_t>(i)];
        // An item that has no expression and is not DEFAULT is a NULL, and it replaces the default
        // applied above.
        if (!item->Expression) {
          field->SetNull();
          continue;
        }
        // Checked for each row, because every row brings its own expressions and the same column
        // may get a number in one and a text in the next.
        CheckAssignment(context, item->Expression.get(), field->FieldType(), field->GetDecimals(),
                        TqrSqlColumnListOwner::Columns().GetColumn(i).GetName(), nonStrict);
        Variant value;
        item->Expression->GetValue(context, value);
        StoreValue(field, value);
      }
      if (const int32_t r = InsertBuilt(table)) return r;
      ++inserted;
      if ((inserted & 255) == 0) qrCheckTimeout();
    }
    return 0;
  }
  QR_CHECK(Query != nullptr, kDmlModule);
  // The query must work on the same database as the INSERT, whose statement level is already open
  // at this point.
  Query->SetDatabase(Database());
  bool live = false;
  TqrServerBaseCursor* handed = nullptr;
  int32_t read = 0, affected = 0;
  if (const int32_t r = Query->Execute(context, live, handed, read, affected)) return r;
  if (handed == nullptr) RaiseStatementError("Error in INSERT statement:The query gave no result");
  SqlHostDatabase* host = qrSqlHostOf(Database()->Database());
  TqrAbstractCursor* rows = host ? host->HostContractCursor(handed) : nullptr;
  if (rows == nullptr) RaiseStatementError("The result cannot be read by this engine");
  // Frees the query's cursor on every way out from here, exceptions included. It is declared
  // before source and so destroyed after it, as source reads through this cursor to the end.
  struct FreeRows {
    TqrAbstractCursor* Cursor;
    ~FreeRows() { TqrAbstractServerObject::SafeFree(Cursor); }
  } freeRows{rows};
  qrOwned<TqrSqlTableProxy> source(create<TqrSqlTableProxy>(this, "", "", rows, Database()));
  // Marks the cursor as not the proxy's own, since freeRows is the one that frees it.
  source->BorrowedCursor = true;
  std::vector<TqrSqlFieldProxy*> visible;
  for (int32_t f = 0; f < source->GetFieldCount(); ++f)
    if (!source->FieldAt(f)->IsHidden()) visible.push_back(source->FieldAt(f));
  // Hidden fields do not count: a result of five fields, two of them hidden, matches three target
  // columns. From here on visible and fields_ can share one index.
  if (static_cast<int32_t>(visible.size()) != n)
    throw Exception(
        "Error in INSERT statement:Source table expression's column count does not match target table");
  // Types are compared once, with the first row in place, and not again for each row. An empty
  // result has nothing to compare and inserts 0 rows.
  bool more = source->First();
  if (more) {
    for (int32_t k = 0; k < n; ++k) {
      TqrSqlFieldProxy* from = visible[static_cast<size_t>(k)];
      TqrSqlFieldProxy* to = fields_[static_cast<size_t>(k)];
      // A NULL fits a column of any type, so this pair is not compared; later values of the column
      // are judged when StoreValue sets them.
      if (from->IsNull()) continue;
      const TqrFieldType s = from->FieldType(), t = to->FieldType();
      const bool assignable = s == t || (ClassOf(t) != TypeClass::Exact && ClassOf(s) == ClassOf(t));
      if (!assignable)
        RaiseStatementError(Format("The type for source column %d (column name \"%s\") is incompatible with the type "
                                   "for target column %d (column name \"%s\")",
                                   {k, from->GetName(), k, TqrSqlColumnListOwner::Columns().GetColumn(k).GetName()}));
    }
  }
  // The first row is already current from the check above, so the loop must not move before using
  // it.
  for (; more; more = source->Next()) {
    table->InitRecord();
    table->ApplyDefaults();
    for (int32_t k = 0; k < n; ++k) {
      Variant value;
      visible[static_cast<size_t>(k)]->GetValue(value);
      // An Empty value leaves the column's default standing, while a Null is stored and replaces
      // it. The test is needed because StoreValue itself turns both into a null field.
      if (!value.IsEmpty()) StoreValue(fields_[static_cast<size_t>(k)], value);
    }
    if (const int32_t r = InsertBuilt(table)) return r;
    ++inserted;
    if ((inserted & 255) == 0) qrCheckTimeout();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// DELETE

TqrSqlDELETE::~TqrSqlDELETE() { Unbind(); }

void TqrSqlDELETE::Bind(bool preparing, TqrSqlContext* context) {
  if (preparing || bound_) return;
  UseHold use(this);
  Unbind();
  // The target must be open before the condition is bound, as BindColumns looks the names up in
  // it.
  target_ = OpenTarget(this, TableRef.get());
  BindColumns(context, Where.get(), target_);
  bound_ = true;
}

// Lets names inside the condition's sub-queries, which BindColumns leaves to them, reach the
// target's columns.
TqrSqlFieldProxy* TqrSqlDELETE::FindTargetField(std::string_view qualifier, std::string_view column) {
  return TargetField(target_, qualifier, column);
}

void TqrSqlDELETE::Unbind() {
  // The order matters: sub-queries and column references hold pointers to the target's fields, so
  // both let go of them before ReleaseTarget frees the table.
  UnbindQueries(Where.get());
  ForgetColumns(Where.get());
  ReleaseTarget(this, target_);
  bound_ = false;
}

bool TqrSqlDELETE::ReferencesTable(std::string_view tableName) {
  return qrSameText(qrSqlStripQuotes(TableRef->TableName.Get()), tableName);
}

bool TqrSqlDELETE::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return AnyReferencesColumn({Where.get()}, tableName, columnName);
}

int32_t TqrSqlDELETE::Execute(TqrSqlContext* context, bool&, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                              int32_t& rowsAffected) {
  UseHold use(this);
  cursor = nullptr;
  rowsAffected = 0;
  if (!bound_) Bind(false, context);
  StatementLevel level(Database());
  if (const int32_t r = level.Start(target_)) return r;
  const std::vector<uint64_t> refs = CollectRows(context, target_, Where.get(), rowsRead);
  int32_t deleted = 0;
  for (uint64_t ref : refs) {
    // The lock also places the table on the record, which is the one DeleteRecord then removes. If
    // either step fails at the third of 250 records, the two deletes before it are undone and no
    // affected rows are reported.
    int32_t r = LockCollected(target_, ref);
    if (r == 0) r = target_->DeleteRecord();
    if (r != 0) {
      level.Rollback();
      return r;
    }
    if (++deleted % 100 == 0) qrCheckTimeout();
  }
  level.Commit();
  rowsAffected = deleted;
  return 0;
}

// ---------------------------------------------------------------------------
// UPDATE

TqrSqlUPDATE::~TqrSqlUPDATE() { Unbind(); }

void TqrSqlUPDATE::Bind(bool preparing, TqrSqlContext* context) {
  if (preparing || bound_) return;
  UseHold use(this);
  Unbind();
  QR_CHECK(SetList != nullptr && SetList->GetCount() > 0, kDmlModule);
  target_ = OpenTarget(this, TableRef.get());
  Columns().Clear();
  fields_.clear();
  // Item i of the SET list and fields_[i] stay paired, because every item either adds one field or
  // raises. Execute indexes both with the same number.
  for (int32_t i = 0; i < SetList->GetCount(); ++i) {
    auto* item = static_cast<TqrSqlUpdateItem*>(SetList->GetItem(i));
    item->DefineColumn(*this);
    const std::string name = qrSqlStripQuotes(item->ColumnName.Get());
    TqrSqlFieldProxy* field = target_->FieldByName(name);
    if (field == nullptr) {
      if (item->ColumnName.Token().Valid()) RaiseUnknownColumnAt(item->ColumnName.Token());
      RaiseUnknownQualifiedColumn(TableRef->GetDisplayName(), name);
    }
    fields_.push_back(field);
    BindColumns(context, item->Expression.get(), target_);
    // Runs after BindColumns, which gives the references in the expression their column types.
    if (item->Expression) item->Expression->CheckType(context, field->FieldType());
  }
  BindColumns(context, Where.get(), target_);
  if (Where) Where->CheckType(context, TqrFieldType::qrtBoolean);
  bound_ = true;
}

TqrSqlFieldProxy* TqrSqlUPDATE::FindTargetField(std::string_view qualifier, std::string_view column) {
  return TargetField(target_, qualifier, column);
}

void TqrSqlUPDATE::Unbind() {
  // The SET expressions can hold sub-queries and column references just as the condition can, so
  // both trees let go of the target's fields before it is freed.
  UnbindQueries(Where.get());
  UnbindQueries(SetList.get());
  ForgetColumns(Where.get());
  ForgetColumns(SetList.get());
  ReleaseTarget(this, target_);
  fields_.clear();
  bound_ = false;
}

bool TqrSqlUPDATE::ReferencesTable(std::string_view tableName) {
  return qrSameText(qrSqlStripQuotes(TableRef->TableName.Get()), tableName);
}

bool TqrSqlUPDATE::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return AnyReferencesColumn({SetList.get(), Where.get()}, tableName, columnName);
}

int32_t TqrSqlUPDATE::Execute(TqrSqlContext* context, bool&, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                              int32_t& rowsAffected) {
  UseHold use(this);
  cursor = nullptr;
  rowsAffected = 0;
  if (!bound_) Bind(false, context);
  const int32_t items = SetList->GetCount();
  const bool nonStrict = target_->IsNonStrictAssignment();
  bool anyDefault = false;
  // Assignments are checked once, before the level is opened and before any record is read. An
  // incompatible SET therefore fails even when no record matches, and there is nothing to roll
  // back.
  for (int32_t i = 0; i < items; ++i) {
    auto* item = static_cast<TqrSqlUpdateItem*>(SetList->GetItem(i));
    TqrSqlFieldProxy* field = fields_[static_cast<size_t>(i)];
    if (item->Expression)
      CheckAssignment(context, item->Expression.get(), field->FieldType(), field->GetDecimals(), field->GetName(),
                      nonStrict);
    anyDefault = anyDefault || item->IsDefault;
  }
  StatementLevel level(Database());
  if (const int32_t r = level.Start(target_)) return r;
  const std::vector<uint64_t> refs = CollectRows(context, target_, Where.get(), rowsRead);
  // Both buffers are reused from record to record, which saves allocating them for each one.
  std::vector<Variant> values(static_cast<size_t>(items));
  std::vector<uint8_t> saved;
  int32_t updated = 0;
  for (size_t n = 0; n < refs.size(); ++n) {
    if (n % 128 == 0) qrCheckTimeout();
    int32_t r = LockCollected(target_, refs[n]);
    if (r == 0) {
      // Every value comes from the record as read, before any column of it
      // changes; DEFAULT is the column's declared default.
      for (int32_t i = 0; i < items; ++i) {
        auto* item = static_cast<TqrSqlUpdateItem*>(SetList->GetItem(i));
        // Clears what the previous record left in the slot. An item with neither an expression nor
        // DEFAULT keeps this Null, which is how SET to NULL is carried out.
        values[size_t(i)] = Variant::Null();
        if (item->Expression) item->Expression->GetValue(context, values[size_t(i)]);
      }
      if (anyDefault) {
        // Defaults can be read only from a record they were applied to, so the target's buffer is
        // borrowed for it: the current image is saved, a fresh record with defaults is built in
        // its place, and the DEFAULT columns are read from that. The expressions had to be
        // evaluated before this, while the buffer still held the stored record.
        uint8_t* record = target_->RecordBuffer();
        saved.assign(record, record + target_->RecordLength());
        target_->InitRecord();
        target_->ApplyDefaults();
        for (int32_t i = 0; i < items; ++i)
          if (static_cast<TqrSqlUpdateItem*>(SetList->GetItem(i))->IsDefault)
            fields_[size_t(i)]->GetValue(values[size_t(i)]);
        // Puts the record back before the new values are stored. Without this, columns the SET
        // list does not mention would be written with their initial or default values.
        std::copy(saved.begin(), saved.end(), target_->RecordBuffer());
      }
      // Storing starts only when values is complete. For SET low = high, high = low on a record
      // with low 1 and high 2, values holds 2 and 1, so the two columns swap instead of both
      // becoming 2.
      for (int32_t i = 0; i < items; ++i) StoreValue(fields_[size_t(i)], values[size_t(i)]);
      r = target_->ModifyRecord();
    }
    // Reached with the code of the lock or of the change, whichever failed; the records changed so
    // far are restored before it is returned.
    if (r != 0) {
      level.Rollback();
      return r;
    }
    ++updated;
  }
  level.Commit();
  rowsAffected = updated;
  return 0;
}

}  // namespace qr
