// Running a batch and its blocks: preparation (every statement bound once,
// SET PASSWORDS acting then), the "#OPT" switches and "#T", the DDL rule,
// the plan-log lines of each statement, ATOMIC blocks and the clean-up of a
// failing batch.
//
// Invariants:
//  1. A failing batch undoes only what that execution did: the transaction
//     it opened (by START TRANSACTION or ATOMIC) is rolled back, the
//     temporary tables it made are closed; a transaction a client opened
//     before and the "#" tables of earlier executions stay.
//  2. An ATOMIC block ends its own transaction on every path: committed
//     after the last statement, rolled back on an exception or a non-zero
//     result of a statement.
//  3. The DDL rule is checked over the whole batch before anything runs.
#include "contract/server_contract.h"
#include "contract/sql_server_host.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "foundation/thread_deadline.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrSqlDataManip.h"
#include "sql/tree/statement_blocks.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qr {
namespace {

constexpr const char* kBatchModule = "batch_execute";

// Pops the scope a block pushed, on every path.
class ScopeHold {
 public:
  ScopeHold(TqrSqlContext* context, uint8_t kind) : context_(context) {
    context_->PushScope(std::make_unique<TqrSqlExecScope>(kind));
  }
  ~ScopeHold() { context_->PopScope(); }
  ScopeHold(const ScopeHold&) = delete;
  ScopeHold& operator=(const ScopeHold&) = delete;

 private:
  TqrSqlContext* context_;
};

// Rolls back and forgets the proxy's transaction; a refusal of the rollback
// is dropped, since the error that led here is the one to report.
void RollbackQuietly(TqrSqlDatabaseProxy* database) {
  try {
    database->Rollback();
  } catch (...) {
    (void)qrConvertException();
  }
  database->InTransaction = false;
}

// A transaction level query that does not answer "no transaction".
bool TransactionOpen(TqrSqlDatabaseProxy* database) {
  if (database == nullptr || database->Database() == nullptr) return false;
  TqrAbstractTransContext* context = database->Database()->GetTransContext();
  if (context == nullptr) return false;
  int32_t level = 0;
  return context->TransactionGetLevel(level) != qrErrNoTransaction;
}

// The change BEGIN, COMMIT and ROLLBACK make to the transaction depth.
int32_t DepthChange(TqrSqlRootNode* statement) {
  if (statement->Is<TqrSqlBeginTransaction>()) return 1;
  if (statement->Is<TqrSqlCommitTransaction>() || statement->Is<TqrSqlRollbackTransaction>()) return -1;
  return 0;
}

// A statement as the plan log shows it: passwords masked.
std::string LogText(TqrSqlRootNode* statement) {
  if (statement->Is<TqrSqlSetPasswords>()) return qrWideToUtf8(static_cast<TqrSqlSetPasswords*>(statement)->MaskedText());
  return qrWideToUtf8(statement->ToString());
}

}  // namespace

// ---------------------------------------------------------------------------
// Statement block

namespace {

// A list of statements answers with its last statement's result set, so the
// one an earlier statement made is freed when the next one runs: left
// behind, it would stay open until the session ends.
int32_t ExecuteNext(TqrSqlRootNode* statement, TqrSqlContext* context, bool& requestLive,
                    TqrServerBaseCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected) {
  if (cursor) {
    TqrSqlDatabaseProxy* database = statement->Database();
    SqlHostDatabase* host = database ? qrSqlHostOf(database->Database()) : nullptr;
    if (TqrAbstractCursor* handed = host ? host->HostContractCursor(cursor) : nullptr)
      TqrAbstractServerObject::SafeFree(handed);
    cursor = nullptr;
  }
  context->KeptResult = nullptr;
  context->KeptResultCursor = nullptr;
  context->KeptResultRefilled = false;
  return statement->Execute(context, requestLive, cursor, rowsRead, rowsAffected);
}

}  // namespace

