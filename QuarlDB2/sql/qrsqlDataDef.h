// Data-definition statements: the DDL bases with the ATOMIC-block check,
// table constraints and LIKE sources of CREATE TABLE, CREATE INDEX with its
// key columns, DROP TABLE and DROP INDEX.  Fields, copies, comparison,
// stream and SQL text only: creating and dropping belongs to the execution
// layer.
//
// Owns: each node owns its child nodes (freed in reverse field order);
// names are token or string (TqrSqlName) as in the node base.
// Invariants:
//  1. Every DDL statement answers IsDDL; CheckDDLAllowed refuses one under
//     any ATOMIC block, however deep.
//  2. A field that older streams lack is written only in the class's next
//     version, and only when it is set: streams of nodes without it stay
//     byte for byte as before.
#pragma once

#include "sql/node_fields.h"
#include "sql/qrSqlCondExp.h"
#include "sql/qrSqlCondExpPredicates.h"
#include "sql/qrsqlBase.h"
#include "sql/statement_fields.h"
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qr {

// Every statement that creates, alters or drops a database object.
class TqrSqlDDLRootNode : public TqrSqlRootNode {
  QR_CLASS(TqrSqlDDLRootNode, TqrSqlRootNode)
 public:
  explicit TqrSqlDDLRootNode(TqrSqlNode* parent) : TqrSqlRootNode(parent) {}
  bool IsDDL() override { return true; }
  // IsDDL's answer; a DDL statement inside an ATOMIC block (at any depth)
  // raises "DDL statements not allowed in ATOMIC blocks".
  virtual bool CheckDDLAllowed();
};

// The verb groups: no fields of their own.
class TqrSqlCREATE : public TqrSqlDDLRootNode {
  QR_CLASS(TqrSqlCREATE, TqrSqlDDLRootNode)
 public:
  using TqrSqlDDLRootNode::TqrSqlDDLRootNode;
};
class TqrSqlDROP : public TqrSqlDDLRootNode {
  QR_CLASS(TqrSqlDROP, TqrSqlDDLRootNode)
 public:
  using TqrSqlDDLRootNode::TqrSqlDDLRootNode;
};
class TqrSqlALTER : public TqrSqlDDLRootNode {
  QR_CLASS(TqrSqlALTER, TqrSqlDDLRootNode)
 public:
  using TqrSqlDDLRootNode::TqrSqlDDLRootNode;
};

// Referential actions of a foreign key.
enum TqrSqlRefAction : int32_t { qrRefCascade = 0, qrRefRestrict = 1, qrRefSetNull = 2, qrRefSetDefault = 3 };
// " ON UPDATE CASCADE" and the like; prefix is " ON UPDATE" or " ON DELETE".
std::u16string qrSqlRefActionText(const char* prefix, int32_t action);

// A table constraint: CHECK (Check set), PRIMARY KEY, UNIQUE, or FOREIGN KEY
// (neither flag nor check).
class TqrSqlTableConstraint : public TqrSqlFieldNode<TqrSqlTableConstraint, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlTableConstraint, TqrSqlNode)
 public:
  explicit TqrSqlTableConstraint(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // Check, Name, Columns, PrimaryKey, Unique, ReferencedTable, then
  // ReferencedColumns, OnDelete, OnUpdate.  Equals leaves Name out.
  static std::span<const TqrSqlField<TqrSqlTableConstraint>> Fields();
  int32_t GetStreamVersion() const override { return 2; }
  bool Equals(const TqrSqlNode& other) const override;
  // "CHECK(condition)", else "PRIMARY KEY (", "UNIQUE (" or "FOREIGN KEY ("
  // with the columns and ") ", a foreign key then " REFERENCES table".
  std::u16string ToString() const override;
  // The node, then the check.
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;

  void AddColumn(TqrSqlColumn* column) { Columns.Add(column); }
  void AddReferencedColumn(TqrSqlColumn* column) { ReferencedColumns.Add(column); }

  qrOwned<TqrSqlCondExp> Check;
  TqrSqlName Name;
  TqrSqlOwnedNodes<TqrSqlColumn> Columns;
  bool PrimaryKey = false;
  bool Unique = false;
  TqrSqlName ReferencedTable;
  TqrSqlOwnedNodes<TqrSqlColumn> ReferencedColumns;
  int32_t OnDelete = qrRefRestrict;
  int32_t OnUpdate = qrRefRestrict;
};

