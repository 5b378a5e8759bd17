// Running the procedural statements: DECLARE, SET, IF, WHILE, REPEAT,
// LEAVE, ITERATE, RETURN, CALL and LOG, the variables a batch declares, and
// a table-valued function opened by a FROM item.
//
// Invariants:
//  1. Control never jumps: LEAVE, ITERATE and RETURN mark scopes left and
//     the blocks and loops stop on their own; every scope pushed here is
//     popped on every path.
//  2. A CALL loads its routine anew on every execution and frees it before
//     it returns, so a routine dropped or replaced meanwhile is never run
//     from a stale copy.
//  3. An OUT argument passes Null in; OUT and INOUT values come back only
//     into variables.
#include "contract/sql_server_host.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "foundation/thread_deadline.h"
#include "foundation/variant.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExpFunctions.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrSqlTest.h"
#include "sql/tree/qrsqlFunctionOrganizer.h"
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace qr {

namespace {

constexpr const char* kPsmModule = "psm_execute";

// Does not return, so callers may use a pointer right after the test that raises here.
[[noreturn]] void RaisePsmError(const std::string& text) { throw EqrSqlPSMException(qrErrNoErrorCode, text); }

// Pops the scope it pushed, on every path.
class PsmScopeHold {
 public:
  // The context owns the scope and this object keeps only a plain pointer to it. That pointer is
  // good until the destructor pops the scope, so holds must end in the reverse order of their
  // creation, as local objects do.
  PsmScopeHold(TqrSqlContext* context, uint8_t kind) : context_(context) {
    context_->PushScope(std::make_unique<TqrSqlExecScope>(kind));
    scope_ = context_->Scopes.back().get();
  }
  ~PsmScopeHold() { context_->PopScope(); }
  // A copy would pop a second scope that it never pushed.
  PsmScopeHold(const PsmScopeHold&) = delete;
  PsmScopeHold& operator=(const PsmScopeHold&) = delete;
  bool Left() const { return scope_->Left; }

 private:
  TqrSqlContext* context_;
  TqrSqlExecScope* scope_;
};

// Runs a nested block in a scope of its own; IF, WHILE and REPEAT go through here. A missing block
// still pushes and pops its scope and gives 0, so callers need not test for an empty branch.
int32_t RunBlock(TqrSqlRootNode* owner, TqrSqlStatementBlock* block, TqrSqlContext* context, uint8_t kind,
                 bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected,
                 bool* left = nullptr) {
  PsmScopeHold scope(context, kind);
  int32_t result = 0;
  if (block) {
    block->SetDatabase(owner->Database());
    result = block->Execute(context, requestLive, cursor, rowsRead, rowsAffected);
  }
  // The mark has to be copied out here, as the scope is gone once this function returns.
  if (left) *left = scope.Left();
  return result;
}

// The variable an argument is exactly, or empty.
std::string VariableArgument(TqrSqlSimpleExpression* expression, TqrSqlContext* context) {
  // Accepts a bare name only: with x declared, the argument x gives "x", while t.x or a name with
  // arguments gives an empty string. A bare name the context does not know as a variable gives an
  // empty string too.
  TqrSqlFieldRef* ref = expression ? qrSqlSelectedColumn(expression) : nullptr;
  if (!ref || ref->GetArgumentCount() != 0 || !ref->GetTableName().empty()) return {};
  const std::string name = qrSqlStripQuotes(ref->GetFieldName());
  return context && context->FindVariable(name) ? name : std::string();
}

// Null fits every range. A value that cannot be read as a number does not fit, and neither do
// infinities and NaN, so the caller reports a type mismatch instead of a conversion error.
bool InRange(const Variant& value, double low, double high) {
  if (value.IsEmptyOrNull()) return true;
  double d = 0;
  try {
    d = value.AsDouble();
  } catch (const Exception&) {
    return false;
  }
  return std::isfinite(d) && d >= low && d <= high;
}

bool IsIntegerType(TqrFieldType t) {
  using T = TqrFieldType;
  return t == T::qrtByte || t == T::qrtWord16 || t == T::qrtWord32 || t == T::qrtAutoInc || t == T::qrtRecRev ||
         t == T::qrtInt8 || t == T::qrtInt16 || t == T::qrtInt32 || t == T::qrtInt64;
}

// Currency and the decimal types count as floating here, so they may pass to any parameter of this
// group and, within its range, to the smaller integer parameters.
bool IsFloatType(TqrFieldType t) {
  using T = TqrFieldType;
  return t == T::qrtSingle || t == T::qrtDouble || t == T::qrtExtended || t == T::qrtCurrency || t == T::qrtBCD ||
         t == T::qrtFmtBCD;
}

bool IsBytesType(TqrFieldType t) {
  using T = TqrFieldType;
  return t == T::qrtBlob || t == T::qrtBlobGraphic || t == T::qrtByteArray;
}

bool IsTextType(TqrFieldType t) {
  using T = TqrFieldType;
  return t == T::qrtChar || t == T::qrtWideChar || t == T::qrtBlobMemo || t == T::qrtShortString ||
         t == T::qrtNullString || t == T::qrtWideString || t == T::qrtBlobWideMemo;
}

// Whether an argument of type `actual` holding `value` may pass to a
// parameter of type `formal`.  An integer parameter takes a value within
// its range, of a number or of a text that reads as one; a floating or
// decimal one takes any number, the unsigned integers included.
bool ArgumentFits(TqrFieldType formal, TqrFieldType actual, const Variant& value) {
  using T = TqrFieldType;
  // The same type on both sides passes without a look at the value.
  if (formal == actual) return true;
  const bool number = IsIntegerType(actual) || IsFloatType(actual);
  const bool valued = number || IsTextType(actual);
  // The smaller integers are decided by value: 300 does not fit a qrtByte parameter but fits
  // qrtWord16, and -1 fits neither. A Null of a number or text type fits them all.
  switch (formal) {
    case T::qrtByte: return valued && InRange(value, 0, 255);
    case T::qrtWord16: return valued && InRange(value, 0, 65535);
    case T::qrtWord32:
    case T::qrtAutoInc:
    case T::qrtRecRev: return valued && InRange(value, 0, 4294967295.0);
    case T::qrtInt8: return valued && InRange(value, -128, 127);
    case T::qrtInt16: return valued && InRange(value, -32768, 32767);
    case T::qrtInt32: return valued && InRange(value, -2147483648.0, 2147483647.0);
    // No range test here: any integer type passes, while floating and text arguments are refused.
    case T::qrtInt64: return IsIntegerType(actual);
    default: break;
  }
  if (IsFloatType(formal)) return number;
  if (IsBytesType(formal)) return IsBytesType(actual);
  if (IsTextType(formal)) return IsTextType(actual);
  return false;
}

// The SQL-data access of the routine the node runs in; MODIFIES outside
// any routine.
int32_t CallerAccess(TqrSqlNode* node) {
  // The walk starts at the parent and stops at the innermost routine. A called routine gets its
  // CALL as parent, so going further up would reach the caller's routine and yield the wrong
  // access level.
  for (TqrSqlNode* n = node->Parent(); n; n = n->Parent()) {
    if (n->Is<TqrSqlCREATEFUNC>()) return static_cast<TqrSqlCREATEFUNC*>(n)->DataAccess;
    if (n->Is<TqrSqlCREATEPROC>()) return static_cast<TqrSqlCREATEPROC*>(n)->DataAccess;
  }
  return 3;
}

void CheckCallAccess(TqrSqlNode* call, int32_t calleeAccess) {
  // A higher number means more access: a routine of level 1 may call another of level 1 but not
  // one of level 2. Outside any routine the caller counts as 3.
  if (CallerAccess(call) < calleeAccess)
    throw Exception(
        "You only call procedures and functions with SQL Data access lower or equal to that of the calling scope");
}

// The argument values of a call: the count first, then each value after its
// type check; an OUT variable passes Null.
std::vector<Variant> ArgumentValues(const std::vector<qrOwned<TqrSqlExecParm>>& arguments,
                                    const TqrSqlParmDefs& parameters, TqrSqlContext* context,
                                    const TqrSqlName& routineName) {
  // Must come first, since the loop below indexes the parameters by the argument's position.
  if (arguments.size() != parameters.size())
    throw Exception(Format("Argument count mismatch between declaration (stored procedure: %d) and use (call "
                           "statement:%d) %s",
                           {static_cast<int64_t>(parameters.size()), static_cast<int64_t>(arguments.size()),
                            routineName.Token().PositionText()}));
  std::vector<Variant> values(arguments.size());
  for (size_t i = 0; i < arguments.size(); ++i) {
    TqrSqlSimpleExpression* expression = arguments[i]->GetExpression();
    const TqrSqlParmDef& parameter = *parameters[i];
    const std::string variable = VariableArgument(expression, context);
    // The variable's old value is neither read nor type-checked. An OUT argument that is not a
    // plain variable goes on below and is evaluated and checked like an IN argument.
    if (!variable.empty() && parameter.Mode == TqrSqlParmDef::Out) {
      values[i] = Variant::Null();
      continue;
    }
    const TqrFieldType actual = expression->GetDataType(context);
    expression->GetValue(context, values[i]);
    if (!ArgumentFits(static_cast<TqrFieldType>(parameter.DataType), actual, values[i]))
      throw Exception(Format("Type mismatch between formal and actual argument%s (expression: \"%s\")",
                             {routineName.Token().PositionText(), qrWideToUtf8(expression->ToString())}));
  }
  return values;
}

// The stored routine of the name, read anew; the caller owns it.
qrOwned<TqrSqlCREATE> LoadStored(TqrSqlDatabaseProxy* database, const std::string& name, bool quiet) {
  // Callers that pass quiet test the result for null and raise their own message; CALL passes
  // false and uses the result directly.
  return database->RoutineDictionary()->StoredProcs()->LoadRoutine(database, name, quiet);
}

// Hands the table's rows to the client as the statement's cursor.
void HandOver(TqrSqlTableProxy& table, TqrServerBaseCursor*& cursor) {
  // The host's server cursor is looked up before the table is marked. Both marks must be set
  // before the function returns, because the CALL drops its table proxy right afterwards while the
  // client goes on with the cursor.
  TqrAbstractCursor* handed = table.GetCursor();
  SqlHostCursor* host = qrSqlHostOf(handed);
  TqrServerBaseCursor* serverCursor = host ? host->HostServerCursor() : nullptr;
  if (!serverCursor) qrSqlRaiseNoServerCursor();
  (void)handed->SetToBegin();
  table.BorrowedCursor = true;
  table.CursorHandedOut = true;
  cursor = serverCursor;
}

// Whether any argument of the list refers to the table or routine.
bool ArgumentsReferToTable(const std::vector<qrOwned<TqrSqlExecParm>>& arguments, std::string_view name) {
  for (const qrOwned<TqrSqlExecParm>& a : arguments)
    if (a->GetExpression() && a->GetExpression()->ReferencesTableName(name)) return true;
  return false;
}

bool ArgumentsReferToColumn(const std::vector<qrOwned<TqrSqlExecParm>>& arguments, std::string_view table,
                            std::string_view column) {
  for (const qrOwned<TqrSqlExecParm>& a : arguments)
    if (a->GetExpression() && a->GetExpression()->ReferencesColumn(table, column)) return true;
  return false;
}

// Whether the node lies in the body of a routine or trigger definition.
bool InsideRoutine(const TqrSqlNode* node) {
  // Starts at the parent, so a definition does not count as lying inside itself, only inside an
  // outer one.
  for (const TqrSqlNode* n = node->Parent(); n; n = n->Parent())
    if (n->Is<TqrSqlCREATEFUNC>() || n->Is<TqrSqlCREATEPROC>() || n->Is<TqrSqlCREATETRIGGER>()) return true;
  return false;
}

}  // namespace

// Walks the whole batch and gathers the variables of its DECLARE statements. The returned pointers
// belong to those statements and are valid only as long as the batch's tree lives.
std::vector<TqrSqlParmDef*> qrSqlBatchVariables(TqrSqlNode* batch) {
  struct Collect {
    std::vector<TqrSqlParmDef*> Found;
    static void Visit(void* self, TqrSqlNode* node, void*) {
      // Variables declared in the body of a routine or trigger belong to that body, not to the
      // batch that defines it.
      if (!node->Is<TqrSqlDECLAREStatement>() || InsideRoutine(node)) return;
      auto& found = static_cast<Collect*>(self)->Found;
      for (const qrOwned<TqrSqlParmDef>& v : static_cast<TqrSqlDECLAREStatement*>(node)->Variables) {
        bool seen = false;
        // For a name declared twice, the definition visited first is kept and later ones are
        // dropped without an error.
        for (TqrSqlParmDef* d : found) seen |= qrSameText(d->Name, v->Name);
        if (!seen) found.push_back(v.get());
      }
    }
  } collect;
  if (batch) batch->Iterate(&Collect::Visit, &collect, nullptr, true);
  return collect.Found;
}

// ---------------------------------------------------------------------------
// DECLARE, SET

int32_t TqrSqlDECLAREStatement::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*& cursor, int32_t&, int32_t&) {
  // Running a DECLARE has no effect of its own; for a batch, the definitions are gathered from the
  // tree by qrSqlBatchVariables.
  cursor = nullptr;
  return 0;
}

