// Stored functions, procedures and triggers: creating them (with the
// SQL-data access checks), dropping them (with the reference checks), and
// running a stored function or procedure in a context of its own.
//
// Invariants:
//  1. A routine runs in a fresh context: its parameters, the variables its
//     body declares and, for a function, "$$RESULT$$"; the caller's
//     variables are out of its reach.  Every scope pushed is popped on every
//     path.
//  2. The routine dictionary's lock is held across each check-then-change
//     of CREATE and DROP, so two sessions cannot both pass the check.
//  3. A table result a RETURN hands to its function is owned by exactly one
//     holder at a time: the function node until the call takes it.
#include "contract/sql_server_host.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "foundation/variant.h"
#include "sql/exec/table_references.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrSqlDataManip.h"
#include "sql/tree/qrsqlFunctionOrganizer.h"
#include "sql/tree/qrsqlViews.h"
#include <memory>
#include <string>
#include <vector>

namespace qr {

namespace {

constexpr const char* kRoutineModule = "routine_execute";
// Name of the variable that carries a scalar function's value. EvaluateCall declares it next to
// the parameters, typed from the RETURNS clause, and reads it back once the body has run.
constexpr const char* kResultVariable = "$$RESULT$$";

// Resolves the database named in front of the routine, with its quotes stripped. A node without a
// database raises an error that carries its class name, so the CREATE and DROP statements below
// need no null check of their own on the node's database.
TqrSqlDatabaseProxy* RoutineDatabase(TqrSqlRootNode* node, const TqrSqlName& alias) {
  TqrSqlDatabaseProxy* database = node->Database();
  if (database == nullptr) TqrSqlNode::RaiseNotImplemented(std::string(node->ClassName()) + " without a database");
  return database->GetDatabase(qrSqlStripQuotes(alias.Get()));
}

[[noreturn]] void RaiseRoutineError(const std::string& text) { throw EqrSqlPSMException(qrErrNoErrorCode, text); }

// Text kept by the trigger table: what survives the system code page.
std::u16string ThroughEightBit(const std::u16string& text) {
  return qrStringToWideString(qrWideStringToString(text));
}

// The routine's SQL-data access against what its statements do.
void CheckDataAccess(TqrSqlNode& routine, int32_t access) {
  // The access codes are ordered: 0 is NO SQL and is refused outright, 2 adds reading, 3 adds
  // changing. A body with a SELECT passes with 2 or 3 and fails with 1; a body with an INSERT
  // passes only with 3.
  if (access == 0) throw Exception("Only CLR routines may specify NO SQL as SQL-data access indication");
  struct Find {
    bool Changes = false;
    bool Reads = false;
    static void Visit(void* self, TqrSqlNode* node, void*) {
      auto* f = static_cast<Find*>(self);
      if (node->Is<TqrSqlINSERT>() || node->Is<TqrSqlUPDATE>() || node->Is<TqrSqlDELETE>()) f->Changes = true;
      if (node->Is<TqrSqlSELECT>()) f->Reads = true;
    }
  } find;
  // The walk only sets flags and the checks follow it, so a body that both changes and reads
  // reports the missing MODIFIES access first.
  routine.Iterate(&Find::Visit, &find, nullptr, true);
  if (find.Changes && access != 3)
    throw Exception(
        "Only routines with MODIFIES SQL DATA in their SQL-data access indicator may invoke INSERT, UPDATE or DELETE");
  if (find.Reads && access < 2)
    throw Exception("Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may invoke SELECT");
}

// Functions and procedures share one set of names: either kind blocks a new routine of the other.
// The caller must already hold the dictionary lock, otherwise another session could store the name
// between this check and the store.
void RefuseTakenName(TqrSqlPSMDictionary& dictionary, const std::string& name) {
  if (dictionary.Exists(TqrSqlRoutineKind::Function, name))
    RaiseRoutineError(Format("A function with the name %s already exists", {name}));
  if (dictionary.Exists(TqrSqlRoutineKind::Procedure, name))
    RaiseRoutineError(Format("A procedure with the name %s already exists", {name}));
}

// The parameters, then the variables every DECLARE of the body declares,
// then the result variable; a name already there keeps its first
// definition.
std::vector<TqrSqlParmDef*> RoutineVariables(const TqrSqlParmDefs& parameters, TqrSqlNode* body,
                                             TqrSqlParmDef* result) {
  // The list borrows its pointers from the parameters, the body's DECLARE nodes and the result
  // definition; it owns none of them. It can be null-free without checks because add only receives
  // existing definitions.
  std::vector<TqrSqlParmDef*> list;
  auto add = [&](TqrSqlParmDef* definition) {
    // Order of the add calls decides who wins: with a parameter X and a DECLARE of X in the body,
    // the parameter's type and size stay and the DECLARE's definition is skipped.
    for (TqrSqlParmDef* d : list)
      if (qrSameText(d->Name, definition->Name)) return;
    list.push_back(definition);
  };
  for (const qrOwned<TqrSqlParmDef>& p : parameters) add(p.get());
  // A function given as a single expression or as a table source has no body, so only its
  // parameters and the result remain.
  if (body) {
    struct Collect {
      std::vector<TqrSqlDECLAREStatement*> Found;
      static void Visit(void* self, TqrSqlNode* node, void*) {
        if (node->Is<TqrSqlDECLAREStatement>())
          static_cast<Collect*>(self)->Found.push_back(static_cast<TqrSqlDECLAREStatement*>(node));
      }
    } collect;
    body->Iterate(&Collect::Visit, &collect, nullptr, true);
    for (TqrSqlDECLAREStatement* declare : collect.Found)
      for (const qrOwned<TqrSqlParmDef>& v : declare->Variables) add(v.get());
  }
  if (result) add(result);
  return list;
}

// A context for one run of a routine: the caller's timestamp and options,
// the routine's locale when it has one.
std::unique_ptr<TqrSqlContext> RoutineContext(TqrSqlContext* caller, uint32_t locale) {
  // Zero stands for "no locale of its own". A routine with 1031 runs under 1031 whatever the
  // caller uses; one with 0 called from a context at 1033 runs under 1033; with no caller either,
  // 0 is passed on.
  const uint32_t effective = locale != 0 ? locale : caller ? caller->DefaultLocale : 0;
  auto context = std::make_unique<TqrSqlContext>(effective, caller ? caller->Timestamp : 0);
  if (caller) {
    context->Options = caller->Options;
    // Parameters go along with the options, but the caller's declared variables do not: the new
    // context gets its own set from DeclareVariables.
    context->Parameters = caller->Parameters;
  } else {
    // Without a caller the context was built with timestamp 0, so it needs one of its own here.
    // With a caller, the routine keeps the timestamp of the calling statement.
    context->RefreshTimestamp();
  }
  return context;
}

// Pops the routine scope it pushed, on every path.
class RoutineScopeHold {
 public:
  explicit RoutineScopeHold(TqrSqlContext* context) : context_(context) {
    context_->PushScope(std::make_unique<TqrSqlExecScope>(TqrSqlExecScope::Routine));
  }
  ~RoutineScopeHold() { context_->PopScope(); }
  // A copy would pop the same scope a second time and unbalance the context's scope stack.
  RoutineScopeHold(const RoutineScopeHold&) = delete;
  RoutineScopeHold& operator=(const RoutineScopeHold&) = delete;

