// Data-manipulation statements and the explicit transaction statements
// START TRANSACTION, COMMIT and ROLLBACK: fields, copies, comparison,
// stream and SQL text.  Running them belongs to the execution layer.
//
// Owns: nothing beyond its fields.
// Invariants:
//  1. START TRANSACTION writes version 2 (its snapshot flag); a version-1
//     node has no fields and reads as a non-snapshot start.
#pragma once

#include "sql/node_fields.h"
#include "sql/qrsqlBase.h"
#include "sql/statement_fields.h"
#include <span>
#include <string>

namespace qr {

// START TRANSACTION [SERIALIZABLE | SNAPSHOT].
class TqrSqlBeginTransaction : public TqrSqlFieldLeaf<TqrSqlBeginTransaction, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlBeginTransaction, TqrSqlRootNode)
 public:
  explicit TqrSqlBeginTransaction(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // Snapshot, from version 2.
  static std::span<const TqrSqlField<TqrSqlBeginTransaction>> Fields();
  int32_t GetStreamVersion() const override { return 2; }
  // " BEGIN TRANSACTION", also for a snapshot transaction.
  std::u16string ToString() const override { return u" BEGIN TRANSACTION"; }

  bool Snapshot = false;
};

// COMMIT [WORK].
class TqrSqlCommitTransaction : public TqrSqlFieldLeaf<TqrSqlCommitTransaction, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlCommitTransaction, TqrSqlRootNode)
 public:
  explicit TqrSqlCommitTransaction(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  static std::span<const TqrSqlField<TqrSqlCommitTransaction>> Fields() { return {}; }
  std::u16string ToString() const override { return u" COMMIT WORK"; }
};

// ROLLBACK [WORK].
class TqrSqlRollbackTransaction : public TqrSqlFieldLeaf<TqrSqlRollbackTransaction, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlRollbackTransaction, TqrSqlRootNode)
 public:
  explicit TqrSqlRollbackTransaction(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  static std::span<const TqrSqlField<TqrSqlRollbackTransaction>> Fields() { return {}; }
  std::u16string ToString() const override { return u" ROLLBACK WORK"; }
};

// The classes of this module, in their stream order.
void qrRegisterSqlDataManip();
void qrUnregisterSqlDataManip();

}  // namespace qr