namespace {

// Refuses just one pair of types, a TIME value for a TIMESTAMP variable. Column targets, SET to
// NULL or DEFAULT and unknown variables return without complaint.
void CheckTimeIntoTimestamp(TqrSqlSETStatement& set, TqrSqlContext* context) {
  if (!context || set.ColumnTarget || set.Kind != TqrSqlSETStatement::Expression || !set.Value) return;
  TqrSqlParmDef* definition = nullptr;
  if (!context->FindVariable(qrSqlStripQuotes(set.TargetName.Get()), &definition) || !definition) return;
  if (definition->DataType == static_cast<uint8_t>(TqrFieldType::qrtDateTime) &&
      set.Value->GetDataType(context) == TqrFieldType::qrtTime)
    RaisePsmError("You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP");
}

}  // namespace

void TqrSqlSETStatement::Bind(bool first, TqrSqlContext* context) {
  // The first pass checks nothing. Execute makes the same check again before it assigns, so a SET
  // that was not bound before is covered too.
  if (!first) CheckTimeIntoTimestamp(*this, context);
}

int32_t TqrSqlSETStatement::Execute(TqrSqlContext* context, bool&, TqrServerBaseCursor*& cursor, int32_t&,
                                    int32_t&) {
  cursor = nullptr;
  if (!context) RaisePsmError("SET may not appear in a non-function block");
  const std::string name = qrSqlStripQuotes(TargetName.Get());
  if (ColumnTarget) {
    if (Kind == Default) RaisePsmError("DEFAULT cannot be used in this context");
    bool outer = false;
    // The column is looked up from the parent node, so a SET without a parent ends in the binding
    // error below.
    TqrSqlFieldProxy* field =
        Parent() ? Parent()->ResolveColumn(context, false, qrSqlStripQuotes(Qualifier.Get()), name,
                                           TargetName.Token().PositionText(), this, false, outer, false)
                 : nullptr;
    if (!field) RaisePsmError("Cannot bind field in " + qrWideToUtf8(ToString()));
    // Starting from Null serves SET column = NULL as well: for that kind nothing is evaluated and
    // the Null is stored as it is.
    Variant value = Variant::Null();
    if (Kind == Expression && Value) Value->GetValue(context, value);
    field->SetValue(value, false, false);
    return 0;
  }
  switch (Kind) {
    case Null: context->SetValue(name, Variant::Null()); break;
    case Default: context->SetVariableDefault(name); break;
    // This is the switch's own default label, taken for expressions; the kind named Default is the
    // case above it.
    default: {
      CheckTimeIntoTimestamp(*this, context);
      // The value is complete before the variable is written, so SET x = x + 1 with x at 4 reads 4
      // and stores 5.
      Variant value = Variant::Null();
      if (Value) Value->GetValue(context, value);
      context->SetValue(name, value);
      break;
    }
  }
  return 0;
}