int32_t TqrSqlStatementBlock::Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                                      int32_t& rowsRead, int32_t& rowsAffected) {
  QR_CHECK(context != nullptr, kBatchModule);
  cursor = nullptr;
  TqrSqlDatabaseProxy* database = Database();
  const bool outermost = !context->HasScope();
  const bool wasInTransaction = database != nullptr && database->GetInTransaction();
  bool started = false;
  if (Atomic()) {
    QR_CHECK(database != nullptr, kBatchModule);
    if (database->GetInTransaction())
      throw Exception(
          "Error on ATOMIC request. Explicit transaction already in progress - nested transactions are not supported");
    // A block that cannot have its transaction runs nothing: its statements
    // would otherwise commit one by one.
    if (int32_t r = database->StartTransaction(false, true)) return r;
    database->InTransaction = true;
    started = true;
  }
  int32_t result = 0;
  try {
    ScopeHold scope(context, outermost ? TqrSqlExecScope::Routine : TqrSqlExecScope::Nested);
    context->SetStatementCount(StatementCount());
    context->RowsAffected = 0;
    context->RowsRead = 0;
    while (context->NextStatement()) {
      qrCheckTimeout();
      if (!outermost) context->RefreshTimestamp();
      rowsRead = 0;
      rowsAffected = 0;
      result = ExecuteNext(Statement(context->CurrentIndex()), context, requestLive, cursor, rowsRead, rowsAffected);
      context->RowsAffected = rowsAffected;
      context->RowsRead = rowsRead;
      if (result != 0) break;
    }
  } catch (...) {
    if (started) RollbackQuietly(database);
    throw;
  }
  if (started) {
    if (result != 0) {
      // A refused row must not leave the rows before it committed.
      RollbackQuietly(database);
      return result;
    }
    try {
      database->Commit();
    } catch (...) {
      RollbackQuietly(database);
      throw;
    }
    database->InTransaction = false;
  }
  if (!outermost && database != nullptr && database->GetInTransaction() && !wasInTransaction)
    throw Exception("A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled back");
  return result;
}

// ---------------------------------------------------------------------------
// Batch

void TqrSqlBlock::Prepare(TqrSqlDatabaseProxy* database, uint32_t defaultLocale) {
  TqrSqlContext context(defaultLocale, 0);
  context.RefreshTimestamp();
  const std::vector<TqrSqlParmDef*> variables = qrSqlBatchVariables(this);
  if (!variables.empty()) context.DeclareVariables(variables);
  SetDatabase(database);
  for (int32_t i = 0; i < StatementCount(); ++i) Statement(i)->Bind(true, &context);
}

void TqrSqlBlock::ApplySwitches() {
  if (switches_.empty()) return;
  TqrAbstractDatabase* database = nullptr;
  if (ServerStatement != nullptr)
    database = ServerStatement->GetDatabase();
  else if (Database() != nullptr)
    database = Database()->Database();
  for (const TqrSqlCustomSwitch* sw : switches_) {
    const std::string owner = sw->Owner.AnsiText();
    const std::string upper = qrSqlUpperName(owner);
    TqrExtendableServerObject* target = nullptr;
    if (upper == "STATEMENT")
      target = ServerStatement;
    else if (upper == "DATABASE")
      target = database;
    else if (upper == "TRANSCONTEXT")
      target = database ? database->GetTransContext() : nullptr;
    else if (upper == "SESSION")
      target = database ? database->GetSession() : nullptr;
    else
      throw EqrSqlException(qrErrObjectNotFound, Format("\"%s\" is not a valid option owner", {owner}));
    if (target == nullptr) continue;
    const std::string name = sw->Option.AnsiText();
    const bool store = sw->Value.Valid();
    const int32_t r = store ? target->OptionStore(name, sw->Value.UnquotedAnsiText()) : target->OptionRemove(name);
    // Removing an option that is not set leaves what was asked for.
    if (r != 0 && !(r == qrErrObjectNotFound && !store)) throw EqrSqlException(r);
  }
}