 private:
  TqrSqlContext* context_;
};

// Frees the table a RETURN left with the function, on every path.
class TableResultHold {
 public:
  // Set up before the body runs, so that a table left by RETURN is freed if a later statement, an
  // error code or an exception keeps the call from handing it out.
  explicit TableResultHold(TqrSqlCREATEFUNC* function) : function_(function) {}
  ~TableResultHold() { qr::free(Take()); }
  TableResultHold(const TableResultHold&) = delete;
  TableResultHold& operator=(const TableResultHold&) = delete;
  // Moves ownership to the caller by clearing the function's field. Without that, Unbind, the
  // function's destructor or this hold would free a table the caller is still using.
  TqrSqlTableProxy* Take() {
    TqrSqlTableProxy* table = function_->TableResult;
    function_->TableResult = nullptr;
    return table;
  }

 private:
  TqrSqlCREATEFUNC* function_;
};

// A body's statements hand no rows to a function's caller: a cursor one
// left is closed.
void FreeStrayCursor(TqrSqlDatabaseProxy* database, TqrServerBaseCursor* cursor) {
  // Nothing to close without a cursor, and no host to ask without an underlying database. The
  // cursor is not freed directly: the host first maps it to its contract object, and that object
  // is what gets released.
  if (!cursor || !database || !database->Database()) return;
  if (SqlHostDatabase* host = qrSqlHostOf(database->Database()))
    if (TqrAbstractCursor* contract = host->HostContractCursor(cursor)) TqrAbstractServerObject::SafeFree(contract);
}

// The RETURN statements of a body, and whether all of them return a query.
struct ReturnShape {
  int32_t Count = 0;
  // Starts out true, so a body without any RETURN also reports true. The flag means something only
  // once Count is known to be above 0.
  bool AllQueries = true;
};

// One value RETURN among several is enough to clear AllQueries: two queries and one value give
// Count 3 and AllQueries false.
ReturnShape ReturnsOf(TqrSqlNode* body) {
  struct Collect {
    ReturnShape Shape;
    static void Visit(void* self, TqrSqlNode* node, void*) {
      if (!node->Is<TqrSqlRETURN>()) return;
      auto& shape = static_cast<Collect*>(self)->Shape;
      ++shape.Count;
      if (!static_cast<TqrSqlRETURN*>(node)->Query) shape.AllQueries = false;
    }
  } collect;
  body->Iterate(&Collect::Visit, &collect, nullptr, true);
  return collect.Shape;
}

// The dictionary's reference check before a routine or view is dropped.
void RefuseReferencedObject(TqrSqlPSMDictionary& dictionary, const std::string& name, const char* noun) {
  // Stops at the first referring object found and names it in the error. Call it with the
  // dictionary lock held, so that no new reference can be stored between this check and the drop.
  for (const TqrSqlReferringKind& k : kSqlReferringKinds) {
    std::string referring;
    if (dictionary.FindReferencingObject(k.Kind, name, referring))
      throw Exception(Format("The %s \"%s\" cannot be dropped. It is referred to from the %s \"%s\"",
                             {std::string(noun), name, std::string(k.What), referring}));
  }
}

// A function call's routine over a stored function node (owned).
class TqrSqlStoredFunction : public TqrSqlAbstractFunc {
  QR_CLASS(TqrSqlStoredFunction, TqrSqlAbstractFunc)
 public:
  // Takes ownership of the function node and copies its signature into this node, so that the call
  // can be treated like one of any other function. The parameters are cloned without a parent
  // because the originals stay with the stored function.
  explicit TqrSqlStoredFunction(TqrSqlCREATEFUNC* function) : TqrSqlAbstractFunc(nullptr), function_(function) {
    Name.Set(function->Name.Get());
    ResultType = static_cast<TqrFieldType>(function->ResultType);
    ResultSize = function->ResultSize;
    ResultDecimals = function->ResultDecimals;
    for (const qrOwned<TqrSqlParmDef>& p : function->Parameters) Parameters.emplace_back(p->Clone(nullptr));
  }

