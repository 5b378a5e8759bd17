// Data-manipulation statements (INSERT, UPDATE, DELETE) and the explicit
// transaction statements START TRANSACTION, COMMIT and ROLLBACK: fields,
// copies, comparison, stream and SQL text.  Running them belongs to the
// execution layer.
//
// Owns: each statement owns its child nodes (target, lists, query, rows,
// condition), freed in reverse field order.
// Invariants:
//  1. INSERT and START TRANSACTION write version 2; a version-1 INSERT has
//     no database name, a version-1 START TRANSACTION no snapshot flag.
//  2. INSERT's text keeps a blank after the table name, so it reads back.
#pragma once

#include "sql/tree/node_fields.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_fields.h"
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
  // SERIALIZABLE is the default level, so it is not written.
  std::u16string ToString() const override {
    return Snapshot ? u" START TRANSACTION SNAPSHOT" : u" START TRANSACTION";
  }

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

// INSERT INTO [db.]table [(columns)] DEFAULT VALUES | VALUES ... | query.
class TqrSqlINSERT : public TqrSqlFieldTree<TqrSqlINSERT, TqrSqlColumnListOwner> {
  QR_SQL_NODE(TqrSqlINSERT, TqrSqlColumnListOwner)
 public:
  explicit TqrSqlINSERT(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  // DatabaseName (from version 2), TableName (names ignoring case),
  // DefaultValues, Columns (optional, only without DefaultValues), Query,
  // Rows (both optional).
  static std::span<const TqrSqlField<TqrSqlINSERT>> Fields();
  int32_t GetStreamVersion() const override { return 2; }
  // "INSERT INTO [db.]table ", then "DEFAULT VALUES " or the column list,
  // the rows and the query.
  std::u16string ToString() const override;

  TqrSqlName DatabaseName;
  TqrSqlName TableName;
  bool DefaultValues = false;
  qrOwned<TqrSqlNodeList> Columns;
  qrOwned<TqrSqlTableExp> Query;
  qrOwned<TqrSqlValueListList> Rows;
};

// column = DEFAULT | expression | NULL (no expression).
class TqrSqlUpdateItem : public TqrSqlFieldTree<TqrSqlUpdateItem, TqrSqlColumnDefiner> {
  QR_SQL_NODE(TqrSqlUpdateItem, TqrSqlColumnDefiner)
 public:
  explicit TqrSqlUpdateItem(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  // ColumnName (ignoring case), IsDefault, Expression (optional).
  static std::span<const TqrSqlField<TqrSqlUpdateItem>> Fields();
  // "column = " and "DEFAULT ", the expression or "NULL ".
  std::u16string ToString() const override;
  // An entry named ColumnName whose object is this item.
  void DefineColumn(TqrSqlColumnListOwner& owner) override;

  TqrSqlName ColumnName;
  bool IsDefault = false;
  qrOwned<TqrSqlSimpleExpression> Expression;
};

class TqrSqlUpdateList : public TqrSqlNodeList {
  QR_SQL_NODE(TqrSqlUpdateList, TqrSqlNodeList)
 public:
  explicit TqrSqlUpdateList(TqrSqlNode* parent) : TqrSqlNodeList(parent) {}
};

// DELETE FROM item [WHERE condition].
class TqrSqlDELETE : public TqrSqlFieldTree<TqrSqlDELETE, TqrSqlColumnListOwner> {
  QR_SQL_NODE(TqrSqlDELETE, TqrSqlColumnListOwner)
 public:
  explicit TqrSqlDELETE(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  // TableRef, Where (optional).
  static std::span<const TqrSqlField<TqrSqlDELETE>> Fields();
  std::u16string ToString() const override;

  qrOwned<TqrSqlTableRef> TableRef;
  qrOwned<TqrSqlCondExp> Where;
};

// UPDATE item SET list [WHERE condition].
class TqrSqlUPDATE : public TqrSqlFieldTree<TqrSqlUPDATE, TqrSqlColumnListOwner> {
  QR_SQL_NODE(TqrSqlUPDATE, TqrSqlColumnListOwner)
 public:
  explicit TqrSqlUPDATE(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  // TableRef, SetList, Where (optional).
  static std::span<const TqrSqlField<TqrSqlUPDATE>> Fields();
  std::u16string ToString() const override;

  qrOwned<TqrSqlTableRef> TableRef;
  qrOwned<TqrSqlUpdateList> SetList;
  qrOwned<TqrSqlCondExp> Where;
};

// The classes of this module, in their stream order.
void qrRegisterSqlDataManip();
void qrUnregisterSqlDataManip();

}  // namespace qr
