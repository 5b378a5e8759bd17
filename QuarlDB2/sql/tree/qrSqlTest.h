// Test statements: ASSERT TABLE a = TABLE b [IGNORE ORDER], TRY ... CATCH
// and SIGNAL, with their fields, copies, comparison, stream and SQL text.
// Running them belongs to the execution layer.
//
// Owns: TRY owns its guarded block and its catch blocks; a catch block owns
// its condition and its handler block; SIGNAL owns its expression.
// Invariants:
//  1. A TRY's text holds its CATCH parts, so the text reads back as the
//     same statement.
#pragma once

#include "sql/tree/node_fields.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/statement_blocks.h"
#include "sql/tree/statement_fields.h"
#include <span>
#include <string>
#include <vector>

namespace qr {

// ASSERT TABLE first = TABLE second [IGNORE ORDER].
class TqrSqlAssertion : public TqrSqlFieldLeaf<TqrSqlAssertion, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlAssertion, TqrSqlRootNode)
 public:
  explicit TqrSqlAssertion(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // FirstTable, SecondTable (ignoring case), IgnoreOrder.
  static std::span<const TqrSqlField<TqrSqlAssertion>> Fields();
  // "ASSERT TABLE first = second", " IGNORE ORDER".
  std::u16string ToString() const override;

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

  qrOwned<TqrSqlSimpleExpression> Expression;
};

// The classes of this module, in their stream order.
void qrRegisterSqlTest();
void qrUnregisterSqlTest();

}  // namespace qr