  // Reported for every stored function, without looking at its body, which may read tables that
  // change between two calls.
  bool IsDeterministic() const override { return false; }
  // Passes on just the argument values, in call order; matching them to parameters and the null
  // handling are left to EvaluateCall.
  void Evaluate(const TqrSqlCallArguments& args, TqrSqlFieldRef*, Variant& result, TqrSqlContext* context) override {
    std::vector<Variant> values;
    values.reserve(args.size());
    for (const TqrSqlCallArgument& a : args) values.push_back(a.Value);
    function_->EvaluateCall(context, values, result);
  }
  // Destroys this node together with the function it owns, so neither may be touched after the
  // call.
  void ReleaseRoutine() override { qr::free(this); }
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  void Assign(const TqrSqlNode&) override { RaiseNotImplemented("TqrSqlStoredFunction.Assign"); }
  // The node is the sole owner of its function and cannot be duplicated; for the same reason
  // Equals compares identity only.
  TqrSqlNode* CreateNode(TqrSqlNode*) const override { RaiseNotImplemented("TqrSqlStoredFunction.CreateNode"); }
  bool Equals(const TqrSqlNode& other) const override { return &other == this; }
  std::u16string ToString() const override { return function_->ToString(); }
  // Visits only this node. A walk over the calling expression therefore does not enter the
  // statements of the called function.
  void Iterate(TqrSqlIterateProc callback, void* userData, void*, bool) override { callback(userData, this, nullptr); }