// Only the value counts as a reference; the target being assigned does not.
bool TqrSqlSETStatement::ReferencesTable(std::string_view tableName) {
  return Value && Value->ReferencesTableName(tableName);
}

bool TqrSqlSETStatement::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return Value && Value->ReferencesColumn(tableName, columnName);
}

void TqrSqlSETStatement::Unbind() {}

// ---------------------------------------------------------------------------
// IF

int32_t TqrSqlIfStatement::Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                                   int32_t& rowsRead, int32_t& rowsAffected) {
  QR_CHECK(context != nullptr && Condition != nullptr, kPsmModule);
  cursor = nullptr;
  // Only True takes a branch. When the condition is Unknown, as a comparison with Null is, control
  // goes on to the ELSEIF blocks and then to ELSE, just as for False.
  if (Condition->Evaluate(context) == qrSqlTrue)
    return RunBlock(this, ThenBlock.get(), context, TqrSqlExecScope::Nested, requestLive, cursor, rowsRead,
                    rowsAffected);
  // Tested in order up to the first that is True; the conditions after it are not evaluated, so
  // their side effects and errors do not occur.
  for (TqrSqlElseIfBlock* e : ElseIfs.Items())
    if (e->Condition && e->Condition->Evaluate(context) == qrSqlTrue)
      return RunBlock(this, e->Block.get(), context, TqrSqlExecScope::Nested, requestLive, cursor, rowsRead,
                      rowsAffected);
  if (ElseBlock)
    return RunBlock(this, ElseBlock.get(), context, TqrSqlExecScope::Nested, requestLive, cursor, rowsRead,
                    rowsAffected);
  // No branch applied: the statement succeeds and leaves no cursor.
  return 0;
}