int32_t TqrSqlBlock::Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                             int32_t& rowsRead, int32_t& rowsAffected) {
  QR_CHECK(context != nullptr, kBatchModule);
  ApplySwitches();
  if (timeoutToken_.Valid()) {
    const int64_t ms = timeoutToken_.List->GetInt64(timeoutToken_.Index);
    if (ms != -1) qrSetThreadTimeout(static_cast<uint32_t>(ms < 0 ? 0 : ms > UINT32_MAX ? UINT32_MAX : ms), true);
  }
  context->RefreshTimestamp();
  const TDateTime now = context->Timestamp;
  Now = now;
  Date = static_cast<double>(static_cast<int64_t>(now));
  Time = now - Date;
  cursor = nullptr;
  context->RowsAffected = 0;
  context->RowsRead = 0;
  if (paramValues_) context->Parameters = paramValues_.get();
  // The batch's own DECLAREs give the variables its statements use.
  if (!context->HasScope() && context->Names.empty()) {
    const std::vector<TqrSqlParmDef*> variables = qrSqlBatchVariables(this);
    if (!variables.empty()) context->DeclareVariables(variables);
  }
  TqrSqlDatabaseProxy* database = Database();

  bool ddlCommit = false;
  if (ServerStatement != nullptr) {
    std::string value;
    ddlCommit = ServerStatement->OptionFindEffective("AUTOCOMMITONDDL", value) == 0 && !value.empty() && value[0] != '0';
  }
  const bool wasOpen = TransactionOpen(database);
  int32_t depth = wasOpen ? 1 : 0;
  if (!ddlCommit) {
    int32_t walk = depth;
    for (int32_t i = 0; i < StatementCount(); ++i) {
      TqrSqlRootNode* statement = Statement(i);
      if (const int32_t change = DepthChange(statement)) {
        walk += change;
      } else if (statement->IsDDL() && walk > 0) {
        throw Exception("DDL statements cannot execute while a transaction is active");
      }
    }
  }

  // What this execution must undo when it fails: the transaction open at
  // that moment when none was open before it or this batch ended the one
  // that was, and the temporary tables that were not there before it.
  bool transactionIsOurs = !wasOpen;
  const std::vector<std::string> tablesBefore = database ? database->TempTableNames() : std::vector<std::string>();
  int32_t result = 0;
  try {
    for (int32_t i = 0; i < StatementCount(); ++i) {
      TqrSqlRootNode* statement = Statement(i);
      qrCheckTimeout();
      bool restart = false;
      if (ddlCommit) {
        if (const int32_t change = DepthChange(statement)) {
          depth += change;
        } else if (statement->IsDDL() && depth >= 1 && database != nullptr) {
          database->Commit();
          database->InTransaction = false;
          restart = true;
        }
      }
      if (statement->NeedsPriorReleased())
        for (int32_t j = i - 1; j >= 0; --j) Statement(j)->Unbind();
      rowsRead = 0;
      rowsAffected = 0;
      uint64_t started = 0;
      if (Logging()) {
        Log(std::string(62, '='));
        Log("Executing " + LogText(statement) + ";");
        started = qrTickCount64();
      }
      context->RefreshTimestamp();
      result = ExecuteNext(statement, context, requestLive, cursor, rowsRead, rowsAffected);
      context->RowsAffected = rowsAffected;
      context->RowsRead = rowsRead;
      if (Logging()) {
        Log(Format("Rows read:%d Affected:%d", {rowsRead, rowsAffected}));
        Log(Format("Elapsed time (ms):%d", {static_cast<int64_t>(qrTickCount64() - started)}));
      }
      if (result != 0) break;
      if (DepthChange(statement) < 0) transactionIsOurs = true;
      if (restart && database != nullptr) {
        if (int32_t r = database->StartTransaction(false, false)) throw EqrSqlException(r);
        database->InTransaction = true;
      }
    }
  } catch (...) {
    if (database != nullptr) {
      database->CloseTempTablesExcept(tablesBefore);
      if (transactionIsOurs && TransactionOpen(database)) RollbackQuietly(database);
    }
    throw;
  }
  return result;
}

// ---------------------------------------------------------------------------
// SET PASSWORDS

void TqrSqlSetPasswords::Bind(bool, TqrSqlContext*) {
  TqrSqlDatabaseProxy* database = Database();
  if (database == nullptr) return;
  switch (Mode()) {
    case 0: database->RemoveAllPasswords(); break;
    case 1: database->AddPasswords(Passwords()); break;
    case 2: database->RemovePasswords(Passwords()); break;
    case 3:
      database->RemoveAllPasswords();
      database->AddPasswords(Passwords());
      break;
    default: break;
  }
}

}  // namespace qr