 private:
  qrOwned<TqrSqlCREATEFUNC> function_;
};

// Counted per thread, so nested calls add up across different routines while sessions on other
// threads do not affect the limit.
thread_local int32_t tlsRoutineNesting = 0;

}  // namespace

TqrSqlRoutineNesting::TqrSqlRoutineNesting() {
  // The check comes before the increment because a constructor that throws gets no destructor
  // call; counting first would leave the level raised for good. With a limit of N, N guards may be
  // alive on a thread and the next one throws.
  if (tlsRoutineNesting >= kSqlMaxRoutineNesting)
    throw Exception(Format("Routines and views nested more than %d levels deep", {kSqlMaxRoutineNesting}));
  ++tlsRoutineNesting;
}

TqrSqlRoutineNesting::~TqrSqlRoutineNesting() { --tlsRoutineNesting; }

TqrSqlAbstractFunc* qrSqlStoredFunctionCall(TqrSqlCREATEFUNC* function, TqrSqlDatabaseProxy* database,
                                            TqrSqlNode* caller) {
  // Ownership is taken before any check, so the function node is freed when the call is refused.
  // The caller must not free it in either case.
  qrOwned<TqrSqlCREATEFUNC> held(function);
  // A function that yields rows is no value, and one without a body has
  // nothing to compute.
  if (held->ReturnsTable() || (!held->Body && !held->BodyExpression)) throw Exception("Invalid function call");
  held->SetDatabase(database);
  held->SetParent(caller);
  return create<TqrSqlStoredFunction>(held.release());
}

// ---------------------------------------------------------------------------
// CREATE FUNCTION

TqrSqlCREATEFUNC::~TqrSqlCREATEFUNC() { qr::free(TableResult); }

int32_t TqrSqlCREATEFUNC::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*& cursor, int32_t&, int32_t&) {
  cursor = nullptr;
  // Creating a function runs none of its statements: the checks below inspect the tree, and then
  // the source text and definition are stored.
  CheckDataAccess(*this, DataAccess);
  TqrSqlDatabaseProxy* database = RoutineDatabase(this, DatabaseName);
  TqrSqlPSMDictionary* dictionary = database->RoutineDictionary();
  // Held until the end of the method, so the name check and the store below form one step for
  // other sessions.
  TqrSqlPSMDictionaryLock lock(dictionary);
  const std::string name = qrSqlStripQuotes(Name.Get());
  RefuseTakenName(*dictionary, name);
  const std::string mismatch = Format("Semantic error on function \"%s\" : Type mismatch between RETURNS and RETURN statement", {name});
  if (Body) {
    const ReturnShape shape = ReturnsOf(Body.get());
    // Has to precede the shape comparison: with no RETURN at all, AllQueries is still true and a
    // table function would pass it. The check is on presence only, not on whether a RETURN is
    // reached at run time.
    if (shape.Count == 0) RaiseRoutineError(Format("Semantic error: Function \"%s\" must return a value", {name}));
    // A table function needs every RETURN to be a query; a scalar function needs at least one that
    // is not.
    if (ReturnsTable() != shape.AllQueries) RaiseRoutineError(mismatch);
    // Rows from a bare SELECT would have nowhere to go in a function. Only the direct statements
    // of the body are examined here. SELECT ... INTO is let through because it puts its rows into
    // a table instead of returning them.
    for (int32_t i = 0; i < Body->StatementCount(); ++i) {
      TqrSqlRootNode* statement = Body->Statement(i);
      // A table expression counts as a SELECT only when SingleSelect yields one. Otherwise single
      // stays null, into is false and the statement is refused.
      TqrSqlSELECT* single = statement->Is<TqrSqlSELECT>()     ? static_cast<TqrSqlSELECT*>(statement)
                             : statement->Is<TqrSqlTableExp>() ? static_cast<TqrSqlTableExp*>(statement)->SingleSelect()
                                                               : nullptr;
      const bool into = single && !single->IntoTableName.Get().empty();
      if ((statement->Is<TqrSqlTableExp>() || statement->Is<TqrSqlSELECT>()) && !into)
        RaiseRoutineError(Format("Semantic error on function \"%s\" : Stand-alone table expressions cannot appear in functions",
                        {name}));
    }
  } else if (BodyExpression || TableSource) {
    // Without a body, a table source has to go with a table result and an expression with a scalar
    // one; the other two pairings are a mismatch.
    if (ReturnsTable() != (TableSource != nullptr)) RaiseRoutineError(mismatch);
  }
  dictionary->StoredProcs()->StoreFunction(database, name, *this, SourceText, Description);
  return 0;
}