// Looks through the conditions and blocks of every branch, whichever of them a run would take, as
// the answer must hold before the conditions are known.
bool TqrSqlIfStatement::ReferencesTable(std::string_view tableName) {
  if (Condition && Condition->ReferencesTableName(tableName)) return true;
  if (ThenBlock && ThenBlock->ReferencesTable(tableName)) return true;
  for (TqrSqlElseIfBlock* e : ElseIfs.Items())
    if ((e->Condition && e->Condition->ReferencesTableName(tableName)) ||
        (e->Block && e->Block->ReferencesTable(tableName)))
      return true;
  return ElseBlock && ElseBlock->ReferencesTable(tableName);
}

bool TqrSqlIfStatement::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (Condition && Condition->ReferencesColumn(tableName, columnName)) return true;
  if (ThenBlock && ThenBlock->ReferencesColumn(tableName, columnName)) return true;
  for (TqrSqlElseIfBlock* e : ElseIfs.Items())
    if ((e->Condition && e->Condition->ReferencesColumn(tableName, columnName)) ||
        (e->Block && e->Block->ReferencesColumn(tableName, columnName)))
      return true;
  return ElseBlock && ElseBlock->ReferencesColumn(tableName, columnName);
}

void TqrSqlIfStatement::Unbind() {
  if (ThenBlock) ThenBlock->Unbind();
  for (TqrSqlElseIfBlock* e : ElseIfs.Items())
    if (e->Block) e->Block->Unbind();
  if (ElseBlock) ElseBlock->Unbind();
}

