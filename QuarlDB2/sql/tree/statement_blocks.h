// Statement blocks and the batch at the root of every parsed text, with the
// batch's directives (#L, #V, #T, #OPT switches), its parameter count and
// plan log, and the SET PASSWORDS statement.  Data, text and stream here;
// preparing and running them (Prepare, Execute, the switches, the "?"
// values, SET PASSWORDS' Bind) is in sql/exec/batch_execute.cpp.
//
// Owns: a block owns its statements (freed last first); a batch also owns
// its switches and plan log.  Statements of a block are statement nodes
// created with the block as parent.
// Invariants:
//  1. A block's statements are exactly its statement list: AddStatement
//     takes each over, and a block read from a stream accepts only
//     statement nodes.
//  2. ATOMIC is part of a block's meaning: stream, Assign and Equals carry it.
//  3. The plan log exists exactly while plan logging is on.
#pragma once

#include "foundation/datetime.h"
#include "foundation/qrsdTypes.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlBase.h"
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrAbstractStatement;

// An ordered list of statements run in order, optionally ATOMIC: the body of
// routines and control statements.
class TqrSqlStatementBlock : public TqrSqlRootNode {
  QR_SQL_NODE(TqrSqlStatementBlock, TqrSqlRootNode)
 public:
  explicit TqrSqlStatementBlock(TqrSqlNode* parent) : TqrSqlRootNode(parent) {}
  ~TqrSqlStatementBlock() override;

  // Assign: drops the own statements, clones the source's under this block
  // and copies ATOMIC.  Equals: same class, same ATOMIC, statements pairwise
  // Equals.  Stream: Integer count, the statements as nodes, Boolean ATOMIC.
  // Text: each statement's text followed by "; ".  Iterate: the block, then
  // each statement.
  QR_SQL_NODE_SLOTS
  void Bind(bool first, TqrSqlContext* context) override;
  // Runs the statements in order within an execution scope (the outermost
  // block takes the timestamp once, a nested one refreshes it before each
  // statement); the first non-zero result stops the block.  ATOMIC: in a
  // transaction of its own, committed at the end and rolled back on an
  // exception or a non-zero result; one that cannot start is the block's
  // result and nothing runs.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  // True as soon as one statement changed; the rest are not asked.
  bool Reduce() override;
  void Unbind() override;
  // 28: true for the loop bodies of WHILE and REPEAT.
  virtual bool IsLoopBody() { return false; }

  // Appends a statement created under this block; the block takes it over
  // (also when appending fails).  Null is ignored.
  void AddStatement(TqrSqlRootNode* statement);
  // The last statement, null for an empty block.
  TqrSqlRootNode* LastStatement() const { return statements_.empty() ? nullptr : statements_.back(); }
  int32_t StatementCount() const { return static_cast<int32_t>(statements_.size()); }
  TqrSqlRootNode* Statement(int32_t index) const;
  bool Atomic() const { return atomic_; }
  void SetAtomic(bool atomic) { atomic_ = atomic; }
  // BEGIN [ATOMIC] statements END.
  std::u16string CompoundText() const;

 protected:
  void ClearStatements();
  // The statements' texts, each followed by separator.
  std::u16string StatementTexts(std::u16string_view separator) const;

 private:
  std::vector<TqrSqlRootNode*> statements_;
  bool atomic_ = false;
};

// One "#OPT" directive: owner, option name and value (no value: remove).
class TqrSqlCustomSwitch : public TqrObject {
  QR_CLASS(TqrSqlCustomSwitch, TqrObject)
 public:
  TqrSqlCustomSwitch(TqrSqlTokenRef owner, TqrSqlTokenRef option, TqrSqlTokenRef value)
      : Owner(owner), Option(option), Value(value) {}
  TqrSqlTokenRef Owner;
  TqrSqlTokenRef Option;
  TqrSqlTokenRef Value;  // not Valid when the directive has no value
};

// The statement batch: the root of every parsed text.
class TqrSqlBlock : public TqrSqlStatementBlock {
  QR_SQL_NODE(TqrSqlBlock, TqrSqlStatementBlock)
 public:
  explicit TqrSqlBlock(TqrSqlNode* parent) : TqrSqlStatementBlock(parent) {}
  ~TqrSqlBlock() override;

  // A new batch without parent, whatever parent is asked for.
  TqrSqlNode* Clone(TqrSqlNode* newParent) const override;
  // Each statement's text followed by ";".
  std::u16string ToString() const override;
  // Exactly one statement, and that statement's answer.
  bool IsStandaloneFilter() override;
  // Each statement marked "#S" is reduced until it answers false; the
  // verbose plan log shows each new form.  True when any changed.
  bool Reduce() override;
  // Runs the batch: switches, "#T", the DDL rule (refused before anything
  // runs while a transaction is open, unless AUTOCOMMITONDDL), each
  // statement with its plan-log lines.  A failure rolls back only the
  // transaction this execution started and closes only the temporary
  // tables it made, then propagates.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;