// LIKE [database.]table inside CREATE TABLE.
class TqrSqlCloneName : public TqrSqlFieldLeaf<TqrSqlCloneName, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlCloneName, TqrSqlNode)
 public:
  explicit TqrSqlCloneName(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // DatabaseName, TableName (both ignoring case), Position.
  static std::span<const TqrSqlField<TqrSqlCloneName>> Fields();
  // "LIKE " [database "."] table.
  std::u16string ToString() const override;

  TqrSqlName DatabaseName;
  TqrSqlName TableName;
  int32_t Position = 0;  // column definitions before the LIKE
};

// Null ordering of a key column.
enum TqrSqlNullOrdering : int32_t {
  qrNullsAtTop = 0,
  qrNullsAtBottom = 1,
  qrNullsAsAscend = 2,
  qrNoNulls = 3,
  qrNullsOnly = 4
};

// One key column of CREATE INDEX.
class TqrSqlIndexElement : public TqrSqlFieldLeaf<TqrSqlIndexElement, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlIndexElement, TqrSqlNode)
 public:
  explicit TqrSqlIndexElement(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // Column, Descending, IgnoreCase, CompareFlags, Locale (as held),
  // NullOrdering; version 2 adds the collation name, which version 1 drops.
  static std::span<const TqrSqlField<TqrSqlIndexElement>> Fields();
  int32_t GetStreamVersion() const override { return Collation.Get().empty() ? 1 : 2; }
  // The column, " DESC", " LOCALE:n", the compare options, the nulls text.
  std::u16string ToString() const override;

  qrOwned<TqrSqlColumn> Column;
  bool Descending = false;
  bool IgnoreCase = false;
  qrOwned<TqrSqlCompareFlags> CompareFlags;
  int32_t Locale = 0;
  int32_t NullOrdering = qrNullsAtTop;
  TqrSqlName Collation;
};

// CREATE [UNIQUE | PRIMARY] INDEX index ON [database.]table (columns).
class TqrSqlCREATEINDEX : public TqrSqlFieldLeaf<TqrSqlCREATEINDEX, TqrSqlCREATE> {
  QR_SQL_NODE(TqrSqlCREATEINDEX, TqrSqlCREATE)
 public:
  explicit TqrSqlCREATEINDEX(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // Unique, Primary, IndexName, TableName, DatabaseName (names ignoring
  // case), Elements.
  static std::span<const TqrSqlField<TqrSqlCREATEINDEX>> Fields();
  // "CREATE", " UNIQUE", " INDEX name ON table (elements)".
  std::u16string ToString() const override;

  void AddElement(TqrSqlIndexElement* element) { Elements.Add(element); }

  bool Unique = false;
  bool Primary = false;
  TqrSqlName IndexName;
  TqrSqlName TableName;
  TqrSqlName DatabaseName;
  TqrSqlOwnedNodes<TqrSqlIndexElement> Elements;
};

// DROP TABLE [IF EXISTS] [database.]table.
class TqrSqlDROPTABLE : public TqrSqlFieldLeaf<TqrSqlDROPTABLE, TqrSqlDROP> {
  QR_SQL_NODE(TqrSqlDROPTABLE, TqrSqlDROP)
 public:
  explicit TqrSqlDROPTABLE(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // TableName, IfExists; version 2 adds the database name, which version 1
  // drops (a stream without it names the statement's own database).
  static std::span<const TqrSqlField<TqrSqlDROPTABLE>> Fields();
  int32_t GetStreamVersion() const override { return DatabaseName.Get().empty() ? 1 : 2; }
  bool NeedsPriorReleased() override { return true; }
  // "DROP TABLE ", "IF EXISTS ", the table.
  std::u16string ToString() const override;

  TqrSqlName TableName;
  bool IfExists = false;
  TqrSqlName DatabaseName;
};

// DROP INDEX [IF EXISTS] [database.]table.index.
class TqrSqlDROPINDEX : public TqrSqlFieldLeaf<TqrSqlDROPINDEX, TqrSqlDROP> {
  QR_SQL_NODE(TqrSqlDROPINDEX, TqrSqlDROP)
 public:
  explicit TqrSqlDROPINDEX(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // DatabaseName, IndexName, TableName (ignoring case), IfExists.
  static std::span<const TqrSqlField<TqrSqlDROPINDEX>> Fields();
  // "DROP INDEX ", "IF EXISTS ", [database "."] table "." index.
  std::u16string ToString() const override;

  TqrSqlName DatabaseName;
  TqrSqlName IndexName;
  TqrSqlName TableName;
  bool IfExists = false;
};

// The classes of this module, in their stream order.
void qrRegisterSqlDataDef();
void qrUnregisterSqlDataDef();

}  // namespace qr