// ---------------------------------------------------------------------------
// WHILE, REPEAT, LEAVE, ITERATE

int32_t TqrSqlWHILE::Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                             int32_t& rowsRead, int32_t& rowsAffected) {
  QR_CHECK(context != nullptr && Body != nullptr && Condition != nullptr, kPsmModule);
  cursor = nullptr;
  int32_t result = 0;
  // Only True runs the body: Unknown ends the loop as False does.
  while (Condition->Evaluate(context) == qrSqlTrue) {
    // Asked on every pass, so that a loop whose condition stays True still ends at the deadline,
    // even with an empty body.
    qrCheckTimeout();
    bool left = false;
    // Each pass gets a new scope, so what was marked on the scope of one pass is gone when the
    // next begins.
    result = RunBlock(this, Body.get(), context, TqrSqlExecScope::Loop, requestLive, cursor, rowsRead, rowsAffected,
                      &left);
    // A result other than 0 ends the loop and is handed to the caller. A loop left by a mark gives
    // the result of its last pass, and one whose body never ran gives 0.
    if (result != 0 || left) break;
  }
  return result;
}

int32_t TqrSqlREPEAT::Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                              int32_t& rowsRead, int32_t& rowsAffected) {
  QR_CHECK(context != nullptr && Body != nullptr && Condition != nullptr, kPsmModule);
  cursor = nullptr;
  int32_t result = 0;
  // Only True ends the loop: Unknown repeats as False does.
  for (;;) {
    // The condition comes after the body, so the body runs at least once. The deadline is checked
    // ahead of each pass, the first included.
    qrCheckTimeout();
    bool left = false;
    result = RunBlock(this, Body.get(), context, TqrSqlExecScope::Loop, requestLive, cursor, rowsRead, rowsAffected,
                      &left);
    // Comes before the condition, which is therefore not evaluated once the body has failed or
    // left the loop.
    if (result != 0 || left) break;
    if (Condition->Evaluate(context) == qrSqlTrue) break;
  }
  return result;
}

bool TqrSqlWHILE::ReferencesTable(std::string_view tableName) {
  return (Condition && Condition->ReferencesTableName(tableName)) || (Body && Body->ReferencesTable(tableName));
}
bool TqrSqlWHILE::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return (Condition && Condition->ReferencesColumn(tableName, columnName)) ||
         (Body && Body->ReferencesColumn(tableName, columnName));
}
void TqrSqlWHILE::Unbind() {
  if (Body) Body->Unbind();
}

