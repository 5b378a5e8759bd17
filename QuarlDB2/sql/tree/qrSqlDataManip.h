// Data-manipulation statements (INSERT, UPDATE, DELETE) and the explicit
// transaction statements START TRANSACTION, COMMIT and ROLLBACK: fields,
// copies, comparison, stream and SQL text.  Running them is in
// exec/dml_execute.cpp.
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
#include <string_view>
#include <vector>

namespace qr {

class TqrSqlTableProxy;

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
  // Opens the database's one explicit transaction; a second one raises.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }

  bool Snapshot = false;
};

// COMMIT [WORK].
class TqrSqlCommitTransaction : public TqrSqlFieldLeaf<TqrSqlCommitTransaction, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlCommitTransaction, TqrSqlRootNode)
 public:
  explicit TqrSqlCommitTransaction(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  static std::span<const TqrSqlField<TqrSqlCommitTransaction>> Fields() { return {}; }
  std::u16string ToString() const override { return u" COMMIT WORK"; }
  // Commits the explicit transaction; without one raises.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
};

// ROLLBACK [WORK].
class TqrSqlRollbackTransaction : public TqrSqlFieldLeaf<TqrSqlRollbackTransaction, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlRollbackTransaction, TqrSqlRootNode)
 public:
  explicit TqrSqlRollbackTransaction(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  static std::span<const TqrSqlField<TqrSqlRollbackTransaction>> Fields() { return {}; }
  std::u16string ToString() const override { return u" ROLLBACK WORK"; }
  // Rolls the explicit transaction back; without one raises.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
};

// Declares the running slots of INSERT, UPDATE and DELETE.  Binding happens
// at the first Execute (the table may be made by an earlier statement of the
// batch) and stays until Unbind.  Execute changes the rows in one
// statement-level transaction: its own when no explicit transaction is open,
// else a nested level of that one, so a failure undoes this statement alone;
// rows affected are 0 on failure.
#define QR_SQL_DATA_CHANGE_SLOTS                                                                                \
  void Bind(bool preparing, ::qr::TqrSqlContext* context) override;                                             \
  int32_t Execute(::qr::TqrSqlContext* context, bool& requestLive, ::qr::TqrServerBaseCursor*& cursor,          \
                  int32_t& rowsRead, int32_t& rowsAffected) override;                                           \
  bool ReferencesTable(std::string_view tableName) override;                                                    \
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;                      \
  void Unbind() override;

// INSERT INTO [db.]table [(columns)] DEFAULT VALUES | VALUES ... | query.
class TqrSqlINSERT : public TqrSqlFieldTree<TqrSqlINSERT, TqrSqlColumnListOwner> {
  QR_SQL_NODE(TqrSqlINSERT, TqrSqlColumnListOwner)
 public:
  explicit TqrSqlINSERT(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  ~TqrSqlINSERT() override;
  // DatabaseName (from version 2), TableName (names ignoring case),
  // DefaultValues, Columns (optional, only without DefaultValues), Query,
  // Rows (both optional).
  static std::span<const TqrSqlField<TqrSqlINSERT>> Fields();
  int32_t GetStreamVersion() const override { return 2; }
  // "INSERT INTO [db.]table ", then "DEFAULT VALUES " or the column list,
  // the rows and the query.
  std::u16string ToString() const override;
  QR_SQL_DATA_CHANGE_SLOTS

  TqrSqlName DatabaseName;
  TqrSqlName TableName;
  bool DefaultValues = false;
  qrOwned<TqrSqlNodeList> Columns;
  qrOwned<TqrSqlTableExp> Query;
  qrOwned<TqrSqlValueListList> Rows;

 private:
  int32_t Insert(TqrSqlContext* context, int32_t& rowsAffected);
  // The opened target (owned) and, per column-list entry, its field.
  TqrSqlTableProxy* target_ = nullptr;
  std::vector<TqrSqlFieldProxy*> fields_;
  bool bound_ = false;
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
  ~TqrSqlDELETE() override;
  // TableRef, Where (optional).
  static std::span<const TqrSqlField<TqrSqlDELETE>> Fields();
  std::u16string ToString() const override;
  QR_SQL_DATA_CHANGE_SLOTS
  // The target's field that a name of a sub-query reaches (unqualified,
  // or qualified by the target's name or alias); null when none or unbound.
  TqrSqlFieldProxy* FindTargetField(std::string_view qualifier, std::string_view column);

  qrOwned<TqrSqlTableRef> TableRef;
  qrOwned<TqrSqlCondExp> Where;

 private:
  TqrSqlTableProxy* target_ = nullptr;  // owned
  bool bound_ = false;
};

// UPDATE item SET list [WHERE condition].
class TqrSqlUPDATE : public TqrSqlFieldTree<TqrSqlUPDATE, TqrSqlColumnListOwner> {
  QR_SQL_NODE(TqrSqlUPDATE, TqrSqlColumnListOwner)
 public:
  explicit TqrSqlUPDATE(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  ~TqrSqlUPDATE() override;
  // TableRef, SetList, Where (optional).
  static std::span<const TqrSqlField<TqrSqlUPDATE>> Fields();
  std::u16string ToString() const override;
  QR_SQL_DATA_CHANGE_SLOTS
  // The target's field that a name of a sub-query reaches (unqualified,
  // or qualified by the target's name or alias); null when none or unbound.
  TqrSqlFieldProxy* FindTargetField(std::string_view qualifier, std::string_view column);

  qrOwned<TqrSqlTableRef> TableRef;
  qrOwned<TqrSqlUpdateList> SetList;
  qrOwned<TqrSqlCondExp> Where;

 private:
  TqrSqlTableProxy* target_ = nullptr;  // owned
  // Per SET item, the target field.
  std::vector<TqrSqlFieldProxy*> fields_;
  bool bound_ = false;
};

// The classes of this module, in their stream order.
void qrRegisterSqlDataManip();
void qrUnregisterSqlDataManip();

}  // namespace qr
