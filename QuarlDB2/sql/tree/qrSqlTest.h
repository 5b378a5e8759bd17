// Test statements: ASSERT TABLE a = TABLE b [IGNORE ORDER], TRY ... CATCH
// and SIGNAL, with their fields, copies, comparison, stream and SQL text;
// running them is in exec/test_statements.cpp.
//
// Owns: TRY owns its guarded block and its catch blocks; a catch block owns
// its condition and its handler block; SIGNAL owns its expression.
// Invariants:
//  1. A TRY's text holds its CATCH parts, so the text reads back as the
//     same statement.
#pragma once

#include "foundation/qrllExceptions.h"
#include "sql/tree/node_fields.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/statement_blocks.h"
#include "sql/tree/statement_fields.h"
#include <span>
#include <string>
#include <vector>

namespace qr {

// A failed ASSERT, a CATCH that is not Boolean, or a non-zero result of the
// statements a TRY guards.
QR_DECLARE_ENGINE_EXCEPTION(EqrSqlTestException, EqrBaseException);
// SIGNAL, always with `qrErrSignal` (15507) and the signalled text.
QR_DECLARE_ENGINE_EXCEPTION(EqrSqlSignalException, EqrBaseException);

// ASSERT TABLE first = TABLE second [IGNORE ORDER].
class TqrSqlAssertion : public TqrSqlFieldLeaf<TqrSqlAssertion, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlAssertion, TqrSqlRootNode)
 public:
  explicit TqrSqlAssertion(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // FirstTable, SecondTable (ignoring case), IgnoreOrder.
  static std::span<const TqrSqlField<TqrSqlAssertion>> Fields();
  // "ASSERT TABLE first = second", " IGNORE ORDER".
  std::u16string ToString() const override;

  // Compares the two tables of the statement's database and raises
  // EqrSqlTestException at the first difference: column count, then each
  // column's name (case-sensitive), type and size, then values row by row,
  // then row counts.  IGNORE ORDER compares sorted copies.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }

  TqrSqlName FirstTable;
  TqrSqlName SecondTable;
  bool IgnoreOrder = false;
};

// CATCH condition [statements] of a TRY.
class TqrSqlCatchBlock : public TqrSqlFieldNode<TqrSqlCatchBlock, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlCatchBlock, TqrSqlNode)
 public:
  explicit TqrSqlCatchBlock(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // Condition, then the optional handler Block.
  static std::span<const TqrSqlField<TqrSqlCatchBlock>> Fields();
  // " CATCH", the condition, then the handler's statements.
  std::u16string ToString() const override;
  // Visits nothing: tree walks do not reach the handlers.
  void Iterate(TqrSqlIterateProc, void*, void*, bool) override {}

  qrOwned<TqrSqlCondExp> Condition;
  qrOwned<TqrSqlStatementBlock> Block;
};

// TRY statements CATCH ... END.
class TqrSqlTRY : public TqrSqlFieldTree<TqrSqlTRY, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlTRY, TqrSqlRootNode)
 public:
  explicit TqrSqlTRY(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  // Block, then the catch blocks (count and nodes).
  static std::span<const TqrSqlField<TqrSqlTRY>> Fields();
  // "TRY ", the statements, the catch blocks, " END".
  std::u16string ToString() const override;

  void AddCatchBlock(TqrSqlCatchBlock* block) { CatchBlocks.Add(block); }
  int32_t GetCatchBlockCount() const { return CatchBlocks.Count(); }

  // Refuses a CATCH condition that is not Boolean ("CATCH phrases must be
  // Boolean expressions"); nothing else is bound here.
  void Bind(bool first, TqrSqlContext* context) override;
  // Runs the guarded statements; an engine or platform exception (or a
  // non-zero result) goes to the first CATCH whose condition is true, with
  // its text as the context's error message; none true raises it again.
  // Without a context the run uses a fresh one of the statement's database.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool Reduce() override;
  void Unbind() override;

  qrOwned<TqrSqlStatementBlock> Block;
  TqrSqlOwnedNodes<TqrSqlCatchBlock> CatchBlocks;
};

// SIGNAL expression.
class TqrSqlTHROW : public TqrSqlFieldTree<TqrSqlTHROW, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlTHROW, TqrSqlRootNode)
 public:
  explicit TqrSqlTHROW(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  static std::span<const TqrSqlField<TqrSqlTHROW>> Fields();
  // "SIGNAL " and the expression.
  std::u16string ToString() const override;

  // Always raises EqrSqlSignalException `qrErrSignal` (15507) with the value
  // as text.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }

  qrOwned<TqrSqlSimpleExpression> Expression;
};

// The classes of this module, in their stream order.
void qrRegisterSqlTest();
void qrUnregisterSqlTest();

}  // namespace qr