// A function has one of three forms, tested in the order body, expression, table source; the first
// one present gives the answer. With none of them the result is false.
bool TqrSqlCREATEFUNC::ReferencesTable(std::string_view tableName) {
  if (Body) return Body->ReferencesTable(tableName);
  if (BodyExpression) return BodyExpression->ReferencesTableName(tableName);
  return TableSource && TableSource->ReferencesTable(tableName);
}

bool TqrSqlCREATEFUNC::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (Body) return Body->ReferencesColumn(tableName, columnName);
  if (BodyExpression) return BodyExpression->ReferencesColumn(tableName, columnName);
  return TableSource && TableSource->ReferencesColumn(tableName, columnName);
}

bool TqrSqlCREATEFUNC::Reduce() {
  // Only the body or the table source is reduced. A function that consists of an expression
  // reports false.
  if (Body) return Body->Reduce();
  if (TableSource) return TableSource->Reduce();
  return false;
}

void TqrSqlCREATEFUNC::Unbind() {
  if (Body) Body->Unbind();
  if (TableSource) TableSource->Unbind();
  // Also drops a table left by an earlier run. The pointer is cleared because the destructor frees
  // the same field.
  qr::free(TableResult);
  TableResult = nullptr;
}

void TqrSqlCREATEFUNC::EvaluateCall(TqrSqlContext* caller, const std::vector<Variant>& arguments, Variant& result) {
  // First in the method, so that a function calling itself without end is stopped by the level
  // limit with an exception before it exhausts the stack.
  TqrSqlRoutineNesting nesting;
  if (ReturnsTable() || (!Body && !BodyExpression)) throw Exception("Invalid function call");
  // The loops below index Parameters by argument position, so both counts have to be equal.
  QR_CHECK(arguments.size() == Parameters.size(), kRoutineModule);
  // Declared before the context and therefore destroyed after it, so the definition handed to
  // DeclareVariables stays valid for the context's whole life.
  qrOwned<TqrSqlParmDef> resultDefinition(create<TqrSqlParmDef>());
  resultDefinition->Name = kResultVariable;
  resultDefinition->DataType = static_cast<uint8_t>(ResultType);
  resultDefinition->Size = ResultSize;
  resultDefinition->Decimals = ResultDecimals;
  resultDefinition->Mode = TqrSqlParmDef::InOut;
  // Locale 0 makes a function run under its caller's locale, unlike a procedure, which brings its
  // stored one.
  std::unique_ptr<TqrSqlContext> context = RoutineContext(caller, 0);
  // Must come before the SetValue calls, which address the variables by name.
  context->DeclareVariables(RoutineVariables(Parameters, Body.get(), resultDefinition.get()));
  bool anyNull = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    context->SetValue(Parameters[i]->Name, arguments[i]);
    anyNull |= arguments[i].IsEmptyOrNull();
  }
  // With NullCall at 1, a single null or empty argument settles the result: a call with (5, NULL)
  // gives null and the body never runs. With another setting the body runs and sees the null.
  if (anyNull && NullCall == 1) {
    result = Variant::Null();
    return;
  }
  // A plain expression is evaluated directly in the context; there are no statements, so no
  // routine scope or result variable is involved.
  if (BodyExpression) {
    BodyExpression->GetValue(context.get(), result);
    return;
  }
  Body->SetDatabase(Database());
  // The live flag, cursor and row counts are required by Execute but have no place in a scalar
  // result, so they end here.
  bool live = false;
  TqrServerBaseCursor* cursor = nullptr;
  int32_t rowsRead = 0, rowsAffected = 0;
  int32_t r = 0;
  {
    // The inner block pops the routine scope before the cursor is closed and the code is examined.
    RoutineScopeHold scope(context.get());
    r = Body->Execute(context.get(), live, cursor, rowsRead, rowsAffected);
  }
  // Comes before the test of r, so that a body that fails with a code does not leave its cursor
  // open.
  FreeStrayCursor(Database(), cursor);
  // The method returns nothing, so an error code from the body can reach the calling expression
  // only as an exception.
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
  context->GetValue(kResultVariable, result);
}