bool TqrSqlREPEAT::ReferencesTable(std::string_view tableName) {
  return (Condition && Condition->ReferencesTableName(tableName)) || (Body && Body->ReferencesTable(tableName));
}
bool TqrSqlREPEAT::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return (Condition && Condition->ReferencesColumn(tableName, columnName)) ||
         (Body && Body->ReferencesColumn(tableName, columnName));
}
void TqrSqlREPEAT::Unbind() {
  if (Body) Body->Unbind();
}

int32_t TqrSqlBreakStatement::Execute(TqrSqlContext* context, bool&, TqrServerBaseCursor*& cursor, int32_t&,
                                      int32_t&) {
  cursor = nullptr;
  // Tests only that some scope is open; which scopes are then marked is up to the context.
  if (!context || !context->HasScope()) throw Exception("BREAK may not appear outside loops");
  // Only sets marks. The statement itself ends normally with 0, and the enclosing blocks and loops
  // stop when they see their scopes left.
  context->Break();
  return 0;
}

int32_t TqrSqlContinueStatement::Execute(TqrSqlContext* context, bool&, TqrServerBaseCursor*& cursor, int32_t&,
                                         int32_t&) {
  cursor = nullptr;
  if (!context || !context->HasScope()) throw Exception("CONTINUE may not appear outside loops");
  context->Continue();
  return 0;
}

// ---------------------------------------------------------------------------
// RETURN

void TqrSqlRETURN::Bind(bool, TqrSqlContext*) { RaiseNotImplemented("TqrSqlRETURN.Bind"); }

int32_t TqrSqlRETURN::Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                              int32_t& rowsRead, int32_t& rowsAffected) {
  cursor = nullptr;
  if (!context || !context->HasScope()) RaisePsmError("RETURN may not appear in a non-function block");
  TqrSqlCREATEFUNC* function = nullptr;
  // Searches outwards for the function this RETURN belongs to. It must stop at the first function,
  // since a running routine is parented to its call and the nodes above that belong to the caller.
  for (TqrSqlNode* n = Parent(); n; n = n->Parent()) {
    // Only a TRY between the RETURN and its function is refused; one around the call of the
    // function lies above the point where the walk stops.
    if (n->Is<TqrSqlTRY>()) RaisePsmError("Calling RETURN from within a TRY..CATCH..END block is not supported");
    if (n->Is<TqrSqlCREATEPROC>()) throw Exception("Calling RETURN from a procedure is not allowed");
    // Leaves the function unset, so a RETURN in a trigger ends in the error below the loop.
    if (n->Is<TqrSqlCREATETRIGGER>()) break;
    if (n->Is<TqrSqlCREATEFUNC>()) {
      function = static_cast<TqrSqlCREATEFUNC*>(n);
      break;
    }
  }
  if (!function) RaisePsmError("RETURN may not appear in a non-function block");
  if (Value) {
    Variant value = Variant::Null();
    Value->GetValue(context, value);
    // A scalar result travels as a variable of this reserved name. It has to be stored before
    // Return marks the scopes.
    context->SetValue("$$RESULT$$", value);
  } else if (Query) {
    (void)requestLive;
    (void)rowsAffected;
    // The parser keeps the query as SELECT * FROM (query): the query itself
    // is what runs.
    TqrSqlSELECT* select = Query.get();
    // The outer SELECT is dropped only when it adds nothing: a single FROM item without alias, no
    // WHERE and no ORDER BY. RETURN SELECT a FROM t is thus run as just that SELECT. If the nested
    // query is not a single SELECT, the outer one runs as it stands.
    if (select->FromList && select->FromList->GetCount() == 1 && !select->WhereCondition && !select->OrderList) {
      auto* ref = dynamic_cast<TqrSqlTableRef*>(select->FromList->GetItem(0));
      if (ref && ref->Nested && ref->Alias.Get().empty())
        if (TqrSqlSELECT* inner = ref->Nested->SingleSelect()) select = inner;
    }
    select->SetDatabase(Database());
    // Run again with the values of this call, not those it was bound with.
    select->Unbind();
    // The new rows are built before the old result is freed, so an error while building leaves the
    // function with its earlier result instead of a dangling pointer.
    TqrSqlTableProxy* rows = select->BuildResultTable(context, rowsRead);
    qr::free(function->TableResult);
    // The function node takes over the table here; a table left from an earlier RETURN was freed
    // on the line above.
    function->TableResult = rows;
  }
  // Comes last, once the value or table is in place, and marks the scopes so that the rest of the
  // body is not run.
  context->Return();
  return 0;
}