  // Sets the proxy on every statement and binds them in order with a
  // context of its own.
  void Prepare(TqrSqlDatabaseProxy* database, uint32_t defaultLocale);
  // Stores or removes each "#OPT" option on its owner (statement, database,
  // transcontext, session).  An unknown owner raises
  // `qrErrObjectNotFound` (8712); a refused option raises its result,
  // except that same code from removing an option that is not set.
  void ApplySwitches();

  int32_t ParamCount() const { return paramCount_; }
  void IncParamCount() { ++paramCount_; }
  // The "?" values (0-based index).  SetParam on a batch without "?"
  // raises "Error: Attempt to set parameter on non-parameterized query",
  // an index outside the count a list error; GetParam before any value was
  // set raises "Error: Attempt to get parameter on non-parameterized query".
  void SetParam(int32_t index, const Variant& value, TqrFieldType dataType, uint32_t locale);
  void GetParam(int32_t index, Variant& value) const;
  // Empty until the first SetParam.
  const std::vector<TqrSqlParamValue>& ParamValues() const;

  // The first and last token of top-level statement i, statement
  // directives included (a merged INSERT ends at the last merged one);
  // {-1, -1} for a batch the parser did not build.
  struct TokenSpan {
    int First = -1;
    int Last = -1;
  };
  TokenSpan StatementSpan(int32_t index) const;
  void SetStatementSpan(int32_t index, TokenSpan span);

  // Plan log.  Log appends, while logging is on, two blanks per indent
  // level and the text; Log(nullptr) appends a line of one blank.
  void Log(std::string_view text);
  void Log(std::nullptr_t);
  // Only while verbose is on too.
  void LogVerbose(std::string_view text);
  void LogVerbose(std::nullptr_t);
  void Indent() { ++logIndent_; }
  void Unindent() {
    if (logIndent_ > 0) --logIndent_;
  }
  // On: a new log starting "Engine version: %5.4f %s"; off: the log goes.
  void SetLogging(bool on);
  // On also switches logging on and logs "Verbose=ON".
  void SetVerbose(bool on);
  bool Logging() const { return planLog_ != nullptr; }
  bool Verbose() const { return verbose_; }
  int32_t LogIndent() const { return logIndent_; }
  // The log lines; null while logging is off.
  const std::vector<std::string>* PlanLog() const { return planLog_.get(); }

  // Directives.
  void AddSwitch(TqrSqlTokenRef owner, TqrSqlTokenRef option, TqrSqlTokenRef value);
  int32_t SwitchCount() const { return static_cast<int32_t>(switches_.size()); }
  const TqrSqlCustomSwitch& Switch(int32_t index) const;
  void SetTimeoutToken(TqrSqlTokenRef token) { timeoutToken_ = token; }
  const TqrSqlTokenRef& TimeoutToken() const { return timeoutToken_; }

  // Taken when the batch runs.
  TDateTime Date = 0;
  TDateTime Time = 0;
  TDateTime Now = 0;
  // The server statement that owns the batch; null for filters, checks and
  // routines.
  TqrAbstractStatement* ServerStatement = nullptr;

 private:
  void AppendLogLine(std::string line);

  std::vector<TokenSpan> spans_;
  std::unique_ptr<std::vector<TqrSqlParamValue>> paramValues_;
  int32_t paramCount_ = 0;
  int32_t logIndent_ = 0;
  bool verbose_ = false;
  std::unique_ptr<std::vector<std::string>> planLog_;
  TqrSqlTokenRef timeoutToken_;
  std::vector<TqrSqlCustomSwitch*> switches_;
};

// SET PASSWORDS: mode 0 clear all, 1 add, 2 remove, 3 replace.
class TqrSqlSetPasswords : public TqrSqlRootNode {
  QR_SQL_NODE(TqrSqlSetPasswords, TqrSqlRootNode)
 public:
  explicit TqrSqlSetPasswords(TqrSqlNode* parent) : TqrSqlRootNode(parent) {}

  // Equals: same mode and the same passwords in the same order, compared
  // exactly.  Stream: Integer mode, Integer count, each password as
  // AnsiString.  Text: "SET PASSWORDS", then " ADD" or " REMOVE" by mode and
  // the passwords as string literals joined by ", ".  Iterate: itself only.
  QR_SQL_NODE_SLOTS
  // Acts on the session's password list: the statement takes effect when
  // the batch is prepared.
  void Bind(bool first, TqrSqlContext* context) override;
  // Does nothing more: the statement takes effect when the batch binds.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view /*tableName*/) override { return false; }
  bool ReferencesColumn(std::string_view /*tableName*/, std::string_view /*columnName*/) override { return false; }
  bool Reduce() override { return false; }
  void Unbind() override {}

  int32_t Mode() const { return mode_; }
  void SetMode(int32_t mode) { mode_ = mode; }
  void AddPassword(std::string password) { passwords_.push_back(std::move(password)); }
  const std::vector<std::string>& Passwords() const { return passwords_; }
  // The text with every password shown as '***' (plan and statement logs).
  std::u16string MaskedText() const;

 private:
  int32_t mode_ = 0;
  std::vector<std::string> passwords_;
};

}  // namespace qr