// Table counterpart of EvaluateCall, with two routes: a table source builds its result directly,
// while a body runs until its RETURN leaves a table in TableResult, which is then taken over.
// There is no shortcut for null arguments here.
TqrSqlTableProxy* TqrSqlCREATEFUNC::OpenTableResult(TqrSqlContext* caller, const std::vector<Variant>& arguments) {
  TqrSqlRoutineNesting nesting;
  if (!ReturnsTable() || (!Body && !TableSource)) throw Exception("Invalid function call");
  QR_CHECK(arguments.size() == Parameters.size(), kRoutineModule);
  std::unique_ptr<TqrSqlContext> context = RoutineContext(caller, 0);
  // No result variable is declared: the rows travel through TableResult instead.
  context->DeclareVariables(RoutineVariables(Parameters, Body.get(), nullptr));
  for (size_t i = 0; i < arguments.size(); ++i) context->SetValue(Parameters[i]->Name, arguments[i]);
  TableResultHold hold(this);
  int32_t rowsRead = 0;
  if (TableSource) {
    TableSource->SetDatabase(Database());
    // Every call reads with its own arguments: nothing of an earlier call's
    // binding may stay.
    TableSource->Unbind();
    return TableSource->BuildResultTable(context.get(), rowsRead);
  }
  Body->SetDatabase(Database());
  // Clears the binding of an earlier call, as for the table source, and with it any table still
  // held by the function's statements.
  Body->Unbind();
  bool live = false;
  TqrServerBaseCursor* cursor = nullptr;
  int32_t rowsAffected = 0;
  int32_t r = 0;
  {
    RoutineScopeHold scope(context.get());
    r = Body->Execute(context.get(), live, cursor, rowsRead, rowsAffected);
  }
  FreeStrayCursor(Database(), cursor);
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
  // Taken only after the error check: if the throw above happens, the table is still with the
  // function and the hold frees it.
  TqrSqlTableProxy* table = hold.Take();
  // CREATE FUNCTION only makes sure that a RETURN exists. If it stands in a branch that was not
  // taken, the body ends normally with no table, and this is where that shows.
  if (!table) throw Exception(Format("Semantic error: Function \"%s\" must return a value", {Name.Get()}));
  return table;
}

// ---------------------------------------------------------------------------
// CREATE PROCEDURE

int32_t TqrSqlCREATEPROC::Execute(TqrSqlContext* context, bool&, TqrServerBaseCursor*& cursor, int32_t&, int32_t&) {
  cursor = nullptr;
  CheckDataAccess(*this, DataAccess);
  // Any setting other than 0 means the clause was written. It only has meaning for functions,
  // where EvaluateCall uses it.
  if (NullCall != 0) throw Exception("Procedures may not specify a Null-call clause");
  TqrSqlDatabaseProxy* database = RoutineDatabase(this, DatabaseName);
  TqrSqlPSMDictionary* dictionary = database->RoutineDictionary();
  TqrSqlPSMDictionaryLock lock(dictionary);
  const std::string name = qrSqlStripQuotes(Name.Get());
  RefuseTakenName(*dictionary, name);
  // The procedure keeps the locale it was made under.
  if (context) Locale = static_cast<int32_t>(context->DefaultLocale);
  // Stores the node after Locale has been set, so the definition handed over already carries the
  // locale that ExecuteWithArgs later runs under.
  dictionary->StoredProcs()->StoreProcedure(database, name, *this, SourceText, Description);
  return 0;
}

bool TqrSqlCREATEPROC::ReferencesTable(std::string_view tableName) { return Body && Body->ReferencesTable(tableName); }

bool TqrSqlCREATEPROC::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return Body && Body->ReferencesColumn(tableName, columnName);
}

bool TqrSqlCREATEPROC::Reduce() { return Body && Body->Reduce(); }

void TqrSqlCREATEPROC::Unbind() {
  if (Body) Body->Unbind();
}