bool TqrSqlRETURN::ReferencesTable(std::string_view tableName) {
  return (Value && Value->ReferencesTableName(tableName)) || (Query && Query->ReferencesTable(tableName));
}

bool TqrSqlRETURN::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return (Value && Value->ReferencesColumn(tableName, columnName)) ||
         (Query && Query->ReferencesColumn(tableName, columnName));
}

void TqrSqlRETURN::Unbind() {
  if (Query) Query->Unbind();
}

// ---------------------------------------------------------------------------
// CALL

int32_t TqrSqlExecStatement::Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) {
  QR_CHECK(context != nullptr, kPsmModule);
  cursor = nullptr;
  if (FunctionCall) {
    // Held by an owner so that the proxy is released even when handing over its cursor raises.
    qrOwned<TqrSqlTableProxy> table(OpenAsTable(context));
    HandOver(*table, cursor);
    return 0;
  }
  TqrSqlDatabaseProxy* database = Database();
  if (!database) RaiseNotImplemented("CALL without a database");
  // From here on this is the database the routine name is qualified with, not necessarily the one
  // the statement runs in.
  database = database->GetDatabase(qrSqlStripQuotes(DatabaseName.Get()));
  const std::string name = qrSqlStripQuotes(RoutineName.Get());
  qrOwned<TqrSqlCREATE> routine = LoadStored(database, name, false);
  if (!routine->Is<TqrSqlCREATEPROC>())
    throw Exception("Only proper stored procedures may be invoked using the CALL construct");
  auto* procedure = static_cast<TqrSqlCREATEPROC*>(routine.get());
  // Checked before any argument is evaluated, so a refused call has no side effects from its
  // arguments.
  CheckCallAccess(this, procedure->DataAccess);
  procedure->SetDatabase(database);
  // Puts the body below this CALL in the tree. A CALL inside the body meets the procedure first on
  // its way up and so is judged by the procedure's access, not by that of the outer caller.
  procedure->SetParent(this);
  // Evaluated in the caller's context before the procedure starts. The same vector then carries
  // the OUT and INOUT values back.
  std::vector<Variant> values = ArgumentValues(Arguments, procedure->Parameters, context, RoutineName);
  const int32_t result = procedure->ExecuteWithArgs(context, values, requestLive, cursor, rowsRead, rowsAffected);
  // Reached only when the procedure did not raise, so a failed call leaves the caller's variables
  // as they were. For an INOUT parameter given the literal 5, the value that comes back is
  // dropped, as there is no variable to hold it.
  for (size_t i = 0; i < values.size(); ++i) {
    if (procedure->Parameters[i]->Mode == TqrSqlParmDef::In) continue;
    const std::string variable = VariableArgument(Arguments[i]->GetExpression(), context);
    if (!variable.empty()) context->SetValue(variable, values[i]);
  }
  return result;
}

// Loads and opens a table-valued function for a call. The caller owns the table returned; the
// routine itself is freed on the way out.
TqrSqlTableProxy* TqrSqlExecStatement::OpenAsTable(TqrSqlContext* context) {
  TqrSqlDatabaseProxy* database = Database();
  if (!database) RaiseNotImplemented("CALL without a database");
  database = database->GetDatabase(qrSqlStripQuotes(DatabaseName.Get()));
  const std::string name = qrSqlStripQuotes(RoutineName.Get());
  // A built-in name comes first and yields no rows.
  TqrBaseSqlFunctionResolver* resolver = nullptr;
  // A name known as a built-in is refused even if a stored function of the same name exists.
  if (TqrServerWideResolverHub* hub = qrServerWideResolverHub())
    if (TqrSqlCREATE* builtin = hub->FindFunction(name, resolver)) {
      // Has to happen before the raise, which does not return.
      if (builtin->Is<TqrSqlAbstractFunc>()) static_cast<TqrSqlAbstractFunc*>(builtin)->ReleaseRoutine();
      RaisePsmError("Only functions returning cursors may be called this way");
    }
  // Loaded quietly, so that an unknown name is reported by the message below.
  qrOwned<TqrSqlCREATE> routine = LoadStored(database, name, true);
  if (!routine) throw Exception(Format("Unknown function:\"%s\"", {name}));
  // ReturnsTable is asked only after the type test, which the cast depends on. Procedures and
  // scalar functions get the same message.
  if (!routine->Is<TqrSqlCREATEFUNC>() || !static_cast<TqrSqlCREATEFUNC*>(routine.get())->ReturnsTable())
    RaisePsmError("Only functions returning cursors may be called this way");
  auto* function = static_cast<TqrSqlCREATEFUNC*>(routine.get());
  CheckCallAccess(this, function->DataAccess);
  function->SetDatabase(database);
  function->SetParent(this);
  std::vector<Variant> values = ArgumentValues(Arguments, function->Parameters, context, RoutineName);
  return function->OpenTableResult(context, values);
}

bool TqrSqlExecStatement::ReferencesTable(std::string_view tableName) {
  // The routine's own name counts as a table reference, along with the tables its arguments
  // mention.
  return qrSameText(qrSqlStripQuotes(RoutineName.Get()), tableName) || ArgumentsReferToTable(Arguments, tableName);
}

bool TqrSqlExecStatement::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return ArgumentsReferToColumn(Arguments, tableName, columnName);
}

void TqrSqlExecStatement::Unbind() {}

// Opens the function named by a FROM item. It follows the same steps as OpenAsTable, but looks
// only among the stored routines, and the caller owns the table returned.
TqrSqlTableProxy* qrSqlOpenTableFunction(TqrSqlTableRef* item, TqrSqlContext* context,
                                         TqrSqlDatabaseProxy* database) {
  QR_CHECK(item != nullptr && database != nullptr, kPsmModule);
  database = database->GetDatabase(qrSqlStripQuotes(item->DatabaseName.Get()));
  const std::string name = qrSqlStripQuotes(item->FunctionName.Get());
  qrOwned<TqrSqlCREATE> routine = LoadStored(database, name, true);
  // A missing routine and one that is not a function get the same message; a function without a
  // table result is told apart below.
  if (!routine || !routine->Is<TqrSqlCREATEFUNC>()) throw Exception(Format("Unknown function:\"%s\"", {name}));
  auto* function = static_cast<TqrSqlCREATEFUNC*>(routine.get());
  if (!function->ReturnsTable()) throw Exception("Invalid function call");
  function->SetDatabase(database);
  function->SetParent(item);
  // The count must agree with the declaration before the values are laid out by position for the
  // function.
  if (static_cast<size_t>(item->GetArgumentCount()) != function->Parameters.size())
    throw Exception("Incorrect number of arguments between declaration and use:" + name);
  std::vector<Variant> values(static_cast<size_t>(item->GetArgumentCount()));
  for (int32_t i = 0; i < item->GetArgumentCount(); ++i) item->GetArgument(i)->GetValue(context, values[size_t(i)]);
  return function->OpenTableResult(context, values);
}

// ---------------------------------------------------------------------------
// LOG

int32_t TqrSqlLogStatement::Execute(TqrSqlContext* context, bool&, TqrServerBaseCursor*& cursor, int32_t&,
                                    int32_t&) {
  cursor = nullptr;
  TqrSqlBlock* block = GetBlock();
  // When the block does not log, the arguments are not evaluated at all, so a LOG costs next to
  // nothing then and errors in its expressions do not show.
  if (!block || !block->Logging()) return 0;
  std::u16string line;
  // Joins the arguments into one line: the text a, a Null and the text b are logged as "a, <null>,
  // b". A value without a text form gets a placeholder, so one bad argument does not lose the rest
  // of the line.
  for (size_t i = 0; i < Arguments.size(); ++i) {
    TqrSqlSimpleExpression* expression = Arguments[i]->GetExpression();
    Variant value = Variant::Null();
    if (expression) expression->GetValue(context, value);
    std::u16string text;
    if (value.IsEmptyOrNull())
      text = u"<null>";
    else if (!qrSqlCastToText(value, expression->GetDataType(context), text))
      text = u"<cannot convert to string>";
    line += (i ? u", " : u"") + text;
  }
  block->Log(qrWideToUtf8(line));
  return 0;
}

bool TqrSqlLogStatement::ReferencesTable(std::string_view tableName) {
  return ArgumentsReferToTable(Arguments, tableName);
}

bool TqrSqlLogStatement::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return ArgumentsReferToColumn(Arguments, tableName, columnName);
}

void TqrSqlLogStatement::Unbind() {}

}  // namespace qr