int32_t TqrSqlCREATEPROC::ExecuteWithArgs(TqrSqlContext* caller, std::vector<Variant>& arguments, bool& requestLive,
                                          TqrServerBaseCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected) {
  // Counts against the same per-thread limit as functions, so a chain that alternates between
  // procedures and functions is bounded as well.
  TqrSqlRoutineNesting nesting;
  QR_CHECK(Body != nullptr && arguments.size() == Parameters.size(), kRoutineModule);
  // The locale stored at creation takes precedence over the caller's; a stored 0 falls back to the
  // caller's.
  std::unique_ptr<TqrSqlContext> context = RoutineContext(caller, static_cast<uint32_t>(Locale));
  context->DeclareVariables(RoutineVariables(Parameters, Body.get(), nullptr));
  for (size_t i = 0; i < arguments.size(); ++i) context->SetValue(Parameters[i]->Name, arguments[i]);
  Body->SetDatabase(Database());
  int32_t r = 0;
  {
    RoutineScopeHold scope(context.get());
    // The live flag, cursor and counts are the caller's own, so a cursor opened by the body is
    // passed out and not closed as it is for functions. An error code is likewise returned, not
    // thrown.
    r = Body->Execute(context.get(), requestLive, cursor, rowsRead, rowsAffected);
  }
  // Copies results back by position for every parameter that is not In. With (A In, B InOut),
  // arguments[0] keeps the value passed and arguments[1] receives the final value of B. The
  // context must still be alive here, although its routine scope is already popped.
  for (size_t i = 0; i < arguments.size(); ++i)
    if (Parameters[i]->Mode != TqrSqlParmDef::In) context->GetValue(Parameters[i]->Name, arguments[i]);
  return r;
}

// ---------------------------------------------------------------------------
// DROP ROUTINE, PROCEDURE, FUNCTION

int32_t TqrSqlDROPROUTINE::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*& cursor, int32_t&, int32_t&) {
  cursor = nullptr;
  TqrSqlDatabaseProxy* database = RoutineDatabase(this, DatabaseName);
  TqrSqlPSMDictionary* dictionary = database->RoutineDictionary();
  TqrSqlPSMDictionaryLock lock(dictionary);
  const std::string name = qrSqlStripQuotes(Name.Get());
  // Returns false only when no routine of that kind has the name. A routine that is still referred
  // to raises an exception instead, so IF EXISTS does not silence that case.
  auto drop = [&](TqrSqlRoutineKind kind) {
    if (!dictionary->Exists(kind, name)) return false;
    RefuseReferencedObject(*dictionary, name, "routine");
    dictionary->Drop(kind, name);
    return true;
  };
  switch (Kind) {
    case Procedure:
      if (!drop(TqrSqlRoutineKind::Procedure) && !IfExists)
        RaiseRoutineError(Format("No procedure found with the name \"%s\"", {name}));
      break;
    case Function:
      if (!drop(TqrSqlRoutineKind::Function) && !IfExists)
        RaiseRoutineError(Format("No function found with the name \"%s\"", {name}));
      break;
    default:
      // DROP ROUTINE tries a function first and a procedure second. The && stops after the first
      // successful drop, so at most one routine is removed.
      if (!drop(TqrSqlRoutineKind::Function) && !drop(TqrSqlRoutineKind::Procedure) && !IfExists)
        RaiseRoutineError(Format("No routine found with the name \"%s\"", {name}));
      break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Triggers

int32_t TqrSqlCREATETRIGGER::Execute(TqrSqlContext* context, bool&, TqrServerBaseCursor*& cursor, int32_t&,
                                     int32_t&) {
  cursor = nullptr;
  TqrSqlDatabaseProxy* database = RoutineDatabase(this, DatabaseName);
  const std::string table = qrSqlStripQuotes(TableName.Get());
  // Told before the table is looked for: a temporary table is refused
  // whether this session has one of that name or not.
  if (!table.empty() && table[0] == '#') throw Exception("Triggers on temporary tables are not supported");
  {
    // Opened with 1 for shared access, to tell a table that cannot be opened at all from one that
    // is merely in use. The block closes this handle before the exclusive open, which it could
    // otherwise stand in the way of.
    qrOwned<TqrSqlTableProxy> shared(database->OpenTable(this, "", "", false, 1, "", table));
    if (!shared) RaiseCannotOpenTable(table);
  }
  // Kept until the method returns, so the table stays under exclusive access while its trigger is
  // stored.
  qrOwned<TqrSqlTableProxy> exclusive(database->OpenTable(this, "", "", false, 2, "", table));
  if (!exclusive)
    RaiseStatementError("Unable to obtain exclusive access to table: \"" + table + "\"" +
                        TableName.Token().PositionText());
  // As with procedures, the trigger keeps the locale of the session that creates it, and it must
  // be set before the store below.
  if (context) Locale = static_cast<int32_t>(context->DefaultLocale);
  TqrSqlPSMDictionary* dictionary = database->RoutineDictionary();
  TqrSqlPSMDictionaryLock lock(dictionary);
  dictionary->Triggers()->StoreTrigger(database, qrSqlStripQuotes(Name.Get()), *this, ThroughEightBit(SourceText),
                                       ThroughEightBit(Description), table);
  return 0;
}

bool TqrSqlCREATETRIGGER::ReferencesTable(std::string_view tableName) {
  struct Find {
    std::string_view Name;
    bool Found = false;
    static void Visit(void* self, TqrSqlNode* node, void*) {
      auto* f = static_cast<Find*>(self);
      // Names are compared without quotes, so a quoted table reference in the body matches the
      // plain name asked for.
      if (node->Is<TqrSqlTableRef>() &&
          qrSameText(qrSqlStripQuotes(static_cast<TqrSqlTableRef*>(node)->TableName.Get()), f->Name))
        f->Found = true;
    }
  } find{tableName};
  if (!Body) return false;
  Body->Iterate(&Find::Visit, &find, nullptr, true);
  // Combines the table references found by the walk with the body's own answer; either is enough.
  return find.Found || Body->ReferencesTable(tableName);
}

bool TqrSqlCREATETRIGGER::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (Body && Body->ReferencesColumn(tableName, columnName)) return true;
  // The column list of an UPDATE trigger belongs to the trigger's own table, so it counts only
  // when that table is the one asked about.
  if (!UpdateColumns || !qrSameText(qrSqlStripQuotes(TableName.Get()), tableName)) return false;
  for (int32_t i = 0; i < UpdateColumns->GetCount(); ++i) {
    // Each list item is turned back into text, trimmed of blanks and then stripped of quotes, in
    // that order: blanks around the quotes would otherwise hide them. An item of nothing but
    // blanks becomes an empty string, which avoids calling substr with npos.
    std::string text = qrWideToUtf8(UpdateColumns->GetItem(i)->ToString());
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    if (qrSameText(qrSqlStripQuotes(text), columnName)) return true;
  }
  return false;
}

bool TqrSqlCREATETRIGGER::Reduce() { return Body && Body->Reduce(); }

void TqrSqlCREATETRIGGER::Unbind() {
  if (Body) Body->Unbind();
}

int32_t TqrSqlDROPTRIGGER::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*& cursor, int32_t&, int32_t&) {
  cursor = nullptr;
  TqrSqlDatabaseProxy* database = RoutineDatabase(this, DatabaseName);
  TqrSqlPSMDictionary* dictionary = database->RoutineDictionary();
  TqrSqlPSMDictionaryLock lock(dictionary);
  const std::string name = qrSqlStripQuotes(Name.Get());
  std::u16string description, source;
  std::string target;
  // Serves as the existence test and also delivers the table the trigger belongs to, which the
  // statement itself does not name.
  if (!dictionary->GetInfo(TqrSqlRoutineKind::Trigger, name, description, source, &target)) {
    if (!IfExists) RaiseRoutineError(Format("Unknown trigger:%s", {name}));
    return 0;
  }
  qrOwned<TqrSqlTableProxy> table;
  // A trigger whose table no longer exists can still be dropped; there is then nothing to open.
  // Otherwise exclusive access is required, and failing to get it leaves the trigger in place.
  if (database->TableExists(target)) {
    table.reset(database->OpenTable(this, "", "", false, 2, "", target));
    if (!table) RaiseCannotOpenTable(target);
  }
  // Done while both the lock and the table are held. The table was declared after the lock, so it
  // is closed first and the dictionary is released last.
  dictionary->Drop(TqrSqlRoutineKind::Trigger, name);
  return 0;
}

}  // namespace qr
